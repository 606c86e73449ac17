import { flushPromises, mount } from '@vue/test-utils';
import { describe, expect, test } from 'vitest';
import { bridgeKey } from '../../bridge';
import { calls, session, setup } from '../../stores/workbench.fixture';
import CommandBar from './CommandBar.vue';

async function bar(sendKey: 'enter' | 'ctrl' = 'enter') {
  const env = setup({ sessions: [session('a')], settings: { showConnLog: false } });
  const { bridge, wb, pinia } = env;
  bridge
    .handle('ListHistory', () => [{ id: 2, sessionId: 'a', sessionName: 'a', command: 'df -h', ts: 2 }, { id: 1, sessionId: 'a', sessionName: 'a', command: 'uptime', ts: 1 }])
    .handle('ListQuickCmds', () => [{ id: 'q', folderId: '', name: '内存', command: 'free -h', sort: 0 }])
    .handle('ListQuickCmdFolders', () => []);
  await wb.boot();
  const term = (await wb.openSession('a'))!;
  wb.uiSet('sterrow.cmdEnterSend', sendKey);
  const w = mount(CommandBar, { global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
  const input = w.get('[data-testid=cmdbar-input]');
  await input.trigger('focus');
  await flushPromises();
  const writes = () => calls(bridge, 'TermWrite').map(([, data]) => atob(String(data)));
  const type = async (text: string) => {
    await input.setValue(text);
    await input.trigger('input');
  };
  const key = async (k: string, mods: Record<string, boolean> = {}) => {
    await input.trigger('keydown', { key: k, ...mods });
    await flushPromises();
  };
  return { ...env, w, term, input, writes, type, key, value: () => (input.element as HTMLTextAreaElement).value };
}

describe('command bar keys', () => {
  test.each([
    ['enter', 'Enter', {}, ['ls\n']],
    ['enter', 'Enter', { shiftKey: true }, []],
    ['enter', 'Enter', { isComposing: true }, []],
    ['ctrl', 'Enter', {}, []],
    ['ctrl', 'Enter', { ctrlKey: true }, ['ls\n']],
    ['enter', 'Enter', { ctrlKey: true }, ['ls\n']],
  ] as const)('in %s mode %s with %o sends %o', async (mode, k, mods, want) => {
    const b = await bar(mode);
    await b.type('ls');
    await b.key(k, mods);
    expect(b.writes()).toEqual(want);
    b.w.unmount();
  });

  test('arrows walk the history from the newest; past the newest the bar is empty; a sent line comes first', async () => {
    const b = await bar();
    const seen: string[] = [];
    for (const k of ['ArrowUp', 'ArrowUp', 'ArrowDown', 'ArrowDown']) {
      await b.key(k);
      seen.push(b.value());
    }
    expect(seen).toEqual(['df -h', 'uptime', 'df -h', '']);
    await b.type('whoami');
    await b.key('Enter');
    await b.key('ArrowUp');
    expect(b.value()).toBe('whoami');
    b.w.unmount();
  });

  test('a line break stops history walking and completion', async () => {
    const b = await bar();
    await b.type('echo a\necho b');
    await b.key('ArrowUp');
    expect(b.value()).toBe('echo a\necho b');
    expect(b.w.find('[data-testid=cmdbar-completions]').exists()).toBe(false);
    b.w.unmount();
  });

  test('completion lists history, then quick commands; Tab on a quick command fills the bar', async () => {
    const b = await bar();
    await b.type('h');
    const items = b.w.findAll('[data-testid=cmdbar-completions] li code').map((c) => c.text());
    expect(items).toEqual(['df -h', 'free -h']);
    await b.key('ArrowDown');
    await b.key('Tab');
    expect(b.value()).toBe('free -h');
    expect(b.writes()).toEqual([]);
    b.w.unmount();
  });

  test('note mode keeps its own text and never sends', async () => {
    const b = await bar();
    await b.type('ls');
    await b.w.get('[data-testid=cmdbar-note]').trigger('click');
    expect(b.value()).toBe('');
    await b.type('remember: rotate logs');
    await b.key('Enter');
    expect(b.writes()).toEqual([]);
    expect(b.wb.uiGet('sterrow.cmdNoteText')).toBe('remember: rotate logs');
    await b.w.get('[data-testid=cmdbar-note]').trigger('click');
    expect(b.value()).toBe('ls');
    b.w.unmount();
  });
});
