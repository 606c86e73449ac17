// What a press in the page's own title bar and window edges means for the native window.

/** The window's edges and corners, by the names the back end's resize takes. */
export const EDGES = ['n', 's', 'e', 'w', 'nw', 'ne', 'sw', 'se'] as const;
export type Edge = (typeof EDGES)[number];

/** A press becomes a move only once the pointer travels this far, so clicks and double clicks stay clicks. */
export const MOVE_SLOP = 4;

/** Controls in the title bar keep their presses; the rest of it moves the window. */
export function movesWindow(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return !target.closest('button, a, input, select, textarea, [contenteditable], [data-no-drag]');
}

/** True once a held press has travelled far enough from where it started to be a drag. */
export function pastSlop(from: { x: number; y: number }, to: { x: number; y: number }): boolean {
  return Math.abs(to.x - from.x) >= MOVE_SLOP || Math.abs(to.y - from.y) >= MOVE_SLOP;
}
