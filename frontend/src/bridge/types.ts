import type { EventHandler } from '../base/emitter';

export type { EventHandler };

/** The codes a failed call may carry beside its text; code decides, people read the text. */
export const ErrorCodes = {
  notFound: 'not_found',
  changedOnServer: 'changed_on_server',
  unknownMethod: 'unknown_method',
} as const;

/** A failed call: the back end's text as the message, and its code when it gave one. */
export class BridgeError extends Error {
  constructor(
    message: string,
    readonly code?: string,
  ) {
    super(message);
  }
}

/** The rejection for an answer's `error` and `code` fields, the same for every transport. */
export function answerError(error: unknown, code: unknown): BridgeError {
  return new BridgeError(String(error), typeof code === 'string' && code !== '' ? code : undefined);
}

/** The one bridge to the back end; every transport and the test fake implement it. */
export interface Bridge {
  /** Rejects with a BridgeError whose message is the back end's text, unchanged. */
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  /** Returns the function that unsubscribes. */
  on(event: string, handler: EventHandler): () => void;
}
