import { Emitter, type EventHandler } from '../base/emitter';
import { answerError, type Bridge } from './types';

export const DISCONNECTED = '与后端的连接已断开';

/** The part of the browser WebSocket this transport uses; tests inject a fake. */
export interface SocketLike {
  send(data: string): void;
  close(): void;
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
}

export type SocketConstructor = new (url: string) => SocketLike;

export interface WebSocketBridgeOptions {
  /** Delays before reconnect attempts; the last one repeats. */
  reconnectDelaysMs?: readonly number[];
}

interface Pending {
  resolve(value: unknown): void;
  reject(err: Error): void;
}

const DEFAULT_DELAYS = [500, 1000, 2000, 5000] as const;

export function bridgeSocketUrl(loc: Pick<Location, 'protocol' | 'host'>, token: string): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${loc.host}/bridge?token=${encodeURIComponent(token)}`;
}

export class WebSocketBridge implements Bridge {
  private readonly events = new Emitter();
  private readonly pending = new Map<number, Pending>();
  private readonly delays: readonly number[];
  // Calls made while no socket is open, sent in order once one opens.
  private queue: string[] = [];
  private socket: SocketLike | null = null;
  private open = false;
  private failures = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private nextId = 1;
  private disposed = false;

  constructor(
    private readonly url: string,
    private readonly Socket: SocketConstructor = WebSocket,
    options: WebSocketBridgeOptions = {},
  ) {
    this.delays = options.reconnectDelaysMs?.length ? options.reconnectDelaysMs : DEFAULT_DELAYS;
    this.connect();
  }

  call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
    if (this.disposed) return Promise.reject(new Error(DISCONNECTED));
    const id = this.nextId++;
    let frame: string;
    try {
      frame = JSON.stringify({ id, method, args });
    } catch (err) {
      return Promise.reject(err instanceof Error ? err : new Error(String(err)));
    }
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      if (this.open && this.socket) this.socket.send(frame);
      else this.queue.push(frame);
    });
  }

  on(event: string, handler: EventHandler): () => void {
    return this.events.on(event, handler);
  }

  /** Stops reconnecting and fails whatever is still waiting. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const socket = this.socket;
    this.dropSocket();
    socket?.close();
  }

  private connect(): void {
    this.retryTimer = null;
    if (this.disposed) return;
    let socket: SocketLike;
    try {
      socket = new this.Socket(this.url);
    } catch {
      this.dropSocket();
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    // Handlers ignore a socket that has already been replaced.
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.open = true;
      this.failures = 0;
      const queued = this.queue;
      this.queue = [];
      for (const frame of queued) socket.send(frame);
    };
    socket.onmessage = (ev) => {
      if (this.socket === socket) this.receive(ev.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.dropSocket();
      this.scheduleReconnect();
    };
  }

  private dropSocket(): void {
    this.socket = null;
    this.open = false;
    this.queue = [];
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const p of waiting) p.reject(new Error(DISCONNECTED));
  }

  private scheduleReconnect(): void {
    if (this.disposed) return;
    const delay = this.delays[Math.min(this.failures, this.delays.length - 1)] ?? 0;
    this.failures++;
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof msg !== 'object' || msg === null) return;
    const m = msg as Record<string, unknown>;
    if (typeof m.event === 'string') {
      if ('payload' in m) this.events.emit(m.event, m.payload);
      else this.events.emit(m.event);
      return;
    }
    if (typeof m.id !== 'number') return;
    const p = this.pending.get(m.id);
    if (!p) return;
    this.pending.delete(m.id);
    if ('error' in m) p.reject(answerError(m.error, m.code));
    else p.resolve(m.result);
  }
}
