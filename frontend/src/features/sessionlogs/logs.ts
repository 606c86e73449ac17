// Session logs grouped by session for the viewer, and the name an exported day gets.
import type { SessionLogFile } from '../../bridge/methods';

export interface LogGroup {
  id: string;
  name: string;
  /** Newest first. */
  dates: string[];
  latest: string;
}

export function groupLogs(files: SessionLogFile[]): LogGroup[] {
  const by = new Map<string, SessionLogFile[]>();
  for (const f of files) by.set(f.sessionId, [...(by.get(f.sessionId) ?? []), f]);
  return [...by.entries()]
    .map(([id, list]) => {
      const dates = [...new Set(list.map((f) => f.date))].sort().reverse();
      return { id, name: list.find((f) => f.sessionName)?.sessionName || id, dates, latest: dates[0] ?? '' };
    })
    .sort((a, b) => b.latest.localeCompare(a.latest));
}

/** The wanted session when it has logs, else the first; its newest day. */
export function initialPick(groups: LogGroup[], wanted: string): { sessionId: string; date: string } {
  const g = groups.find((x) => x.id === wanted) ?? groups[0];
  return { sessionId: g?.id ?? '', date: g?.dates[0] ?? '' };
}

export function exportFileName(sessionName: string, date: string): string {
  return `${sessionName.replace(/[\\/:*?"<>|]+/g, '_')}-${date}.log`;
}

/** The lines that contain the query, case-insensitively; everything for a blank query. */
export function filterLines(content: string, query: string): string {
  const q = query.trim().toLowerCase();
  return q ? content.split('\n').filter((l) => l.toLowerCase().includes(q)).join('\n') : content;
}

// Terminal control sequences: OSC (titles), CSI (colours, cursor), and the short two-byte ones.
const OSC = /\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g;
const CSI = /\x1b\[[0-?]*[ -/]*[@-~]/g;
const SHORT = /\x1b(?:[()*+][0-9A-Za-z]|[ -/]*[0-~])/g;
// eslint-disable-next-line no-control-regex
const OTHER_CONTROLS = /[\x00-\x08\x0b-\x1f\x7f]/g;

/** The log as a person reads it: what the terminal showed without its control sequences. */
export function plainLog(content: string): string {
  return content.replace(OSC, '').replace(CSI, '').replace(SHORT, '').replace(/\r+\n/g, '\n').replace(OTHER_CONTROLS, '');
}
