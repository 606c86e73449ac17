// Pure helpers of the connection centre: tree, filtering, labels.
import type { Folder, Session } from '../bridge/records';

export const ALL = '__all__';
export const UNGROUPED = '__ungrouped__';

export const GROUP_COLORS = ['#4f8cff', '#34d399', '#fbbf24', '#f87171', '#a78bfa', '#22d3ee', '#fb923c', '#f472b6'];

export function folderColor(f: Folder): string {
  if (f.color >= 1 && f.color <= 8) return GROUP_COLORS[f.color - 1]!;
  let h = 0;
  for (const ch of f.id) h = (h * 31 + (ch.codePointAt(0) ?? 0)) >>> 0;
  return GROUP_COLORS[h % 8]!;
}

export function bySortThenName<T extends { sort: number; name: string }>(a: T, b: T): number {
  return a.sort - b.sort || a.name.localeCompare(b.name, 'zh-CN');
}

export function matchesSearch(s: Session, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [s.name, s.host, s.username, s.remark].join(' ').toLowerCase().includes(q);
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

export function listSessions(sessions: Session[], folders: Folder[], opts: { view: CcView; group: string; query: string }): Session[] {
  const found = sessions.filter((s) => matchesSearch(s, opts.query));
  if (opts.view === 'fav') return found.filter((s) => s.favorite).sort(bySortThenName);
  if (opts.view === 'recent')
    return found
      .filter((s) => s.lastConnectedAt > 0)
      .sort((a, b) => b.lastConnectedAt - a.lastConnectedAt)
      .slice(0, 20);
  if (opts.query.trim() || opts.group === ALL || !opts.group) return found.sort(bySortThenName);
  if (opts.group === UNGROUPED) return found.filter((s) => isUngrouped(s, folders)).sort(bySortThenName);
  const ids = descendantIds(folders, opts.group);
  return found.filter((s) => ids.has(s.folderId)).sort(bySortThenName);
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
  if (info.memKb) parts.push(sizeText(info.memKb));
  if (info.diskKb) parts.push(sizeText(info.diskKb));
  return parts.filter(Boolean).join(' · ');
}

function sizeText(kb: number): string {
  const gib = kb / 1024 / 1024;
  if (gib >= 10) return `${Math.round(gib)} GB`;
  if (gib >= 1) return `${gib.toFixed(1)} GB`;
  return `${Math.round(kb / 1024)} MB`;
}
