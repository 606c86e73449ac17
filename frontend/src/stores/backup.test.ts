import { describe, expect, it } from 'vitest';
import { jsonObject, listLength, passphraseProblem, ymd } from './backup';

describe('backup and package rules', () => {
  it.each([
    ['1234567', '1234567', '口令至少 8 位'],
    ['口令口令口令口', '口令口令口令口', '口令至少 8 位'],
    ['口令口令口令口令', '口令口令口令口令', null],
    ['12345678', '12345679', '两次输入的口令不一致'],
  ])('passphrase %s / %s', (first, second, problem) => {
    expect(passphraseProblem(first, second)).toBe(problem);
  });

  it('reads only JSON objects and counts their lists', () => {
    expect(jsonObject('not json')).toBeNull();
    expect(jsonObject('[1]')).toBeNull();
    expect(jsonObject('null')).toBeNull();
    const doc = jsonObject('{"sterrow":"sterrow-sessions","sessions":[{},{}],"folders":"x"}')!;
    expect(listLength(doc, 'sessions')).toBe(2);
    expect(listLength(doc, 'folders')).toBe(0);
    expect(listLength(doc, 'quickCmds')).toBe(0);
  });

  it('names files by the local date', () => {
    expect(ymd(new Date(2026, 0, 5))).toBe('20260105');
  });
});
