const MARGIN = 4;

/** Where a menu of size w×h opened at (x, y) goes so that it stays inside a vw×vh viewport. */
export function clampToViewport(x: number, y: number, w: number, h: number, vw: number, vh: number): { left: number; top: number } {
  const left = Math.max(MARGIN, Math.min(x, vw - w - MARGIN));
  const top = Math.max(MARGIN, Math.min(y, vh - h - MARGIN));
  return { left, top };
}
