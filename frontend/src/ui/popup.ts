const MARGIN = 4;

/** Where a menu of size w×h opened at (x, y) goes so that it stays inside a vw×vh viewport. */
/** Where a menu of `w`×`h` opened at (x, y) goes; `above` puts its bottom edge at y, clear of what is below. */
export function clampToViewport(x: number, y: number, w: number, h: number, vw: number, vh: number, above = false): { left: number; top: number } {
  const left = Math.max(MARGIN, Math.min(x, vw - w - MARGIN));
  const top = Math.max(MARGIN, Math.min(above ? y - h : y, vh - h - MARGIN));
  return { left, top };
}

/**
 * Runs a menu entry, then closes the menu. The entry reads the item the menu was opened on, so it
 * starts before the menu (and that item) are cleared.
 */
export function runThenClose(close: () => void, action: () => unknown): void {
  try {
    void action();
  } finally {
    close();
  }
}
