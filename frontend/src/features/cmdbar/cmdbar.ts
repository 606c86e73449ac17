// The command bar's own history and its completion list; sending lives with the bar's view.
import type { QuickCmd } from '../../bridge/records';

export const BAR_HISTORY_LIMIT = 200;

/** Commands oldest first, walked from the newest with the arrow keys. */
export class BarHistory {
  list: string[] = [];
  /** Index of the entry shown, or -1 while not walking. */
  cursor = -1;

  /** `newestFirst` as the back end lists it. */
  load(newestFirst: string[]): void {
    this.list = [...newestFirst].reverse().slice(-BAR_HISTORY_LIMIT);
    this.cursor = -1;
  }

  push(command: string): void {
    this.list.push(command);
    if (this.list.length > BAR_HISTORY_LIMIT) this.list.splice(0, this.list.length - BAR_HISTORY_LIMIT);
    this.cursor = -1;
  }

  /** The older entry to show, or null when there is none. */
  up(): string | null {
    if (!this.list.length) return null;
    this.cursor = this.cursor < 0 ? this.list.length - 1 : Math.max(0, this.cursor - 1);
    return this.list[this.cursor] ?? null;
  }

  /** The newer entry to show; '' once past the newest; null when not walking. */
  down(): string | null {
    if (this.cursor < 0) return null;
    this.cursor++;
    if (this.cursor >= this.list.length) {
      this.cursor = -1;
      return '';
    }
    return this.list[this.cursor] ?? null;
  }

  reset(): void {
    this.cursor = -1;
  }
}

export type Completion = { kind: 'history'; command: string } | { kind: 'quick'; command: string; name: string };

const HISTORY_ITEMS = 8;
const ALL_ITEMS = 14;

/** History first (newest first), then quick commands; nothing for blank or multi-line text. */
export function completions(text: string, historyOldestFirst: string[], quick: QuickCmd[]): Completion[] {
  if (!text.trim() || text.includes('\n')) return [];
  const q = text.toLowerCase();
  const out: Completion[] = [];
  const seen = new Set<string>();
  for (let i = historyOldestFirst.length - 1; i >= 0 && out.length < HISTORY_ITEMS; i--) {
    const c = historyOldestFirst[i]!;
    if (c === text || seen.has(c) || !c.toLowerCase().includes(q)) continue;
    seen.add(c);
    out.push({ kind: 'history', command: c });
  }
  for (const qc of quick) {
    if (out.length >= ALL_ITEMS) break;
    if (seen.has(qc.command)) continue;
    if (!qc.name.toLowerCase().includes(q) && !qc.command.toLowerCase().includes(q)) continue;
    seen.add(qc.command);
    out.push({ kind: 'quick', command: qc.command, name: qc.name });
  }
  return out;
}

export function hasPlaceholders(text: string): boolean {
  return text.includes('${{');
}

/** One terminal per session: placeholders are expanded once for each session. */
export function onePerSession<T extends { sessionId: string }>(targets: T[]): T[] {
  const seen = new Set<string>();
  return targets.filter((t) => !seen.has(t.sessionId) && seen.add(t.sessionId));
}
