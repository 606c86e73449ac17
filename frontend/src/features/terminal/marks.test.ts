import { Terminal } from '@xterm/xterm';
import { describe, expect, it } from 'vitest';
import { parseRules } from './highlight';
import { CommandBlocks, Highlighter } from './marks';

// A small scrollback, so a few dozen lines fill it and xterm.js starts trimming.
function smallTerm(): Terminal {
  return new Terminal({ scrollback: 20, rows: 5, cols: 60, allowProposedApi: true });
}

const write = (t: Terminal, text: string) => new Promise<void>((resolve) => t.write(text, resolve));
const lineText = (t: Terminal, y: number) => t.buffer.active.getLine(y)?.translateToString(true) ?? '';

describe('highlights on a trimmed scrollback', () => {
  it('keeps highlighting new output once the scrollback is full', async () => {
    const term = smallTerm();
    const hl = new Highlighter(term);
    hl.setRules(parseRules(JSON.stringify([{ pattern: 'ERROR' }])));
    for (let i = 0; i < 60; i++) {
      await write(term, `line ${i}\r\n`);
      hl.scan();
    }
    await write(term, 'disk ERROR here\r\n');
    hl.scan();
    const lines = hl.highlightedLines().map((y) => lineText(term, y));
    expect(lines).toEqual(['disk ERROR here']);
    await write(term, 'x\r\n'.repeat(3) + 'second ERROR\r\n');
    hl.scan();
    expect(hl.highlightedLines().map((y) => lineText(term, y))).toEqual(['disk ERROR here', 'second ERROR']);
    term.dispose();
  });
});

describe('highlights after a reflow', () => {
  it.each([
    ['narrower', 30],
    ['wider', 100],
  ])('mark the matched characters once the terminal is %s', async (_, cols) => {
    const term = new Terminal({ scrollback: 100, rows: 5, cols: 60, allowProposedApi: true });
    const hl = new Highlighter(term);
    hl.setRules(parseRules(JSON.stringify([{ pattern: 'ERROR' }])));
    // The first match moves to another row in a narrower terminal, the second one (wrapped now) in a wider one.
    await write(term, `${'a'.repeat(50)} ERROR ${'b'.repeat(10)}\r\n${'c'.repeat(65)} ERROR\r\n`);
    hl.scan();
    const marked = () => hl.save().spots.map((s) => lineText(term, s.line).slice(s.x, s.x + s.width));
    expect(marked()).toEqual(['ERROR', 'ERROR']);
    term.resize(cols, 5);
    expect(marked()).toHaveLength(2);
    expect(marked()).toEqual(['ERROR', 'ERROR']);
    term.dispose();
  });
});

describe('command blocks on a trimmed scrollback', () => {
  it('copies the lines the command printed after older lines were trimmed', async () => {
    const term = smallTerm();
    const blocks = new CommandBlocks(term);
    await write(term, 'old\r\n'.repeat(40) + '$ first');
    blocks.open('first');
    await write(term, '\r\none\r\ntwo\r\n\x1b]133;D;0\x07$ second');
    blocks.end('D;0');
    blocks.open('second');
    await write(term, '\r\n' + Array.from({ length: 8 }, (_, i) => `out ${i}`).join('\r\n') + '\r\n');
    blocks.end('D;1');
    await write(term, '$ ');
    expect(blocks.output(1)).toEqual(Array.from({ length: 8 }, (_, i) => `out ${i}`));
    expect(blocks.output(0)).toEqual(['one', 'two']);
    expect(blocks.list.map((b) => b.code)).toEqual([0, 1]);
    term.dispose();
  });
});
