// What the settings centre offers: its categories, every item with its choices or range, and the
// one place that brings a settings record back into those ranges before it is saved.
import { DEFAULT_FONT_FAMILY, fallbackSettings, type Settings } from '../../bridge/records';
import { themeById, validColor } from './themes';

export const CATEGORIES = [
  { id: 'appearance', title: '主题界面' },
  { id: 'terminal', title: '通用终端' },
  { id: 'ssh', title: 'SSH 连接' },
  { id: 'files', title: '文件传输' },
  { id: 'monitor', title: '监控' },
  { id: 'history', title: '快捷与历史' },
  { id: 'hosts', title: '可信主机' },
  { id: 'system', title: '系统配置' },
  { id: 'about', title: '关于' },
] as const;
export type CategoryId = (typeof CATEGORIES)[number]['id'];

export interface Choice<T = string | boolean | number> {
  value: T;
  label: string;
}

export type NumberKey = {
  [K in keyof Settings]: Settings[K] extends number ? K : never;
}[keyof Settings];
export type TextKey = {
  [K in keyof Settings]: Settings[K] extends string ? K : never;
}[keyof Settings];

export interface Range {
  min: number;
  max: number;
  /** Decimal places kept. */
  digits?: number;
  /** A value that stands outside the range, such as 0 for "follow the terminal". */
  zero?: boolean;
}

export const RANGES: Partial<Record<NumberKey, Range>> = {
  uiScale: { min: 50, max: 150 },
  fontSize: { min: 8, max: 30 },
  lineHeight: { min: 0.8, max: 2, digits: 2 },
  scrollback: { min: 100, max: 100000 },
  sessionLogRetentionDays: { min: 1, max: 365 },
  keepaliveSec: { min: 0, max: 600 },
  editorFontSize: { min: 8, max: 30, zero: true },
  monitorIntervalSec: { min: 1, max: 30 },
  monitorAlertCpu: { min: 0, max: 100 },
  monitorAlertMem: { min: 0, max: 100 },
  monitorAlertDisk: { min: 0, max: 100 },
};

export const CHOICES: Partial<Record<TextKey, Choice<string>[]>> = {
  fontWeight: [
    { value: 'normal', label: '常规（normal）' },
    { value: 'lighter', label: '较细（lighter）' },
    { value: 'bold', label: '粗（bold）' },
  ],
  // "bold" is the stored default, so it stays on offer beside the two choices.
  fontWeightBold: [
    { value: 'bold', label: '粗（bold，默认）' },
    { value: 'normal', label: '常规（normal）' },
    { value: 'bolder', label: '更粗（bolder）' },
  ],
  termRenderer: [
    { value: '', label: '自动' },
    { value: 'dom', label: 'DOM（兼容）' },
    { value: 'webgl', label: 'WebGL（加速）' },
  ],
  cursorStyle: [
    { value: 'bar', label: '竖线' },
    { value: 'block', label: '方块' },
    { value: 'underline', label: '下划线' },
  ],
  cursorInactiveStyle: [
    { value: 'outline', label: '空心方块' },
    { value: 'block', label: '实心方块' },
    { value: 'underline', label: '下划线' },
    { value: 'bar', label: '竖线' },
    { value: 'none', label: '隐藏' },
  ],
  defaultEncoding: [
    { value: 'utf-8', label: 'UTF-8' },
    { value: 'gbk', label: 'GBK' },
    { value: 'gb18030', label: 'GB18030' },
    { value: 'big5', label: 'BIG5' },
  ],
  downloadNaming: [
    { value: 'overwrite', label: '覆盖' },
    { value: 'rename', label: '自动重命名（加序号）' },
    { value: 'skip', label: '跳过' },
  ],
  downloadDirRule: [
    { value: 'plain', label: '不建子目录（原样）' },
    { value: 'hostdir', label: '按服务器建子目录' },
    { value: 'hostdir_ts', label: '按服务器 + 时间建子目录' },
  ],
  overwriteMode: [
    { value: 'overwrite', label: '覆盖' },
    { value: 'skip', label: '跳过' },
  ],
  monitorPlugin: [
    { value: 'ask', label: '每次询问' },
    { value: 'allow', label: '安装并启用' },
    { value: 'deny', label: '不安装' },
  ],
  closeAction: [
    { value: 'ask', label: '每次询问' },
    { value: 'exit', label: '直接退出' },
    { value: 'tray', label: '最小化到托盘' },
  ],
};

/** Switches shown with two words instead of on and off. */
export const SWITCH_WORDS: Partial<Record<keyof Settings, [string, string]>> = {
  cursorBlink: ['闪烁', '静止'],
  showConnLog: ['显示', '隐藏'],
};

export const TAB_SIZES = [2, 4, 8];

export const MONITOR_CARDS: Choice<string>[] = [
  { value: 'sys', label: '系统信息' },
  { value: 'cpu', label: 'CPU' },
  { value: 'mem', label: '内存' },
  { value: 'net', label: '网络' },
  { value: 'disk', label: '磁盘' },
  { value: 'proc', label: '进程' },
];

/** Choices whose stored value differs from what the list offers but means the same. */
const SAME_AS: Partial<Record<TextKey, Record<string, string>>> = {
  // The upload question presets "overwrite" for anything but "skip".
  overwriteMode: { ask: 'overwrite' },
  closeAction: { minimize: 'tray' },
};

/** A number brought into its range; not a number gives the default. */
export function clampNumber(key: NumberKey, value: unknown): number {
  const fallback = fallbackSettings()[key];
  const r = RANGES[key];
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : Number.NaN;
  if (!Number.isFinite(n)) return fallback;
  if (!r) return n;
  if (r.zero && n <= 0) return 0;
  const f = 10 ** (r.digits ?? 0);
  return Math.min(r.max, Math.max(r.min, Math.round(n * f) / f));
}

/** A number's range as its row shows it, e.g. "1 ~ 30 秒". */
export function rangeHint(key: NumberKey, unit = ''): string {
  const r = RANGES[key]!;
  return `${r.min} ~ ${r.max}${unit}`;
}

export function choicesOf(key: TextKey): Choice<string>[] {
  return CHOICES[key] ?? [];
}

/** The record as the settings centre saves it: numbers in range, choices from their lists. */
export function normalizeSettings(input: Settings): Settings {
  const out: Settings = { ...input };
  for (const key of Object.keys(RANGES) as NumberKey[]) (out[key] as number) = clampNumber(key, input[key]);
  for (const [key, choices] of Object.entries(CHOICES) as [TextKey, Choice<string>[]][]) {
    const v = SAME_AS[key]?.[input[key]] ?? input[key];
    (out[key] as string) = choices.some((c) => c.value === v) ? v : choices[0]!.value;
  }
  if (!TAB_SIZES.includes(out.editorTabSize)) out.editorTabSize = fallbackSettings().editorTabSize;
  out.uiTheme = themeById(input.uiTheme).id;
  out.accentColor = validColor(input.accentColor);
  out.bgColor = validColor(input.bgColor);
  out.monitorHiddenCards = hiddenCardsText(input.monitorHiddenCards.split(','));
  return out;
}

/** The hidden cards as stored: known ids, each once, in the cards' order. */
export function hiddenCardsText(ids: string[]): string {
  const wanted = new Set(ids.map((x) => x.trim()));
  return MONITOR_CARDS.filter((c) => wanted.has(c.value))
    .map((c) => c.value)
    .join(',');
}

/** The appearance that "恢复默认外观" restores. */
export const DEFAULT_APPEARANCE = {
  uiTheme: 'midnight',
  accentColor: '',
  bgColor: '',
  followSystem: false,
  uiFont: '',
  uiScale: 100,
} as const;

// ---- where an item lives ----

const ITEM_CATEGORY: Record<string, CategoryId> = {};
const PLACES: [CategoryId, string[]][] = [
  ['appearance', ['uiTheme', 'followSystem', 'accentColor', 'bgColor', 'uiFont', 'uiScale']],
  [
    'terminal',
    [
      'colorScheme', 'customTheme', 'fontFamily', 'fontWeight', 'fontWeightBold', 'fontSize', 'lineHeight', 'scrollback',
      'termRenderer', 'cursorStyle', 'cursorInactiveStyle', 'cursorBlink', 'showConnLog', 'pasteConfirm', 'dangerConfirm',
      'copyOnSelect', 'rightClickPaste', 'defaultEncoding', 'sessionLogEnabled', 'sessionLogRetentionDays', 'highlightRules',
    ],
  ],
  ['ssh', ['keepaliveSec', 'legacyDefault', 'autoReconnect', 'restoreWorkspace']],
  [
    'files',
    ['localDefaultDir', 'downloadDir', 'editorPath', 'downloadNaming', 'downloadDirRule', 'overwriteMode', 'editorFontFamily', 'editorFontSize', 'editorTabSize'],
  ],
  ['monitor', ['monitorIntervalSec', 'monitorPlugin', 'monitorAlertEnabled', 'monitorAlertCpu', 'monitorAlertMem', 'monitorAlertDisk', 'monitorHiddenCards']],
  ['history', ['recordInput']],
  ['hosts', ['knownHosts']],
  ['system', ['closeAction', 'desktopShortcut', 'createShortcut', 'resetAppearance', 'shortcuts']],
];
for (const [cat, keys] of PLACES) for (const k of keys) ITEM_CATEGORY[k] = cat;

export function isCategory(id: string): id is CategoryId {
  return CATEGORIES.some((c) => c.id === id);
}

/**
 * The category to open for a requested tab and item: the tab when it is one, else the item's
 * own, else the first.
 */
export function openingCategory(tab: string, item: string): CategoryId {
  if (isCategory(tab)) return tab;
  return ITEM_CATEGORY[item] ?? 'appearance';
}

/** The item to highlight, when it is one that the category shows. */
export function highlightItem(category: CategoryId, item: string): string {
  return ITEM_CATEGORY[item] === category ? item : '';
}

export const HIGHLIGHT_MS = 2600;

// ---- font stacks ----

const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui', 'ui-monospace', 'ui-sans-serif', 'ui-serif']);

/** The names of a CSS font stack, first preferred, without their quotes. */
export function fontList(stack: string): string[] {
  const out: string[] = [];
  let cur = '';
  let quote = '';
  for (const ch of stack ?? '') {
    if (quote) {
      if (ch === quote) quote = '';
      else cur += ch;
    } else if (ch === '"' || ch === "'") quote = ch;
    else if (ch === ',') {
      out.push(cur.trim());
      cur = '';
    } else cur += ch;
  }
  out.push(cur.trim());
  return out.filter(Boolean);
}

/** A font stack from names; names that are not single words, or not generic, are quoted. */
export function fontStack(names: string[]): string {
  return names
    .map((n) => n.replace(/["'\\,]/g, '').trim())
    .filter(Boolean)
    .map((n) => (GENERIC.has(n) || /^[A-Za-z][\w-]*$/.test(n) ? n : `"${n}"`))
    .join(', ');
}

/** `name` put first: a font the user adds is the one they want, and a generic family after it would win. */
export function withFont(names: string[], name: string): string[] {
  return [name, ...names.filter((n) => n !== name)];
}

// ---- keyboard shortcuts ----

export { SHORTCUTS, parseShortcuts, shortcutClashes, shortcutOf, shortcutsText } from '../../base/shortcuts';

// ---- saving next to other windows ----

/** The keys the user changed in `draft` since `base` was read. */
export function changedFields(base: Settings, draft: Settings): Partial<Settings> {
  const out: Partial<Settings> = {};
  for (const key of Object.keys(draft) as (keyof Settings)[])
    if (draft[key] !== base[key]) (out as Record<string, unknown>)[key] = draft[key];
  return out;
}

// ---- custom colour scheme files ----

export const SCHEME_KEYS = [
  'background', 'foreground', 'cursor', 'cursorAccent', 'selectionBackground', 'black', 'red', 'green', 'yellow', 'blue',
  'magenta', 'cyan', 'white', 'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta',
  'brightCyan', 'brightWhite',
] as const;

/** The `customTheme` text for an imported file, or null when the file is not a scheme object. */
export function importScheme(text: string): string | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const out: Record<string, string> = {};
  for (const k of SCHEME_KEYS) if (typeof o[k] === 'string' && o[k]) out[k] = o[k] as string;
  return JSON.stringify(out);
}

// ---- the built-in editor ----

/** The editor's font, size and indent: empty and 0 follow the terminal. */
export function editorLook(s: Pick<Settings, 'editorFontFamily' | 'fontFamily' | 'editorFontSize' | 'fontSize' | 'editorTabSize'>) {
  return {
    font: s.editorFontFamily.trim() || s.fontFamily.trim() || DEFAULT_FONT_FAMILY,
    size: s.editorFontSize > 0 ? s.editorFontSize : s.fontSize > 0 ? s.fontSize : 14,
    tab: s.editorTabSize > 0 ? Math.min(s.editorTabSize, 16) : 2,
  };
}
