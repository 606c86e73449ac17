// The events the back end sends, with their payloads. Payloads are outside input: handlers still
// check what they rely on.
import type {
  ConnLogEvent,
  HostKeyPrompt,
  JobEvent,
  MonitorSample,
  TermDataEvent,
  TermExitEvent,
  TunnelState,
} from './records';
import type { ZmodemEvent } from './records';
import type { Bridge } from './types';

export interface BridgeEvents {
  toast: { type?: string; message?: string };
  'hostkey:prompt': HostKeyPrompt;
  'conn:log': ConnLogEvent;
  'term:data': TermDataEvent;
  'term:exit': TermExitEvent;
  'term:zmodem': ZmodemEvent;
  'sftp:job': JobEvent;
  'sftp:filePushed': { viewId: string; path: string; ok: boolean; message?: string; code?: string };
  /** Browser mode: the back end asks the page to pick paths; answered with `AnswerPick(reqId, paths)`. */
  'dialog:pick': {
    reqId: string;
    kind: 'open' | 'openMany' | 'folder' | 'save';
    title: string;
    defaultPath: string;
    filters?: { name: string; pattern: string }[];
  };
  /** Native window: files dropped from the desktop, at window coordinates. */
  'window:file-drop': { x: number; y: number; paths: string[] };
  /** Native window: it was maximised, restored, or went in or out of full screen. */
  'window:state': { maximised?: boolean; fullscreen?: boolean };
  'monitor:sample': MonitorSample;
  'monitor:error': { id: string; message: string };
  'history:added': undefined;
  'app:close-request': undefined;
  'app:settings-modal': unknown;
  'session:connected': { id: string; ts: number };
  'quickcmds:changed': undefined;
  'tunnel:state': TunnelState;
}

export type BridgeEventName = keyof BridgeEvents;

export type EventHandlers = { [E in BridgeEventName]?: (payload: BridgeEvents[E]) => void };

/**
 * The one place that subscribes to the bridge: each event goes to the handler its feature store
 * registered. Returns the function that unsubscribes them all.
 */
export function routeEvents(bridge: Bridge, handlers: EventHandlers): () => void {
  const offs = (Object.keys(handlers) as BridgeEventName[]).map((event) => {
    const handler = handlers[event] as (payload: unknown) => void;
    return bridge.on(event, (payload?: unknown) => handler(payload));
  });
  return () => {
    for (const off of offs) off();
  };
}
