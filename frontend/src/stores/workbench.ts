// The workbench: the one store that subscribes to back-end events and drives every flow that spans
// several bridge calls (opening terminals, passwords, reconnecting, closing, workspace, transfers).
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, toRef } from 'vue';
import { useNotifications } from './notifications';
import { useUiState } from './uiState';
import { useTransfers } from './transfers';
import { useTunnels } from './tunnels';
import { useSettings } from './settings';
import { decodeBase64, useTerminals } from './terminals';
import { useMonitor } from './monitor';
import { useTabs, type ClosedEntry, type NewTab, type Tab, type TabOf, type TermTabData } from './tabs';
import { useBridge, type Bridge } from '../bridge';
import { errorText, invoke, isUnknownMethod } from '../bridge/methods';
import {
  type AppState,
  type ConnLogEvent,
  type Folder,
  type HostKeyPrompt,
  type OpenResult,
  type QuickCmd,
  type QuickCmdFolder,
  type Session,
  type TermExitEvent,
  type ViewInfo,
} from '../bridge/records';
import { shellQuote } from '../base/shell';
import { readSplitRatio, writeSplitRatio, type SplitDir } from '../base/split';
import { parseWorkspace, workspaceText } from '../base/workspace';
import { routeEvents } from '../bridge/events';
import { useSftpPanel } from '../features/sftp/panel';
import { useRemoteEditing } from '../features/sftp/editing';
import { usePicks } from '../features/chooser/picks';
import { dispatchDrop } from '../features/workbench/fileDrop';

export type { EditorTabData, MonitorTabData, SftpTabData, Tab, TabKind, TabOf, TermTabData } from './tabs';
export type { UploadAsk } from './transfers';

export type { DialogRequest, Toast } from './notifications';
import type { Toast } from './notifications';

export interface ConnDialog {
  sid: string;
  name: string;
  stage: number;
  lines: { time: string; kind: 'ok' | 'error' | 'info'; text: string }[];
  state: 'running' | 'ok' | 'error';
}

export type { TermSink } from '../features/terminal/outputHub';
export { decodeBase64, encodeBase64 } from './terminals';


export const CONN_STAGES = ['初始化配置', '连接到服务器', '配置连接协议', '身份认证'];
export const RECONNECT_LIMIT = 3;
const HOSTKEY_WAIT_MS = 120_000;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function localStore(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

function clock(d = new Date()): string {
  return d.toTimeString().slice(0, 8);
}

export const useWorkbench = defineStore('workbench', () => {
  const bridge: Bridge = useBridge();
  // Feature stores this one drives; their state and actions are also reachable through it.
  const notes = useNotifications();
  const ui = useUiState();
  const transfers = useTransfers();
  const prefs = useSettings();
  const terms = useTerminals();
  const tabStore = useTabs();
  const editing = useRemoteEditing();
  const picks = usePicks();
  const monitor = useMonitor();
  const { setPinned, panelOf, termTab, setTermData, setSftpCwd } = tabStore;
  const mainTabs = computed(() => tabStore.mainTabs);
  const currentTerm = computed(() => tabStore.currentTerm);
  const { deliver, close: closeTerm, note: termNote, write: termWrite, setCwd: setTermCwd } = terms;
  const attachTerm = terms.attach;
  const { monitorInterval, setLayoutWidth, flushLayout } = prefs;
  const saveSettings = prefs.save;
  const { toast, dismissToast, confirm, prompt, notYet } = notes;
  const uiGet = ui.get;
  const uiSet = ui.set;
  const flushUiState = ui.flush;
  const loadUiState = ui.load;

  const booted = ref(false);
  const appState = ref<AppState | null>(null);
  const settings = toRef(prefs, 'settings');
  // Shallow: thousands of sessions, always replaced whole, never changed in place.
  const folders = shallowRef<Folder[]>([]);
  const sessions = shallowRef<Session[]>([]);
  const tabs = toRef(tabStore, 'tabs');
  const activeTab = toRef(tabStore, 'activeTab');
  const lastMainTab = toRef(tabStore, 'lastMainTab');
  const hostKeys = ref<HostKeyPrompt[]>([]);
  const historyDirty = ref(0);
  const connecting = ref(new Set<string>());
  const page = ref<'connections' | 'workbench' | 'keys' | 'notes'>('connections');
  const sideOpen = ref(true);
  const sideWidth = toRef(prefs, 'sideWidth');
  const monitorOpen = ref(false);
  const monitorWidth = toRef(prefs, 'monitorWidth');
  const termCwd = toRef(terms, 'cwd');
  const connDialog = ref<ConnDialog | null>(null);
  const settingsModal = ref(false);
  const closeQuestionOpen = ref(false);
  const quickConnectOpen = ref(false);
  const sessionEditor = ref<{ sessionId: string; folderId: string } | null>(null);
  const folderEditor = ref<{ folderId: string; parentId: string } | null>(null);
  const closedStack = toRef(tabStore, 'closedStack');
  const syncInput = ref(false);
  const syncOffTabs = ref<string[]>([]);
  const quickCmds = ref<QuickCmd[]>([]);
  const quickCmdFolders = ref<QuickCmdFolder[]>([]);
  const sessionLogsFor = ref<string | null>(null);
  /** A session window: terminals only, without SFTP, monitor and server facts. */
  const lightMode = ref(false);

  const reconnecting = new Set<string>();
  const sftpOpening = new Map<string, Promise<Tab | null>>();
  const monitorOpening = new Map<string, Promise<void>>();
  const splitting = new Set<number>();
  /** Terminals we closed ourselves: their last events have no view to go to and are not kept. */
  let quickLoaded = false;
  let unsubscribe: (() => void)[] = [];

  // ---- small helpers ----

  const hostKeyPrompt = computed(() => hostKeys.value[0] ?? null);

  function sessionById(id: string): Session | undefined {
    return sessions.value.find((s) => s.id === id);
  }

  function openTermsOf(sessionId: string, except?: Tab): Tab[] {
    return tabs.value.filter((t) => t.kind === 'term' && t.sessionId === sessionId && t.state === 'open' && t !== except);
  }

  async function optional<T>(call: () => Promise<T>): Promise<T | null> {
    try {
      return await call();
    } catch (err) {
      if (isUnknownMethod(err)) return null;
      throw err;
    }
  }

  // ---- settings ----

  async function loadSettings(): Promise<void> {
    await prefs.load();
    const interval = monitorInterval();
    for (const t of tabs.value.filter((t) => t.kind === 'monitor'))
      void optional(() => invoke(bridge, 'MonitorSetInterval', t.id, interval)).catch(() => {});
  }

  // ---- catalogue ----

  async function reloadTree(): Promise<void> {
    const list = await invoke(bridge, 'ListSessions');
    folders.value = list.folders ?? [];
    sessions.value = list.sessions ?? [];
  }

  // ---- connection progress ----

  function openConnDialog(sid: string, name: string): void {
    connDialog.value = { sid, name, stage: 1, lines: [], state: 'running' };
  }

  function connLine(kind: string, text: string): void {
    const d = connDialog.value;
    if (!d) return;
    const k: 'ok' | 'error' | 'info' = kind === 'ok' || kind === 'error' ? kind : 'info';
    if (k === 'error' && lastErrorLine(d) === text) return;
    d.lines.push({ time: clock(), kind: k, text });
    if (d.lines.length > 500) d.lines.splice(0, d.lines.length - 500);
  }

  function lastErrorLine(d: ConnDialog): string | undefined {
    for (let i = d.lines.length - 1; i >= 0; i--) if (d.lines[i]!.kind === 'error') return d.lines[i]!.text;
    return undefined;
  }

  function onConnLog(e: ConnLogEvent): void {
    const d = connDialog.value;
    if (!d || e.sid !== d.sid) return;
    if (e.stage > d.stage) d.stage = Math.min(e.stage, CONN_STAGES.length);
    if (e.line) connLine(e.kind, e.line);
  }

  function connFinished(sid: string, error?: string): void {
    const d = connDialog.value;
    if (!d || d.sid !== sid) return;
    if (error === undefined) {
      d.state = 'ok';
      d.stage = CONN_STAGES.length;
      setTimeout(() => {
        if (connDialog.value === d) connDialog.value = null;
      }, 1500);
      return;
    }
    d.state = 'error';
    if (lastErrorLine(d) !== error) d.lines.push({ time: clock(), kind: 'error', text: error });
  }

  function closeConnDialog(): void {
    connDialog.value = null;
  }

  // ---- host keys ----

  function onHostKeyPrompt(p: HostKeyPrompt): void {
    hostKeys.value.push(p);
    // The back end refuses by itself after 120 s; the question is then moot.
    setTimeout(() => {
      hostKeys.value = hostKeys.value.filter((k) => k.reqId !== p.reqId);
    }, HOSTKEY_WAIT_MS);
  }

  async function answerHostKey(accept: boolean, remember: boolean): Promise<void> {
    const p = hostKeys.value[0];
    if (!p) return;
    hostKeys.value = hostKeys.value.slice(1);
    await invoke(bridge, 'ConfirmHostKey', p.reqId, accept, remember).catch((err) =>
      toast(`回答主机密钥确认失败：${errorText(err)}`, 'error'),
    );
  }

  // ---- tabs ----

  function addTab(tab: NewTab, opts: { background?: boolean; index?: number } = {}): Tab {
    const added = tabStore.insert(tab, opts.index);
    if (!opts.background || !activeTab.value) activate(added.id, { ensurePanels: false });
    return added;
  }

  function activate(id: string, opts: { ensurePanels?: boolean } = {}): void {
    const tab = tabs.value.find((t) => t.id === id);
    if (!tab) return;
    if (tab.kind === 'sftp' || tab.kind === 'monitor') {
      const term = tabs.value.find((t) => t.kind === 'term' && t.sessionId === tab.sessionId);
      sideOpen.value = true;
      if (term) activate(term.id, opts);
      return;
    }
    activeTab.value = tab.id;
    lastMainTab.value = tab.id;
    page.value = 'workbench';
    if (tab.kind === 'term') {
      window.dispatchEvent(new CustomEvent('sterrow:focus-term', { detail: tab.id }));
      if (opts.ensurePanels !== false && tab.state === 'open') ensurePanels(tab.sessionId, tab.title);
    }
  }

  function ensurePanels(sessionId: string, title: string): void {
    if (lightMode.value) return;
    void ensureMonitor(sessionId, title);
    void ensureSftp(sessionId, title);
  }

  function isTelnet(sessionId: string): boolean {
    const tab = tabs.value.find((t) => t.kind === 'term' && t.sessionId === sessionId);
    return (tab?.data as Partial<OpenResult> | undefined)?.protocol === 'telnet' || sessionById(sessionId)?.protocol === 'telnet';
  }

  function ensureSftp(sessionId: string, title: string, explicit = false): Promise<Tab | null> {
    if (lightMode.value) return Promise.resolve(null);
    const existing = tabs.value.find((t) => t.kind === 'sftp' && t.sessionId === sessionId);
    if (existing) return Promise.resolve(existing);
    if (isTelnet(sessionId)) {
      if (explicit) toast('Telnet 会话不支持 SFTP', 'warning');
      return Promise.resolve(null);
    }
    const running = sftpOpening.get(sessionId);
    if (running) return running;
    const opening = (async () => {
      try {
        const view: ViewInfo = await invoke(bridge, 'SftpOpen', sessionId);
        if (!openTermsOf(sessionId).length) {
          void invoke(bridge, 'SftpClose', view.id).catch(() => {});
          return null;
        }
        if (!termCwd.value[sessionId]) termCwd.value = { ...termCwd.value, [sessionId]: view.home };
        return addTab(
          {
            id: view.id,
            kind: 'sftp',
            title: `${title} · SFTP`,
            sessionId,
            closable: true,
            pinned: false,
            state: 'open',
            data: { ...view, cwd: view.home },
          },
          { background: true },
        );
      } catch (err) {
        if (explicit) toast(`打开 SFTP 失败：${errorText(err)}`, 'error');
        return null;
      } finally {
        sftpOpening.delete(sessionId);
      }
    })();
    sftpOpening.set(sessionId, opening);
    return opening;
  }

  function ensureMonitor(sessionId: string, title: string, explicit = false): Promise<void> {
    // A session window is the terminal alone.
    if (lightMode.value) return Promise.resolve();
    if (tabs.value.some((t) => t.kind === 'monitor' && t.sessionId === sessionId)) return Promise.resolve();
    if (isTelnet(sessionId)) {
      if (explicit) toast('Telnet 会话不支持监控', 'warning');
      return Promise.resolve();
    }
    const running = monitorOpening.get(sessionId);
    if (running) return running;
    const opening = (async () => {
      try {
        const res = await optional(() => invoke(bridge, 'MonitorStart', sessionId, monitorInterval()));
        if (!res) {
          if (explicit) notYet('监控');
          return;
        }
        addTab(
          {
            id: res.id,
            kind: 'monitor',
            title: `${title} · 监控`,
            sessionId,
            closable: false,
            pinned: false,
            state: 'open',
            data: { mstate: res.state, message: res.message ?? '' },
          },
          { background: true },
        );
      } catch (err) {
        if (explicit) toast(`打开监控失败：${errorText(err)}`, 'error');
      } finally {
        monitorOpening.delete(sessionId);
      }
    })();
    monitorOpening.set(sessionId, opening);
    return opening;
  }

  function removeTab(tab: Tab): void {
    const index = tabs.value.findIndex((t) => t.uid === tab.uid);
    if (index < 0) return;
    tabs.value = tabs.value.filter((t) => t.uid !== tab.uid);
    terms.drop(tab.id);
    if (activeTab.value === tab.id || lastMainTab.value === tab.id) {
      const mains = tabs.value.filter((t) => t.kind !== 'sftp' && t.kind !== 'monitor');
      const at = tabs.value[index];
      const next = at && mains.some((t) => t.uid === at.uid) ? at : mains[mains.length - 1];
      activeTab.value = next?.id ?? '';
      lastMainTab.value = next?.id ?? '';
      if (next) activate(next.id, { ensurePanels: false });
    }
    if (!mainTabs.value.length) page.value = 'connections';
  }

  async function closeTab(id: string): Promise<void> {
    const tab = tabs.value.find((t) => t.id === id);
    if (!tab) return;
    if (tab.kind === 'editor' && tab.data.dirty) {
      const ok = await confirm({
        title: '关闭标签',
        message: `「${tab.title.replace(/^● /, '')}」有未保存的修改，仍要关闭？`,
        okText: '关闭并放弃修改',
        danger: true,
      });
      if (!ok) return;
    }
    if (tab.closable && tab.kind !== 'sftp' && tab.kind !== 'monitor') {
      const entry: ClosedEntry = { kind: tab.kind, sessionId: tab.sessionId, title: tab.title };
      if (tab.kind === 'editor') {
        entry.viewId = tab.data.viewId;
        entry.path = tab.data.path;
      }
      closedStack.value = [...closedStack.value, entry].slice(-20);
    }
    removeTab(tab);
    if (tab.kind === 'term') {
      const split = (tab.data as Partial<TermTabData>).split;
      if (split) closeTerm(split.termId);
      if (tab.state === 'open') closeTerm(tab.id);
      else void invoke(bridge, 'TermClose', tab.id).catch(() => {});
      if (!tabs.value.some((t) => t.kind === 'term' && t.sessionId === tab.sessionId)) {
        for (const side of tabs.value.filter((t) => (t.kind === 'sftp' || t.kind === 'monitor') && t.sessionId === tab.sessionId))
          closeSidePanel(side);
      }
    } else if (tab.kind === 'sftp' || tab.kind === 'monitor') {
      closeSidePanel(tab);
    }
  }

  function closeSidePanel(tab: Tab): void {
    removeTab(tab);
    if (tab.kind === 'sftp') {
      editing.forgetView(tab.id);
      void invoke(bridge, 'SftpClose', tab.id).catch(() => {});
    }
    else {
      monitor.forget(tab.id);
      void optional(() => invoke(bridge, 'MonitorStop', tab.id)).catch(() => {});
    }
  }

  async function closeMany(which: 'others' | 'right' | 'all', id = ''): Promise<void> {
    const mains = mainTabs.value;
    const at = mains.findIndex((t) => t.id === id);
    const targets = mains.filter((t, i) => {
      if (t.pinned || !t.closable) return false;
      if (which === 'others') return t.id !== id;
      if (which === 'right') return at >= 0 && i > at;
      return true;
    });
    for (const t of targets) await closeTab(t.id);
  }

  async function reopenClosed(): Promise<void> {
    const stack = [...closedStack.value];
    while (stack.length) {
      const entry = stack.pop()!;
      closedStack.value = [...stack];
      if (entry.kind === 'term' && sessionById(entry.sessionId)) {
        if (await openSession(entry.sessionId)) return;
      } else if (entry.kind === 'editor' && entry.viewId && entry.path && tabs.value.some((t) => t.kind === 'sftp' && t.id === entry.viewId)) {
        const { viewId, path } = entry;
        await editing.openBuiltIn(viewId, path);
        if (tabs.value.some((t) => t.kind === 'editor' && t.data.viewId === viewId && t.data.path === path)) return;
      } else if (entry.kind === 'tunnels' || entry.kind === 'history') {
        addTab({ id: entry.kind, kind: entry.kind, title: entry.title, sessionId: '', closable: true, pinned: false, state: 'open', data: {} });
        return;
      }
    }
    toast('没有可恢复的标签', 'info');
  }

  /** The tunnels page: one main tab with the fixed id "tunnels". */
  function openTunnels(): void {
    page.value = 'workbench';
    if (tabs.value.some((t) => t.id === 'tunnels')) return activate('tunnels');
    addTab({ id: 'tunnels', kind: 'tunnels', title: '隧道', sessionId: '', closable: true, pinned: false, state: 'open', data: {} });
  }

  // ---- opening terminals ----

  async function passwordChain(target: Session): Promise<boolean> {
    const seen = new Set<string>();
    let s: Session | undefined = target;
    for (let depth = 0; s && depth <= 8 && !seen.has(s.id); depth++) {
      seen.add(s.id);
      if (s.authType === 'ask' && !connecting.value.has(s.id) && !openTermsOf(s.id).length) {
        const password = await prompt({
          title: '输入密码',
          message: `为「${s.name}」输入 ${s.username || '登录用户'} 的密码`,
          password: true,
        });
        if (password === null) return false;
        try {
          await invoke(bridge, 'SetSessionPassword', s.id, password);
        } catch (err) {
          toast(errorText(err), 'error');
          return false;
        }
      }
      s = s.jumpSessionId ? sessionById(s.jumpSessionId) : undefined;
    }
    return true;
  }

  interface OpenOptions {
    silent?: boolean;
    background?: boolean;
    title?: string;
    /** Reconnect: the closed tab that the new terminal takes over. */
    replace?: Tab;
  }

  /** Opens a terminal for a saved session; the tab, or null when it did not open. */
  async function openSession(sessionId: string, opts: OpenOptions = {}): Promise<Tab | null> {
    const s = sessionById(sessionId);
    if (!s) {
      toast('会话已不存在', 'error');
      return null;
    }
    if (!opts.silent) {
      if (s.protocol === 'telnet') {
        const ok = await confirm({
          title: '连接 Telnet（明文）',
          message: 'Telnet 以明文传输，登录名、密码与全部操作内容都可能被网络中的其他人截获。仅建议在可信内网设备上使用。',
          okText: '继续连接',
          danger: true,
        });
        if (!ok) return null;
      }
      if (!(await passwordChain(s))) return null;
    }
    const next = new Set(connecting.value);
    next.add(sessionId);
    connecting.value = next;
    if (!opts.silent && settings.value.showConnLog !== false) openConnDialog(sessionId, s.name);
    let res: OpenResult;
    try {
      res = await invoke(bridge, 'TermOpen', sessionId, 120, 32);
    } catch (err) {
      const msg = errorText(err);
      connFinished(sessionId, msg);
      // Automatic reconnects report in the terminal; everything else, by hand, is told here.
      if (!opts.silent) toast(`打开终端失败：${msg}`, 'error');
      return null;
    } finally {
      const left = new Set(connecting.value);
      left.delete(sessionId);
      connecting.value = left;
    }
    connFinished(sessionId);
    const title = opts.title || s.name;
    const tab = placeTerm(res, title, opts);
    if (!tab) return null;
    const now = Math.floor(Date.now() / 1000);
    sessions.value = sessions.value.map((x) => (x.id === sessionId ? { ...x, lastConnectedAt: now } : x));
    ensurePanels(sessionId, title);
    if (!lightMode.value) void collectInfo(sessionId);
    return tab;
  }

  function placeTerm(res: OpenResult, title: string, opts: OpenOptions & { target?: TermTabData['target'] }): Tab | null {
    const data: TermTabData = { ...res, openedAt: Date.now(), ...(opts.target ? { target: opts.target } : {}) };
    const old = opts.replace ? tabs.value.find((t): t is TabOf<'term'> => t.uid === opts.replace!.uid && t.kind === 'term') : undefined;
    if (opts.replace && (!old || old.state === 'open')) {
      // The tab was closed (or came back another way) while this terminal was opening.
      closeTerm(res.id);
      return null;
    }
    if (old) {
      const wasActive = activeTab.value === old.id;
      const wasLast = lastMainTab.value === old.id;
      terms.drop(old.id);
      const updated: TabOf<'term'> = { ...old, id: res.id, state: 'open', data: { ...data } };
      tabs.value = tabs.value.map((t) => (t.uid === old.uid ? updated : t));
      if (wasActive) activeTab.value = res.id;
      if (wasLast) lastMainTab.value = res.id;
      if (syncOffTabs.value.includes(old.id)) syncOffTabs.value = syncOffTabs.value.map((x) => (x === old.id ? res.id : x));
      const dir = termCwd.value[res.sessionId];
      if (dir) setTimeout(() => void termWrite(res.id, `cd -- ${shellQuote(dir)}\n`).catch(() => {}), 400);
      return tabs.value.find((t) => t.uid === old.uid)!;
    }
    return addTab(
      { id: res.id, kind: 'term', title, sessionId: res.sessionId, closable: true, pinned: false, state: 'open', data: { ...data } },
      opts.background ? { background: true } : {},
    );
  }

  async function collectInfo(sessionId: string): Promise<void> {
    try {
      const info = await optional(() => invoke(bridge, 'CollectSessionInfo', sessionId));
      if (info && info.os) sessions.value = sessions.value.map((x) => (x.id === sessionId ? { ...x, sysInfo: info } : x));
    } catch {
      // Server facts are a nicety; a failure leaves the old ones.
    }
  }

  /** Quick connect without saving; `onError` also hears a failure, so the form can keep it. */
  async function openAdhoc(session: Session, onError?: (message: string) => void): Promise<Tab | null> {
    const s = { ...session };
    if (!s.id) s.id = `adhoc-${Date.now()}${String(Math.floor(Math.random() * 1e6)).padStart(6, '0')}`;
    const sid = `adhoc:${s.id}`;
    const title = `${s.name || s.host}（临时）`;
    if (settings.value.showConnLog !== false) openConnDialog(sid, title);
    let res: OpenResult;
    try {
      res = await invoke(bridge, 'TermOpenAdhoc', s, 120, 32);
    } catch (err) {
      const msg = errorText(err);
      connFinished(sid, msg);
      toast(`连接失败：${msg}`, 'error');
      onError?.(`连接失败：${msg}`);
      return null;
    }
    connFinished(sid);
    const tab = placeTerm(res, title, { target: { host: s.host, port: s.port || (s.protocol === 'telnet' ? 23 : 22) } });
    ensurePanels(res.sessionId, title);
    return tab;
  }

  /** Several sessions at once; more than 8 asks first. */
  async function openMany(ids: string[]): Promise<void> {
    if (ids.length > 8) {
      const ok = await confirm({ title: '批量打开', message: `将打开 ${ids.length} 个终端，继续？`, okText: '全部打开' });
      if (!ok) return;
    }
    if (ids.length === 1) {
      await openSession(ids[0]!);
      return;
    }
    for (const id of ids) await openSession(id, { background: true });
  }

  // ---- terminal end and reconnect ----

  function onTermExit(e: TermExitEvent): void {
    const tab = tabs.value.find((t): t is TabOf<'term'> => t.kind === 'term' && (t.id === e.id || t.data.split?.termId === e.id));
    if (tab) {
      const split = tab.data.split;
      if (split) {
        // Either pane ending ends the split; the second pane goes, the tab's own terminal stays
        // unless it is the one that ended.
        const { split: _gone, ...rest } = tab.data;
        tabs.value = tabs.value.map((t) => (t.uid === tab.uid ? { ...tab, data: rest } : t));
        if (split.termId !== e.id) closeTerm(split.termId);
      }
      if (tab.id === e.id) {
        tabs.value = tabs.value.map((t) => (t.uid === tab.uid ? { ...t, state: 'closed' } : t));
      }
    }
    deliver(e.id, { kind: 'exit', event: e });
    if (tab && tab.id === e.id) void autoReconnect(tab);
  }

  async function autoReconnect(tab: Tab): Promise<void> {
    const sessionId = tab.sessionId;
    if (!settings.value.autoReconnect || !sessionId || sessionId.startsWith('adhoc:')) return;
    if (reconnecting.has(sessionId)) return;
    reconnecting.add(sessionId);
    try {
      for (let attempt = 1; attempt <= RECONNECT_LIMIT; attempt++) {
        const current = tabs.value.find((t) => t.uid === tab.uid);
        if (!current || current.state === 'open') return;
        termNote(current.id, `── 连接已断开，正在自动重连（第 ${attempt}/${RECONNECT_LIMIT} 次）… ──`);
        await sleep(2000);
        const still = tabs.value.find((t) => t.uid === tab.uid);
        if (!still || still.state === 'open' || !sessionById(sessionId) || openTermsOf(sessionId).length) return;
        const opened = await openSession(sessionId, { silent: true, background: true, replace: still });
        if (opened) {
          setTimeout(() => termNote(opened.id, '── 已自动重连 ──'), 350);
          return;
        }
      }
      const last = tabs.value.find((t) => t.uid === tab.uid);
      if (last) termNote(last.id, `── 自动重连失败（已尝试 ${RECONNECT_LIMIT} 次），可右键标签选「重新连接」──`);
    } finally {
      reconnecting.delete(sessionId);
    }
  }

  /** Reconnect by hand (Enter in a closed terminal, or the tab menu). */
  async function reconnect(id: string): Promise<void> {
    const tab = tabs.value.find((t) => t.id === id);
    if (!tab || tab.kind !== 'term') return;
    if (tab.sessionId.startsWith('adhoc:')) {
      toast('临时会话不支持重新连接，请重新发起快速连接', 'warning');
      return;
    }
    if (!sessionById(tab.sessionId)) {
      toast('会话已不存在，无法重新连接', 'error');
      return;
    }
    if (tab.state === 'open') return;
    if (reconnecting.has(tab.sessionId) || connecting.value.has(tab.sessionId)) return;
    await openSession(tab.sessionId, { replace: tab });
  }

  // ---- split panes ----

  /** The SFTP or monitor panel of a session. */
  /** A second terminal of the same session beside ("v") or below ("h") the tab's own. */
  async function splitTerm(tabId: string, dir: SplitDir): Promise<void> {
    const tab = termTab(tabId);
    if (!tab || tab.state !== 'open') return;
    if (tab.sessionId.startsWith('adhoc:')) {
      toast('临时会话暂不支持分屏', 'warning');
      return;
    }
    const split = tab.data.split;
    if (split) {
      if (split.dir !== dir) setTermData(tab.uid, { ...tab.data, split: { ...split, dir, ratio: readSplitRatio(localStore(), tab.sessionId, dir) } });
      return;
    }
    if (splitting.has(tab.uid)) return;
    splitting.add(tab.uid);
    let res: OpenResult;
    try {
      res = await invoke(bridge, 'TermOpen', tab.sessionId, 80, 24);
    } catch (err) {
      toast(`打开分屏失败：${errorText(err)}`, 'error');
      return;
    } finally {
      splitting.delete(tab.uid);
    }
    const now = termTab(tab.id);
    if (!now || now.state !== 'open' || now.uid !== tab.uid || now.data.split) {
      closeTerm(res.id);
      return;
    }
    setTermData(now.uid, { ...now.data, split: { dir, ratio: readSplitRatio(localStore(), now.sessionId, dir), termId: res.id } });
  }

  /** Closes the second pane only. */
  function unsplit(tabId: string): void {
    const tab = termTab(tabId);
    const split = tab?.data.split;
    if (!tab || !split) return;
    const { split: _gone, ...rest } = tab.data;
    setTermData(tab.uid, rest);
    closeTerm(split.termId);
  }

  function setSplitRatio(tabId: string, ratio: number): void {
    const tab = termTab(tabId);
    const split = tab?.data.split;
    if (!tab || !split) return;
    const value = writeSplitRatio(localStore(), tab.sessionId, split.dir, ratio);
    setTermData(tab.uid, { ...tab.data, split: { ...split, ratio: value } });
  }

  // ---- input sync ----

  /** Open terminal tabs the user did not exclude, with their second panes, except the source. */
  function syncTargets(sourceTermId: string): string[] {
    const out: string[] = [];
    for (const t of tabs.value) {
      if (t.kind !== 'term' || t.state !== 'open' || syncOffTabs.value.includes(t.id)) continue;
      out.push(t.id);
      const split = t.data.split;
      if (split) out.push(split.termId);
    }
    return out.filter((id) => id !== sourceTermId);
  }

  /** Keystrokes typed in `sourceTermId` (a pane of tab `sourceTabId`) go to the sync targets too. */
  function mirrorInput(sourceTabId: string, sourceTermId: string, data: string): void {
    if (!syncInput.value || syncOffTabs.value.includes(sourceTabId)) return;
    if (terms.zmodemActive[sourceTermId]) return;
    for (const id of syncTargets(sourceTermId)) void termWrite(id, data).catch(() => {});
  }

  async function syncSendLine(sourceTermId: string, text: string): Promise<void> {
    const targets = syncTargets(sourceTermId);
    if (!targets.length) {
      toast('同步目标为空：请在命令栏「同步」旁勾选至少一个终端', 'warning');
      return;
    }
    const results = await Promise.allSettled(targets.map((id) => termWrite(id, `${text}\n`)));
    const ok = results.filter((r) => r.status === 'fulfilled').length;
    toast(`已发送到 ${ok}/${targets.length} 个终端`, ok === targets.length ? 'success' : 'warning');
  }

  function setSyncOff(tabId: string, off: boolean): void {
    const rest = syncOffTabs.value.filter((x) => x !== tabId);
    syncOffTabs.value = off ? [...rest, tabId] : rest;
  }

  // ---- quick commands ----

  async function loadQuickCmds(): Promise<void> {
    try {
      const [cmds, folders] = await Promise.all([invoke(bridge, 'ListQuickCmds'), invoke(bridge, 'ListQuickCmdFolders')]);
      quickCmds.value = cmds ?? [];
      quickCmdFolders.value = folders ?? [];
      quickLoaded = true;
    } catch (err) {
      toast(`读取快捷命令失败：${errorText(err)}`, 'error');
    }
  }

  /** What waits on a timer goes out now: the window is about to close. */
  async function flushPending(): Promise<void> {
    await Promise.all([flushUiState(), flushLayout(), transfers.flushHistory()]);
  }

  function cancelPending(): void {
    prefs.cancelLayout();
    ui.cancel();
    transfers.cancel();
  }

  // ---- close protocol and workspace ----

  async function onCloseRequest(): Promise<void> {
    await invoke(bridge, 'CloseRequestAck').catch(() => {});
    const action = settings.value.closeAction;
    if (action === 'tray' || action === 'minimize') await hideWindow(action);
    else if (action === 'exit') await quit();
    else closeQuestionOpen.value = true;
  }

  async function hideWindow(action: string): Promise<void> {
    // Without a tray icon a hidden window could not be brought back: minimise instead.
    const tray = action === 'tray' && (await optional(() => invoke(bridge, 'IsTrayAvailable')).catch(() => false));
    if (tray) {
      if (uiGet('sterrow.trayHinted') !== '1') {
        toast('已最小化到托盘：右键右下角 Kelvane 图标，选「显示主窗口」恢复界面', 'info');
        uiSet('sterrow.trayHinted', '1');
      }
      await invoke(bridge, 'WindowHide').catch(() => {});
    } else {
      await optional(() => invoke(bridge, 'WindowMinimise')).catch(() => {});
    }
  }

  async function answerCloseQuestion(choice: 'tray' | 'exit' | null, remember: boolean): Promise<void> {
    closeQuestionOpen.value = false;
    if (!choice) return;
    if (remember) await saveSettings({ closeAction: choice }).catch((err) => toast(`保存设置失败：${errorText(err)}`, 'error'));
    if (choice === 'exit') await quit();
    else await hideWindow(choice);
  }

  function currentWorkspace(): string {
    return workspaceText(tabs.value, currentTerm.value?.sessionId ?? '');
  }

  async function quit(): Promise<void> {
    const dirty = tabs.value.filter((t) => t.kind === 'editor' && t.data.dirty).length;
    if (dirty) {
      const ok = await confirm({
        title: '退出 Kelvane',
        message: `有 ${dirty} 个编辑器标签存在未保存的修改，退出将丢失这些内容。仍要退出？`,
        okText: '退出',
        danger: true,
      });
      if (!ok) return;
    }
    await flushPending();
    if (settings.value.restoreWorkspace !== false)
      await invoke(bridge, 'WorkspaceSave', currentWorkspace()).catch(() => {});
    await invoke(bridge, 'ConfirmQuit').catch(() => {});
  }

  async function restoreWorkspace(): Promise<void> {
    let text = '';
    try {
      text = await invoke(bridge, 'WorkspaceLoad');
    } catch {
      return;
    }
    const ws = parseWorkspace(text);
    if (!ws || !ws.tabs.length) return;
    // Opened together, placed in the saved order.
    const opened = await Promise.all(
      ws.tabs.map(async (t) => {
        if (!sessionById(t.sessionId)) return null;
        try {
          return { t, res: await invoke(bridge, 'TermOpen', t.sessionId, 120, 32) };
        } catch (err) {
          toast(`打开终端失败：${errorText(err)}`, 'error');
          return null;
        }
      }),
    );
    for (const o of opened) {
      if (!o) continue;
      const title = o.t.name || '会话';
      placeTerm(o.res, title, { background: true });
      ensurePanels(o.t.sessionId, title);
    }
    const active = tabs.value.find((t) => t.kind === 'term' && t.sessionId === ws.active);
    if (active) activate(active.id);
  }

  // ---- events and boot ----

  function onSessionConnected(p: { id: string; ts: number }): void {
    if (!p?.id || p.id.startsWith('adhoc:')) return;
    sessions.value = sessions.value.map((s) => (s.id === p.id ? { ...s, lastConnectedAt: p.ts } : s));
  }

  function subscribe(): void {
    unsubscribe.push(
      routeEvents(bridge, {
        toast: (p) =>
          toast(p?.message ?? '', (['info', 'success', 'warning', 'error'].includes(p?.type ?? '') ? p.type : 'info') as Toast['type']),
        'hostkey:prompt': onHostKeyPrompt,
        'conn:log': onConnLog,
        'term:data': (p) => {
          if (p?.id && typeof p.data === 'string') deliver(p.id, { kind: 'data', bytes: decodeBase64(p.data) });
        },
        'term:exit': onTermExit,
        'term:zmodem': terms.onZmodem,
        'sftp:job': transfers.onJob,
        'sftp:filePushed': editing.onFilePushed,
        'monitor:sample': monitor.onSample,
        'monitor:error': monitor.onError,
        'tunnel:state': (p) => useTunnels().onState(p),
        'dialog:pick': picks.onPick,
        'window:file-drop': (p) => {
          const drop = dispatchDrop(p);
          if (drop) void useSftpPanel().dropAt(drop.x, drop.y, drop.paths);
        },
        'history:added': () => historyDirty.value++,
        'app:close-request': () => void onCloseRequest(),
        'app:settings-modal': (p) => (settingsModal.value = Boolean(p)),
        'session:connected': onSessionConnected,
        'quickcmds:changed': () => {
          if (quickLoaded) void loadQuickCmds();
        },
      }),
    );
  }

  async function boot(): Promise<void> {
    if (booted.value || unsubscribe.length) return;
    subscribe();
    await loadUiState();
    try {
      appState.value = await invoke(bridge, 'GetAppState');
      if (appState.value.vaultKeyReset)
        toast('凭据保护密钥已重置：数据目录可能来自其他 Windows 用户或机器，已保存的密码需重新输入保存。', 'warning', {
          duration: 8000,
        });
    } catch (err) {
      toast(`无法读取应用状态：${errorText(err)}`, 'error');
    }
    try {
      await reloadTree();
    } catch (err) {
      toast(`读取会话列表失败：${errorText(err)}`, 'error');
    }
    try {
      await loadSettings();
    } catch (err) {
      toast(`读取设置失败：${errorText(err)}`, 'error');
    }
    try {
      transfers.loadHistory(await invoke(bridge, 'GetTransferHistory'));
    } catch {
      // No history yet.
    }
    booted.value = true;
    if (settings.value.restoreWorkspace !== false && !lightMode.value) await restoreWorkspace();
  }

  function dispose(): void {
    for (const off of unsubscribe) off();
    unsubscribe = [];
    cancelPending();
  }

  return {
    // state
    booted,
    appState,
    settings,
    folders,
    sessions,
    tabs,
    activeTab,
    lastMainTab,
    toasts: toRef(notes, 'toasts'),
    jobs: toRef(transfers, 'jobs'),
    hostKeys,
    historyDirty,
    connecting,
    page,
    sideOpen,
    sideWidth,
    monitorOpen,
    monitorWidth,
    termCwd,
    dialogs: toRef(notes, 'dialogs'),
    connDialog,
    settingsModal,
    closeQuestionOpen,
    quickConnectOpen,
    sessionEditor,
    folderEditor,
    uiState: toRef(ui, 'map'),
    closedStack,
    syncInput,
    syncOffTabs,
    uploadAsk: toRef(transfers, 'uploadAsk'),
    sftpRefresh: toRef(transfers, 'sftpRefresh'),
    quickCmds,
    quickCmdFolders,
    sessionLogsFor,
    lightMode,
    // derived
    mainTabs,
    currentTerm,
    hostKeyPrompt,
    dialog: computed(() => notes.dialog),
    // actions
    boot,
    dispose,
    toast,
    dismissToast,
    confirm,
    prompt,
    uiGet,
    uiSet,
    saveSettings,
    setLayoutWidth,
    reloadTree,
    sessionById,
    attachTerm,
    watchZmodem: terms.watchZmodem,
    termNote,
    termWrite,
    closeConnDialog,
    answerHostKey,
    activate,
    addTab,
    closeTab,
    closeMany,
    reopenClosed,
    setPinned,
    ensureSftp,
    ensureMonitor,
    openSession,
    openAdhoc,
    passwordChain,
    openTunnels,
    reconnect,
    setTermCwd,
    clearJobs: transfers.clearJobs,
    splitTerm,
    unsplit,
    setSplitRatio,
    panelOf,
    setSftpCwd,
    syncTargets,
    mirrorInput,
    syncSendLine,
    setSyncOff,
    loadQuickCmds,
    startUpload: transfers.startUpload,
    answerUpload: transfers.answerUpload,
    startDownload: transfers.startDownload,
    retryJob: transfers.retryJob,
    canRetry: transfers.canRetry,
    jobControl: transfers.jobControl,
    dismissJob: transfers.dismissJob,
    collectInfo,
    openMany,
    notYet,
    answerCloseQuestion,
    quit,
    currentWorkspace,
  };
});

export type Workbench = ReturnType<typeof useWorkbench>;
