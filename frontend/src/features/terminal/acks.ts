import { invoke } from '../../bridge/methods';
import type { Bridge } from '../../bridge/types';

/**
 * Output flow control, the page's half. The back end stops reading a terminal while about 2 MB of
 * its output are unacknowledged, so bytes are acknowledged once xterm.js has parsed them (the
 * callback of `write`): a batch as soon as ACK_STEP bytes are shown, the rest after ACK_DELAY_MS.
 */
export const ACK_STEP = 128 * 1024;
export const ACK_DELAY_MS = 100;

export class OutputAcks {
  private shown = 0; // parsed by xterm.js, not yet acknowledged
  private inXterm = 0; // handed to xterm.js, not yet parsed
  private timer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;

  constructor(private readonly send: (bytes: number) => void) {}

  /** Counts `bytes` as handed to xterm.js; the answer is the callback for its `write`. */
  written(bytes: number, then?: () => void): () => void {
    this.inXterm += bytes;
    return () => {
      if (!this.disposed) {
        this.inXterm -= bytes;
        this.shown += bytes;
        if (this.shown >= ACK_STEP) this.flush();
        else if (this.timer === null) this.timer = setTimeout(() => this.flush(), ACK_DELAY_MS);
      }
      then?.();
    };
  }

  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.shown > 0) this.send(this.shown);
    this.shown = 0;
  }

  /** The view lets go of the terminal: what xterm.js will now never parse is acknowledged too. */
  dispose(): void {
    if (this.disposed) return;
    this.shown += this.inXterm;
    this.inXterm = 0;
    this.flush();
    this.disposed = true;
  }
}

export function termAcks(bridge: Bridge, id: string): OutputAcks {
  return new OutputAcks((bytes) => void invoke(bridge, 'TermAck', id, bytes).catch(() => {}));
}
