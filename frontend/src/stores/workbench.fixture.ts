// A workbench on the in-memory bridge, for the store tests.
import { createPinia, setActivePinia } from 'pinia';
import { createApp } from 'vue';
import { bridgeKey } from '../bridge';
import { FakeBridge } from '../bridge/fake';
import { emptySession, fallbackSettings, type Session, type Settings } from '../bridge/records';
import { useWorkbench } from './workbench';

export function session(id: string, over: Partial<Session> = {}): Session {
  return { ...emptySession(), id, name: id, host: `${id}.example`, port: 22, protocol: 'ssh', username: 'root', authType: 'password', ...over };
}

export interface Setup {
  sessions?: Session[];
  settings?: Partial<Settings>;
  workspace?: string;
}

/** A workbench on a fake back end that answers the boot calls and opens terminals t1, t2, …. */
export function setup(opts: Setup = {}) {
  const bridge = new FakeBridge();
  let termNo = 0;
  const saved: Record<string, unknown[]> = {};
  bridge
    .handle('GetUiState', () => ({}))
    .handle('SaveUiState', () => undefined)
    .handle('GetAppState', () => ({ version: '1.0.0', dataDir: '/d', vaultKeyReset: false }))
    .handle('ListSessions', () => ({ folders: [], sessions: opts.sessions ?? [] }))
    .handle('GetSettings', () => ({ ...fallbackSettings(), ...opts.settings }))
    .handle('SaveSettings', (s) => void (saved.settings = [s]))
    .handle('GetTransferHistory', () => '')
    .handle('WorkspaceLoad', () => opts.workspace ?? '')
    .handle('WorkspaceSave', (text) => void (saved.workspace = [text]))
    .handle('TermOpen', (sid) => ({ id: `t${++termNo}`, sessionId: sid, protocol: 'ssh', encoding: 'utf-8', serverVersion: '', hostKeyFp: '', viaJump: '' }))
    .handle('TermClose', () => undefined)
    .handle('TermWrite', () => undefined)
    .handle('SftpOpen', (sid) => ({ id: `v-${String(sid)}`, home: '/home/kvtest', serverVersion: '3' }))
    .handle('SftpClose', () => undefined)
    .handle('SetSessionPassword', () => undefined)
    .handle('CloseRequestAck', () => undefined)
    .handle('ConfirmQuit', () => undefined)
    .handle('ConfirmHostKey', () => undefined);
  const { wb, pinia } = mountWorkbench(bridge);
  return { bridge, wb, saved, pinia };
}

/** An app with its own store space on `bridge`, and the workbench in it. */
export function mountWorkbench(bridge: FakeBridge) {
  const app = createApp({});
  app.provide(bridgeKey, bridge);
  const pinia = createPinia();
  app.use(pinia);
  setActivePinia(pinia);
  const wb = app.runWithContext(() => useWorkbench());
  return { app, wb, pinia };
}

export const calls = (bridge: FakeBridge, method: string) => bridge.calls.filter((c) => c.method === method).map((c) => c.args);

/** Lets every pending promise chain run (fake timers do not hold these). */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
