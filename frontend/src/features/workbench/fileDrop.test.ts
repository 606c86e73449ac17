import { describe, expect, it, vi } from 'vitest';
import { cleanDrop, dispatchDrop } from './fileDrop';

describe('files dropped from the desktop', () => {
  it.each([
    [{ x: 10, y: 20, paths: ['/a', '', '/b', '/a'] }, { x: 10, y: 20, paths: ['/a', '/b'] }],
    [{ x: 0, y: 0, paths: ['', ''] }, null],
    [{ x: 1, y: 2, paths: [5, '/c', null] }, { x: 1, y: 2, paths: ['/c'] }],
    [{ x: Number.NaN, y: 2, paths: ['/c'] }, null],
    [{ x: '1', y: 2, paths: ['/c'] }, null],
    [{ x: 1, y: 2, paths: '/c' }, null],
    [null, null],
  ])('%o is heard as %o', (payload, want) => {
    expect(cleanDrop(payload)).toEqual(want);
  });

  it('is re-dispatched in the page with the point and the cleaned paths', () => {
    const heard = vi.fn();
    window.addEventListener('sterrow:file-drop', heard);
    dispatchDrop({ x: 3, y: 4, paths: ['/x', '/x'] });
    dispatchDrop({ x: 3, y: 4, paths: [] });
    window.removeEventListener('sterrow:file-drop', heard);
    expect(heard.mock.calls.map(([e]) => (e as CustomEvent).detail)).toEqual([{ x: 3, y: 4, paths: ['/x'] }]);
  });
});
