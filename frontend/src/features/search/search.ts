// One query over sessions, quick commands, history, notes and the two features.
import type { QuickCmd, Session } from '../../bridge/records';
import type { HistoryEntry, NoteHit } from '../../bridge/methods';

export type SearchAction =
  | { kind: 'session'; id: string }
  | { kind: 'fill'; text: string }
  | { kind: 'note'; id: string }
  | { kind: 'feature'; id: 'manual' | 'settings' };

export interface SearchItem {
  key: string;
  title: string;
  sub: string;
  action: SearchAction;
}

export interface SearchGroup {
  title: string;
  items: SearchItem[];
}

export interface SearchSources {
  sessions: Session[];
  quick: QuickCmd[];
  history: HistoryEntry[];
  /** Already the back end's answer to the same query. */
  notes: NoteHit[];
}

const PER_GROUP = 8;

const FEATURES: { id: 'manual' | 'settings'; title: string; sub: string; words: string[] }[] = [
  { id: 'manual', title: '命令手册', sub: '常用 Linux 命令的离线速查', words: ['命令手册', '手册', 'kb', '帮助', '命令帮助'] },
  { id: 'settings', title: '设置', sub: '打开设置中心', words: ['设置', 'settings', '偏好'] },
];

function hit(q: string, ...fields: string[]): boolean {
  return !q || fields.some((f) => f.toLowerCase().includes(q));
}

/**
 * How well `q` matches, best first: the item's name exactly, as a prefix, anywhere, then any other field;
 * null when nothing matches. A query for a session name then leaves its commands' history behind.
 */
export function matchRank(q: string, name: string, ...others: string[]): number | null {
  const n = name.toLowerCase();
  if (!q || n === q) return 0;
  if (n.startsWith(q)) return 1;
  if (n.includes(q)) return 2;
  return hit(q, ...others) ? 3 : null;
}

/** The best eight of `list` by `rank`, keeping the list's order among equals. */
function take<T>(list: T[], rank: (x: T) => number | null): T[] {
  const ranked: { x: T; r: number }[] = [];
  for (const x of list) {
    const r = rank(x);
    if (r !== null) ranked.push({ x, r });
  }
  return ranked
    .sort((a, b) => a.r - b.r)
    .slice(0, PER_GROUP)
    .map((e) => e.x);
}

export function searchAll(query: string, src: SearchSources): SearchGroup[] {
  const q = query.trim().toLowerCase();
  const seenCmd = new Set<string>();
  const groups: SearchGroup[] = [
    {
      title: '会话',
      items: take(src.sessions, (s) => matchRank(q, s.name, s.host, s.username)).map((s) => ({
        key: `s:${s.id}`,
        title: s.name || s.host,
        sub: `${s.username || 'root'}@${s.host}:${s.port}`,
        action: { kind: 'session', id: s.id },
      })),
    },
    {
      title: '快捷命令',
      items: take(src.quick, (c) => matchRank(q, c.name, c.command)).map((c) => ({
        key: `q:${c.id}`,
        title: c.name,
        sub: c.command,
        action: { kind: 'fill', text: c.command },
      })),
    },
    {
      title: '命令历史',
      items: take(src.history, (h) => {
        if (seenCmd.has(h.command)) return null;
        seenCmd.add(h.command);
        return matchRank(q, h.command, h.sessionName);
      }).map((h) => ({ key: `h:${h.command}`, title: h.command, sub: h.sessionName, action: { kind: 'fill', text: h.command } })),
    },
    {
      title: '笔记',
      items: src.notes.slice(0, PER_GROUP).map((n) => ({
        key: `n:${n.id}`,
        title: n.title.trim() || '无标题',
        sub: n.snippet,
        action: { kind: 'note', id: n.id },
      })),
    },
    {
      title: '功能',
      items: FEATURES.filter((f) => hit(q, ...f.words)).map((f) => ({
        key: `f:${f.id}`,
        title: f.title,
        sub: f.sub,
        action: { kind: 'feature', id: f.id },
      })),
    },
  ];
  return groups.filter((g) => g.items.length);
}

/** The selection moved by `step`, wrapping over all groups' items. */
export function moveSelection(index: number, step: number, count: number): number {
  if (!count) return -1;
  return (((index + step) % count) + count) % count;
}
