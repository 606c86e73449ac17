import { describe, expect, it } from 'vitest';
import { DEFAULT_FONT_FAMILY, fallbackSettings, type Settings } from '../../bridge/records';
import {
  CATEGORIES,
  CHOICES,
  changedFields,
  clampNumber,
  editorLook,
  fontList,
  fontStack,
  highlightItem,
  importScheme,
  normalizeSettings,
  openingCategory,
  type NumberKey,
} from './catalog';

const base = (over: Partial<Settings> = {}): Settings => ({ ...fallbackSettings(), ...over });

describe('settings ranges', () => {
  it.each<[NumberKey, unknown, number]>([
    ['uiScale', 49, 50],
    ['uiScale', 151, 150],
    ['uiScale', 99.6, 100],
    ['fontSize', 7, 8],
    ['fontSize', 31, 30],
    ['lineHeight', 0.5, 0.8],
    ['lineHeight', 2.5, 2],
    ['lineHeight', 1.234, 1.23],
    ['scrollback', 99, 100],
    ['scrollback', 100001, 100000],
    ['sessionLogRetentionDays', 0, 1],
    ['sessionLogRetentionDays', 366, 365],
    ['keepaliveSec', -1, 0],
    ['keepaliveSec', 0, 0],
    ['keepaliveSec', 601, 600],
    // 0 follows the terminal; anything else is a size from 8 to 30.
    ['editorFontSize', 0, 0],
    ['editorFontSize', -4, 0],
    ['editorFontSize', 3, 8],
    ['editorFontSize', 40, 30],
    ['monitorIntervalSec', 0, 1],
    ['monitorIntervalSec', 31, 30],
    ['monitorAlertCpu', 120, 100],
    ['monitorAlertDisk', -5, 0],
    // What the form hands over when a field is left empty or holds text.
    ['fontSize', '', 14],
    ['fontSize', 'abc', 14],
    ['fontSize', '16', 16],
    ['uiScale', Number.NaN, 100],
  ])('%s given %o becomes %d', (key, value, want) => {
    expect(clampNumber(key, value)).toBe(want);
  });

  it('leaves a record of defaults as it is', () => {
    const d = base({ overwriteMode: 'overwrite' });
    expect(normalizeSettings(d)).toEqual(d);
  });

  it.each<[Partial<Settings>, Partial<Settings>]>([
    [{ cursorStyle: 'beam' }, { cursorStyle: 'bar' }],
    [{ cursorInactiveStyle: 'none' }, { cursorInactiveStyle: 'none' }],
    [{ termRenderer: 'canvas' }, { termRenderer: '' }],
    [{ defaultEncoding: 'latin1' }, { defaultEncoding: 'utf-8' }],
    [{ downloadNaming: 'rename' }, { downloadNaming: 'rename' }],
    [{ downloadDirRule: 'hostdir_ts' }, { downloadDirRule: 'hostdir_ts' }],
    [{ overwriteMode: 'ask' }, { overwriteMode: 'overwrite' }],
    [{ overwriteMode: 'skip' }, { overwriteMode: 'skip' }],
    [{ closeAction: 'minimize' }, { closeAction: 'tray' }],
    [{ closeAction: 'bogus' }, { closeAction: 'ask' }],
    [{ monitorPlugin: 'deny' }, { monitorPlugin: 'deny' }],
    [{ fontWeightBold: 'lighter' }, { fontWeightBold: 'bold' }],
    [{ fontWeightBold: 'bolder' }, { fontWeightBold: 'bolder' }],
    [{ editorTabSize: 3 }, { editorTabSize: 2 }],
    [{ editorTabSize: 8 }, { editorTabSize: 8 }],
    [{ uiTheme: 'no-such-theme' }, { uiTheme: 'midnight' }],
    [{ uiTheme: 'sakura' }, { uiTheme: 'sakura' }],
    [{ accentColor: 'red; background: url(x)' }, { accentColor: '' }],
    [{ accentColor: '#FF8800' }, { accentColor: '#ff8800' }],
    [{ bgColor: '#abc' }, { bgColor: '#abc' }],
    [{ monitorHiddenCards: 'net, cpu,bogus,cpu' }, { monitorHiddenCards: 'cpu,net' }],
  ])('brings %o back to %o', (over, want) => {
    expect(normalizeSettings(base(over))).toMatchObject(want);
  });

  it('offers every choice with a label and no value twice', () => {
    for (const [key, choices] of Object.entries(CHOICES)) {
      const values = choices!.map((c) => c.value);
      expect(new Set(values).size, key).toBe(values.length);
      for (const c of choices!) expect(c.label, key).not.toBe('');
    }
  });
});

describe('opening a category', () => {
  it.each([
    ['terminal', '', 'terminal', ''],
    ['terminal', 'fontSize', 'terminal', 'fontSize'],
    ['', 'keepaliveSec', 'ssh', 'keepaliveSec'],
    ['', '', 'appearance', ''],
    ['nowhere', 'nothing', 'appearance', ''],
    // An item from another category is not highlighted in the one asked for.
    ['files', 'fontSize', 'files', ''],
    ['hosts', 'knownHosts', 'hosts', 'knownHosts'],
    ['about', '', 'about', ''],
  ])('tab %o item %o opens %s and highlights %o', (tab, item, cat, hl) => {
    const opened = openingCategory(tab, item);
    expect(opened).toBe(cat);
    expect(highlightItem(opened, item)).toBe(hl);
  });

  it('lists the nine categories in order', () => {
    expect(CATEGORIES.map((c) => c.title)).toEqual(['主题界面', '通用终端', 'SSH 连接', '文件传输', '监控', '快捷与历史', '可信主机', '系统配置', '关于']);
  });
});

describe('font stacks', () => {
  it.each([
    [DEFAULT_FONT_FAMILY, ['JetBrains Mono', 'SF Mono', 'Roboto Mono', 'Consolas', 'Microsoft YaHei UI', 'monospace']],
    ["'Fira Code',monospace", ['Fira Code', 'monospace']],
    ['"A, B", C', ['A, B', 'C']],
    ['', []],
    [' , ,', []],
  ])('%o holds %o', (stack, names) => {
    expect(fontList(stack)).toEqual(names);
  });

  it('writes the default stack back unchanged', () => {
    expect(fontStack(fontList(DEFAULT_FONT_FAMILY))).toBe(DEFAULT_FONT_FAMILY);
  });

  it('keeps quotes and commas typed into a name from breaking the stack', () => {
    expect(fontStack(['My "Font", x', '', 'ui-monospace'])).toBe('"My Font x", ui-monospace');
  });
});

describe('saving beside other windows', () => {
  it('carries only what was changed here onto what the back end holds now', () => {
    const read = { ...fallbackSettings(), layoutSideW: 300 };
    const draft = { ...read, fontSize: 18, uiTheme: 'sky' };
    const now = { ...read, layoutSideW: 420 };
    const changed = changedFields(read, draft);
    expect(changed).toEqual({ fontSize: 18, uiTheme: 'sky' });
    expect({ ...now, ...changed }).toMatchObject({ fontSize: 18, uiTheme: 'sky', layoutSideW: 420 });
  });
});

describe('colour scheme files', () => {
  it.each([
    ['{"background":"#000000","red":"#ff0000","bogus":"x","blue":5}', { background: '#000000', red: '#ff0000' }],
    ['{}', {}],
    ['[1,2]', null],
    ['"text"', null],
    ['not json', null],
    ['', null],
  ])('%o imports as %o', (text, want) => {
    const got = importScheme(text);
    expect(got === null ? null : JSON.parse(got)).toEqual(want);
  });
});

describe('the built-in editor', () => {
  it.each([
    [{ editorFontSize: 0, fontSize: 18 }, 18],
    [{ editorFontSize: 0, fontSize: 0 }, 14],
    [{ editorFontSize: 12, fontSize: 18 }, 12],
  ])('%o draws at %d px', (over, size) => {
    expect(editorLook({ ...fallbackSettings(), ...over }).size).toBe(size);
  });

  it.each([
    [{ editorFontFamily: '', fontFamily: 'Fira Code' }, 'Fira Code'],
    [{ editorFontFamily: ' Iosevka ', fontFamily: 'Fira Code' }, 'Iosevka'],
    [{ editorFontFamily: '', fontFamily: '' }, DEFAULT_FONT_FAMILY],
  ])('%o writes in %s', (over, font) => {
    expect(editorLook({ ...fallbackSettings(), ...over }).font).toBe(font);
  });
});
