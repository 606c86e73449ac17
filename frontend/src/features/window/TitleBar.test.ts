import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { bridgeKey } from '../../bridge';
import { FakeBridge } from '../../bridge/fake';
import TitleBar from './TitleBar.vue';

const windowCalls = ['WindowMinimise', 'WindowToggleMaximise', 'WindowClose', 'WindowStartMove', 'WindowStartResize'];

function backEnd(): FakeBridge {
  const bridge = new FakeBridge();
  for (const m of windowCalls) bridge.handle(m, () => undefined);
  return bridge;
}

function mountBar(bridge: FakeBridge, props: Record<string, unknown> = {}) {
  return mount(TitleBar, {
    props,
    slots: { default: '<span class="brand">Kelvane 岚</span><button data-testid="inside">搜索</button>' },
    global: { provide: { [bridgeKey]: bridge } },
    attachTo: document.body,
  });
}

function asNativeWindow(): void {
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { kelvane: { postMessage: async () => '{}' } } };
}

const sent = (bridge: FakeBridge) => bridge.calls.filter((c) => windowCalls.includes(c.method)).map((c) => [c.method, ...c.args]);

/** A press at (x, 0) that travels to `to` with the button held, then (optionally) a double click. */
async function press(el: Element, { to = 0, clicks = 1 }: { to?: number; clicks?: number } = {}) {
  el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, buttons: 1, screenX: 100, screenY: 10 }));
  el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, buttons: 1, detail: clicks }));
  if (to) el.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, buttons: 1, screenX: 100 + to, screenY: 10 }));
  el.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, button: 0, buttons: 0 }));
  if (clicks === 2) el.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, button: 0, detail: 2 }));
  await flushPromises();
}

afterEach(() => {
  delete (window as unknown as { webkit?: unknown }).webkit;
  document.body.innerHTML = '';
});

describe('title bar of the native window', () => {
  it('moves the window once a held press travels, and maximises on a double click that did not move it', async () => {
    asNativeWindow();
    const bridge = backEnd();
    const w = mountBar(bridge);
    const brand = w.get('.brand').element;

    await press(brand, { to: 2 });
    expect(sent(bridge)).toEqual([]);
    await press(brand, { to: 12 });
    expect(sent(bridge)).toEqual([['WindowStartMove']]);

    bridge.calls.length = 0;
    await press(brand);
    await press(brand, { clicks: 2 });
    expect(sent(bridge)).toEqual([['WindowToggleMaximise']]);

    // The first press of the series dragged the window: the double click that follows is no request.
    bridge.calls.length = 0;
    await press(brand, { to: 30 });
    await press(brand, { clicks: 2 });
    expect(sent(bridge)).toEqual([['WindowStartMove']]);

    // Controls in the bar keep their presses.
    bridge.calls.length = 0;
    await press(w.get('[data-testid=inside]').element, { to: 40, clicks: 2 });
    expect(sent(bridge)).toEqual([]);
    w.unmount();
  });

  it('resizes from its edges until maximised, and its buttons reach the window', async () => {
    asNativeWindow();
    const bridge = backEnd();
    const order: string[] = [];
    bridge.handle('WindowClose', () => void order.push('close'));
    const w = mountBar(bridge, { beforeClose: async () => void order.push('before') });

    w.get('[data-edge=sw]').element.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, buttons: 1 }));
    await flushPromises();
    expect(sent(bridge)).toEqual([['WindowStartResize', 'sw']]);
    expect(w.findAll('[data-edge]')).toHaveLength(8);

    await w.get('[data-testid=win-minimise]').trigger('click');
    await w.get('[data-testid=win-maximise]').trigger('click');
    await w.get('[data-testid=win-close]').trigger('click');
    await flushPromises();
    expect(sent(bridge).slice(1)).toEqual([['WindowMinimise'], ['WindowToggleMaximise'], ['WindowClose']]);
    expect(order).toEqual(['before', 'close']);

    bridge.emit('window:state', { maximised: true, fullscreen: false });
    await flushPromises();
    expect(w.findAll('[data-edge]')).toHaveLength(0);
    expect(w.get('[data-testid=win-maximise]').attributes('title')).toBe('还原');
    bridge.emit('window:state', { maximised: false, fullscreen: false });
    await flushPromises();
    expect(w.findAll('[data-edge]')).toHaveLength(8);
    expect(w.get('[data-testid=win-maximise]').attributes('title')).toBe('最大化');
    w.unmount();
  });

  it('is a plain header in browser mode: no window buttons, edges or window calls', async () => {
    const bridge = backEnd();
    const w = mountBar(bridge);
    expect(w.find('[data-testid=win-close]').exists()).toBe(false);
    expect(w.findAll('[data-edge]')).toHaveLength(0);
    await press(w.get('.brand').element, { to: 40 });
    await press(w.get('.brand').element, { clicks: 2 });
    expect(sent(bridge)).toEqual([]);
    w.unmount();
  });
});
