// Split panes: the ratio of the primary pane, kept in local storage per session and direction.

export type SplitDir = 'v' | 'h';

export function splitRatioKey(sessionId: string, dir: SplitDir): string {
  return `sterrow.split.${sessionId}.${dir}`;
}

export function clampRatio(value: number): number {
  if (!Number.isFinite(value)) return 0.5;
  return Math.min(Math.max(value, 0.2), 0.8);
}

export function readSplitRatio(storage: Pick<Storage, 'getItem'> | null, sessionId: string, dir: SplitDir): number {
  let text: string | null = null;
  try {
    text = storage?.getItem(splitRatioKey(sessionId, dir)) ?? null;
  } catch {
    text = null;
  }
  if (text === null || text.trim() === '') return 0.5;
  return clampRatio(Number(text));
}

export function writeSplitRatio(storage: Pick<Storage, 'setItem'> | null, sessionId: string, dir: SplitDir, ratio: number): number {
  const value = clampRatio(ratio);
  try {
    storage?.setItem(splitRatioKey(sessionId, dir), String(Math.round(value * 1000) / 1000));
  } catch {
    // Without local storage the ratio lasts for this run only.
  }
  return value;
}
