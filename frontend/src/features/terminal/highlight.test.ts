import { describe, expect, it } from 'vitest';
import { DEFAULT_RULES, lineMatches, parseRules, type HighlightRule } from './highlight';

const rule = (over: Partial<HighlightRule>): HighlightRule => ({
  id: 'r',
  name: '',
  pattern: 'x',
  regex: false,
  caseSensitive: false,
  color: 'red',
  enabled: true,
  ...over,
});

describe('highlight rules', () => {
  it('reads the setting: drops entries without a pattern, fixes colours, fills ids', () => {
    const rules = parseRules(JSON.stringify([{ pattern: 'a', color: 'pink' }, { name: 'no pattern' }, { pattern: 'b', enabled: false, color: 'blue', id: 'k' }]));
    expect(rules).toHaveLength(2);
    expect(rules[0]).toMatchObject({ color: 'red', enabled: true, regex: false });
    expect(rules[0]!.id).toMatch(/^hl-[0-9a-z]+$/);
    expect(rules[1]).toMatchObject({ id: 'k', color: 'blue', enabled: false });
    expect(parseRules('not json')).toEqual([]);
  });

  it('an invalid expression is ignored and the other rules still apply', () => {
    const matches = lineMatches('ERROR: disk failed', [rule({ pattern: '(', regex: true }), rule({ pattern: 'error' })]);
    expect(matches.map((m) => [m.start, m.end])).toEqual([[0, 5]]);
  });

  it('keeps the earlier match where matches overlap, honours case and disabled rules', () => {
    const line = 'Error error ERROR';
    expect(lineMatches(line, [rule({ pattern: 'error', caseSensitive: true })]).map((m) => m.start)).toEqual([6]);
    expect(lineMatches(line, [rule({ pattern: 'error', enabled: false })])).toEqual([]);
    const overlap = lineMatches('abcdef', [rule({ pattern: 'cde', color: 'blue' }), rule({ pattern: 'abcd', color: 'green' })]);
    expect(overlap.map((m) => [m.start, m.end, m.color])).toEqual([[0, 4, '#3fb950']]);
  });

  it('stops at 50 matches of one rule and survives empty matches', () => {
    expect(lineMatches('a'.repeat(80), [rule({ pattern: 'a' })])).toHaveLength(50);
    expect(lineMatches('abc', [rule({ pattern: 'x*', regex: true })])).toEqual([]);
  });

  it.each([
    ['错误与失败', 'Connection refused by peer', 'refused'],
    ['成功', 'nginx.service active (running) since', 'active (running)'],
    ['Linux 权限', '-rw-r--r--. 1 root root', '-rw-r--r--.'],
    ['文件路径', 'see /var/log/nginx/error.log now', '/var/log/nginx/error.log'],
    ['IP 地址', 'from 10.0.0.12:5432 ok', '10.0.0.12:5432'],
    ['网址', 'open https://example.com/a?b=1 now', 'https://example.com/a?b=1'],
    ['环境变量', 'echo ${HOME} $PATH', '${HOME}'],
  ])('the default rule %s finds %j', (name, line, text) => {
    const r = DEFAULT_RULES.find((d) => d.name === name)!;
    const [m] = lineMatches(line, [{ ...r, id: name }]);
    expect(m && line.slice(m.start, m.end)).toBe(text);
  });
});
