// The configurable shortcuts: the stored setting, how a key press is written, and clashes. The
// recorder in the settings and the listener that runs them write a press the same way, from the
// physical key, so Ctrl+Shift+5 is "Ctrl+Shift+5" whatever character the layout puts there.

export const SHORTCUTS: { id: string; label: string; fallback: string }[] = [
  { id: 'globalSearch', label: '全局搜索', fallback: 'Ctrl+Shift+P' },
  { id: 'quickConnect', label: '快速连接', fallback: '' },
  { id: 'keys', label: '密钥管理', fallback: '' },
  { id: 'quickCmd', label: '快捷命令', fallback: '' },
  { id: 'kb', label: '命令手册', fallback: '' },
  { id: 'tunnels', label: '隧道', fallback: '' },
  { id: 'connections', label: '连接中心', fallback: '' },
  { id: 'settings', label: '设置', fallback: '' },
];

/** Every shortcut id with its combination: a missing id takes its default, an empty one stays off. */
export function parseShortcuts(text: string): Record<string, string> {
  let stored: Record<string, unknown> = {};
  try {
    const v: unknown = JSON.parse(text || '{}');
    if (v && typeof v === 'object' && !Array.isArray(v)) stored = v as Record<string, unknown>;
  } catch {
    stored = {};
  }
  const out: Record<string, string> = {};
  for (const s of SHORTCUTS) {
    const v = stored[s.id];
    out[s.id] = typeof v === 'string' ? v : s.fallback;
  }
  return out;
}

/** The stored text: only the ids that differ from their defaults. */
export function shortcutsText(map: Record<string, string>): string {
  const out: Record<string, string> = {};
  for (const s of SHORTCUTS) if (map[s.id] !== undefined && map[s.id] !== s.fallback) out[s.id] = map[s.id]!;
  return Object.keys(out).length ? JSON.stringify(out) : '';
}

export type KeyPress = Pick<KeyboardEvent, 'ctrlKey' | 'shiftKey' | 'altKey' | 'key' | 'code'>;

/** A key press written as a combination: modifiers in the order Ctrl, Shift, Alt, then the key. */
export function comboOf(e: KeyPress): string {
  const key = /^Key[A-Z]$/.test(e.code)
    ? e.code.slice(3)
    : /^(Digit|Numpad)\d$/.test(e.code)
      ? e.code.slice(-1)
      : e.key.length === 1
        ? e.key.toUpperCase()
        : e.key;
  return [e.ctrlKey && 'Ctrl', e.shiftKey && 'Shift', e.altKey && 'Alt', key].filter(Boolean).join('+');
}

/**
 * The combination a key press records, or null while only modifiers are held or when neither Ctrl
 * nor Alt is: a shortcut without them would take the terminal's keys.
 */
export function shortcutOf(e: KeyPress): string | null {
  if (['Control', 'Shift', 'Alt', 'Meta', 'AltGraph'].includes(e.key) || !e.key) return null;
  if (!e.ctrlKey && !e.altKey) return null;
  return comboOf(e);
}

/** The id whose combination `e` is, under the `shortcuts` setting; null when none. */
export function shortcutPressed(setting: string, e: KeyPress): string | null {
  if (!e.ctrlKey && !e.altKey) return null;
  const pressed = comboOf(e);
  const map = parseShortcuts(setting);
  return SHORTCUTS.find((s) => map[s.id] && map[s.id] === pressed)?.id ?? null;
}

/** The ids holding the same combination as another id. */
export function shortcutClashes(map: Record<string, string>): Set<string> {
  const seen = new Map<string, string[]>();
  for (const [id, combo] of Object.entries(map)) if (combo) seen.set(combo, [...(seen.get(combo) ?? []), id]);
  return new Set([...seen.values()].filter((ids) => ids.length > 1).flat());
}
