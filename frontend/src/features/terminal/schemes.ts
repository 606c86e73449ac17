// Terminal colour schemes. "ops-dark" is the default and the fallback for unknown ids.
import type { ITheme } from '@xterm/xterm';

type Palette = [string, string, string, string, string, string, string, string, string, string, string, string, string, string, string, string];

function scheme(background: string, foreground: string, cursor: string, ansi: Palette, selection?: string): ITheme {
  const [black, red, green, yellow, blue, magenta, cyan, white, brightBlack, brightRed, brightGreen, brightYellow, brightBlue, brightMagenta, brightCyan, brightWhite] = ansi;
  return {
    background,
    foreground,
    cursor,
    cursorAccent: background,
    selectionBackground: selection ?? withAlpha(cursor, 0.32),
    black,
    red,
    green,
    yellow,
    blue,
    magenta,
    cyan,
    white,
    brightBlack,
    brightRed,
    brightGreen,
    brightYellow,
    brightBlue,
    brightMagenta,
    brightCyan,
    brightWhite,
  };
}

/** A six-digit colour at the given opacity; other forms are returned unchanged. */
export function withAlpha(color: string, alpha: number): string {
  const m = /^#([0-9a-f]{6})$/i.exec(color.trim());
  if (!m) return color;
  return `#${m[1]}${Math.round(alpha * 255)
    .toString(16)
    .padStart(2, '0')}`;
}

const XTERM: Palette = ['#000000', '#cd3131', '#0dbc79', '#e5e510', '#2472c8', '#bc3fbc', '#11a8cd', '#e5e5e5', '#666666', '#f14c4c', '#23d18b', '#f5f543', '#3b8eea', '#d670d6', '#29b8db', '#ffffff'];
const LIGHT: Palette = ['#24292f', '#cf222e', '#116329', '#4d2d00', '#0969da', '#8250df', '#1b7c83', '#6e7781', '#57606a', '#a40e26', '#1a7f37', '#633c01', '#218bff', '#a475f9', '#3192aa', '#8c959f'];

export const OPS_DARK = scheme('#14161c', '#d8dee9', '#4f8cff', [
  '#2a2f3d', '#f87171', '#34d399', '#fbbf24', '#4f8cff', '#a78bfa', '#22d3ee', '#d8dee9',
  '#5f6779', '#fca5a5', '#6ee7b7', '#fde68a', '#93c5fd', '#c4b5fd', '#67e8f9', '#f1f5f9',
]);

export const SCHEMES: { id: string; name: string; theme: ITheme }[] = [
  { id: 'classic-black', name: '经典黑', theme: scheme('#000000', '#d0d0d0', '#ffffff', XTERM) },
  { id: 'ops-dark', name: '运维暗', theme: OPS_DARK },
  { id: 'deep-ocean', name: '深海军蓝', theme: scheme('#0b1526', '#c8d3e6', '#5ab0ff', ['#1c2a40', '#ff6b6b', '#4fd6a0', '#f5c26b', '#5ab0ff', '#b18cff', '#3fd0e0', '#c8d3e6', '#4a5d7a', '#ff9090', '#7ae6bd', '#ffd891', '#8cc8ff', '#cbb0ff', '#78e2ee', '#eef3fb']) },
  { id: 'dracula', name: 'Dracula', theme: scheme('#282a36', '#f8f8f2', '#f8f8f2', ['#21222c', '#ff5555', '#50fa7b', '#f1fa8c', '#bd93f9', '#ff79c6', '#8be9fd', '#f8f8f2', '#6272a4', '#ff6e6e', '#69ff94', '#ffffa5', '#d6acff', '#ff92df', '#a4ffff', '#ffffff'], '#44475a') },
  { id: 'monokai', name: 'Monokai', theme: scheme('#272822', '#f8f8f2', '#f8f8f0', ['#272822', '#f92672', '#a6e22e', '#f4bf75', '#66d9ef', '#ae81ff', '#a1efe4', '#f8f8f2', '#75715e', '#f92672', '#a6e22e', '#f4bf75', '#66d9ef', '#ae81ff', '#a1efe4', '#f9f8f5'], '#49483e') },
  { id: 'gruvbox', name: 'Gruvbox 暗', theme: scheme('#282828', '#ebdbb2', '#ebdbb2', ['#282828', '#cc241d', '#98971a', '#d79921', '#458588', '#b16286', '#689d6a', '#a89984', '#928374', '#fb4934', '#b8bb26', '#fabd2f', '#83a598', '#d3869b', '#8ec07c', '#ebdbb2'], '#504945') },
  { id: 'solarized-dark', name: 'Solarized 暗', theme: scheme('#002b36', '#839496', '#93a1a1', ['#073642', '#dc322f', '#859900', '#b58900', '#268bd2', '#d33682', '#2aa198', '#eee8d5', '#586e75', '#cb4b16', '#586e75', '#657b83', '#839496', '#6c71c4', '#93a1a1', '#fdf6e3'], '#073642') },
  { id: 'matrix', name: '黑客帝国 荧光绿', theme: scheme('#000000', '#00ff41', '#00ff41', ['#000000', '#008f11', '#00ff41', '#7fff00', '#00b33c', '#00cc66', '#33ff99', '#b3ffcc', '#003b00', '#00c02a', '#5dff8a', '#adff2f', '#00e64d', '#33ff99', '#66ffb2', '#e6ffee']) },
  { id: 'amber-crt', name: '琥珀 CRT', theme: scheme('#1a1200', '#ffb000', '#ffcc00', ['#1a1200', '#ff6a00', '#ffb000', '#ffd000', '#cc8800', '#ff9a40', '#ffc060', '#ffe0a0', '#5c4000', '#ff8c33', '#ffc233', '#ffe066', '#e6a200', '#ffb366', '#ffd699', '#fff2d6']) },
  { id: 'dos-blue', name: 'DOS 蓝底', theme: scheme('#0000aa', '#ffffff', '#ffff55', ['#000000', '#aa0000', '#00aa00', '#aa5500', '#5555ff', '#aa00aa', '#00aaaa', '#aaaaaa', '#555555', '#ff5555', '#55ff55', '#ffff55', '#7777ff', '#ff55ff', '#55ffff', '#ffffff']) },
  { id: 'neon-purple', name: '霓虹紫', theme: scheme('#150b24', '#e6d9ff', '#ff4fd8', ['#2a1840', '#ff4f7a', '#3ff2b0', '#ffd24f', '#7a7aff', '#ff4fd8', '#4fe0ff', '#e6d9ff', '#5a4378', '#ff85a2', '#7af7c9', '#ffe285', '#a3a3ff', '#ff85e4', '#85ebff', '#ffffff']) },
  { id: 'aurora', name: '极光', theme: scheme('#0f1a1c', '#d6f5ef', '#5ff2c6', ['#1d2f33', '#ff7a90', '#5ff2c6', '#f2d95f', '#5fa8f2', '#b38cf2', '#5fe0f2', '#d6f5ef', '#4a6a70', '#ffa3b3', '#8df7d8', '#f7e68d', '#8dc3f7', '#cdb3f7', '#8deaf7', '#f2fffc']) },
  { id: 'sunset', name: '落日', theme: scheme('#1f1420', '#f5e1d3', '#ff8a5c', ['#352535', '#ff5c6c', '#9ed98a', '#ffb45c', '#6c8cff', '#d67aff', '#5cd6d6', '#f5e1d3', '#6a4f68', '#ff8a96', '#bde6ad', '#ffcb8a', '#96adff', '#e3a3ff', '#8ae3e3', '#fff4ec']) },
  { id: 'high-contrast', name: '纯黑高对比', theme: scheme('#000000', '#ffffff', '#ffff00', ['#000000', '#ff0000', '#00ff00', '#ffff00', '#0080ff', '#ff00ff', '#00ffff', '#ffffff', '#808080', '#ff5050', '#50ff50', '#ffff80', '#50a0ff', '#ff80ff', '#80ffff', '#ffffff']) },
  { id: 'paper-white', name: '纸白高对比', theme: scheme('#ffffff', '#000000', '#000000', ['#000000', '#c00000', '#006000', '#805000', '#0030c0', '#8000a0', '#006070', '#606060', '#404040', '#e00000', '#008000', '#a06000', '#0050e0', '#a000c0', '#008090', '#303030'], '#b4d5ff') },
  { id: 'github-light', name: 'GitHub 亮', theme: scheme('#ffffff', '#24292f', '#0969da', LIGHT) },
  { id: 'mint-breeze', name: '薄荷晨绿', theme: scheme('#f2fbf6', '#1f3a2e', '#12a36b', ['#1f3a2e', '#c9344a', '#12a36b', '#9a6b00', '#2a6fc9', '#8a4fc9', '#0f8a8a', '#7c948a', '#4f6b5f', '#e0475d', '#17c27f', '#b88200', '#3d86e6', '#a36be6', '#14a8a8', '#a9bdb4']) },
  { id: 'candy-light', name: '糖果亮', theme: scheme('#fff7fb', '#3b2a40', '#ff5fa2', ['#3b2a40', '#e8436f', '#2fa86b', '#c98a00', '#4a7ef0', '#b04af0', '#1aa3b8', '#8e7a95', '#6b5873', '#ff6088', '#3cc985', '#e0a000', '#6a97ff', '#c770ff', '#2bbfd6', '#bfaec5']) },
  { id: 'vscode-深色', name: 'VS Code 深色', theme: scheme('#1e1e1e', '#cccccc', '#aeafad', XTERM, '#264f78') },
];

const THEME_KEYS = [
  'background', 'foreground', 'cursor', 'cursorAccent', 'selectionBackground', 'black', 'red', 'green', 'yellow', 'blue',
  'magenta', 'cyan', 'white', 'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta',
  'brightCyan', 'brightWhite',
] as const;

/** The theme for a scheme id; "custom" overrides "ops-dark" key by key from `customTheme`. */
export function themeFor(id: string, customTheme: string): ITheme {
  if (id === 'custom') {
    const theme: Record<string, string> = { ...(OPS_DARK as Record<string, string>) };
    try {
      const custom = JSON.parse(customTheme || '{}') as Record<string, unknown>;
      for (const key of THEME_KEYS) {
        const v = custom[key];
        if (typeof v === 'string' && v.trim()) theme[key] = v.trim();
      }
    } catch {
      // An unreadable custom scheme shows the default.
    }
    if (theme.selectionBackground) theme.selectionBackground = withAlpha(theme.selectionBackground, 0.32);
    return theme as ITheme;
  }
  return SCHEMES.find((s) => s.id === id)?.theme ?? OPS_DARK;
}

export function isLightBackground(color: string): boolean {
  const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})/i.exec(color);
  if (!m) return false;
  const [r, g, b] = [m[1], m[2], m[3]].map((h) => parseInt(h!, 16)) as [number, number, number];
  return 0.299 * r + 0.587 * g + 0.114 * b > 140;
}
