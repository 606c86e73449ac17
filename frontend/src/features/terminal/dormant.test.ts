import { Terminal } from '@xterm/xterm';
import { beforeAll, describe, expect, it } from 'vitest';
import { Dormant, DORMANT_QUEUE_LIMIT, DORMANT_SPACING_MS, dormancySlot, mayGoDormant, putImage, scrollLikeImage, takeImage } from './dormant';
import { parseRules } from './highlight';
import { CommandBlocks, Highlighter } from './marks';

beforeAll(() => {
  // jsdom lacks it; an opened emulator asks.
  window.matchMedia ??= ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {}, onchange: null, dispatchEvent: () => false })) as typeof window.matchMedia;
});

const newTerm = (scrollback = 50) => new Terminal({ scrollback, rows: 6, cols: 40, allowProposedApi: true });
const write = (t: Terminal, text: string) => new Promise<void>((resolve) => t.write(text, resolve));
const settled = (t: Terminal) => write(t, '');

function lines(t: Terminal): string[] {
  const buf = t.buffer.active;
  const out: string[] = [];
  for (let y = 0; y < buf.length; y++) out.push(buf.getLine(y)?.translateToString(true) ?? '');
  return out;
}

function state(t: Terminal) {
  const buf = t.buffer.active;
  return { lines: lines(t), baseY: buf.baseY, cursorX: buf.cursorX, cursorY: buf.cursorY };
}

/** Each cell's text and look, line by line. */
function cells(t: Terminal): string[] {
  const buf = t.buffer.active;
  const out: string[] = [];
  for (let y = 0; y < buf.length; y++) {
    const line = buf.getLine(y)!;
    let row = line.isWrapped ? '+' : '';
    for (let x = 0; x < t.cols; x++) {
      const c = line.getCell(x)!;
      row += `[${c.getChars()}${c.getWidth()} ${c.getFgColorMode()}:${c.getFgColor()} ${c.getBgColorMode()}:${c.getBgColor()} ${c.isBold()}${c.isUnderline()}${c.isInverse()}]`;
    }
    out.push(row);
  }
  return out;
}

/** The image of `from` written into a fresh emulator. */
async function rebuilt(from: Terminal, scrollback = 50): Promise<Terminal> {
  const image = takeImage(from);
  const to = newTerm(scrollback);
  await new Promise<void>((resolve) => putImage(to, image, resolve));
  return to;
}

describe('a dormant terminal rebuilt from its image', () => {
  const cases: { name: string; output: string }[] = [
    { name: 'a few lines, the cursor after a prompt', output: 'one\r\ntwo\r\n$ ' },
    { name: 'a scrollback trimmed at its limit', output: Array.from({ length: 120 }, (_, i) => `line ${i}`).join('\r\n') + '\r\n$ ls' },
    { name: 'colours and attributes', output: '\x1b[31mred\x1b[0m \x1b[1;44mbold on blue\x1b[0m\r\n\x1b[4munder\x1b[0m\r\n' },
    { name: 'a line wrapped over three rows', output: 'w'.repeat(100) + '\r\nafter' },
    { name: 'wide characters', output: '中文输出 ok\r\n表格\tcell\r\n' },
    { name: 'the cursor moved up into earlier output', output: 'a\r\nb\r\nc\r\nd\x1b[2A\x1b[5G' },
  ];
  // The image must rebuild every cell as it was, its text, width and look.
  const colourful = [
    { name: 'coloured text over many lines', output: Array.from({ length: 40 }, (_, i) => `\x1b[3${i % 8}m${i % 3 ? '\x1b[1m' : ''}row ${i}\x1b[0m tail`).join('\r\n') },
    { name: 'a background left on while scrolling', output: 'plain\r\n\x1b[44m' + 'blue\r\n'.repeat(25) + '\x1b[0mdone' },
    { name: 'backgrounds up to the line end', output: Array.from({ length: 30 }, (_, i) => `\x1b[4${i % 7}m${'x'.repeat(i)}\x1b[K\x1b[0m`).join('\r\n') },
    { name: 'long lines wrapping', output: Array.from({ length: 15 }, (_, i) => `${i}`.padEnd(90 + i, 'w')).join('\r\n') + '\r\n$ ' },
    { name: 'wide characters wrapping', output: Array.from({ length: 15 }, (_, i) => `${i}` + '宽字符'.repeat(9)).join('\r\n') },
    { name: 'the style left on at the end', output: 'a\r\n'.repeat(30) + '\x1b[7;32mon' },
  ];
  for (const c of [...cases, ...colourful]) {
    it(`rebuilds the same lines, cursor and cells: ${c.name}`, async () => {
      const from = newTerm();
      await write(from, c.output);
      const to = await rebuilt(from);
      expect(state(to)).toEqual(state(from));
      expect(cells(to)).toEqual(cells(from));
      // Output after the rebuild lands where it would have.
      await write(from, 'NEXT\r\nmore');
      await write(to, 'NEXT\r\nmore');
      expect(state(to)).toEqual(state(from));
      expect(cells(to)).toEqual(cells(from));
      from.dispose();
      to.dispose();
    });
  }

  it('rebuilds the same cells after the emulator was narrowed and widened', async () => {
    const from = newTerm();
    await write(from, Array.from({ length: 12 }, (_, i) => `\x1b[3${i % 8}m${`${i}`.padEnd(30 + i, 'n')}\x1b[0m`).join('\r\n') + '\r\n$ ');
    from.resize(17, 6);
    await settled(from);
    const narrow = await rebuilt(from);
    expect([narrow.cols, cells(narrow)]).toEqual([17, cells(from)]);
    from.resize(33, 6);
    await settled(from);
    const wide = await rebuilt(from);
    expect(cells(wide)).toEqual(cells(from));
    for (const t of [from, narrow, wide]) t.dispose();
  });

  it('keeps colours on the rebuilt cells', async () => {
    const from = newTerm();
    await write(from, 'x \x1b[38;5;208morange\x1b[0m');
    const to = await rebuilt(from);
    const cell = to.buffer.active.getLine(0)!.getCell(2)!;
    expect([cell.getChars(), cell.isFgPalette(), cell.getFgColor()]).toEqual(['o', true, 208]);
    from.dispose();
    to.dispose();
  });

  it('scrolls back to where the view was', async () => {
    const from = newTerm();
    await write(from, Array.from({ length: 40 }, (_, i) => `l${i}`).join('\r\n'));
    from.scrollLines(-7);
    const image = takeImage(from);
    const to = newTerm();
    putImage(to, image, () => {});
    await write(to, 'late\r\n');
    scrollLikeImage(to, image);
    await settled(to);
    const buf = to.buffer.active;
    expect(buf.baseY - buf.viewportY).toBe(7);
    from.dispose();
    to.dispose();
  });

  it('stays live while a full-screen program or a selection is on it', async () => {
    const t = newTerm();
    const box = document.createElement('div');
    document.body.append(box);
    t.open(box);
    await write(t, 'text\r\n');
    expect(mayGoDormant(t)).toBe(true);
    await write(t, '\x1b[?1049hvim');
    expect(mayGoDormant(t)).toBe(false);
    await write(t, '\x1b[?1049l');
    t.select(0, 0, 3);
    expect(mayGoDormant(t)).toBe(false);
    t.dispose();
    box.remove();
  });
});

describe('marks across a rebuild', () => {
  it('highlights and command blocks stay on their lines, also after a trim', async () => {
    const from = newTerm(20);
    const hl = new Highlighter(from);
    hl.setRules(parseRules(JSON.stringify([{ pattern: 'ERROR' }])));
    const blocks = new CommandBlocks(from);
    await write(from, 'old\r\n'.repeat(30) + '$ make');
    blocks.open('make');
    await write(from, '\r\nbuild ERROR one\r\nok\r\n\x1b]133;D;2\x07$ ls');
    hl.scan();
    blocks.end('D;2');
    blocks.open('ls');
    await write(from, '\r\na b\r\n$ ');
    hl.scan();

    const saved = { highlights: hl.save(), blocks: blocks.save() };
    const to = await rebuilt(from, 20);
    const hl2 = new Highlighter(to);
    hl2.setRules(parseRules(JSON.stringify([{ pattern: 'ERROR' }])));
    hl2.restore(saved.highlights);
    const blocks2 = new CommandBlocks(to);
    blocks2.restore(saved.blocks);

    const text = (t: Terminal, ys: number[]) => ys.map((y) => t.buffer.active.getLine(y)?.translateToString(true));
    expect(text(to, hl2.highlightedLines())).toEqual(['build ERROR one']);
    expect([blocks2.output(0), blocks2.output(1)]).toEqual([blocks.output(0), blocks.output(1)]);
    expect(blocks2.list.map((b) => [b.command, b.code])).toEqual([['make', 2], ['ls', null]]);

    // Output after the rebuild trims the block's line off the top on both alike.
    for (const t of [from, to]) await write(t, 'x\r\n'.repeat(12) + 'late ERROR\r\n');
    hl.scan();
    hl2.scan();
    expect(text(to, hl2.highlightedLines())).toEqual(text(from, hl.highlightedLines()));
    expect(blocks2.output(1)).toEqual(blocks.output(1));
    from.dispose();
    to.dispose();
  });
});

describe('output kept for a dormant terminal', () => {
  it('keeps chunks in order and says when it holds too much', async () => {
    const t = newTerm();
    await write(t, 'before\r\n');
    const d = new Dormant(takeImage(t), { highlights: { spots: [], scanned: null }, blocks: [] });
    expect(d.add(new TextEncoder().encode('\x1b[32mgreen\x1b[0m\r\n'))).toBe(true);
    expect(d.add('── 会话已结束 ──')).toBe(true);
    expect(d.text()).toBe('before\ngreen\n── 会话已结束 ──');
    const prompt = newTerm();
    await write(prompt, 'one\r\n$ ');
    const mid = new Dormant(takeImage(prompt), { highlights: { spots: [], scanned: null }, blocks: [] });
    mid.add('ls\r\nfile\r\n');
    expect(mid.text()).toBe('one\n$ ls\nfile');
    prompt.dispose();
    expect(d.add(new Uint8Array(DORMANT_QUEUE_LIMIT))).toBe(false);
    t.dispose();
  });
});

describe('terminals going dormant together', () => {
  it('take turns, and a terminal after a quiet spell goes at once', () => {
    const t0 = 1_000_000_000;
    const waits = [dormancySlot(t0), dormancySlot(t0), dormancySlot(t0 + 1000), dormancySlot(t0 + 60_000)];
    expect(waits).toEqual([0, DORMANT_SPACING_MS, 2 * DORMANT_SPACING_MS - 1000, 0]);
  });
});
