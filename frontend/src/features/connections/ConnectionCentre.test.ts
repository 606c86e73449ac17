import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridgeKey } from '../../bridge';
import { FakeBridge } from '../../bridge/fake';
import { emptySession, fallbackSettings, type Session } from '../../bridge/records';
import { useWorkbench } from '../../stores/workbench';
import ConnectionCentre from './ConnectionCentre.vue';

const sessions: Session[] = ['a', 'b', 'c'].map((id, i) => ({ ...emptySession(), id, name: id, host: `${id}.example`, port: 22, sort: i * 10 }));

async function centre(probe?: (host: unknown, port: unknown) => unknown) {
  const bridge = new FakeBridge()
    .handle('GetUiState', () => ({}))
    .handle('SaveUiState', () => undefined)
    .handle('GetAppState', () => ({ version: '1', dataDir: '/d', vaultKeyReset: false }))
    .handle('ListSessions', () => ({ folders: [], sessions }))
    .handle('GetSettings', () => ({ ...fallbackSettings(), showConnLog: false }))
    .handle('GetTransferHistory', () => '')
    .handle('WorkspaceLoad', () => '')
    .handle('ReorderSessions', () => undefined)
    .handle('TermOpen', (sid) => ({ id: `t-${String(sid)}`, sessionId: sid, protocol: 'ssh', encoding: 'utf-8', serverVersion: '', hostKeyFp: '', viaJump: '' }));
  if (probe) bridge.handle('ProbeLatency', probe);
  const pinia = createPinia();
  const w = mount(ConnectionCentre, { global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
  const wb = useWorkbench(pinia);
  await wb.boot();
  await flushPromises();
  return { w, wb, bridge };
}

const opened = (bridge: FakeBridge) => bridge.calls.filter((c) => c.method === 'TermOpen').map((c) => c.args[0]);

describe('connection centre keyboard', () => {
  it('Enter on a button does what the button does, not open the selection', async () => {
    const { w, bridge } = await centre();
    await w.get('[data-testid=session-a]').trigger('click');
    const button = w.get('[data-testid=session-b] .ops .danger-text');
    (button.element as HTMLElement).focus();
    await button.trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(opened(bridge)).toEqual([]);
    w.unmount();
  });

  it('rows take focus; Space toggles the focused row, arrows move, Enter opens the selection', async () => {
    const { w, bridge } = await centre();
    const row = w.get('[data-testid=session-a]');
    expect(row.attributes('tabindex')).toBe('0');
    (row.element as HTMLElement).focus();
    await row.trigger('keydown', { key: ' ' });
    expect(row.classes()).toContain('sel');
    await row.trigger('keydown', { key: 'ArrowDown' });
    expect(document.activeElement).toBe(w.get('[data-testid=session-b]').element);
    await w.get('[data-testid=session-b]').trigger('keydown', { key: ' ' });
    await w.get('[data-testid=session-b]').trigger('keydown', { key: ' ' });
    await w.get('[data-testid=session-b]').trigger('keydown', { key: ' ' });
    expect(w.findAll('.row.sel').map((r) => r.attributes('data-testid'))).toEqual(['session-a', 'session-b']);
    await w.get('[data-testid=session-b]').trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(opened(bridge)).toEqual(['a', 'b']);
    w.unmount();
  });
});

describe('connection centre drag and drop', () => {
  it.each([
    [27, ['c', 'a', 'b']],
    [29, ['a', 'b', 'c']],
    [71, ['a', 'b', 'c']],
    [73, ['a', 'c', 'b']],
  ])('a session dropped %i px into a 100 px row lands as %j', async (percent, order) => {
    const { w, bridge } = await centre();
    const target = w.get('[data-testid=session-a]');
    (target.element as HTMLElement).getBoundingClientRect = () => ({ top: 0, height: 100, left: 0, width: 500, bottom: 100, right: 500, x: 0, y: 0, toJSON: () => ({}) });
    await w.get('[data-testid=session-c]').trigger('dragstart');
    await target.trigger('drop', { clientY: percent });
    await flushPromises();
    expect(bridge.calls.filter((c) => c.method === 'ReorderSessions').map((c) => c.args)).toEqual([['', order]]);
    w.unmount();
  });
});

describe('connection centre menu', () => {
  it('opened low in the window stays inside it and closes on Escape', async () => {
    const size = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight')!;
    Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains('ctx') ? 400 : 0;
      },
    });
    try {
      const { w } = await centre();
      await w.get('[data-testid=session-b]').trigger('contextmenu', { clientX: 300, clientY: window.innerHeight - 20 });
      await flushPromises();
      const menu = document.querySelector<HTMLElement>('[data-testid=cc-menu]')!;
      expect(menu.getAttribute('role')).toBe('menu');
      expect(parseFloat(menu.style.top) + 400).toBeLessThanOrEqual(window.innerHeight);
      menu.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      await flushPromises();
      expect(document.querySelector('[data-testid=cc-menu]')).toBeNull();
      w.unmount();
    } finally {
      Object.defineProperty(HTMLElement.prototype, 'offsetHeight', size);
    }
  });
});

describe('connection centre latency', () => {
  afterEach(() => void vi.useRealTimers());

  it('probes the first 24 listed sessions 400 ms after listing and every 30 s, and shows the result', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'] });
    const probed: unknown[] = [];
    const { w, bridge } = await centre((host) => {
      probed.push(host);
      return host === 'b.example' ? { ms: 0, ok: false } : { ms: 35, ok: true };
    });
    await vi.advanceTimersByTimeAsync(399);
    expect(probed).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(probed).toEqual(['a.example', 'b.example', 'c.example']);
    await flushPromises();
    expect(w.get('[data-testid=session-a]').text()).toContain('35 ms');
    expect(w.get('[data-testid=session-b]').text()).toContain('不可达');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(probed).toEqual(['a.example', 'b.example', 'c.example', 'a.example', 'b.example', 'c.example']);
    expect(bridge.calls.find((c) => c.method === 'ProbeLatency')?.args).toEqual(['a.example', 22]);
    w.unmount();
  });

  it('a back end without the probe ends the rounds quietly', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'] });
    const { w, bridge, wb } = await centre();
    await vi.advanceTimersByTimeAsync(60_400);
    expect(bridge.calls.filter((c) => c.method === 'ProbeLatency').map((c) => c.args[0])).toEqual(['a.example', 'b.example', 'c.example']);
    expect(wb.toasts).toEqual([]);
    w.unmount();
  });
});
