// Saving a note while it is typed into: 800 ms after the last edit, and at least every 5 seconds
// while edits keep coming, so a long stretch of typing is never all unsaved.
export type SaveState = 'saved' | 'dirty' | 'saving' | 'error';

export const SAVE_STATE_LABEL: Record<SaveState, string> = {
  saved: '已保存',
  dirty: '未保存',
  saving: '保存中…',
  error: '保存失败',
};

export const QUIET_MS = 800;
export const MAX_MS = 5000;

export class Autosaver<T> {
  state: SaveState = 'saved';
  private quiet: ReturnType<typeof setTimeout> | null = null;
  private max: ReturnType<typeof setTimeout> | null = null;
  private version = 0;
  private running: Promise<unknown> | null = null;

  /**
   * `save` stores what the editor holds now and throws on failure; `onSaved` gets its answer when
   * nothing changed while it ran; `onState` hears every change of state.
   */
  constructor(
    private readonly save: () => Promise<T>,
    private readonly onSaved: (answer: T) => void = () => {},
    private readonly onState: (s: SaveState) => void = () => {},
  ) {}

  private set(s: SaveState): void {
    this.state = s;
    this.onState(s);
  }

  edit(): void {
    this.version++;
    if (this.state !== 'saving') this.set('dirty');
    if (this.quiet !== null) clearTimeout(this.quiet);
    this.quiet = setTimeout(() => void this.flush(), QUIET_MS);
    if (this.max === null) this.max = setTimeout(() => void this.flush(), MAX_MS);
  }

  get dirty(): boolean {
    return this.state !== 'saved';
  }

  /** Saves now if anything is unsaved; the state it ends in ('saved' when there was nothing to do). */
  async flush(): Promise<SaveState> {
    this.clearTimers();
    while (this.running) await this.running.catch(() => {});
    if (this.state === 'saved') return 'saved';
    const v = this.version;
    this.set('saving');
    const run = this.save();
    this.running = run;
    let answer: T;
    try {
      answer = await run;
    } catch {
      this.running = null;
      this.set('error');
      // A retry unless typing already holds a timer that will save.
      if (this.max === null) this.max = setTimeout(() => void this.flush(), MAX_MS);
      return 'error';
    }
    this.running = null;
    if (this.version !== v) {
      this.set('dirty');
      return 'dirty';
    }
    this.onSaved(answer);
    this.set('saved');
    return 'saved';
  }

  dispose(): void {
    this.clearTimers();
  }

  private clearTimers(): void {
    if (this.quiet !== null) clearTimeout(this.quiet);
    if (this.max !== null) clearTimeout(this.max);
    this.quiet = this.max = null;
  }
}
