// The open tabs, which one is shown, and the recently closed ones. Opening and closing them, which
// spans terminals, panels and the back end, stays with the workbench.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import type { OpenResult, ViewInfo } from '../bridge/records';
import type { SplitDir } from '../base/split';

export type TabKind = 'term' | 'sftp' | 'monitor' | 'editor' | 'tunnels' | 'history';

export interface TermTabData extends OpenResult {
  openedAt: number;
  split?: { dir: SplitDir; ratio: number; termId: string };
  /** Ad-hoc terminals have no saved session to look the host up in. */
  target?: { host: string; port: number };
}

interface TabBase {
  /** Stable for the life of the tab, also across reconnects that change `id`. */
  uid: number;
  id: string;
  title: string;
  sessionId: string;
  closable: boolean;
  pinned: boolean;
  state: 'open' | 'closed';
}

export interface SftpTabData extends ViewInfo {
  cwd: string;
}

export interface MonitorTabData {
  mstate: string;
  message: string;
}

export interface EditorTabData {
  viewId: string;
  path: string;
  name: string;
  dirty: boolean;
}

/** What a tab carries depends on its kind. */
export type Tab =
  | (TabBase & { kind: 'term'; data: TermTabData })
  | (TabBase & { kind: 'sftp'; data: SftpTabData })
  | (TabBase & { kind: 'monitor'; data: MonitorTabData })
  | (TabBase & { kind: 'editor'; data: EditorTabData })
  | (TabBase & { kind: 'tunnels' | 'history'; data: Record<string, never> });

export type TabOf<K extends TabKind> = Extract<Tab, { kind: K }>;

/** A new tab: everything but the uid the store gives it. */
export type NewTab = Tab extends infer T ? (T extends Tab ? Omit<T, 'uid'> : never) : never;

export interface ClosedEntry {
  kind: TabKind;
  sessionId: string;
  title: string;
  viewId?: string;
  /** An editor's remote file. */
  path?: string;
}

export const useTabs = defineStore('tabs', () => {
  const tabs = ref<Tab[]>([]);
  const activeTab = ref('');
  const lastMainTab = ref('');
  const closedStack = shallowRef<ClosedEntry[]>([]);
  let nextUid = 1;

  const mainTabs = computed(() => tabs.value.filter((t) => t.kind !== 'sftp' && t.kind !== 'monitor'));
  const currentTerm = computed<TabOf<'term'> | null>(() => {
    const active = tabs.value.find((t) => t.id === activeTab.value);
    const main = active && active.kind !== 'sftp' && active.kind !== 'monitor' ? active : tabs.value.find((t) => t.id === lastMainTab.value);
    return main && main.kind === 'term' ? main : null;
  });

  /** Adds the tab at `index` (else at the end) with a uid of its own. */
  function insert(tab: NewTab, index?: number): Tab {
    const full = { ...tab, uid: nextUid++ } as Tab;
    const list = [...tabs.value];
    if (index !== undefined && index >= 0 && index <= list.length) list.splice(index, 0, full);
    else list.push(full);
    tabs.value = list;
    return tabs.value.find((t) => t.uid === full.uid)!;
  }

  function setPinned(id: string, pinned: boolean): void {
    const tab = tabs.value.find((t) => t.id === id);
    if (!tab || tab.pinned === pinned) return;
    const rest = tabs.value.filter((t) => t !== tab);
    const updated = { ...tab, pinned };
    if (pinned) {
      const lastPinned = rest.reduce((acc, t, i) => (t.pinned ? i : acc), -1);
      rest.splice(lastPinned + 1, 0, updated);
      tabs.value = rest;
    } else {
      tabs.value = tabs.value.map((t) => (t === tab ? updated : t));
    }
  }

  function panelOf<K extends 'sftp' | 'monitor'>(kind: K, sessionId: string): TabOf<K> | undefined {
    return tabs.value.find((t): t is TabOf<K> => t.kind === kind && t.sessionId === sessionId);
  }

  function termTab(id: string): TabOf<'term'> | undefined {
    return tabs.value.find((t): t is TabOf<'term'> => t.id === id && t.kind === 'term');
  }

  function setTermData(uid: number, data: TermTabData): void {
    tabs.value = tabs.value.map((t) => (t.uid === uid && t.kind === 'term' ? { ...t, data } : t));
  }

  /** A monitor panel's state, and its id when the back end answered with another one. */
  function setMonitorData(uid: number, patch: Partial<MonitorTabData> & { id?: string }): void {
    tabs.value = tabs.value.map((t) => {
      if (t.uid !== uid || t.kind !== 'monitor') return t;
      const { id, ...data } = patch;
      return { ...t, id: id || t.id, data: { ...t.data, ...data } };
    });
  }

  /** The directory an SFTP panel shows, so that it opens there again. */
  function setSftpCwd(id: string, cwd: string): void {
    const tab = tabs.value.find((t) => t.id === id);
    if (tab?.kind !== 'sftp' || tab.data.cwd === cwd) return;
    tabs.value = tabs.value.map((t) => (t === tab ? { ...tab, data: { ...tab.data, cwd } } : t));
  }

  return { tabs, activeTab, lastMainTab, closedStack, mainTabs, currentTerm, insert, setPinned, panelOf, termTab, setTermData, setMonitorData, setSftpCwd };
});
