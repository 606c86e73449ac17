// The questions asked before a typed line or a paste reaches the shell: dangerous commands and
// multi-line pastes, as far as the settings ask for them.
import type { Ref } from 'vue';
import { DANGER_TITLE, checkPaste, dangerMessage, findDangerous, pasteLines } from '../../base/danger';
import type { Settings } from '../../bridge/records';

type Confirm = (opts: { title: string; message: string; okText?: string; danger?: boolean }) => Promise<boolean>;

/** `refocus` gives the keyboard back to the terminal once a question is answered. */
export function useInputChecks(settings: Readonly<Ref<Settings>>, confirm: Confirm, refocus: () => void) {
  async function ask(opts: Parameters<Confirm>[0]): Promise<boolean> {
    const ok = await confirm(opts);
    refocus();
    return ok;
  }

  /** Whether the line about to run may go. */
  async function lineMayRun(line: string): Promise<boolean> {
    if (settings.value.dangerConfirm === false) return true;
    const found = findDangerous(line);
    if (!found.length) return true;
    return ask({ title: DANGER_TITLE, message: dangerMessage(found), okText: '确认发送', danger: true });
  }

  /** Whether the text may be pasted. */
  async function pasteMayGo(text: string): Promise<boolean> {
    const s = settings.value;
    const check = checkPaste(text, { pasteConfirm: s.pasteConfirm !== false, dangerConfirm: s.dangerConfirm !== false });
    if (check.kind === 'multi') return ask({ title: '多行粘贴', message: check.message, okText: '粘贴' });
    if (check.kind === 'danger') return ask({ title: DANGER_TITLE, message: check.message, okText: '确认发送', danger: true });
    return true;
  }

  /** Every line at once: one question for all the dangerous commands found. */
  async function linesMayRun(text: string): Promise<boolean> {
    if (settings.value.dangerConfirm === false) return true;
    const found = [...new Set(pasteLines(text).flatMap(findDangerous))];
    if (!found.length) return true;
    return ask({ title: DANGER_TITLE, message: dangerMessage(found), okText: '确认发送', danger: true });
  }

  /** Text sent from elsewhere (history, a note) faces what a paste faces, and the danger check on every line. */
  async function sentTextMayGo(text: string): Promise<boolean> {
    const check = checkPaste(text, { pasteConfirm: settings.value.pasteConfirm !== false, dangerConfirm: false });
    if (check.kind === 'multi' && !(await ask({ title: '多行粘贴', message: check.message, okText: '粘贴' }))) return false;
    return linesMayRun(text);
  }

  return { lineMayRun, pasteMayGo, linesMayRun, sentTextMayGo };
}
