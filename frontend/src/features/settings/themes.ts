// Interface themes and the appearance settings that sit on top of them: accent and background
// overrides, following the system's light or dark mode, the interface font and the zoom.
import type { Settings } from '../../bridge/records';

export interface UiTheme {
  id: string;
  name: string;
  dark: boolean;
  /** The theme of the other brightness that following the system switches to. */
  pair: string;
  bg: string;
  panel: string;
  border: string;
  text: string;
  muted: string;
  accent: string;
  danger: string;
}

function t(id: string, name: string, dark: boolean, pair: string, c: [string, string, string, string, string, string, string]): UiTheme {
  const [bg, panel, border, text, muted, accent, danger] = c;
  return { id, name, dark, pair, bg, panel, border, text, muted, accent, danger };
}

export const DEFAULT_THEME = 'midnight';

export const UI_THEMES: UiTheme[] = [
  t('midnight', '午夜蓝', true, 'daylight', ['#16181e', '#1e2129', '#303440', '#dee2ea', '#8c94a3', '#5eaaff', '#f06e6e']),
  t('graphite', '石墨灰', true, 'porcelain', ['#1b1b1d', '#242427', '#37373c', '#e4e4e7', '#9a9aa3', '#7c9cff', '#ef6f6f']),
  t('obsidian', '黑曜石', true, 'paper', ['#0b0b0d', '#141417', '#26262b', '#ececf1', '#8d8d98', '#4f8cff', '#ff6262']),
  t('deep-sea', '深海', true, 'sky', ['#0d1828', '#132238', '#22365a', '#d6e2f5', '#7f93b3', '#3fa7ff', '#ff6b7a']),
  t('forest', '森林', true, 'mint', ['#121a16', '#19241e', '#2a3a31', '#dbe8df', '#88a394', '#3ecf8e', '#f07167']),
  t('aubergine', '茄紫', true, 'lavender', ['#1b1424', '#241b30', '#392b4b', '#e8def5', '#a291b8', '#b083ff', '#ff6b8b']),
  t('ember', '余烬', true, 'sand', ['#1c1512', '#261d18', '#3e2f26', '#f1e3d8', '#b09a8a', '#ff8a4c', '#ff5f56']),
  t('glacier', '冰川', true, 'porcelain', ['#1a1f27', '#222833', '#343d4c', '#e1e8f0', '#8e9aab', '#88c0d0', '#e06c75']),
  t('dusk', '暮光', true, 'lavender', ['#191a2e', '#21223a', '#34365a', '#e2e3f7', '#9092b8', '#8b8cff', '#ff7085']),
  t('mocha', '摩卡', true, 'sand', ['#1e1a17', '#28231f', '#3d3530', '#ede3da', '#a89b90', '#d4a373', '#e76f51']),
  t('jade-night', '翡翠夜', true, 'mint', ['#0f1c1c', '#152626', '#243d3d', '#d5ecea', '#80a8a5', '#2ec4b6', '#ff6b6b']),
  t('crimson', '绯夜', true, 'sakura', ['#1c1216', '#26191e', '#3f2830', '#f3dfe5', '#b3919c', '#ff5c8a', '#ff6b4a']),
  t('daylight', '日光', false, 'midnight', ['#f5f7fa', '#ffffff', '#d9dee7', '#1f2733', '#5f6b7c', '#2f7cf6', '#d64545']),
  t('paper', '纸白', false, 'obsidian', ['#ffffff', '#f6f6f6', '#dddddd', '#111111', '#666666', '#1a73e8', '#d93025']),
  t('sky', '晴空', false, 'deep-sea', ['#eef5fc', '#ffffff', '#cfdff0', '#15304f', '#5a7290', '#1d8cf0', '#d9485f']),
  t('mint', '薄荷', false, 'forest', ['#eff8f3', '#ffffff', '#cfe6d9', '#173526', '#55725f', '#12a36b', '#d2454b']),
  t('sakura', '樱花', false, 'crimson', ['#fdf3f6', '#ffffff', '#f0d5de', '#3a1f2a', '#86606e', '#e0457b', '#d63a3a']),
  t('sand', '沙丘', false, 'ember', ['#f8f3ea', '#fffdf8', '#e6dac6', '#3a2e22', '#7d6d5b', '#c9772e', '#c8452e']),
  t('lavender', '薰衣草', false, 'aubergine', ['#f5f2fc', '#ffffff', '#ddd5f0', '#2b2340', '#6f6590', '#7c5cf0', '#d6455d']),
  t('porcelain', '瓷灰', false, 'graphite', ['#eef0f3', '#f9fafb', '#d3d7de', '#22262d', '#646b77', '#4a6fa5', '#c94a4a']),
];

export function themeById(id: string): UiTheme {
  return UI_THEMES.find((x) => x.id === id) ?? UI_THEMES.find((x) => x.id === DEFAULT_THEME)!;
}

/** The six settings that make the look; the settings window previews these in other windows. */
export type Appearance = Pick<Settings, 'uiTheme' | 'accentColor' | 'bgColor' | 'followSystem' | 'uiFont' | 'uiScale'>;
export const APPEARANCE_KEYS = ['uiTheme', 'accentColor', 'bgColor', 'followSystem', 'uiFont', 'uiScale'] as const;

export function appearanceOf(s: Appearance): Appearance {
  return {
    uiTheme: s.uiTheme,
    accentColor: s.accentColor,
    bgColor: s.bgColor,
    followSystem: s.followSystem,
    uiFont: s.uiFont,
    uiScale: s.uiScale,
  };
}

/** A preview text written by the settings window, or null when it is not one. */
export function parseAppearance(text: string): Appearance | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const str = (k: string) => (typeof o[k] === 'string' ? (o[k] as string) : '');
  return {
    uiTheme: str('uiTheme'),
    accentColor: str('accentColor'),
    bgColor: str('bgColor'),
    followSystem: o.followSystem === true,
    uiFont: str('uiFont'),
    uiScale: typeof o.uiScale === 'number' ? o.uiScale : 100,
  };
}

const HEX = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i;

/** "#abc" and "#aabbcc" are colours; anything else is no override. */
export function validColor(text: string): string {
  const v = (text ?? '').trim();
  return HEX.test(v) ? v.toLowerCase() : '';
}

function rgb(hex: string): [number, number, number] {
  let h = hex.slice(1);
  if (h.length === 3) h = [...h].map((c) => c + c).join('');
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
}

function hex([r, g, b]: number[]): string {
  return `#${[r, g, b].map((v) => Math.round(Math.min(255, Math.max(0, v!))).toString(16).padStart(2, '0')).join('')}`;
}

/** `a` moved towards `b` by `share` (0 to 1). */
export function mix(a: string, b: string, share: number): string {
  const x = rgb(a);
  const y = rgb(b);
  return hex(x.map((v, i) => v + (y[i]! - v) * share));
}

export function isLight(color: string): boolean {
  const [r, g, b] = rgb(color);
  return 0.299 * r + 0.587 * g + 0.114 * b > 140;
}

export function clampScale(n: number): number {
  return Number.isFinite(n) ? Math.min(150, Math.max(50, Math.round(n))) : 100;
}

export interface ResolvedLook {
  theme: UiTheme;
  dark: boolean;
  vars: Record<string, string>;
  font: string;
  zoom: number;
}

export const BASE_FONT = "system-ui, 'Noto Sans CJK SC', 'PingFang SC', 'Microsoft YaHei', sans-serif";

/** What the page looks like for these settings; `systemDark` is the system's current mode. */
export function resolveLook(a: Appearance, systemDark: boolean): ResolvedLook {
  let theme = themeById(a.uiTheme);
  if (a.followSystem && theme.dark !== systemDark) theme = themeById(theme.pair);
  const accent = validColor(a.accentColor) || theme.accent;
  const bg = validColor(a.bgColor);
  // A background override carries the panels and borders with it, keeping the theme's steps.
  const dark = bg ? !isLight(bg) : theme.dark;
  const panel = bg ? mix(bg, dark ? '#ffffff' : '#000000', dark ? 0.04 : 0.03) : theme.panel;
  const border = bg ? mix(bg, dark ? '#ffffff' : '#000000', dark ? 0.13 : 0.14) : theme.border;
  const text = bg && dark !== theme.dark ? (dark ? '#e4e6eb' : '#1f2733') : theme.text;
  const muted = bg && dark !== theme.dark ? (dark ? '#9097a3' : '#5f6b7c') : theme.muted;
  const vars: Record<string, string> = {
    '--bg': bg || theme.bg,
    '--panel': panel,
    '--border': border,
    '--text': text,
    '--muted': muted,
    '--accent': accent,
    '--accent-text': isLight(accent) ? '#111111' : '#ffffff',
    '--danger': theme.danger,
    '--hover': dark ? 'rgb(255 255 255 / 6%)' : 'rgb(0 0 0 / 5%)',
    '--ok': dark ? '#34d399' : '#0f9d58',
    '--warn': dark ? '#fbbf24' : '#b7791f',
    '--bad': dark ? '#f87171' : '#d93025',
  };
  const font = a.uiFont.trim() ? `${quoteFont(a.uiFont.trim())}, ${BASE_FONT}` : BASE_FONT;
  return { theme, dark, vars, font, zoom: clampScale(a.uiScale) / 100 };
}

function quoteFont(name: string): string {
  return /^[\w-]+$/.test(name) ? name : `"${name.replace(/["\\]/g, '')}"`;
}

/** Puts the look on the page. */
export function applyLook(look: ResolvedLook, root: HTMLElement = document.documentElement): void {
  for (const [k, v] of Object.entries(look.vars)) root.style.setProperty(k, v);
  root.style.setProperty('color-scheme', look.dark ? 'dark' : 'light');
  root.style.setProperty('font-family', look.font);
  root.style.setProperty('zoom', look.zoom === 1 ? '' : String(look.zoom));
  root.dataset.theme = look.theme.id;
}

export function systemPrefersDark(): boolean {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return true;
  return !window.matchMedia('(prefers-color-scheme: light)').matches;
}
