import { flushPromises, mount } from '@vue/test-utils';
import { describe, expect, test } from 'vitest';
import { bridgeKey } from '../../bridge';
import type { HistoryEntry } from '../../bridge/methods';
import { calls, session, setup } from '../../stores/workbench.fixture';
import { useTools } from '../../stores/tools';
import HistoryPage from './HistoryPage.vue';

const entry = (id: number, command: string): HistoryEntry => ({ id, sessionId: 'a', sessionName: 'a', command, ts: 1_700_000_000 });

async function page(rows: HistoryEntry[]) {
  const env = setup({ sessions: [session('a')], settings: { showConnLog: false } });
  const { bridge, wb, pinia } = env;
  let stored = [...rows];
  bridge
    .handle('ListHistory', () => stored)
    .handle('DeleteHistory', (id) => void (stored = stored.filter((r) => r.id !== id)))
    .handle('ClearHistory', () => void (stored = []));
  await wb.boot();
  const term = (await wb.openSession('a'))!;
  useTools(pinia);
  const w = mount(HistoryPage, { global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
  await flushPromises();
  const writes = () => calls(bridge, 'TermWrite').map(([id, data]) => [id, atob(String(data))]);
  return { ...env, w, term, writes, stored: () => stored };
}

describe('history page', () => {
  test('three selected entries go out as three lines, each ended by CR, after the multi-line question', async () => {
    const { w, wb, writes, term } = await page([entry(3, 'uptime'), entry(2, 'df -h'), entry(1, 'free -m'), entry(0, 'who')]);
    await w.get('[data-testid=history-row-0] input').trigger('click');
    await w.get('[data-testid=history-row-2] input').trigger('click', { shiftKey: true });
    await w.get('[data-testid=history-send-selected]').trigger('click');
    await flushPromises();
    expect(wb.dialog?.title).toBe('多行粘贴');
    wb.dialog!.resolve(true);
    await flushPromises();
    expect(writes()).toEqual([
      [term.id, 'uptime\r'],
      [term.id, 'df -h\r'],
      [term.id, 'free -m\r'],
    ]);
    expect(wb.toasts.map((t) => t.message)).toContain('已发送 3 条到 a');
    w.unmount();
  });

  test("Enter on a row's button is the button's, not a send of the selection", async () => {
    const { w, writes } = await page([entry(2, 'uptime'), entry(1, 'who')]);
    await w.get('[data-testid=history-row-1] input').trigger('click');
    await w.get('[data-testid=history-row-0] [data-testid=history-send]').trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(writes()).toEqual([]);
    w.unmount();
  });

  test('a dangerous entry refused at the question is not sent', async () => {
    const { w, wb, writes } = await page([entry(1, 'rm -rf /var/lib/app')]);
    await w.get('[data-testid=history-send]').trigger('click');
    await flushPromises();
    expect(wb.dialog?.title).toBe('高危命令确认');
    wb.dialog!.resolve(false);
    await flushPromises();
    expect(writes()).toEqual([]);
    w.unmount();
  });

  test('without an open terminal nothing is sent and the page says why', async () => {
    const { w, wb, writes, term } = await page([entry(1, 'ls')]);
    await wb.closeTab(term.id);
    await w.get('[data-testid=history-send]').trigger('click');
    await flushPromises();
    expect(writes()).toEqual([]);
    expect(wb.toasts.map((t) => t.message)).toContain('请先激活一个终端标签，再发送命令');
    w.unmount();
  });

  test('deleting several asks first; clearing asks and empties the list', async () => {
    const { w, wb, stored } = await page([entry(2, 'a'), entry(1, 'b'), entry(0, 'c')]);
    await w.get('[data-testid=history-row-0] input').trigger('click');
    await w.get('[data-testid=history-row-1] input').trigger('click');
    await w.get('[data-testid=history-row-1] input').trigger('keydown', { key: 'Delete' });
    await flushPromises();
    expect(wb.dialog?.message).toBe('确定删除选中的 2 条命令历史？');
    wb.dialog!.resolve(true);
    await flushPromises();
    expect(stored().map((r) => r.command)).toEqual(['c']);
    expect(w.findAll('tbody tr').map((r) => r.find('code').text())).toEqual(['c']);

    await w.get('[data-testid=history-clear]').trigger('click');
    await flushPromises();
    expect([wb.dialog?.title, wb.dialog?.message]).toEqual(['清空历史', '确定清空全部命令历史？']);
    wb.dialog!.resolve(true);
    await flushPromises();
    expect(stored()).toEqual([]);
    expect(w.findAll('tbody tr')).toEqual([]);
    w.unmount();
  });
});
