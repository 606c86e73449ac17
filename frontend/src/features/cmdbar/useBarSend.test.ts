import { createApp } from 'vue';
import { describe, expect, test } from 'vitest';
import { bridgeKey } from '../../bridge';
import { calls, session, settle, setup } from '../../stores/workbench.fixture';
import { useBarSend } from './useBarSend';

/** Two sessions: a (split, so two terminals) and b; the bar's sender on the same store space. */
async function twoSessions() {
  const env = setup({ sessions: [session('a'), session('b')], settings: { showConnLog: false } });
  const { bridge, wb, pinia } = env;
  bridge.handle('ExpandQuickText', (sid, text) => String(text).replace('${{date}}', `date-of-${String(sid)}`));
  await wb.boot();
  const a = (await wb.openSession('a'))!;
  await wb.splitTerm(a.id, 'v');
  const b = (await wb.openSession('b'))!;
  wb.activate(a.id);
  const app = createApp({});
  app.provide(bridgeKey, bridge);
  app.use(pinia);
  const sender = app.runWithContext(() => useBarSend());
  const writes = () => calls(bridge, 'TermWrite').map(([id, data]) => [id, atob(String(data))]);
  return { ...env, a, b, sender, writes };
}

describe('command bar sending', () => {
  test('without sync the current terminal gets the text, placeholders expanded for its session', async () => {
    const { sender, writes, bridge } = await twoSessions();
    expect(await sender.send('echo ${{date}}')).toBe(true);
    expect(calls(bridge, 'ExpandQuickText')).toEqual([['a', 'echo ${{date}}']]);
    expect(writes()).toEqual([['t1', 'echo date-of-a\n']]);
  });

  test('with sync a plain line goes to every synchronised terminal, split panes included', async () => {
    const { wb, sender, writes } = await twoSessions();
    wb.syncInput = true;
    expect(await sender.send('uptime')).toBe(true);
    expect(writes().sort()).toEqual([
      ['t1', 'uptime\n'],
      ['t2', 'uptime\n'],
      ['t3', 'uptime\n'],
    ]);
  });

  test('with sync placeholders are expanded once for each session and sent to one terminal of it', async () => {
    const { wb, sender, writes, bridge } = await twoSessions();
    wb.syncInput = true;
    expect(await sender.send('echo ${{date}}')).toBe(true);
    expect(calls(bridge, 'ExpandQuickText').map((c) => c[0]).sort()).toEqual(['a', 'b']);
    expect(writes().sort()).toEqual([
      ['t1', 'echo date-of-a\n'],
      ['t3', 'echo date-of-b\n'],
    ]);
  });

  test('a dangerous line in a multi-line text asks first; refusing sends nothing', async () => {
    const { wb, sender, writes } = await twoSessions();
    const sent = sender.send('ls\nrm -rf /srv/data');
    await settle();
    expect(wb.dialog?.title).toBe('高危命令确认');
    expect(wb.dialog?.message).toContain('rm -rf /srv/data');
    wb.dialog!.resolve(false);
    expect(await sent).toBe(false);
    expect(writes()).toEqual([]);
  });

  test('a failed write is reported', async () => {
    const { wb, sender, bridge } = await twoSessions();
    bridge.handle('TermWrite', () => {
      throw new Error('终端不存在');
    });
    expect(await sender.send('ls')).toBe(false);
    expect(wb.toasts.map((t) => t.message)).toContain('发送失败：终端不存在');
  });

  test.each([
    ['a blank text', '   ', false],
    ['no open terminal in sync mode', 'ls', true],
  ])('nothing goes out for %s', async (_, text, sync) => {
    const { wb, sender, writes, a, b } = await twoSessions();
    if (sync) {
      wb.syncInput = true;
      wb.setSyncOff(a.id, true);
      wb.setSyncOff(b.id, true);
    }
    expect(await sender.send(text)).toBe(false);
    expect(writes()).toEqual([]);
  });
});
