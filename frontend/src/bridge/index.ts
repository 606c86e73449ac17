import { inject, type InjectionKey } from 'vue';
import { tokenFromFragment } from '../base/fragment';
import { NativeBridge, nativeHandler } from './native';
import type { Bridge } from './types';
import { WebSocketBridge, bridgeSocketUrl } from './websocket';

export type { Bridge, EventHandler } from './types';
export { invoke, type AppState, type Methods } from './methods';

/** Inside the native window the message handler is there; browser mode has a `#token=` fragment. */
export function createBridge(loc: Location = window.location): Bridge {
  const handler = nativeHandler();
  if (handler) return new NativeBridge(handler);
  const token = tokenFromFragment(loc.hash);
  if (token !== null) return new WebSocketBridge(bridgeSocketUrl(loc, token));
  return unreachableBridge('找不到后端: 页面既不在程序窗口中，也没有浏览器模式的令牌');
}

/** Browser mode: the page talks to the back end over a socket and has no windows of its own to start. */
export function inBrowserMode(loc: Location = window.location): boolean {
  return !nativeHandler() && tokenFromFragment(loc.hash) !== null;
}

/** The program's own window, whose title bar the page draws; browser mode's page is a tab. */
export function inNativeWindow(): boolean {
  return nativeHandler() !== null;
}

/** Every call fails with `message`, so the page can still say what is wrong. */
function unreachableBridge(message: string): Bridge {
  return {
    call: () => Promise.reject(new Error(message)),
    on: () => () => {},
  };
}

export const bridgeKey: InjectionKey<Bridge> = Symbol('bridge');

/** For components and setup stores; the bridge is provided once on the app. */
export function useBridge(): Bridge {
  const bridge = inject(bridgeKey, null);
  if (!bridge) throw new Error('bridge not provided');
  return bridge;
}
