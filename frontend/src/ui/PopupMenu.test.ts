import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import { h } from 'vue';
import PopupMenu from './PopupMenu.vue';
import { clampToViewport } from './popup';

describe('popup menu', () => {
  it.each([
    ['fits', 100, 100, { left: 100, top: 100 }],
    ['near the bottom right', 1200, 700, { left: 1276 - 200, top: 796 - 300 }],
    ['off the top left', -20, -5, { left: 4, top: 4 }],
  ])('opened where it %s stays inside the window', (_name, x, y, at) => {
    expect(clampToViewport(x, y, 200, 300, 1280, 800)).toEqual(at);
  });

  it.each([
    ['opened above its anchor', 100, 600, 300, { left: 100, top: 300 }],
    ['above an anchor too near the top', 100, 200, 300, { left: 100, top: 4 }],
    ['taller than the window', 100, 600, 1272, { left: 100, top: 4 }],
  ])('%s: its bottom edge at the anchor, inside the window', (_name, x, y, h, at) => {
    expect(clampToViewport(x, y, 200, h, 1280, 800, true)).toEqual(at);
  });

  it('has menu roles, moves with the arrow keys and closes on Escape', async () => {
    const w = mount(PopupMenu, {
      props: { x: 10, y: 10 },
      slots: { default: () => ['甲', '乙', '丙'].map((t) => h('button', t)) },
      attachTo: document.body,
    });
    await new Promise((r) => setTimeout(r));
    const menu = document.querySelector<HTMLElement>('[role=menu]')!;
    const buttons = [...menu.querySelectorAll('button')];
    expect(buttons.map((b) => b.getAttribute('role'))).toEqual(['menuitem', 'menuitem', 'menuitem']);
    expect(document.activeElement).toBe(buttons[0]);
    menu.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true }));
    expect(document.activeElement).toBe(buttons[2]);
    menu.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
    expect(document.activeElement).toBe(buttons[0]);
    menu.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(w.emitted('close')).toHaveLength(1);
    w.unmount();
  });
});
