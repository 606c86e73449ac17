import { describe, expect, test } from 'vitest';
import type { SessionLogFile } from '../../bridge/methods';
import { exportFileName, filterLines, groupLogs, initialPick, plainLog } from './logs';

const file = (sessionId: string, sessionName: string, date: string): SessionLogFile => ({ sessionId, sessionName, date, size: 1, updatedAt: 0 });

describe('session log viewer', () => {
  const files = [file('a', 'web', '2026-12-01'), file('b', '', '2026-12-10'), file('a', 'web', '2026-12-12'), file('c', 'db', '2026-11-30')];

  test('groups by session, newest days first, sessions by their latest day', () => {
    expect(groupLogs(files)).toEqual([
      { id: 'a', name: 'web', dates: ['2026-12-12', '2026-12-01'], latest: '2026-12-12' },
      { id: 'b', name: 'b', dates: ['2026-12-10'], latest: '2026-12-10' },
      { id: 'c', name: 'db', dates: ['2026-11-30'], latest: '2026-11-30' },
    ]);
  });

  test.each([
    ['the requested session when it has logs', 'c', { sessionId: 'c', date: '2026-11-30' }],
    ['the first session otherwise', 'gone', { sessionId: 'a', date: '2026-12-12' }],
  ])('opens at %s', (_, wanted, want) => {
    expect(initialPick(groupLogs(files), wanted)).toEqual(want);
  });

  test('opens at nothing without logs', () => {
    expect(initialPick([], 'a')).toEqual({ sessionId: '', date: '' });
  });

  test.each([
    ['web', 'web-2026-12-01.log'],
    ['a/b\\c', 'a_b_c-2026-12-01.log'],
    ['x:*?"<>|y', 'x_y-2026-12-01.log'],
    ['生产 库', '生产 库-2026-12-01.log'],
  ])('exports %s as %s', (name, want) => {
    expect(exportFileName(name, '2026-12-01')).toBe(want);
  });

  test('filters lines case-insensitively', () => {
    expect(filterLines('Error one\nfine\nan error', 'ERROR')).toBe('Error one\nan error');
    expect(filterLines('a\nb', ' ')).toBe('a\nb');
  });
});

test.each([
  ['colours and a title', '\x1b]0;user@vm: ~\x07\x1b[01;32muser@vm\x1b[00m:~$ ls\r\n', 'user@vm:~$ ls\n'],
  ['bracketed paste and erase', '\x1b[?2004hprompt$ \x1b[K\x1b[?2004l\r\nout\r\n', 'prompt$ \nout\n'],
  ['charset switch and bell', '\x1b(Bplain\x07 text\ttab', 'plain text\ttab'],
  ['chinese text', '中文\r\n输出', '中文\n输出'],
])('the log is shown without terminal controls: %s', (_, raw, want) => {
  expect(plainLog(raw)).toBe(want);
});
