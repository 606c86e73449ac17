// The monitor panels: the latest sample and the rate history of each monitor, consent and
// installation, alerts, and the process actions. The workbench routes the monitor events here.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, watch } from 'vue';
import { useBridge } from '../bridge';
import { errorText, invoke } from '../bridge/methods';
import type { MonitorProc, MonitorSample, ProcDetail } from '../bridge/records';
import {
  alertDue,
  alertText,
  endQuestion,
  overThresholds,
  pushRates,
  signalName,
  signalQuestion,
  sumRates,
  treeQuestion,
  type Question,
  type RateHistory,
} from '../features/monitor/rules';
import { useNotifications } from './notifications';
import { useSettings } from './settings';
import { useTabs, type TabOf } from './tabs';

export type ProcDialog = { sessionId: string; monitorId: string; kind: 'top' | 'table' };

export const useMonitor = defineStore('monitor', () => {
  const bridge = useBridge();
  const notes = useNotifications();
  const prefs = useSettings();
  const tabStore = useTabs();
  const { toast, confirm } = notes;

  /** By monitor id. Replaced whole at each sample: views only ever read them. */
  const samples = shallowRef<Record<string, MonitorSample>>({});
  const rates = shallowRef<Record<string, RateHistory>>({});
  /** Monitors whose first sample went by; its rates are not charted. */
  const primed = new Set<string>();
  /** Last alert per session and figure, in milliseconds. */
  const alertedAt = new Map<string, number>();

  const procDialog = ref<ProcDialog | null>(null);
  const procFilter = ref('');
  const detail = ref<(ProcDetail & { sessionId: string }) | null>(null);

  // While the full table is open its monitor lists every process, not only the busiest.
  watch(
    () => (procDialog.value?.kind === 'table' ? procDialog.value.monitorId : null),
    (now, before) => {
      if (before) invoke(bridge, 'MonitorSetAllProcs', before, false).catch(() => undefined);
      if (now) invoke(bridge, 'MonitorSetAllProcs', now, true).catch((err) => toast(`读取全部进程失败：${errorText(err)}`, 'error'));
    },
  );

  function tabById(id: string): TabOf<'monitor'> | undefined {
    return tabStore.tabs.find((t): t is TabOf<'monitor'> => t.kind === 'monitor' && t.id === id);
  }

  const currentMonitor = computed(() => {
    const term = tabStore.currentTerm;
    return term ? tabStore.panelOf('monitor', term.sessionId) : undefined;
  });

  /** The status bar's figures for the current terminal's monitor. */
  const live = computed(() => {
    const m = currentMonitor.value;
    const s = m && m.data.mstate === 'running' ? samples.value[m.id] : undefined;
    if (!s) return null;
    return { ...sumRates(s), uptime: s.uptime };
  });

  function forget(id: string): void {
    primed.delete(id);
    const { [id]: _s, ...restSamples } = samples.value;
    const { [id]: _r, ...restRates } = rates.value;
    samples.value = restSamples;
    rates.value = restRates;
  }

  // ---- events ----

  function onSample(s: MonitorSample): void {
    if (!s || typeof s.id !== 'string') return;
    const tab = tabById(s.id);
    if (!tab) return;
    samples.value = { ...samples.value, [s.id]: s };
    if (primed.has(s.id)) {
      const { rx, tx } = sumRates(s);
      rates.value = { ...rates.value, [s.id]: pushRates(rates.value[s.id] ?? { rx: [], tx: [] }, rx, tx) };
    } else {
      primed.add(s.id);
    }
    raiseAlerts(tab, s);
  }

  function onError(e: { id: string; message?: string }): void {
    const tab = e && typeof e.id === 'string' ? tabById(e.id) : undefined;
    if (!tab || tab.data.mstate !== 'running') return;
    tabStore.setMonitorData(tab.uid, { mstate: 'error', message: e.message || '采集已中断' });
  }

  function raiseAlerts(tab: TabOf<'monitor'>, s: MonitorSample): void {
    const now = Date.now();
    for (const a of overThresholds(s, prefs.settings)) {
      const key = `${tab.sessionId}\n${a.figure}`;
      if (!alertDue(alertedAt.get(key), now)) continue;
      alertedAt.set(key, now);
      toast(alertText(tab.title, a), 'warning', { duration: 8000 });
    }
  }

  // ---- consent and the agent ----

  function setState(sessionId: string, patch: { mstate: string; message?: string; id?: string }): void {
    const tab = tabStore.panelOf('monitor', sessionId);
    if (tab) tabStore.setMonitorData(tab.uid, { message: '', ...patch });
  }

  async function enable(sessionId: string): Promise<void> {
    const tab = tabStore.panelOf('monitor', sessionId);
    if (!tab) return;
    // A new poll task primes itself again; its first rates are not charted either.
    forget(tab.id);
    setState(sessionId, { mstate: 'installing' });
    try {
      const res = await invoke(bridge, 'MonitorEnable', sessionId, prefs.monitorInterval());
      setState(sessionId, { id: res.id, mstate: res.state, message: res.message ?? '' });
    } catch (err) {
      setState(sessionId, { mstate: 'error', message: errorText(err) });
    }
    await reloadSettings();
  }

  async function decline(sessionId: string): Promise<void> {
    try {
      await invoke(bridge, 'MonitorDecline', sessionId);
      setState(sessionId, { mstate: 'denied' });
    } catch (err) {
      toast(`设置失败：${errorText(err)}`, 'error');
    }
    await reloadSettings();
  }

  async function reloadSettings(): Promise<void> {
    await prefs.load().catch((err) => toast(`读取设置失败：${errorText(err)}`, 'error'));
  }

  async function uninstall(sessionId: string): Promise<void> {
    const ok = await confirm({
      title: '卸载采集脚本',
      message: '卸载远端采集脚本？将停止本连接的监控，并删除服务器上的 ~/.sterrow/monitor。',
      okText: '卸载',
      danger: true,
    });
    if (!ok) return;
    const tab = tabStore.panelOf('monitor', sessionId);
    if (tab) forget(tab.id);
    try {
      await invoke(bridge, 'MonitorUninstall', sessionId);
      toast('已卸载远端采集脚本', 'success');
    } catch (err) {
      toast(`卸载失败：${errorText(err)}`, 'error');
    }
    // The back end stops the monitor before it tries the server, so it is off either way.
    setState(sessionId, { mstate: 'denied' });
  }

  // ---- processes ----

  async function ask(q: Question): Promise<boolean> {
    return confirm({ title: q.title, message: q.message, okText: q.okText, danger: q.danger });
  }

  async function sendSignal(sessionId: string, pid: number, signal: number, question: Question): Promise<boolean> {
    if (!(await ask(question))) return false;
    try {
      await invoke(bridge, 'MonitorKill', sessionId, pid, signal);
      toast(`已发送 ${signalName(signal)} → ${pid}`, 'success');
      return true;
    } catch (err) {
      toast(`发送失败：${errorText(err)}`, 'error');
      return false;
    }
  }

  /** A signal from the process menu (9, 15, 18 or 19). */
  function signal(sessionId: string, pid: number, sig: number): Promise<boolean> {
    return sendSignal(sessionId, pid, sig, signalQuestion(sig, pid));
  }

  /** The table's "结束" button. */
  function end(sessionId: string, p: MonitorProc): Promise<boolean> {
    return sendSignal(sessionId, p.pid, 15, endQuestion(p));
  }

  async function killTree(sessionId: string, pid: number): Promise<boolean> {
    if (!(await ask(treeQuestion(pid)))) return false;
    try {
      await invoke(bridge, 'MonitorKillTree', sessionId, pid, 15);
      toast(`已结束进程树 → ${pid}`, 'success');
      return true;
    } catch (err) {
      toast(`结束失败：${errorText(err)}`, 'error');
      return false;
    }
  }

  async function renice(sessionId: string, pid: number, nice: number): Promise<void> {
    try {
      await invoke(bridge, 'MonitorRenice', sessionId, pid, nice);
      toast(`已将 PID ${pid} 的 nice 调整为 ${nice}`, 'success');
    } catch (err) {
      toast(`调整失败：${errorText(err)}`, 'error');
    }
  }

  async function showDetail(sessionId: string, pid: number): Promise<void> {
    try {
      detail.value = { ...(await invoke(bridge, 'MonitorProcDetail', sessionId, pid)), sessionId };
    } catch (err) {
      toast(`读取进程详情失败：${errorText(err)}`, 'error');
    }
  }

  function openProcs(monitorId: string, kind: ProcDialog['kind']): void {
    const tab = tabById(monitorId);
    if (!tab) return;
    if (!procDialog.value || procDialog.value.monitorId !== monitorId) procFilter.value = '';
    procDialog.value = { sessionId: tab.sessionId, monitorId, kind };
  }

  async function copy(text: string): Promise<void> {
    try {
      await invoke(bridge, 'ClipboardSetText', text);
      toast('已复制', 'success');
    } catch (err) {
      toast(`复制失败：${errorText(err)}`, 'error');
    }
  }

  async function copyPassword(sessionId: string): Promise<void> {
    let password: string;
    try {
      password = await invoke(bridge, 'SessionPassword', sessionId);
    } catch (err) {
      toast(`复制失败：${errorText(err)}`, 'error');
      return;
    }
    await copy(password);
  }

  return {
    samples,
    rates,
    procDialog,
    procFilter,
    detail,
    currentMonitor,
    live,
    forget,
    onSample,
    onError,
    enable,
    decline,
    uninstall,
    signal,
    end,
    killTree,
    renice,
    showDetail,
    openProcs,
    copy,
    copyPassword,
  };
});
