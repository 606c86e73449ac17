import { describe, expect, test } from 'vitest';
import type { QuickCmd } from '../../bridge/records';
import { BAR_HISTORY_LIMIT, BarHistory, completions, onePerSession } from './cmdbar';

const qc = (name: string, command: string): QuickCmd => ({ id: name, folderId: '', name, command, sort: 0 });

describe('command bar history cursor', () => {
  test('walks from the newest back, stops at the oldest, and clears past the newest', () => {
    const h = new BarHistory();
    h.load(['c', 'b', 'a']);
    expect(h.down()).toBeNull();
    expect([h.up(), h.up(), h.up(), h.up()]).toEqual(['c', 'b', 'a', 'a']);
    expect([h.down(), h.down(), h.down()]).toEqual(['b', 'c', '']);
    expect(h.down()).toBeNull();
    expect(h.up()).toBe('c');
  });

  test('keeps the newest entries when more than the limit come in', () => {
    const h = new BarHistory();
    h.load(Array.from({ length: BAR_HISTORY_LIMIT + 5 }, (_, i) => `cmd${BAR_HISTORY_LIMIT + 4 - i}`));
    expect(h.list[0]).toBe('cmd5');
    h.push('new');
    expect(h.list[0]).toBe('cmd6');
    expect(h.list.at(-1)).toBe('new');
    expect(h.list).toHaveLength(BAR_HISTORY_LIMIT);
  });

  test('a sent command ends a walk and becomes the first one up', () => {
    const h = new BarHistory();
    h.load(['b', 'a']);
    h.up();
    h.push('z');
    expect(h.up()).toBe('z');
  });

  test('an empty history has nothing to walk', () => {
    const h = new BarHistory();
    expect(h.up()).toBeNull();
    expect(h.down()).toBeNull();
  });
});

describe('command bar completion', () => {
  const history = ['ls -la', 'git status', 'LS /tmp', 'ls -la', 'df -h', 'ls'];

  test.each([
    ['blank text', '  ', []],
    ['a line break turns completion off', 'ls\n', []],
    ['newest first, case-insensitive, without the text itself or repeats', 'ls', ['h:ls -la', 'h:LS /tmp']],
    ['quick commands by name or command after history', 'df', ['h:df -h', 'q:du -h --max-depth=1']],
    ['a quick command already listed from history is not repeated', 'git', ['h:git status', 'q:git log']],
  ])('%s', (_, text, want) => {
    const quick = [qc('磁盘', 'df -h'), qc('目录体积 df', 'du -h --max-depth=1'), qc('状态', 'git status'), qc('日志', 'git log')];
    const got = completions(text, history, quick).map((c) => `${c.kind[0]}:${c.command}`);
    expect(got).toEqual(want);
  });

  test('at most eight from history and fourteen in all', () => {
    const many = Array.from({ length: 20 }, (_, i) => `echo ${i}`);
    const quick = Array.from({ length: 20 }, (_, i) => qc(`q${i}`, `echo q${i}`));
    const got = completions('echo', many, quick);
    expect(got.filter((c) => c.kind === 'history').map((c) => c.command)).toEqual(many.slice(12).reverse());
    expect(got.filter((c) => c.kind === 'quick').map((c) => c.command)).toEqual(quick.slice(0, 6).map((q) => q.command));
  });
});

test('placeholders go to one terminal of each session', () => {
  const targets = [
    { id: 't1', sessionId: 'a' },
    { id: 't2', sessionId: 'b' },
    { id: 't3', sessionId: 'a' },
  ];
  expect(onePerSession(targets).map((t) => t.id)).toEqual(['t1', 't2']);
});
