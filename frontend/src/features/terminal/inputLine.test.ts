import { describe, expect, it } from 'vitest';
import { InputLine } from './inputLine';

describe('input line', () => {
  it.each([
    [['l', 's', ' ', '-', 'l'], 'ls -l'],
    [['r', 'm', 'x', '\x7f', '\b'], 'r'],
    [['a', 'b', '\x1b[A'], ''],
    [['a', '\x03', 'b'], 'b'],
    [['x', '\r', 'y'], 'y'],
  ])('keys %j leave %j', (keys, line) => {
    const input = new InputLine();
    for (const k of keys) input.track(k);
    expect(input.text).toBe(line);
  });

  it('keeps the last 2048 characters', () => {
    const input = new InputLine();
    for (let i = 0; i < 3000; i++) input.track(String(i % 10));
    expect(input.text).toHaveLength(2048);
    expect(input.text.endsWith('9')).toBe(true);
  });
});
