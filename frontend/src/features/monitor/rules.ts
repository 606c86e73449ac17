// The monitor panel's rules, free of Vue and the bridge: figures for people, alert decisions,
// memory shares, which cards show, the process filter and the process menu.
import type { MonitorProc, MonitorSample, Settings } from '../../bridge/records';

export const CARD_IDS = ['sys', 'cpu', 'mem', 'net', 'disk', 'proc'] as const;
export type CardId = (typeof CARD_IDS)[number];

/** How many samples of each direction the network chart keeps. */
export const CHART_POINTS = 60;
/** One alert per session and figure in this window. */
export const ALERT_QUIET_MS = 5 * 60 * 1000;


// ---- figures ----

/** Seconds since boot: days and hours, else hours and minutes, else minutes. */
export function uptimeText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  if (days >= 1) return `${days} 天 ${hours} 小时`;
  if (hours >= 1) return `${hours} 小时 ${minutes} 分`;
  return `${minutes} 分`;
}

/** The colour class of a percentage. */
export function loadLevel(percent: number): '' | 'warn' | 'bad' {
  if (percent >= 90) return 'bad';
  if (percent >= 70) return 'warn';
  return '';
}

export function sumRates(sample: MonitorSample | null | undefined): { rx: number; tx: number } {
  let rx = 0;
  let tx = 0;
  for (const n of sample?.nets ?? []) {
    rx += Number.isFinite(n.rxRate) ? n.rxRate : 0;
    tx += Number.isFinite(n.txRate) ? n.txRate : 0;
  }
  return { rx, tx };
}

/** The server line of the system card: user@host, with the port unless it is 22. */
export function hostLabel(host: string, user: string, port: number): string {
  const at = user ? `${user}@${host}` : host;
  return port && port !== 22 ? `${at}:${port}` : at;
}

// ---- memory ----

export interface MemShares {
  usedBytes: number;
  cacheBytes: number;
  freeBytes: number;
  totalBytes: number;
  /** Percentages of the total. */
  used: number;
  cache: number;
  free: number;
}

export function memShares(mem: MonitorSample['mem']): MemShares {
  const totalBytes = Math.max(mem.totalKb * 1024, 1);
  const cacheBytes = (mem.buffersKb + mem.cachedKb) * 1024;
  const freeBytes = mem.freeKb * 1024;
  const usedBytes = Math.max(0, mem.totalKb * 1024 - freeBytes - cacheBytes);
  const share = (b: number) => Math.min(100, (b / totalBytes) * 100);
  return { usedBytes, cacheBytes, freeBytes, totalBytes, used: share(usedBytes), cache: share(cacheBytes), free: share(freeBytes) };
}

// ---- disks ----

export function diskTotals(sample: MonitorSample): { totalKb: number; usedKb: number } {
  let totalKb = 0;
  let usedKb = 0;
  for (const d of sample.disks ?? []) {
    totalKb += d.totalKb;
    usedKb += d.usedKb;
  }
  return { totalKb, usedKb };
}

// ---- cards ----

export function hiddenCards(setting: string | undefined): Set<CardId> {
  const out = new Set<CardId>();
  for (const word of (setting ?? '').split(',')) {
    const id = word.trim().toLowerCase();
    if ((CARD_IDS as readonly string[]).includes(id)) out.add(id as CardId);
  }
  return out;
}

/** The cards to draw for a sample, in order; the disk card only when there are disks. */
export function shownCards(setting: string | undefined, sample: MonitorSample | null): CardId[] {
  const hidden = hiddenCards(setting);
  return CARD_IDS.filter((id) => !hidden.has(id) && (id !== 'disk' || !sample || (sample.disks?.length ?? 0) > 0));
}

export function allCardsHidden(setting: string | undefined): boolean {
  return hiddenCards(setting).size === CARD_IDS.length;
}

// ---- network chart ----

export interface RateHistory {
  rx: number[];
  tx: number[];
}

/** The history with one more pair, the oldest dropped beyond the chart's width. */
export function pushRates(h: RateHistory, rx: number, tx: number): RateHistory {
  return { rx: [...h.rx, rx].slice(-CHART_POINTS), tx: [...h.tx, tx].slice(-CHART_POINTS) };
}

/** SVG polyline points for values scaled to their own maximum, right-aligned in a width × height box. */
export function chartPoints(values: number[], width: number, height: number): string {
  if (!values.length) return '';
  const max = Math.max(...values, 0);
  const step = width / (CHART_POINTS - 1);
  const start = width - (values.length - 1) * step;
  return values
    .map((v, i) => {
      const y = max > 0 ? height - (Math.max(0, v) / max) * height : height;
      return `${+(start + i * step).toFixed(2)},${+y.toFixed(2)}`;
    })
    .join(' ');
}

// ---- alerts ----

export type AlertFigure = 'CPU' | '内存' | '磁盘';

export interface Alert {
  figure: AlertFigure;
  value: number;
  threshold: number;
}

/** The figures of a sample at or above their thresholds; a threshold of 0 or less is off. */
export function overThresholds(sample: MonitorSample, s: Pick<Settings, 'monitorAlertEnabled' | 'monitorAlertCpu' | 'monitorAlertMem' | 'monitorAlertDisk'>): Alert[] {
  if (!s.monitorAlertEnabled) return [];
  const disks = sample.disks ?? [];
  const figures: [AlertFigure, number | null, number][] = [
    ['CPU', sample.cpu?.usage ?? null, s.monitorAlertCpu],
    ['内存', sample.mem?.usage ?? null, s.monitorAlertMem],
    ['磁盘', disks.length ? Math.max(...disks.map((d) => d.usage)) : null, s.monitorAlertDisk],
  ];
  return figures
    .filter(([, value, threshold]) => threshold > 0 && value !== null && Number.isFinite(value) && value >= threshold)
    .map(([figure, value, threshold]) => ({ figure, value: value!, threshold }));
}

/** Whether an alert last raised at `last` (ms, or undefined) may be raised again at `now`. */
export function alertDue(last: number | undefined, now: number): boolean {
  return last === undefined || now - last >= ALERT_QUIET_MS;
}

export function alertText(title: string, a: Alert): string {
  return `${title}：${a.figure}使用率 ${Math.round(a.value)}% 已超过告警阈值 ${a.threshold}%`;
}

// ---- processes ----

/** Processes whose command, user or pid contains the query, ignoring case. */
export function filterProcs(procs: MonitorProc[] | null | undefined, query: string): MonitorProc[] {
  const q = query.trim().toLowerCase();
  const list = procs ?? [];
  if (!q) return list;
  return list.filter((p) => p.comm.toLowerCase().includes(q) || p.user.toLowerCase().includes(q) || String(p.pid).includes(q));
}

export type ProcSortKey = 'pid' | 'comm' | 'user' | 'cpu' | 'mem' | 'rss' | 'stat';

export function sortProcs(list: MonitorProc[], key: ProcSortKey, desc: boolean): MonitorProc[] {
  const sign = desc ? -1 : 1;
  return [...list].sort((a, b) => {
    const x = a[key];
    const y = b[key];
    const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
    return c * sign;
  });
}

/** A stopped process ("T…") can be continued, any other paused. */
export function procMenuState(stat: string): { pause: boolean; resume: boolean } {
  const stopped = stat.startsWith('T');
  return { pause: !stopped, resume: stopped };
}

export const SIGNAL_NAMES: Record<number, string> = { 9: 'SIGKILL', 15: 'SIGTERM', 18: 'SIGCONT', 19: 'SIGSTOP' };

export function signalName(signal: number): string {
  return SIGNAL_NAMES[signal] ?? 'SIGTERM';
}

export interface Question {
  title: string;
  message: string;
  okText: string;
  danger: boolean;
}

/** The confirmation before sending `signal` from the process menu. */
export function signalQuestion(signal: number, pid: number): Question {
  switch (signal) {
    case 9:
      return { title: '强制结束', message: `强制结束 PID ${pid}（SIGKILL，未保存的数据会丢失）？`, okText: '发送', danger: true };
    case 19:
      return { title: '暂停进程', message: `暂停 PID ${pid}（SIGSTOP）？`, okText: '发送', danger: false };
    case 18:
      return { title: '继续进程', message: `恢复 PID ${pid}（SIGCONT）？`, okText: '发送', danger: false };
    default:
      return { title: '结束进程', message: `向 PID ${pid} 发送 SIGTERM（优雅退出）？`, okText: '发送', danger: true };
  }
}

/** The table's "结束" button. */
export function endQuestion(p: Pick<MonitorProc, 'pid' | 'comm'>): Question {
  return { title: '结束进程', message: `结束进程 ${p.comm}（PID ${p.pid}）？将发送 SIGTERM 信号。`, okText: '结束', danger: true };
}

export function treeQuestion(pid: number): Question {
  return { title: '结束进程树', message: `结束 PID ${pid} 及其全部子进程（SIGTERM）？`, okText: '结束', danger: true };
}

export const NICE_CHOICES: { label: string; nice: number }[] = [
  { label: '高优先级（nice -10）', nice: -10 },
  { label: '普通（nice 0）', nice: 0 },
  { label: '低优先级（nice 10）', nice: 10 },
  { label: '最低（nice 19）', nice: 19 },
];

// ---- panel views ----

export type PanelView = 'installing' | 'needConsent' | 'denied' | 'error' | 'running';

export function panelView(mstate: string): PanelView {
  return mstate === 'installing' || mstate === 'needConsent' || mstate === 'denied' || mstate === 'running' ? mstate : 'error';
}
