import { flushPromises, mount } from '@vue/test-utils';
import { describe, expect, test } from 'vitest';
import { bridgeKey } from '../../bridge';
import type { SessionLogFile } from '../../bridge/methods';
import { calls, setup } from '../../stores/workbench.fixture';
import SessionLogs from './SessionLogs.vue';

const file = (sessionId: string, sessionName: string, date: string, updatedAt: number): SessionLogFile => ({ sessionId, sessionName, date, size: 10, updatedAt });

async function viewer(start: SessionLogFile[], wanted = '') {
  const env = setup();
  const { bridge, wb, pinia } = env;
  let files = [...start];
  bridge
    .handle('ListSessionLogs', () => files)
    .handle('ReadSessionLog', (sid, day) => ({ content: `\x1b[32m${String(sid)} ${String(day)}\x1b[0m\r\nline two\r\n`, truncated: day === '2026-12-02', size: 10 }))
    .handle('DeleteSessionLog', (sid, day) => void (files = files.filter((f) => !(f.sessionId === sid && f.date === day))))
    .handle('ExportTextFile', (_t, name) => `/out/${String(name)}`);
  const w = mount(SessionLogs, { global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
  wb.sessionLogsFor = wanted;
  await flushPromises();
  const shown = () => document.querySelector('[data-testid=log-content]')?.textContent ?? '';
  return { ...env, w, shown };
}

describe('session log viewer', () => {
  test('deleting the only day of a session reloads the list and moves to another session', async () => {
    const { wb, shown, w } = await viewer([file('a', 'web', '2026-12-01', 300), file('b', 'db', '2026-12-03', 200), file('b', 'db', '2026-12-02', 100)], 'a');
    expect(shown()).toBe('a 2026-12-01\nline two\n');
    (document.querySelector('[data-testid=log-delete-day]') as HTMLElement).click();
    await flushPromises();
    expect([wb.dialog?.title, wb.dialog?.message]).toEqual(['删除日志', '删除 2026-12-01 的日志？']);
    wb.dialog!.resolve(true);
    await flushPromises();
    expect(shown()).toBe('b 2026-12-03\nline two\n');
    expect(document.querySelector('[data-testid=log-session-a]')).toBeNull();
    w.unmount();
  });

  test('exports the shown text under the session name with unsafe characters replaced', async () => {
    const { bridge, wb, shown, w } = await viewer([file('x', 'a/b:c', '2026-12-02', 1)]);
    expect(document.querySelector('[data-testid=log-truncated]')).not.toBeNull();
    (document.querySelector('[data-testid=log-export]') as HTMLElement).click();
    await flushPromises();
    expect(calls(bridge, 'ExportTextFile')).toEqual([['导出会话日志', 'a_b_c-2026-12-02.log', shown()]]);
    expect(wb.toasts.map((t) => t.message)).toContain('已导出到 /out/a_b_c-2026-12-02.log');
    w.unmount();
  });

  test('without logs the viewer says so', async () => {
    const { w } = await viewer([]);
    expect(document.querySelector('[data-testid=session-logs-empty]')?.textContent).toContain('尚未产生日志');
    w.unmount();
  });
});
