// Pure helpers of the connection centre: tree, filtering, labels.
import type { Folder, Session } from '../bridge/records';
import { formatKb } from './bytes';

export const ALL = '__all__';
export const UNGROUPED = '__ungrouped__';

export const GROUP_COLORS = ['#4f8cff', '#34d399', '#fbbf24', '#f87171', '#a78bfa', '#22d3ee', '#fb923c', '#f472b6'];

export function folderColor(f: Folder): string {
  if (f.color >= 1 && f.color <= 8) return GROUP_COLORS[f.color - 1]!;
  let h = 0;
  for (const ch of f.id) h = (h * 31 + (ch.codePointAt(0) ?? 0)) >>> 0;
  return GROUP_COLORS[h % 8]!;
}

// One collator: localeCompare with a locale argument builds one per call, which thousands of rows feel.
const collator = new Intl.Collator('zh-CN');

export function bySortThenName<T extends { sort: number; name: string }>(a: T, b: T): number {
  return a.sort - b.sort || collator.compare(a.name, b.name);
}

function searchText(s: Session): string {
  return [s.name, s.host, s.username, s.remark].join(' ').toLowerCase();
}

export function matchesSearch(s: Session, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return searchText(s).includes(q);
}

/** What a catalogue of thousands needs once per load rather than once per keystroke. */
export interface CatalogIndex {
  /** All sessions by sort, then name. */
  sorted: Session[];
  text: Map<string, string>;
  folderIds: Set<string>;
  /** Folder id to its child folders. */
  children: Map<string, Folder[]>;
}

export function catalogIndex(sessions: Session[], folders: Folder[]): CatalogIndex {
  const children = new Map<string, Folder[]>();
  for (const f of folders) {
    const list = children.get(f.parentId);
    if (list) list.push(f);
    else children.set(f.parentId, [f]);
  }
  return {
    sorted: [...sessions].sort(bySortThenName),
    text: new Map(sessions.map((s) => [s.id, searchText(s)])),
    folderIds: new Set(folders.map((f) => f.id)),
    children,
  };
}

/** The sessions that match `query`, in index order. */
export function searchIndex(index: CatalogIndex, query: string): Session[] {
  const q = query.trim().toLowerCase();
  if (!q) return index.sorted;
  return index.sorted.filter((s) => index.text.get(s.id)!.includes(q));
}

/** Matching sessions per folder, each folder counting its own and everything below it. */
export function folderCounts(index: CatalogIndex, matching: Session[]): Map<string, number> {
  const own = new Map<string, number>();
  for (const s of matching) own.set(s.folderId, (own.get(s.folderId) ?? 0) + 1);
  const total = new Map<string, number>();
  const visit = (id: string, seen: Set<string>): number => {
    const known = total.get(id);
    if (known !== undefined) return known;
    if (seen.has(id)) return 0;
    seen.add(id);
    let n = own.get(id) ?? 0;
    for (const c of index.children.get(id) ?? []) n += visit(c.id, seen);
    total.set(id, n);
    return n;
  };
  for (const id of index.folderIds) visit(id, new Set());
  return total;
}

/** The folder and every folder below it. */
export function descendantIds(folders: Folder[], id: string): Set<string> {
  const out = new Set<string>([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders) {
      if (!out.has(f.parentId) || out.has(f.id)) continue;
      out.add(f.id);
      grew = true;
    }
  }
  return out;
}

export function isUngrouped(s: Session, folders: Folder[]): boolean {
  return !s.folderId || !folders.some((f) => f.id === s.folderId);
}

export type CcView = 'all' | 'fav' | 'recent';

export function listSessions(
  sessions: Session[],
  folders: Folder[],
  opts: { view: CcView; group: string; query: string },
  index: CatalogIndex = catalogIndex(sessions, folders),
): Session[] {
  const found = searchIndex(index, opts.query);
  if (opts.view === 'fav') return found.filter((s) => s.favorite);
  if (opts.view === 'recent')
    return found
      .filter((s) => s.lastConnectedAt > 0)
      .sort((a, b) => b.lastConnectedAt - a.lastConnectedAt)
      .slice(0, 20);
  if (opts.query.trim() || opts.group === ALL || !opts.group) return found;
  if (opts.group === UNGROUPED) return found.filter((s) => !s.folderId || !index.folderIds.has(s.folderId));
  const ids = descendantIds(folders, opts.group);
  return found.filter((s) => ids.has(s.folderId));
}

export function sinceText(ts: number, now = Date.now() / 1000): string {
  if (!ts) return '';
  const d = Math.max(0, now - ts);
  if (d < 60) return '刚刚';
  if (d < 3600) return `${Math.floor(d / 60)} 分钟前`;
  if (d < 86400) return `${Math.floor(d / 3600)} 小时前`;
  if (d < 30 * 86400) return `${Math.floor(d / 86400)} 天前`;
  return new Date(ts * 1000).toLocaleDateString('zh-CN');
}

/** "Ubuntu 22.04 · 4 核 · 7.7 GB · 40 GB" from the collected server facts. */
export function sysText(s: Session): string {
  const info = s.sysInfo;
  if (!info || !info.os) return '';
  const os = info.os
    .replace(/\([^)]*\)/g, '')
    .replace(/\b(?:GNU\/Linux|Linux|LTS)\b/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  const parts = [os];
  if (info.cores) parts.push(`${info.cores} 核`);
  if (info.memKb) parts.push(formatKb(info.memKb));
  if (info.diskKb) parts.push(formatKb(info.diskKb));
  return parts.filter(Boolean).join(' · ');
}

// ---- regrouping folders ----

export type DropZone = 'before' | 'after' | 'into';

/** Upper quarter before, lower quarter after, the middle into (folders); sessions use 28 %. */
/** The share of a row or folder node, at each edge, that drops before or after it instead of into it. */
export const SESSION_DROP_EDGE = 0.28;
export const FOLDER_DROP_EDGE = 0.25;

export function dropZone(offsetY: number, height: number, edge: number): DropZone {
  const y = height > 0 ? offsetY / height : 0.5;
  if (y < edge) return 'before';
  if (y > 1 - edge) return 'after';
  return 'into';
}

/**
 * Moves folder `dragId` before, after or into `targetId` ("" with "into" is the top level).
 * Answers the folders whose parent or sort changed, with all siblings of the new parent renumbered
 * by tens; null when the move is impossible (into itself or below itself) or changes nothing.
 */
export function moveFolder(folders: Folder[], dragId: string, targetId: string, zone: DropZone): Folder[] | null {
  const drag = folders.find((f) => f.id === dragId);
  if (!drag) return null;
  const target = targetId ? folders.find((f) => f.id === targetId) : undefined;
  if (targetId && !target) return null;
  if (zone !== 'into' && !target) return null;
  const parentId = zone === 'into' ? targetId : target!.parentId;
  if (descendantIds(folders, dragId).has(parentId) || targetId === dragId) return null;
  const siblings = folders.filter((f) => f.parentId === parentId && f.id !== dragId).sort(bySortThenName);
  let at = siblings.length;
  if (zone !== 'into') {
    at = siblings.findIndex((f) => f.id === targetId);
    if (zone === 'after') at += 1;
  }
  siblings.splice(at, 0, drag);
  const changed: Folder[] = [];
  siblings.forEach((f, i) => {
    if (f.parentId !== parentId || f.sort !== i * 10) changed.push({ ...f, parentId, sort: i * 10 });
  });
  return changed.length ? changed : null;
}

/** One place up or down among the folder's siblings. */
export function shiftFolder(folders: Folder[], id: string, delta: -1 | 1): Folder[] | null {
  const f = folders.find((x) => x.id === id);
  if (!f) return null;
  const siblings = folders.filter((x) => x.parentId === f.parentId).sort(bySortThenName);
  const neighbour = siblings[siblings.findIndex((x) => x.id === id) + delta];
  return neighbour ? moveFolder(folders, id, neighbour.id, delta < 0 ? 'before' : 'after') : null;
}

/** "父 / 子" paths of every folder, in Chinese collation order, for "移动到分组". */
export function folderPaths(folders: Folder[]): { id: string; path: string }[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const pathOf = (f: Folder): string => {
    const names: string[] = [];
    const seen = new Set<string>();
    for (let cur: Folder | undefined = f; cur && !seen.has(cur.id); cur = byId.get(cur.parentId)) {
      seen.add(cur.id);
      names.unshift(cur.name);
    }
    return names.join(' / ');
  };
  const collator = new Intl.Collator('zh-CN');
  return folders.map((f) => ({ id: f.id, path: pathOf(f) })).sort((a, b) => collator.compare(a.path, b.path));
}

// ---- list columns ----

export interface Column {
  key: string;
  label: string;
  min: number;
  width: number;
}

export const COLUMNS: Column[] = [
  { key: 'name', label: '名称', min: 140, width: 200 },
  { key: 'addr', label: '地址', min: 150, width: 150 },
  { key: 'user', label: '用户', min: 80, width: 90 },
  { key: 'sys', label: '系统', min: 110, width: 170 },
  { key: 'config', label: '配置', min: 140, width: 180 },
  { key: 'remark', label: '备注', min: 100, width: 140 },
  // Room for its widest state: "连接中…" and "取消收藏".
  { key: 'ops', label: '操作', min: 260, width: 260 },
];

export const MAX_COLUMN_WIDTH = 800;

export function clampColumn(key: string, px: number): number {
  const col = COLUMNS.find((c) => c.key === key);
  const min = col?.min ?? 60;
  return Math.round(Math.min(Math.max(Number.isFinite(px) ? px : min, min), MAX_COLUMN_WIDTH));
}

/** The stored map of widths set by hand; anything that is not a number is ignored. */
export function parseColumnWidths(text: string | undefined): Record<string, number> {
  try {
    const v = JSON.parse(text ?? '{}') as unknown;
    if (typeof v !== 'object' || v === null || Array.isArray(v)) return {};
    const out: Record<string, number> = {};
    for (const [k, w] of Object.entries(v)) if (typeof w === 'number' && Number.isFinite(w)) out[k] = clampColumn(k, w);
    return out;
  } catch {
    return {};
  }
}

/** The address column's text. */
export function addressText(s: Pick<Session, 'username' | 'host' | 'port'>): string {
  return `${s.username ? `${s.username}@` : ''}${s.host}:${s.port}`;
}

/** The width of every column: set by hand, else the default; the address column fits the list. */
export function columnWidths(
  stored: Record<string, number>,
  listed: Session[],
  measure: (text: string) => number,
): Record<string, number> {
  const out: Record<string, number> = {};
  for (const c of COLUMNS) out[c.key] = stored[c.key] !== undefined ? clampColumn(c.key, stored[c.key]!) : c.width;
  if (stored.addr === undefined) {
    const longest = Math.max(0, ...listed.map((s) => measure(addressText(s))));
    const withSecret = listed.some((s) => s.hasPassword || s.authType === 'ask');
    out.addr = Math.round(Math.min(Math.max(longest + (withSecret ? 46 : 24), 150), 460));
  }
  return out;
}
