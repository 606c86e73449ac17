// The rules behind the file panel's dialogs and the editor, without any DOM or bridge.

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

function sizeText(bytes: number): string {
  return bytes >= 1024 * 1024 ? `${Math.round(bytes / 1024 / 1024)} MiB` : `${Math.round(bytes / 1024)} KiB`;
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
  if (truncated) readOnly = `文件超过 ${sizeText(limit)}，只显示开头部分，已设为只读`;
  else if (!valid) readOnly = '不是有效的 UTF-8 文本，已设为只读';
  else if (text.slice(0, NUL_WINDOW).includes('\0')) readOnly = '含有二进制内容，已设为只读';
  return { text, readOnly };
}

/** A size for people: bytes, KiB, MiB or GiB with one decimal. */
export function sizeLabel(bytes: number): string {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = bytes;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

/** The directory part of a remote path ("/" for top-level entries). */
export function remoteDir(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
}

export function remoteName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || '/';
}

export function joinRemote(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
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

// ---- archives ----

const ARCHIVE_EXT = ['.tar.gz', '.tgz', '.tar', '.zip'];

/** The archive ending of a name ("" when none), longest first, letter case ignored. */
export function archiveExt(name: string): string {
  const lower = name.toLowerCase();
  return ARCHIVE_EXT.find((ext) => lower.endsWith(ext) && lower.length > ext.length) ?? '';
}

/** The proposed archive name for the entries being compressed. */
export function proposedArchive(paths: string[]): string {
  if (paths.length !== 1) return 'archive.tar.gz';
  const name = remoteName(paths[0]!);
  const ext = archiveExt(name);
  return `${ext ? name.slice(0, -ext.length) : name}.tar.gz`;
}

/** The name the user typed, with ".tar.gz" appended unless it has it. */
export function archiveName(typed: string): string {
  const t = typed.trim();
  return t.endsWith('.tar.gz') ? t : `${t}.tar.gz`;
}
