// The file panel's rules that need no back end: paths, the rows a tree shows, selection, where a
// download lands, which moves make sense, the archive name proposed for a compress, what a text
// view may save back, and the permission and owner fields of the dialogs.
import type { FileEntry } from '../../bridge/records';
import { formatBytes } from '../../base/bytes';

export const SPLIT_DEFAULT = 0.7;
export const SPLIT_MIN = 0.2;
export const SPLIT_MAX = 0.8;

/** A stored ratio outside 0.2–0.8 (or none) is not used: the default is. */
export function storedSplit(text: string | undefined): number {
  const n = text === undefined || text.trim() === '' ? NaN : Number(text);
  return Number.isFinite(n) && n >= SPLIT_MIN && n <= SPLIT_MAX ? n : SPLIT_DEFAULT;
}

/** A ratio dragged by the user, kept inside 0.2–0.8. */
export function clampSplit(n: number): number {
  return Number.isFinite(n) ? Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, n)) : SPLIT_DEFAULT;
}

// ---- paths (both sides use "/"; a local path written with "\" keeps that separator) ----

function sepOf(path: string): string {
  return path.includes('\\') && !path.includes('/') ? '\\' : '/';
}

/** Without trailing separators, except for a root. */
export function trimDir(path: string): string {
  const t = path.replace(/[\\/]+$/, '');
  if (t === '') return path.startsWith('\\') ? '\\' : '/';
  return /^[A-Za-z]:$/.test(t) ? `${t}\\` : t;
}

export function joinPath(dir: string, name: string): string {
  const d = trimDir(dir);
  const sep = sepOf(d);
  return d.endsWith(sep) ? `${d}${name}` : `${d}${sep}${name}`;
}

export function parentDir(path: string): string {
  const p = trimDir(path);
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  if (i < 0) return p;
  if (i === 0) return p[0]!;
  const parent = p.slice(0, i);
  return /^[A-Za-z]:$/.test(parent) ? `${parent}\\` : parent;
}

/** The last name of a path; a root is itself. */
export function lastName(path: string): string {
  const p = trimDir(path);
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  return i < 0 || i === p.length - 1 ? p : p.slice(i + 1);
}

/** `path` with its last component replaced by `name`. */
export function renamedPath(path: string, name: string): string {
  return joinPath(parentDir(path), name);
}

export function samePath(a: string, b: string): boolean {
  return trimDir(a) === trimDir(b);
}

/** `child` is `dir` itself or somewhere below it. */
export function isWithin(child: string, dir: string): boolean {
  const c = trimDir(child);
  const d = trimDir(dir);
  if (c === d) return true;
  const sep = sepOf(d);
  return c.startsWith(d.endsWith(sep) ? d : d + sep);
}

// ---- listing and rows ----

/** Directories first, then by lower-cased name. */
export function sortEntries(entries: FileEntry[]): FileEntry[] {
  // Each name is lowered once, not at every comparison: a folder may hold 100,000 entries.
  const keyed = entries.map((e) => ({ e, key: e.name.toLowerCase() }));
  keyed.sort((a, b) => {
    if (a.e.isDir !== b.e.isDir) return a.e.isDir ? -1 : 1;
    return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
  });
  return keyed.map((k) => k.e);
}

export interface Expanded {
  entries: FileEntry[];
  loading: boolean;
}

export interface Row {
  entry: FileEntry;
  depth: number;
}

/** The rows in display order: each expanded directory's children right below it, indented. */
export function visibleRows(entries: FileEntry[], expanded: Record<string, Expanded>, depth = 0, rows: Row[] = []): Row[] {
  for (const entry of entries) {
    rows.push({ entry, depth });
    const open = entry.isDir ? expanded[entry.path] : undefined;
    // Into the same array: spreading a large folder's rows as arguments overflows the stack.
    if (open) visibleRows(open.entries, expanded, depth + 1, rows);
  }
  return rows;
}

/** Whether a refresh asked for `path` concerns a pane showing `dir` with these expanded directories. */
export function refreshConcerns(path: string, dir: string, expanded: Record<string, Expanded>): boolean {
  if (samePath(path, dir)) return true;
  return Object.keys(expanded).some((p) => samePath(p, path));
}

// ---- selection ----

export interface Selection {
  selected: string[];
  anchor: string;
}

export interface ClickMods {
  ctrl?: boolean;
  shift?: boolean;
}

/**
 * A click on `path`: alone selects it; with Ctrl toggles it; with Shift selects the range from the
 * anchor to it in display order (`order`), the anchor staying where it was.
 */
export function clickSelect(
  sel: Selection,
  order: readonly string[],
  path: string,
  mods: ClickMods = {},
  at: (path: string) => number = (p) => order.indexOf(p),
): Selection {
  if (mods.shift && sel.anchor && at(sel.anchor) >= 0) {
    const a = at(sel.anchor);
    const b = at(path);
    if (b < 0) return sel;
    const [from, to] = a <= b ? [a, b] : [b, a];
    return { selected: order.slice(from, to + 1), anchor: sel.anchor };
  }
  if (mods.ctrl) {
    const has = sel.selected.includes(path);
    return { selected: has ? sel.selected.filter((p) => p !== path) : [...sel.selected, path], anchor: path };
  }
  return { selected: [path], anchor: path };
}

/** Where a navigation key moves the focus in `order`; null for other keys. `at` finds a path's place. */
export function moveFocus(
  order: readonly string[],
  focus: string,
  key: string,
  at: (path: string) => number = (p) => order.indexOf(p),
): string | null {
  if (!order.length) return null;
  const i = at(focus);
  switch (key) {
    case 'ArrowDown':
      return order[i < 0 ? 0 : Math.min(order.length - 1, i + 1)]!;
    case 'ArrowUp':
      return order[i < 0 ? 0 : Math.max(0, i - 1)]!;
    case 'Home':
      return order[0]!;
    case 'End':
      return order[order.length - 1]!;
    default:
      return null;
  }
}

// ---- downloads ----

export interface DownloadRule {
  /** The `downloadDir` setting; empty means the local pane's directory. */
  downloadDir: string;
  /** "plain", "hostdir" or "hostdir_ts". */
  rule: string;
  localDir: string;
  host: string;
  name: string;
  now: Date;
}

/** A host name safe as one folder name: runs of characters that no file name may hold become "-". */
export function hostFolderName(host: string, name: string): string {
  const raw = (host || name || '').replace(/[\\/:*?"<>|]+/g, '-').trim();
  return raw || '临时会话';
}

function stamp(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}_${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

/** The directory a download goes into. */
export function downloadTarget(r: DownloadRule): string {
  const base = r.downloadDir.trim() || r.localDir;
  if (r.rule !== 'hostdir' && r.rule !== 'hostdir_ts') return base;
  const sep = base.includes('\\') ? '\\' : '/';
  const folder = hostFolderName(r.host, r.name);
  const join = (a: string, b: string) => (a.endsWith(sep) ? `${a}${b}` : `${a}${sep}${b}`);
  const dir = join(base, folder);
  return r.rule === 'hostdir_ts' ? join(dir, stamp(r.now)) : dir;
}

// ---- moves on the server ----

export interface MovePlan {
  /** The entries that move. */
  moving: string[];
  /** Skipped: the target is the entry itself or below it. */
  intoSelf: string[];
  /** Left alone: already directly in the target. */
  alreadyThere: string[];
}

export function planMove(paths: string[], target: string): MovePlan {
  const plan: MovePlan = { moving: [], intoSelf: [], alreadyThere: [] };
  for (const p of paths) {
    if (isWithin(target, p)) plan.intoSelf.push(p);
    else if (samePath(parentDir(p), target)) plan.alreadyThere.push(p);
    else plan.moving.push(p);
  }
  return plan;
}

/** The warnings a move plan gives before anything moves; empty when there is nothing to say. */
export function moveWarnings(plan: MovePlan, total: number): string[] {
  const out: string[] = [];
  if (plan.intoSelf.length) {
    out.push(plan.intoSelf.length === total ? '不能移入目录自身或其子目录' : `已跳过 ${plan.intoSelf.length} 个不能移入自身的项`);
  }
  if (plan.alreadyThere.length) {
    out.push(total === 1 ? '该项已在目标目录' : `${plan.alreadyThere.length} 个项已在目标目录`);
  }
  return out;
}

// ---- archives ----

const ARCHIVE_EXT = ['.tar.gz', '.tgz', '.tar', '.zip'];

/** A name the server can unpack. */
export function isArchiveName(name: string): boolean {
  const n = name.toLowerCase();
  return ARCHIVE_EXT.some((ext) => n.endsWith(ext) && n.length > ext.length);
}

/** The archive name proposed for compressing these paths. */
export function compressName(paths: string[]): string {
  if (paths.length !== 1) return 'archive.tar.gz';
  const name = lastName(paths[0]!);
  const ext = ARCHIVE_EXT.find((e) => name.toLowerCase().endsWith(e) && name.length > e.length);
  return `${ext ? name.slice(0, -ext.length) : name}.tar.gz`;
}

/** What the user typed, ending in ".tar.gz". */
export function withTarGz(name: string): string {
  const n = name.trim();
  return n.toLowerCase().endsWith('.tar.gz') ? n : `${n}.tar.gz`;
}

// ---- display ----

export function formatTime(seconds: number): string {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

// ---- text views ----

/** How much of a file the text preview reads. */
export const PREVIEW_LIMIT = 524288;
/** How much of a file the editor tab reads. */
export const EDITOR_LIMIT = 8 * 1024 * 1024;
const NUL_WINDOW = 4000;

export interface TextLoad {
  text: string;
  /** Empty when the text may be saved back. */
  readOnly: string;
}

/**
 * The text of a remote file and why it cannot be saved back: a file cut at the read limit would
 * lose its tail, and one that is not UTF-8 or holds NUL would come back changed.
 */
export function loadText(bytes: Uint8Array, truncated: boolean, limit: number): TextLoad {
  let text: string;
  let valid = true;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    valid = false;
    text = new TextDecoder('utf-8').decode(bytes);
  }
  let readOnly = '';
  if (truncated) readOnly = `文件超过 ${formatBytes(limit)}，只显示开头部分，已设为只读`;
  else if (!valid) readOnly = '不是有效的 UTF-8 文本，已设为只读';
  else if (text.slice(0, NUL_WINDOW).includes('\0')) readOnly = '含有二进制内容，已设为只读';
  return { text, readOnly };
}

// ---- permissions ----

export const MODE_MASK = 0o7777;

/** The lowest twelve bits as four octal digits. */
export function octalText(mode: number): string {
  return (mode & MODE_MASK).toString(8).padStart(4, '0');
}

/** One to four octal digits; anything else is not a mode. */
export function parseOctal(text: string): number | null {
  const t = text.trim();
  return /^[0-7]{1,4}$/.test(t) ? parseInt(t, 8) : null;
}

/** The preset of the permissions dialog: the entry's bits, 0644 when it has none. */
export function presetMode(modeRaw: number | undefined): number {
  const bits = (modeRaw ?? 0) & MODE_MASK;
  return bits ? bits : 0o644;
}

/** The nine boxes: owner, group, others × read, write, execute; index 0 is the owner's read. */
export const MODE_BOXES = [0o400, 0o200, 0o100, 0o040, 0o020, 0o010, 0o004, 0o002, 0o001];

export function toggleBit(mode: number, bit: number, on: boolean): number {
  return on ? mode | bit : mode & ~bit;
}

// ---- owner ----

/** A uid or gid field: empty means -1 (unchanged); otherwise an integer of -1 or more. */
export function parseId(text: string): number | null {
  const t = text.trim();
  if (!t) return -1;
  if (!/^-?\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) && n >= -1 ? n : null;
}
