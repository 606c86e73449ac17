// Open terminals: their output on its way to the views, their writes in order, and the directory
// each session's shell was last seen in.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { useBridge } from '../bridge';
import { invoke } from '../bridge/methods';
import { OutputHub, type TermItem, type TermSink } from '../features/terminal/outputHub';
import type { ZmodemEvent } from '../bridge/records';
import { isZmodemActive } from '../features/terminal/zmodem';

interface WriteQueue {
  text: string;
  waiters: { resolve: () => void; reject: (err: unknown) => void }[];
  running: boolean;
}

export function decodeBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function encodeBase64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export const useTerminals = defineStore('terminals', () => {
  const bridge = useBridge();
  const output = new OutputHub();
  const writeQueues = new Map<string, WriteQueue>();
  /** Directory by session id. */
  const cwd = ref<Record<string, string>>({});
  /** Terminals with a ZMODEM transfer in progress. */
  const zmodemActive = ref<Record<string, boolean>>({});
  const zmodemWatchers = new Map<string, Set<(e: ZmodemEvent) => void>>();

  function onZmodem(e: ZmodemEvent): void {
    if (!e?.id || typeof e.state !== 'string') return;
    if (e.state !== 'skip' && e.state !== 'input-dropped') {
      zmodemActive.value = { ...zmodemActive.value, [e.id]: isZmodemActive(e.state) };
    }
    for (const fn of zmodemWatchers.get(e.id) ?? []) fn(e);
  }

  /** The view of terminal `id` follows its transfers. */
  function watchZmodem(id: string, fn: (e: ZmodemEvent) => void): () => void {
    const set = zmodemWatchers.get(id) ?? new Set();
    set.add(fn);
    zmodemWatchers.set(id, set);
    return () => set.delete(fn);
  }

  function deliver(id: string, item: TermItem): void {
    output.deliver(id, item);
  }

  /** The view of terminal `id` takes over its output, starting with what arrived before it. */
  function attach(id: string, sink: TermSink): () => void {
    return output.attach(id, sink);
  }

  function note(id: string, text: string): void {
    deliver(id, { kind: 'note', text });
  }

  /** Forgets what is kept for a terminal that will not be shown again. */
  function drop(id: string): void {
    output.drop(id);
  }

  function close(id: string): void {
    output.close(id);
    void invoke(bridge, 'TermClose', id).catch(() => {});
  }

  /**
   * The back end may run concurrent calls in any order, so a terminal has one write in flight at a
   * time; keystrokes typed meanwhile go together in the next one, in the order typed.
   */
  function write(id: string, text: string): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      let queue = writeQueues.get(id);
      if (!queue) {
        queue = { text: '', waiters: [], running: false };
        writeQueues.set(id, queue);
      }
      queue.text += text;
      queue.waiters.push({ resolve, reject });
      if (!queue.running) void flushWrites(id, queue);
    });
  }

  async function flushWrites(id: string, queue: WriteQueue): Promise<void> {
    queue.running = true;
    while (queue.text) {
      const { text, waiters } = queue;
      queue.text = '';
      queue.waiters = [];
      try {
        await invoke(bridge, 'TermWrite', id, encodeBase64(text));
        for (const w of waiters) w.resolve();
      } catch (err) {
        for (const w of waiters) w.reject(err);
      }
    }
    queue.running = false;
    writeQueues.delete(id);
  }

  function setCwd(sessionId: string, dir: string): void {
    if (cwd.value[sessionId] === dir) return;
    cwd.value = { ...cwd.value, [sessionId]: dir };
  }

  return { cwd, deliver, attach, note, drop, close, write, setCwd, zmodemActive, onZmodem, watchZmodem };
});
