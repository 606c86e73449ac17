// The few operations end-to-end tests need without a control of their own (or faster than through
// one), so that the tests never reach into the stores. Installed only when the test harness sets
// `window.__kelvaneTestHooks = true` before the page loads; the product never does.
import type { App } from 'vue';
import { useBridge } from './bridge';
import type { Settings } from './bridge/records';
import { type SftpDialog, useSftpDialogs } from './features/sftp/dialogs';
import { useRemoteEditing } from './features/sftp/editing';
import { useSettings } from './stores/settings';
import { useTabs } from './stores/tabs';
import { useWorkbench } from './stores/workbench';

export interface TestHook {
  /** The id (the SFTP view's) of the first open file panel tab; '' while there is none. */
  sftpTabId(): string;
  openSftpDialog(dialog: SftpDialog): void;
  /** Opens a remote file in the built-in editor, as the panel's menu does. */
  openBuiltInEditor(viewId: string, path: string): Promise<void>;
  setLayoutWidth(which: 'side' | 'monitor', px: number): void;
  saveSettings(patch: Partial<Settings>): Promise<void>;
  /** The id of the saved session named `name`; '' when there is none. */
  sessionId(name: string): string;
  /** The local working copy of a remote file open in the external editor; '' when none is watched. */
  watchedCopy(path: string): string;
  /** A bridge call made the way the page makes it. */
  call(method: string, ...args: unknown[]): Promise<unknown>;
}

interface HookWindow {
  __kelvaneTestHooks?: boolean;
  __kelvaneTest?: TestHook;
}

export function installTestHook(app: App, win: HookWindow = window as HookWindow): void {
  if (win.__kelvaneTestHooks !== true) return;
  // Stores are reached as a component would: in the app's context, where the bridge is provided.
  const within = <T>(fn: () => T): T => app.runWithContext(fn);
  win.__kelvaneTest = {
    sftpTabId: () => within(() => useTabs().tabs.find((t) => t.kind === 'sftp')?.id ?? ''),
    openSftpDialog: (dialog) => within(() => useSftpDialogs().open(dialog)),
    openBuiltInEditor: (viewId, path) => within(() => useRemoteEditing().openBuiltIn(viewId, path)),
    setLayoutWidth: (which, px) => within(() => useSettings().setLayoutWidth(which, px)),
    saveSettings: (patch) => within(() => useSettings().save(patch)),
    sessionId: (name) => within(() => useWorkbench().sessions.find((s) => s.name === name)?.id ?? ''),
    watchedCopy: (path) =>
      within(() => Object.values(useRemoteEditing().watches).find((view) => view[path])?.[path]?.local ?? ''),
    call: (method, ...args) => within(() => useBridge().call(method, ...args)),
  };
}
