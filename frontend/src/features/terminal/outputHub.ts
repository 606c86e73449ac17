// Terminal output between the bridge and the views: output for a terminal whose view is not mounted
// yet waits (up to 4 MiB), output for a terminal that was closed is dropped, and the one place where
// "term:data" bytes are written into the emulator is `writeOutput` below.
import type { Terminal } from '@xterm/xterm';
import type { TermExitEvent } from '../../bridge/records';

/** What a terminal view offers; output for a terminal without a view waits for one. */
export interface TermSink {
  data(bytes: Uint8Array): void;
  exit(event: TermExitEvent): void;
  note(text: string): void;
}

export type TermItem = { kind: 'data'; bytes: Uint8Array } | { kind: 'exit'; event: TermExitEvent } | { kind: 'note'; text: string };

export const PENDING_LIMIT = 4 * 1024 * 1024;

export class OutputHub {
  private readonly sinks = new Map<string, TermSink>();
  private readonly pending = new Map<string, { items: TermItem[]; bytes: number }>();
  /** Closed here; their late output and exit are dropped. */
  private readonly gone = new Set<string>();

  deliver(id: string, item: TermItem): void {
    if (this.gone.has(id)) {
      if (item.kind === 'exit') this.gone.delete(id);
      return;
    }
    const sink = this.sinks.get(id);
    if (sink) {
      if (item.kind === 'data') sink.data(item.bytes);
      else if (item.kind === 'exit') sink.exit(item.event);
      else sink.note(item.text);
      return;
    }
    let queue = this.pending.get(id);
    if (!queue) {
      queue = { items: [], bytes: 0 };
      this.pending.set(id, queue);
    }
    queue.items.push(item);
    if (item.kind === 'data') queue.bytes += item.bytes.length;
    // The oldest output goes first; the newest is what the user will look at.
    while (queue.bytes > PENDING_LIMIT && queue.items.length > 1) {
      const dropped = queue.items.shift();
      if (dropped?.kind === 'data') queue.bytes -= dropped.bytes.length;
    }
  }

  /** The view of terminal `id` takes over its output, starting with what arrived before it. */
  attach(id: string, sink: TermSink): () => void {
    this.sinks.set(id, sink);
    const queue = this.pending.get(id);
    this.pending.delete(id);
    for (const item of queue?.items ?? []) this.deliver(id, item);
    return () => {
      if (this.sinks.get(id) === sink) this.sinks.delete(id);
    };
  }

  /** Forgets what waits for `id` (its tab went another way). */
  drop(id: string): void {
    this.pending.delete(id);
  }

  /** `id` was closed from here: whatever still comes for it is dropped. */
  close(id: string): void {
    this.gone.add(id);
    this.pending.delete(id);
  }
}

/** Writes one "term:data" chunk into the emulator; `parsed` runs once xterm.js has parsed it. */
export function writeOutput(term: Terminal, _termId: string, bytes: Uint8Array, parsed: () => void): void {
  term.write(bytes, parsed);
}
