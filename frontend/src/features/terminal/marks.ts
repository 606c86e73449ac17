// Highlights and command blocks. Buffer lines move when the scrollback is full and trimmed, so every
// position is held by an xterm.js marker, which moves with its line and is disposed when trimmed.

import type { IDecoration, IMarker, Terminal } from '@xterm/xterm';
import { lineMatches, type HighlightRule } from './highlight';

const SCAN_MAX = 3000;
const DECORATIONS_MAX = 4000;
const BLOCKS_MAX = 300;

function cursorLine(term: Terminal): number {
  const buf = term.buffer.active;
  return buf.baseY + buf.cursorY;
}

/** A marker on absolute buffer line `y`, or null. */
function markLine(term: Terminal, y: number): IMarker | null {
  return term.registerMarker(y - cursorLine(term)) ?? null;
}

/** A highlight by its absolute buffer line, to be put back on a rebuilt emulator. */
export interface HighlightSpot {
  line: number;
  x: number;
  width: number;
  color: string;
}

export interface HighlightsSaved {
  spots: HighlightSpot[];
  scanned: number | null;
}

export class Highlighter {
  private rules: HighlightRule[] = [];
  private decorations: IDecoration[] = [];
  private readonly spots = new WeakMap<IDecoration, Omit<HighlightSpot, 'line'>>();
  /** The cursor line of the previous scan; output may have continued it since. */
  private scanned: IMarker | null = null;
  /** The decorations on that line, replaced when it is scanned again. */
  private onScanned: IDecoration[] = [];

  private readonly onResize: { dispose(): void };

  constructor(private readonly term: Terminal) {
    // A resize reflows wrapped lines, and a decoration keeps its column: mark the new cells instead.
    this.onResize = term.onResize(() => this.setRules(this.rules));
  }

  /** New rules: clears every decoration and rescans the last 3000 lines. */
  setRules(rules: HighlightRule[]): void {
    for (const d of this.decorations) d.dispose();
    this.decorations = [];
    this.scanned?.dispose();
    this.scanned = null;
    this.onScanned = [];
    this.rules = rules;
    this.scan(cursorLine(this.term) - SCAN_MAX);
  }

  /** After a write: from the previous scan's cursor line, or three above the cursor the first time. */
  scan(fromLine?: number): void {
    const term = this.term;
    if (!this.rules.length) return;
    const buf = term.buffer.active;
    const cursor = cursorLine(term);
    let start: number;
    if (fromLine !== undefined) start = fromLine;
    else if (!this.scanned) start = cursor - 3;
    // A trimmed marker means every line scanned before has left the buffer.
    else start = this.scanned.isDisposed ? 0 : this.scanned.line;
    start = Math.max(0, start, cursor - SCAN_MAX);
    const again = this.scanned && !this.scanned.isDisposed && start === this.scanned.line ? this.onScanned : [];
    for (const d of again) d.dispose();
    this.onScanned = [];
    for (let y = start; y <= cursor; y++) {
      const line = buf.getLine(y);
      if (!line) continue;
      // String offsets to columns, so wide characters stay aligned.
      let text = '';
      const colAt: number[] = [];
      for (let x = 0; x < line.length; x++) {
        const cell = line.getCell(x);
        if (!cell || cell.getWidth() === 0) continue;
        const chars = cell.getChars() || ' ';
        for (let i = 0; i < chars.length; i++) colAt.push(x);
        text += chars;
      }
      colAt.push(line.length);
      for (const m of lineMatches(text.replace(/\s+$/, ''), this.rules)) {
        const x = colAt[m.start] ?? 0;
        const endCol = colAt[m.end] ?? line.length;
        const deco = this.decorate({ line: y, x, width: Math.max(1, endCol - x), color: m.color });
        if (deco && y === cursor) this.onScanned.push(deco);
      }
    }
    this.scanned?.dispose();
    this.scanned = markLine(term, cursor);
    if (again.length) this.decorations = this.decorations.filter((d) => !d.isDisposed);
    if (this.decorations.length > DECORATIONS_MAX) {
      for (const d of this.decorations.splice(0, this.decorations.length - DECORATIONS_MAX)) d.dispose();
    }
  }

  private decorate(spot: HighlightSpot): IDecoration | null {
    const marker = markLine(this.term, spot.line);
    if (!marker) return null;
    const deco = this.term.registerDecoration({ marker, x: spot.x, width: spot.width, foregroundColor: spot.color, layer: 'top' });
    if (!deco) {
      marker.dispose();
      return null;
    }
    deco.onDispose(() => marker.dispose());
    this.spots.set(deco, { x: spot.x, width: spot.width, color: spot.color });
    this.decorations.push(deco);
    return deco;
  }

  save(): HighlightsSaved {
    const spots: HighlightSpot[] = [];
    for (const d of this.decorations) {
      const spot = this.spots.get(d);
      if (spot && !d.isDisposed && !d.marker.isDisposed) spots.push({ line: d.marker.line, ...spot });
    }
    const scanned = this.scanned && !this.scanned.isDisposed ? this.scanned.line : null;
    return { spots, scanned };
  }

  /** Puts saved highlights on this emulator, which holds the same lines they were saved from. */
  restore(saved: HighlightsSaved): void {
    for (const spot of saved.spots) {
      const deco = this.decorate(spot);
      if (deco && spot.line === saved.scanned) this.onScanned.push(deco);
    }
    this.scanned?.dispose();
    this.scanned = saved.scanned === null ? null : markLine(this.term, saved.scanned);
  }

  /** The buffer lines that carry a live highlight, for tests and the blocks panel alike. */
  highlightedLines(): number[] {
    return [...new Set(this.decorations.filter((d) => !d.marker.isDisposed).map((d) => d.marker.line))];
  }

  /** The characters under each live highlight, for the end-to-end tests. */
  markedTexts(): string[] {
    const buf = this.term.buffer.active;
    return this.save().spots.map((s) => buf.getLine(s.line)?.translateToString(false, s.x, s.x + s.width) ?? '');
  }

  dispose(): void {
    this.onResize.dispose();
    for (const d of this.decorations) d.dispose();
    this.decorations = [];
    this.scanned?.dispose();
    this.scanned = null;
    this.onScanned = [];
  }
}

export interface Block {
  command: string;
  at: number;
  code: number | null;
  /** The command's own line; disposed once trimmed off the top. */
  start: IMarker | null;
}

export class CommandBlocks {
  list: Block[] = [];

  constructor(private readonly term: Terminal) {}

  /** Enter was pressed on `command`. */
  open(command: string, at = Date.now()): void {
    const start = markLine(this.term, cursorLine(this.term));
    this.list.push({ command, at, code: null, start });
    for (const gone of this.list.splice(0, Math.max(0, this.list.length - BLOCKS_MAX))) gone.start?.dispose();
  }

  /** ESC ] 133 ; D ; code: closes the newest open block. Returns whether the sequence was ours. */
  end(data: string): boolean {
    const m = /^D;(-?\d+)/.exec(data);
    if (!m) return false;
    for (let i = this.list.length - 1; i >= 0; i--) {
      const b = this.list[i]!;
      if (b.code === null) {
        this.list[i] = { ...b, code: Number(m[1]) };
        break;
      }
    }
    this.list = [...this.list];
    return true;
  }

  /** The lines a block printed, trailing blank lines removed. */
  output(index: number): string[] {
    const block = this.list[index];
    if (!block) return [];
    const buf = this.term.buffer.active;
    const from = block.start && !block.start.isDisposed ? block.start.line + 1 : 0;
    const next = this.list[index + 1]?.start;
    let end: number;
    if (next) end = next.isDisposed ? -1 : next.line - 1;
    // The prompt line after the last block's output belongs to the next command.
    else end = cursorLine(this.term) - 1;
    const lines: string[] = [];
    for (let y = from; y <= end; y++) lines.push(buf.getLine(y)?.translateToString(true) ?? '');
    while (lines.length && lines[lines.length - 1]!.trim() === '') lines.pop();
    return lines;
  }

  /** The blocks with their command lines as absolute buffer lines (null: trimmed). */
  save(): SavedBlock[] {
    return this.list.map((b) => ({ ...b, start: b.start && !b.start.isDisposed ? b.start.line : null }));
  }

  restore(saved: SavedBlock[]): void {
    this.dispose();
    this.list = saved.map((b) => ({ ...b, start: b.start === null ? null : markLine(this.term, b.start) }));
  }

  dispose(): void {
    for (const b of this.list) b.start?.dispose();
    this.list = [];
  }
}

export type SavedBlock = Omit<Block, 'start'> & { start: number | null };
