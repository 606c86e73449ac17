import { describe, expect, it } from 'vitest';
import { fragmentValue, sessionWindowUrl, tokenFromFragment } from './fragment';

describe('tokenFromFragment', () => {
  it.each([
    ['#token=abc123', 'abc123'],
    ['#token=a+b/c=', 'a+b/c='],
    ['#token=a%2Bb%20c', 'a+b c'],
    ['#view=1&token=t0k', 't0k'],
    ['token=bare', 'bare'],
    ['', null],
    ['#', null],
    ['#token=', null],
    ['#tokens=abc', null],
    ['#token=%E0%A4%A', null],
  ])('%j -> %j', (hash, expected) => {
    expect(tokenFromFragment(hash)).toBe(expected);
  });
});

describe('sessionWindowUrl', () => {
  it('keeps the page and token and names the session, both read back unchanged', () => {
    const url = sessionWindowUrl({ pathname: '/', search: '' }, 'a+b/c=', 'id &#=x');
    const hash = url.slice(url.indexOf('#'));
    expect(url.startsWith('/#')).toBe(true);
    expect(tokenFromFragment(hash)).toBe('a+b/c=');
    expect(fragmentValue(hash, 'session')).toBe('id &#=x');
  });
});
