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

export class Highlighter {
  private rules: HighlightRule[] = [];
  private decorations: IDecoration[] = [];
  /** The cursor line of the previous scan; output may have continued it since. */
  private scanned: IMarker | null = null;
  /** The decorations on that line, replaced when it is scanned again. */
  private onScanned: IDecoration[] = [];

  constructor(private readonly term: Terminal) {}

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
        const marker = markLine(term, y);
        if (!marker) continue;
        const deco = term.registerDecoration({ marker, x, width: Math.max(1, endCol - x), foregroundColor: m.color, layer: 'top' });
        if (!deco) {
          marker.dispose();
          continue;
        }
        deco.onDispose(() => marker.dispose());
        this.decorations.push(deco);
        if (y === cursor) this.onScanned.push(deco);
      }
    }
    this.scanned?.dispose();
    this.scanned = markLine(term, cursor);
    if (again.length) this.decorations = this.decorations.filter((d) => !d.isDisposed);
    if (this.decorations.length > DECORATIONS_MAX) {
      for (const d of this.decorations.splice(0, this.decorations.length - DECORATIONS_MAX)) d.dispose();
    }
  }

  /** The buffer lines that carry a live highlight, for tests and the blocks panel alike. */
  highlightedLines(): number[] {
    return [...new Set(this.decorations.filter((d) => !d.marker.isDisposed).map((d) => d.marker.line))];
  }

  dispose(): void {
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

  dispose(): void {
    for (const b of this.list) b.start?.dispose();
    this.list = [];
  }
}
