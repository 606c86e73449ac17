import { Emitter, type EventHandler } from '../base/emitter';
import { BridgeError, ErrorCodes, type Bridge } from './types';

export type FakeHandler = (...args: unknown[]) => unknown;

/** In-memory bridge for tests: per-method handlers, recorded calls, emitted events. */
export class FakeBridge implements Bridge {
  readonly calls: { method: string; args: unknown[] }[] = [];
  private readonly handlers = new Map<string, FakeHandler>();
  private readonly events = new Emitter();

  /** A handler may return a value or a promise, or throw to make the call reject. */
  handle(method: string, handler: FakeHandler): this {
    this.handlers.set(method, handler);
    return this;
  }

  emit(event: string, ...payload: [] | [unknown]): void {
    this.events.emit(event, ...payload);
  }

  async call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
    this.calls.push({ method, args });
    const handler = this.handlers.get(method);
    if (!handler) throw new BridgeError(`未知方法: ${method}`, ErrorCodes.unknownMethod);
    try {
      return (await handler(...args)) as T;
    } catch (err) {
      throw err instanceof Error ? err : new Error(String(err));
    }
  }

  on(event: string, handler: EventHandler): () => void {
    return this.events.on(event, handler);
  }
}
