// A terminal out of sight for a while lets go of its emulator: a full scrollback costs tens of MB
// in xterm.js (about 12 bytes a cell), its serialised text a small part of that. Output that comes
// meanwhile waits in order and goes in after the text when the emulator is rebuilt.
import type { IBufferCell, IBufferLine, Terminal } from '@xterm/xterm';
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

/** Bytes that grow as they are written: the image is built without a string a cell. */
class ByteWriter {
  private buf = new Uint8Array(64 * 1024);
  length = 0;

  private room(n: number): void {
    if (this.length + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.length + n) size *= 2;
    const bigger = new Uint8Array(size);
    bigger.set(this.buf.subarray(0, this.length));
    this.buf = bigger;
  }

  /** One code point as UTF-8. */
  code(c: number): void {
    this.room(4);
    const b = this.buf;
    if (c < 0x80) b[this.length++] = c;
    else if (c < 0x800) {
      b[this.length++] = 0xc0 | (c >> 6);
      b[this.length++] = 0x80 | (c & 0x3f);
    } else if (c < 0x10000) {
      b[this.length++] = 0xe0 | (c >> 12);
      b[this.length++] = 0x80 | ((c >> 6) & 0x3f);
      b[this.length++] = 0x80 | (c & 0x3f);
    } else {
      b[this.length++] = 0xf0 | (c >> 18);
      b[this.length++] = 0x80 | ((c >> 12) & 0x3f);
      b[this.length++] = 0x80 | ((c >> 6) & 0x3f);
      b[this.length++] = 0x80 | (c & 0x3f);
    }
  }

  text(s: string): void {
    for (let i = 0; i < s.length; i++) {
      const c = s.codePointAt(i)!;
      if (c > 0xffff) i++;
      this.code(c);
    }
  }

  bytes(): Uint8Array {
    return this.buf.slice(0, this.length);
  }
}

/** What an SGR sequence sets: colour modes and colours, and the flags. */
interface Look {
  getFgColorMode(): number;
  getFgColor(): number;
  getBgColorMode(): number;
  getBgColor(): number;
  isFgRGB(): boolean;
  isFgPalette(): boolean;
  isBgRGB(): boolean;
  isBgPalette(): boolean;
  isBold(): number;
  isItalic(): number;
  isDim(): number;
  isUnderline(): number;
  isBlink(): number;
  isInverse(): number;
  isInvisible(): number;
  isStrikethrough(): number;
  isOverline(): number;
}

function flagsOf(c: Look): number {
  return (
    (c.isBold() ? 1 : 0) | (c.isItalic() ? 2 : 0) | (c.isDim() ? 4 : 0) | (c.isUnderline() ? 8 : 0) | (c.isBlink() ? 16 : 0) |
    (c.isInverse() ? 32 : 0) | (c.isInvisible() ? 64 : 0) | (c.isStrikethrough() ? 128 : 0) | (c.isOverline() ? 256 : 0)
  );
}

const FLAG_SGR = [1, 3, 2, 4, 5, 7, 8, 9, 53];

function colourSgr(rgb: boolean, palette: boolean, colour: number, base: number): string {
  if (rgb) return `;${base + 8};2;${(colour >>> 16) & 0xff};${(colour >>> 8) & 0xff};${colour & 0xff}`;
  if (!palette) return '';
  if (colour >= 16) return `;${base + 8};5;${colour}`;
  return colour >= 8 ? `;${base + 60 + colour - 8}` : `;${base + colour}`;
}

/** The look of one cell as a full SGR sequence, from the plain style. */
function sgrOf(c: Look): string {
  let s = '\x1b[0';
  const flags = flagsOf(c);
  for (let i = 0; i < FLAG_SGR.length; i++) if (flags & (1 << i)) s += `;${FLAG_SGR[i]}`;
  s += colourSgr(c.isFgRGB(), c.isFgPalette(), c.getFgColor(), 30);
  s += colourSgr(c.isBgRGB(), c.isBgPalette(), c.getBgColor(), 40);
  return s + 'm';
}

/** Tracks the style the rebuilt emulator writes with, so an SGR goes out only when it changes. */
class StyleState {
  private fgMode = 0;
  private fg = 0;
  private bgMode = 0;
  private bg = 0;
  private flags = 0;

  /** Whether the background is the plain one: a line break then scrolls in a plain line. */
  get plainBg(): boolean {
    return this.bgMode === 0;
  }

  to(out: ByteWriter, c: Look): void {
    const flags = flagsOf(c);
    if (
      c.getFgColorMode() === this.fgMode && c.getFgColor() === this.fg && c.getBgColorMode() === this.bgMode &&
      c.getBgColor() === this.bg && flags === this.flags
    )
      return;
    this.fgMode = c.getFgColorMode();
    this.fg = c.getFgColor();
    this.bgMode = c.getBgColorMode();
    this.bg = c.getBgColor();
    this.flags = flags;
    out.text(sgrOf(c));
  }

  reset(out: ByteWriter): void {
    if (this.fgMode === 0 && this.bgMode === 0 && this.flags === 0) return;
    this.fgMode = this.fg = this.bgMode = this.bg = this.flags = 0;
    out.text('\x1b[0m');
  }
}

/** Where a line's content ends: past its last cell with text or a look of its own. */
function contentEnd(line: IBufferLine | undefined, cell: IBufferCell, cols: number): number {
  if (!line) return 0;
  // A line can be longer than the emulator is wide; only what shows counts.
  let end = Math.min(line.length, cols);
  while (end > 0) {
    line.getCell(end - 1, cell);
    if (cell.getCode() !== 0 || cell.getChars() !== '' || !cell.isBgDefault() || cell.isInverse()) break;
    end--;
  }
  return end;
}

function modesOf(term: Terminal): string {
  const m = term.modes;
  let s = '';
  if (m.applicationCursorKeysMode) s += '\x1b[?1h';
  if (m.applicationKeypadMode) s += '\x1b[?66h';
  if (m.bracketedPasteMode) s += '\x1b[?2004h';
  if (m.insertMode) s += '\x1b[4h';
  if (m.originMode) s += '\x1b[?6h';
  if (m.reverseWraparoundMode) s += '\x1b[?45h';
  if (m.sendFocusMode) s += '\x1b[?1004h';
  if (!m.wraparoundMode) s += '\x1b[?7l';
  const mouse = { none: '', x10: '\x1b[?9h', vt200: '\x1b[?1000h', drag: '\x1b[?1002h', any: '\x1b[?1003h' }[m.mouseTrackingMode];
  return s + mouse;
}

/**
 * The normal buffer as the output that rebuilds it: every line with its look, wrapped lines wrapping
 * again, then the modes, the cursor and the style output goes on with. Written straight into bytes: a
 * serialiser building strings a cell at a time left hundreds of MB of garbage for a full scrollback,
 * which the web view was slow to give back.
 */
export function takeImage(term: Terminal): TermImage {
  const buf = term.buffer.normal;
  // getLine past the end can hand back a stale line.
  const lineAt = (y: number) => (y < buf.length ? buf.getLine(y) : undefined);
  const cols = term.cols;
  const out = new ByteWriter();
  const style = new StyleState();
  const cell = buf.getNullCell();
  // Where the rebuilt emulator's cursor stands, the row counted from the top of the buffer.
  let row = 0;
  let col = 0;
  // Without scrollback the blank rows at the bottom are there anyway in a fresh emulator.
  let last = buf.length - 1;
  if (buf.baseY === 0) {
    while (last > 0 && contentEnd(lineAt(last), cell, cols) === 0 && !lineAt(last + 1)?.isWrapped) last--;
  }
  for (let y = 0; y <= last; y++) {
    const line = lineAt(y);
    if (!line) continue;
    const next = lineAt(y + 1);
    const wrapsOn = next?.isWrapped === true;
    if (y > 0 && !line.isWrapped) {
      // A break with a coloured background would scroll in a coloured line.
      if (!style.plainBg) style.reset(out);
      out.text('\r\n');
      row = y;
      col = 0;
    }
    // Empty cells are skipped over; a wrapped line's must be written, so the text wraps where it did.
    const mustWrite = line.isWrapped || wrapsOn;
    let end = cols;
    if (!wrapsOn) {
      end = contentEnd(line, cell, cols);
    } else if (next!.getCell(0, cell)?.getWidth() === 2 && line.getCell(cols - 1, cell)?.getChars() === '') {
      // A wide character that did not fit wrapped on its own, leaving the last column empty.
      end = cols - 1;
    }
    let skipped = 0;
    for (let x = 0; x < end; x++) {
      line.getCell(x, cell);
      const width = cell.getWidth();
      if (width === 0) continue;
      const code = cell.getCode();
      const empty = code === 0 && cell.getChars() === '';
      if (empty && !mustWrite && cell.isBgDefault() && !cell.isInverse()) {
        skipped++;
        continue;
      }
      if (skipped) {
        out.text(`\x1b[${skipped}C`);
        skipped = 0;
      }
      style.to(out, cell);
      row = y;
      col = x + width;
      if (!empty) {
        if (code > 0 && code < 0x80) out.code(code);
        else out.text(cell.getChars());
      } else if (mustWrite || cell.isInverse()) {
        out.code(0x20);
      } else {
        // A coloured empty cell: erased in its colour, the cursor stepping over it (but not off the line).
        out.text('\x1b[X');
        if (x < cols - 1) out.text('\x1b[C');
        else col = x;
      }
    }
  }
  out.text(modesOf(term));
  const cursorRow = buf.baseY + buf.cursorY;
  if (cursorRow !== row || buf.cursorX !== col) out.text(`\x1b[${buf.cursorY + 1};${buf.cursorX + 1}H`);
  // Output to come goes on in the style the program left.
  const current = (term as unknown as { _core?: { _inputHandler?: { _curAttrData?: Look } } })._core?._inputHandler?._curAttrData;
  if (current) style.to(out, current);
  return { data: out.bytes(), cols, rows: term.rows, scrolledUp: buf.baseY - buf.viewportY, atLineStart: buf.cursorX === 0 };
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
