// Sending the command bar's text: the danger check, placeholders per session, then the write.
import { toRef } from 'vue';
import { useBridge } from '../../bridge';
import { errorText, invoke } from '../../bridge/methods';
import { expandQuickText } from '../../base/quickcmds';
import { useWorkbench } from '../../stores/workbench';
import { useInputChecks } from '../terminal/useInputChecks';
import { hasPlaceholders, onePerSession } from './cmdbar';

export function useBarSend() {
  const wb = useWorkbench();
  const bridge = useBridge();
  const checks = useInputChecks(toRef(wb, 'settings'), wb.confirm, () => {});

  async function readClipboard(): Promise<string> {
    return invoke(bridge, 'ClipboardGetText').catch(() => '');
  }

  function expand(sessionId: string, text: string): Promise<string> {
    return expandQuickText(text, readClipboard, (t) => invoke(bridge, 'ExpandQuickText', sessionId, t));
  }

  /** The session each synchronised terminal belongs to (a split pane shares its tab's). */
  function syncTerminals(): { id: string; sessionId: string }[] {
    return wb.syncTargets('').map((id) => {
      const tab = wb.tabs.find((t) => t.kind === 'term' && (t.id === id || t.data.split?.termId === id));
      return { id, sessionId: tab?.sessionId ?? id };
    });
  }

  function hasTarget(): boolean {
    if (wb.syncInput) return wb.syncTargets('').length > 0;
    return wb.currentTerm?.state === 'open';
  }

  /** Whether the text went out. */
  async function send(text: string): Promise<boolean> {
    const current = wb.currentTerm;
    if (!text.trim() || !hasTarget()) return false;
    if (!(await checks.linesMayRun(text))) return false;
    try {
      if (!wb.syncInput) {
        await wb.termWrite(current!.id, `${await expand(current!.sessionId, text)}\n`);
      } else if (!hasPlaceholders(text)) {
        await wb.syncSendLine('', text);
      } else {
        const targets = onePerSession(syncTerminals());
        await Promise.all(targets.map(async (t) => wb.termWrite(t.id, `${await expand(t.sessionId, text)}\n`)));
      }
    } catch (err) {
      wb.toast(`发送失败：${errorText(err)}`, 'error');
      return false;
    }
    return true;
  }

  return { send, hasTarget, sentTextMayGo: checks.sentTextMayGo };
}
