import { describe, expect, it } from 'vitest';
import { parseShortcuts, shortcutClashes, shortcutOf, shortcutPressed, shortcutsText } from './shortcuts';

describe('keyboard shortcuts', () => {
  it.each([
    [{ key: 'P', code: 'KeyP', ctrlKey: true, shiftKey: true, altKey: false }, 'Ctrl+Shift+P'],
    [{ key: 'k', code: 'KeyK', ctrlKey: false, shiftKey: false, altKey: true }, 'Alt+K'],
    // The physical key, not the character Shift or the layout makes of it.
    [{ key: '%', code: 'Digit5', ctrlKey: true, shiftKey: true, altKey: false }, 'Ctrl+Shift+5'],
    [{ key: 'å', code: 'KeyA', ctrlKey: true, shiftKey: false, altKey: true }, 'Ctrl+Alt+A'],
    [{ key: '1', code: 'Digit1', ctrlKey: false, shiftKey: false, altKey: true }, 'Alt+1'],
    [{ key: 'F5', code: 'F5', ctrlKey: true, shiftKey: false, altKey: true }, 'Ctrl+Alt+F5'],
    [{ key: 'p', code: 'KeyP', ctrlKey: false, shiftKey: true, altKey: false }, null],
    [{ key: 'Control', code: 'ControlLeft', ctrlKey: true, shiftKey: false, altKey: false }, null],
    [{ key: 'Shift', code: 'ShiftLeft', ctrlKey: true, shiftKey: true, altKey: false }, null],
  ])('%o records %o', (e, want) => {
    expect(shortcutOf(e)).toBe(want);
  });

  it.each([
    ['', { globalSearch: 'Ctrl+Shift+P', settings: '' }],
    ['not json', { globalSearch: 'Ctrl+Shift+P' }],
    ['{"globalSearch":""}', { globalSearch: '' }],
    ['{"settings":"Ctrl+Alt+S","globalSearch":7}', { settings: 'Ctrl+Alt+S', globalSearch: 'Ctrl+Shift+P' }],
  ])('%o reads as %o', (text, want) => {
    expect(parseShortcuts(text)).toMatchObject(want);
  });

  it('stores only what differs from the defaults and reads it back the same', () => {
    const map = { ...parseShortcuts(''), globalSearch: '', settings: 'Ctrl+Alt+S' };
    const text = shortcutsText(map);
    expect(JSON.parse(text)).toEqual({ globalSearch: '', settings: 'Ctrl+Alt+S' });
    expect(parseShortcuts(text)).toEqual(map);
    expect(shortcutsText(parseShortcuts(''))).toBe('');
  });

  it.each([
    ['', { key: 'P', code: 'KeyP', ctrlKey: true, shiftKey: true, altKey: false }, 'globalSearch'],
    ['{"tunnels":"Ctrl+Shift+5"}', { key: '%', code: 'Digit5', ctrlKey: true, shiftKey: true, altKey: false }, 'tunnels'],
    ['{"globalSearch":""}', { key: 'P', code: 'KeyP', ctrlKey: true, shiftKey: true, altKey: false }, null],
    ['{"kb":"Ctrl+Alt+H"}', { key: 'h', code: 'KeyH', ctrlKey: true, shiftKey: false, altKey: false }, null],
    ['{"kb":"Alt+H"}', { key: 'h', code: 'KeyH', ctrlKey: false, shiftKey: false, altKey: false }, null],
  ])('under %s the press %o runs %o', (setting, e, want) => {
    expect(shortcutPressed(setting, e)).toBe(want);
  });

  it('names the ids that share a combination', () => {
    expect(shortcutClashes({ a: 'Ctrl+K', b: 'Ctrl+K', c: 'Alt+K', d: '', e: '' })).toEqual(new Set(['a', 'b']));
  });
});
