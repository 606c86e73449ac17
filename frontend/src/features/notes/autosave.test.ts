import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { Autosaver, MAX_MS, QUIET_MS, type SaveState } from './autosave';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** A saver whose saves take `saveMs` and fail while `fail.on` is set; saves are stamped in ms. */
function setup(saveMs = 0) {
  const start = Date.now();
  const saves: number[] = [];
  const fail = { on: false };
  const states: SaveState[] = [];
  const answers: number[] = [];
  const saver = new Autosaver<number>(
    async () => {
      if (saveMs) await new Promise((r) => setTimeout(r, saveMs));
      if (fail.on) throw new Error('disk full');
      const at = Date.now() - start;
      saves.push(at);
      return at;
    },
    (a) => answers.push(a),
    (s) => states.push(s),
  );
  return { saver, saves, fail, states, answers };
}

async function typeFor(saver: Autosaver<number>, ms: number, every = 100): Promise<void> {
  for (let t = 0; t < ms; t += every) {
    saver.edit();
    await vi.advanceTimersByTimeAsync(every);
  }
}

describe('note autosave', () => {
  test('12 seconds of continuous typing saves at about 5 and 10 seconds, and once after it stops', async () => {
    const { saver, saves } = setup();
    await typeFor(saver, 12_000);
    expect(saves).toEqual([MAX_MS, 2 * MAX_MS]);
    await vi.advanceTimersByTimeAsync(QUIET_MS);
    expect(saves).toEqual([MAX_MS, 2 * MAX_MS, 12_000 + QUIET_MS - 100]);
    expect(saver.state).toBe('saved');
  });

  test('a pause of 800 ms saves once, and nothing more comes without edits', async () => {
    const { saver, saves } = setup();
    saver.edit();
    await vi.advanceTimersByTimeAsync(QUIET_MS - 1);
    expect(saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(MAX_MS * 2);
    expect(saves).toEqual([QUIET_MS]);
  });

  test('an edit while a save runs leaves the note dirty and saves it again', async () => {
    const { saver, saves, answers, states } = setup(300);
    saver.edit();
    await vi.advanceTimersByTimeAsync(QUIET_MS + 100);
    saver.edit();
    await vi.advanceTimersByTimeAsync(200);
    expect(answers).toEqual([]);
    expect(saver.state).toBe('dirty');
    await vi.advanceTimersByTimeAsync(QUIET_MS + 300);
    expect(answers).toEqual([saves[1]]);
    expect(saves[1]).toBeGreaterThan(saves[0]!);
    expect(states.at(-1)).toBe('saved');
  });

  test('a failed save is retried five seconds later', async () => {
    const { saver, saves, fail } = setup();
    fail.on = true;
    saver.edit();
    await vi.advanceTimersByTimeAsync(QUIET_MS);
    expect(saver.state).toBe('error');
    fail.on = false;
    await vi.advanceTimersByTimeAsync(MAX_MS - 1);
    expect(saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves).toEqual([QUIET_MS + MAX_MS]);
    expect(saver.state).toBe('saved');
  });

  test('flushing by hand saves at once and reports when there was nothing to save', async () => {
    const { saver, saves } = setup();
    expect(await saver.flush()).toBe('saved');
    expect(saves).toEqual([]);
    saver.edit();
    expect(await saver.flush()).toBe('saved');
    expect(saves).toEqual([0]);
    await vi.advanceTimersByTimeAsync(MAX_MS * 2);
    expect(saves).toEqual([0]);
  });
});
