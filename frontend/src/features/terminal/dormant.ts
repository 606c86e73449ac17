// A terminal out of sight for a while lets go of its emulator: a full scrollback costs tens of MB
// in xterm.js (about 12 bytes a cell), its serialised text a small part of that. Output that comes
// meanwhile waits in order and goes in after the text when the emulator is rebuilt.
import { SerializeAddon } from '@xterm/addon-serialize';
import type { Terminal } from '@xterm/xterm';
import type { MarksSaved } from './useMarks';

/** Hidden this long, a terminal goes dormant. */
export const DORMANT_AFTER_MS = 15_000;
/** Output waiting for a dormant terminal beyond this wakes it, so the page never holds more. */
export const DORMANT_QUEUE_LIMIT = 1024 * 1024;

/** Terminals go dormant this far apart: serialising a full scrollback leaves a burst of garbage. */
export const DORMANT_SPACING_MS = 3000;
let nextSlot = 0;

/** How long to wait before the next terminal goes dormant. */
export function dormancySlot(now = Date.now()): number {
  const at = Math.max(now, nextSlot);
  nextSlot = at + DORMANT_SPACING_MS;
  return at - now;
}

export interface TermImage {
  /**
   * Escape sequences that rebuild the screen, the scrollback and the modes, as UTF-8: the serialiser
   * builds its text from a piece a cell, which the engines keep as a rope far bigger than the text.
   */
  data: Uint8Array;
  cols: number;
  rows: number;
  /** How far the view was scrolled up from the bottom, in lines. */
  scrolledUp: number;
  /** The cursor stood at the start of a line: later output begins a new one. */
  atLineStart: boolean;
}

/** Whether the emulator can be rebuilt from its text without losing what shows. */
export function mayGoDormant(term: Terminal): boolean {
  // A full-screen program redraws on its own terms; a selection belongs to the live emulator.
  return term.buffer.active.type === 'normal' && !term.hasSelection();
}

export function takeImage(term: Terminal): TermImage {
  const serializer = new SerializeAddon();
  term.loadAddon(serializer);
  const data = new TextEncoder().encode(serializer.serialize());
  serializer.dispose();
  const buf = term.buffer.active;
  return { data, cols: term.cols, rows: term.rows, scrolledUp: buf.baseY - buf.viewportY, atLineStart: buf.cursorX === 0 };
}

/**
 * Writes `image` into a fresh emulator of the image's size; `restored` runs once it holds the same
 * lines, before anything written after this call.
 */
export function putImage(term: Terminal, image: TermImage, restored: () => void): void {
  if (term.cols !== image.cols || term.rows !== image.rows) term.resize(image.cols, image.rows);
  term.write(image.data, restored);
}

/** Scrolls back to where the image was taken, once everything written before has been parsed. */
export function scrollLikeImage(term: Terminal, image: TermImage): void {
  if (image.scrolledUp <= 0) return;
  term.write('', () => term.scrollToLine(Math.max(0, term.buffer.active.baseY - image.scrolledUp)));
}

export type Waiting = Uint8Array | string;

/** What a dormant terminal keeps: its image, its marks and the output since, in order. */
export class Dormant {
  readonly waiting: Waiting[] = [];
  private bytes = 0;

  constructor(
    readonly image: TermImage,
    readonly marks: MarksSaved,
  ) {}

  /** Queues output; false once more waits than a dormant terminal should hold. */
  add(chunk: Waiting): boolean {
    this.waiting.push(chunk);
    this.bytes += chunk.length;
    return this.bytes <= DORMANT_QUEUE_LIMIT;
  }

  /** Roughly the text the emulator would hold, escapes left out: for the end-to-end tests' reads. */
  text(): string {
    const decoder = new TextDecoder();
    const after = this.waiting.map((w) => (typeof w === 'string' ? w : decoder.decode(w, { stream: true }))).join('');
    const before = new TextDecoder().decode(this.image.data);
    return plainText(before + (this.image.atLineStart ? '\r\n' : '') + after);
  }
}

const ESCAPES = /\x1b\[[0-9;?<>=!]*[ -\/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[@-_]/g;

function plainText(s: string): string {
  const lines = s
    .replace(/\x1b\[(\d*)C/g, (_m, n: string) => ' '.repeat(Number(n || 1)))
    .replace(ESCAPES, '').replace(/\r\n/g, '\n').replace(/\r/g, '\n').split('\n').map((l) => l.replace(/\s+$/, ''));
  while (lines.length && lines[lines.length - 1] === '') lines.pop();
  return lines.join('\n');
}
