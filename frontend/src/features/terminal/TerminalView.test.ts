import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { createApp } from 'vue';
import { bridgeKey } from '../../bridge';
import { FakeBridge } from '../../bridge/fake';
import { emptySession, fallbackSettings, type Settings } from '../../bridge/records';
import { useTerminals } from '../../stores/terminals';
import { useWorkbench, type TabOf, type TermTabData } from '../../stores/workbench';
import { DORMANT_AFTER_MS } from './dormant';
import TerminalView from './TerminalView.vue';
import { themeFor } from './schemes';

// No GPU in jsdom: the addon stands in and counts the live GPU renderers.
const gpu = vi.hoisted(() => ({ live: new Set<object>() }));
vi.mock('@xterm/addon-webgl', () => ({
  WebglAddon: class {
    constructor() {
      gpu.live.add(this);
    }
    activate(): void {}
    onContextLoss() {
      return { dispose() {} };
    }
    dispose(): void {
      gpu.live.delete(this);
    }
  },
}));

beforeAll(() => {
  // jsdom has neither; the emulator asks for both when it opens.
  window.matchMedia ??= ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {}, onchange: null, dispatchEvent: () => false })) as typeof window.matchMedia;
  window.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
});

afterEach(() => void vi.useRealTimers());

// Mounting several emulators in jsdom takes seconds when the machine is busy.
vi.setConfig({ testTimeout: 20_000 });

let uid = 0;
function termTab(over: Partial<TabOf<'term'>> = {}, data: Partial<TermTabData> = {}): TabOf<'term'> {
  uid++;
  const id = `t${uid}`;
  const opened: TermTabData = { id, sessionId: 's', protocol: 'ssh', encoding: 'utf-8', serverVersion: '', hostKeyFp: '', viaJump: '', openedAt: 0, ...data };
  return { uid, id, kind: 'term', title: 'x', sessionId: 's', closable: true, pinned: false, state: 'open', data: opened, ...over };
}

function views(bridge: FakeBridge, settings: Partial<Settings> = {}) {
  const pinia = createPinia();
  const app = createApp({});
  app.provide(bridgeKey, bridge);
  app.use(pinia);
  const wb = app.runWithContext(() => useWorkbench());
  wb.settings = { ...fallbackSettings(), ...settings };
  wb.sessions = [{ ...emptySession(), id: 's', name: 's', host: 's.example', port: 2222 }];
  return {
    wb,
    terms: app.runWithContext(() => useTerminals()),
    mount: (tab: TabOf<'term'>) => mount(TerminalView, { props: { tab, visible: true }, global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body }),
  };
}

const backEnd = () => new FakeBridge().handle('TermResize', () => undefined);

describe('terminal view', () => {
  it('a light scheme lights the frame around the terminal too', async () => {
    const { mount } = views(backEnd(), { colorScheme: 'paper-white' });
    const w = mount(termTab());
    await flushPromises();
    const bg = themeFor('paper-white', '').background!;
    expect((w.get('.term-pane').element as HTMLElement).style.getPropertyValue('--term-bg')).toBe(bg);
    w.unmount();
  });

  it('draws on the GPU while at most six panes are open, also again after panes close', async () => {
    const { mount } = views(backEnd());
    const mounted = [];
    for (let i = 0; i < 6; i++) mounted.push(mount(termTab()));
    await flushPromises();
    expect(gpu.live.size).toBe(6);
    const seventh = mount(termTab());
    await flushPromises();
    expect(gpu.live.size).toBe(0);
    seventh.unmount();
    await flushPromises();
    expect(gpu.live.size).toBe(6);
    for (const w of mounted) w.unmount();
  });

  it('a hidden pane gives its GPU renderer up and takes it back when shown', async () => {
    const { mount } = views(backEnd());
    const [a, b] = [mount(termTab()), mount(termTab())];
    await flushPromises();
    expect(gpu.live.size).toBe(2);
    await b.setProps({ visible: false });
    expect(gpu.live.size).toBe(1);
    await b.setProps({ visible: true });
    expect(gpu.live.size).toBe(2);
    a.unmount();
    b.unmount();
  });

  it('draws without WebGL where it would run on a software rasteriser', async () => {
    const win = window as { __kelvaneSoftwareGl?: boolean };
    win.__kelvaneSoftwareGl = true;
    try {
      const { mount } = views(backEnd());
      const w = mount(termTab());
      await flushPromises();
      expect(gpu.live.size).toBe(0);
      w.unmount();
    } finally {
      delete win.__kelvaneSoftwareGl;
    }
  });

  it('a pane hidden for a while lets its emulator go and shows everything, in order, when shown again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'] });
    const bridge = backEnd().handle('TermAck', () => undefined);
    const { mount, terms } = views(bridge);
    const tab = termTab();
    const w = mount(tab);
    const out = (text: string) => terms.deliver(tab.id, { kind: 'data', bytes: new TextEncoder().encode(text) });
    const text = () => (w.vm as unknown as { bufferText: () => string }).bufferText();
    for (let i = 1; i <= 300; i++) out(`early ${i}\r\n`);
    await vi.advanceTimersByTimeAsync(50);
    await w.setProps({ visible: false });
    await vi.advanceTimersByTimeAsync(DORMANT_AFTER_MS - 1000);
    expect(w.find('.xterm').exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(w.find('.xterm').exists()).toBe(false);

    const acked = () => bridge.calls.filter((c) => c.method === 'TermAck').reduce((n, c) => n + (c.args[1] as number), 0);
    const before = acked();
    out('\x1b[33mwhile hidden\x1b[0m\r\n');
    terms.note(tab.id, '注意');
    out('last line\r\n$ ');
    await vi.advanceTimersByTimeAsync(500);
    // The program was not held up while its terminal was out of sight.
    expect(acked() - before).toBe('\x1b[33mwhile hidden\x1b[0m\r\n'.length + 'last line\r\n$ '.length);

    await w.setProps({ visible: true });
    await vi.advanceTimersByTimeAsync(500);
    expect(w.find('.xterm').exists()).toBe(true);
    const early = Array.from({ length: 300 }, (_, i) => `early ${i + 1}`);
    expect(text().split('\n')).toEqual([...early, 'while hidden', '', '注意', 'last line', '$ ']);
    w.unmount();
  });

  it('the latency badge survives a failed probe and shows on ad-hoc panes', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'] });
    let fail = true;
    const bridge = backEnd().handle('ProbeLatency', () => {
      if (fail) throw new Error('探测失败: 超时');
      return { ms: 12, ok: true };
    });
    const { mount } = views(bridge);
    const w = mount(termTab({ sessionId: 'adhoc:q1' }, { target: { host: '10.0.0.9', port: 2200 } }));
    await vi.advanceTimersByTimeAsync(600);
    expect(bridge.calls.filter((c) => c.method === 'ProbeLatency').map((c) => c.args)).toEqual([['10.0.0.9', 2200]]);
    expect(w.get('.latency').text()).toBe('不可达');
    fail = false;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(w.get('.latency').text()).toBe('12 ms');
    w.unmount();
  });
});
