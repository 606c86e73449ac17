import { describe, expect, it } from 'vitest';
import { fallbackSettings } from '../../bridge/records';
import { UI_THEMES, applyLook, appearanceOf, isLight, mix, parseAppearance, resolveLook, themeById, validColor, type Appearance } from './themes';

const look = (over: Partial<Appearance> = {}, systemDark = true) => resolveLook({ ...appearanceOf(fallbackSettings()), ...over }, systemDark);

// Relative luminance contrast, as accessibility guides define it.
function contrast(a: string, b: string): number {
  const lum = (hex: string) => {
    const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * c[0]! + 0.7152 * c[1]! + 0.0722 * c[2]!;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x! + 0.05) / (y! + 0.05);
}

describe('interface themes', () => {
  it('offers twenty themes, dark and light, each paired with one of the other brightness', () => {
    expect(new Set(UI_THEMES.map((t) => t.id)).size).toBe(20);
    for (const t of UI_THEMES) {
      const pair = themeById(t.pair);
      expect(pair.id, t.id).toBe(t.pair);
      expect(pair.dark, t.id).toBe(!t.dark);
      expect(isLight(t.bg), t.id).toBe(!t.dark);
    }
  });

  it.each(UI_THEMES.map((t) => [t.id, t] as const))('%s keeps its text readable on its background and panels', (_id, t) => {
    expect(contrast(t.text, t.bg)).toBeGreaterThanOrEqual(7);
    expect(contrast(t.text, t.panel)).toBeGreaterThanOrEqual(7);
    expect(contrast(t.muted, t.panel)).toBeGreaterThanOrEqual(3);
    expect(contrast(t.accent, t.bg)).toBeGreaterThanOrEqual(2.5);
  });

  it.each([
    [{ uiTheme: 'sakura' }, true, 'sakura'],
    [{ uiTheme: 'unknown' }, true, 'midnight'],
    [{ uiTheme: 'sakura', followSystem: true }, true, 'crimson'],
    [{ uiTheme: 'sakura', followSystem: true }, false, 'sakura'],
    [{ uiTheme: 'midnight', followSystem: true }, false, 'daylight'],
    [{ uiTheme: 'midnight', followSystem: false }, false, 'midnight'],
  ])('%o with a dark system %s shows %s', (over, systemDark, want) => {
    expect(look(over, systemDark).theme.id).toBe(want);
  });

  it('puts the overrides over the theme', () => {
    const l = look({ uiTheme: 'daylight', accentColor: '#ff8800', bgColor: '#101010' });
    expect(l.vars['--accent']).toBe('#ff8800');
    expect(l.vars['--bg']).toBe('#101010');
    // A dark background on a light theme makes the rest of the page dark with it.
    expect(l.dark).toBe(true);
    expect(isLight(l.vars['--text']!)).toBe(true);
    expect(isLight(l.vars['--panel']!)).toBe(false);
  });

  it('ignores an override that is not a colour', () => {
    const l = look({ accentColor: 'red;}body{display:none', bgColor: 'url(x)' });
    expect(l.vars['--accent']).toBe(themeById('midnight').accent);
    expect(l.vars['--bg']).toBe(themeById('midnight').bg);
  });

  it.each([
    ['', false],
    ['JetBrains Mono', true],
    ['Inter', true],
  ])('interface font %o is put first: %s', (font, first) => {
    const f = look({ uiFont: font }).font;
    expect(f.startsWith('"JetBrains Mono"') || f.startsWith('Inter')).toBe(first);
    expect(f).toContain('sans-serif');
  });

  it.each([
    [100, 1],
    [50, 0.5],
    [20, 0.5],
    [175, 1.5],
    [125, 1.25],
  ])('scale %d zooms by %d', (scale, zoom) => {
    expect(look({ uiScale: scale }).zoom).toBe(zoom);
  });

  it('applies the look to the page and drops the zoom at 100 %', () => {
    const root = document.createElement('div');
    applyLook(look({ uiTheme: 'mint', uiScale: 80 }), root);
    expect(root.style.getPropertyValue('--bg')).toBe(themeById('mint').bg);
    expect(root.style.getPropertyValue('color-scheme')).toBe('light');
    expect(root.dataset.theme).toBe('mint');
    expect(root.style.getPropertyValue('zoom')).toBe('0.8');
    applyLook(look({ uiScale: 100 }), root);
    expect(root.style.getPropertyValue('zoom')).toBe('');
  });

  it.each([
    ['#ABC', '#abc'],
    [' #a0b1c2 ', '#a0b1c2'],
    ['#abcd', ''],
    ['blue', ''],
    ['', ''],
  ])('colour %o reads as %o', (text, want) => {
    expect(validColor(text)).toBe(want);
  });

  it('mixes colours', () => {
    expect(mix('#000000', '#ffffff', 0.5)).toBe('#808080');
    expect(mix('#102030', '#102030', 0.7)).toBe('#102030');
  });

  it.each([
    ['{"uiTheme":"sky","accentColor":"#123456","bgColor":"","followSystem":true,"uiFont":"X","uiScale":90}', { uiTheme: 'sky', followSystem: true, uiScale: 90 }],
    ['{"uiTheme":5}', { uiTheme: '', uiScale: 100, followSystem: false }],
    ['[]', null],
    ['', null],
    ['{', null],
  ])('preview text %o reads as %o', (text, want) => {
    const got = parseAppearance(text);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
});
