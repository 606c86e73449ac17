// Files dropped on the window from the desktop: the shell reports them with the drop point; the
// page hears them as "sterrow:file-drop", once per path.

export interface FileDrop {
  x: number;
  y: number;
  paths: string[];
}

/** The drop as reported, cleaned of empty and repeated paths, or null when it is not one. */
export function cleanDrop(p: unknown): FileDrop | null {
  if (!p || typeof p !== 'object') return null;
  const r = p as Record<string, unknown>;
  if (!Array.isArray(r.paths) || typeof r.x !== 'number' || typeof r.y !== 'number' || !Number.isFinite(r.x) || !Number.isFinite(r.y)) return null;
  const paths = [...new Set(r.paths.filter((x): x is string => typeof x === 'string' && x !== ''))];
  return paths.length ? { x: r.x, y: r.y, paths } : null;
}

/** Tells the page; returns the cleaned drop for whoever acts on it directly. */
export function dispatchDrop(p: unknown): FileDrop | null {
  const drop = cleanDrop(p);
  if (drop && typeof window !== 'undefined') window.dispatchEvent(new CustomEvent<FileDrop>('sterrow:file-drop', { detail: drop }));
  return drop;
}
