import { Emitter, type EventHandler } from '../base/emitter';
import { answerError, type Bridge } from './types';

/** The message handler the native window installs; it answers each call with the answer frame. */
export interface NativeHandler {
  postMessage(frame: string): Promise<string>;
}

interface EventFrame {
  event: string;
  payload?: unknown;
}

interface NativeWindow {
  webkit?: { messageHandlers?: { kelvane?: NativeHandler } };
  __kelvaneEvent?: (frame: EventFrame) => void;
}

export function nativeHandler(win: unknown = window): NativeHandler | null {
  return (win as NativeWindow).webkit?.messageHandlers?.kelvane ?? null;
}

/** The in-window transport: calls go to the native handler, events arrive through a global hook. */
export class NativeBridge implements Bridge {
  private readonly events = new Emitter();
  private nextId = 1;

  constructor(
    private readonly handler: NativeHandler,
    win: unknown = window,
  ) {
    (win as NativeWindow).__kelvaneEvent = (frame) => {
      if (!frame || typeof frame.event !== 'string') return;
      if ('payload' in frame) this.events.emit(frame.event, frame.payload);
      else this.events.emit(frame.event);
    };
  }

  async call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
    const id = this.nextId++;
    const text = await this.handler.postMessage(JSON.stringify({ id, method, args }));
    const answer = JSON.parse(text) as { id: number; result?: unknown; error?: string; code?: unknown };
    if (answer.error !== undefined) throw answerError(answer.error, answer.code);
    return answer.result as T;
  }

  on(event: string, handler: EventHandler): () => void {
    return this.events.on(event, handler);
  }
}
