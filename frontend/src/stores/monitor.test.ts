import { afterEach, describe, expect, it, vi } from 'vitest';
import { fallbackSettings, type MonitorSample, type Settings } from '../bridge/records';
import { sample } from '../features/monitor/sample.fixture';
import { useMonitor } from './monitor';
import { calls, session, settle, setup } from './workbench.fixture';

interface MonitorSetup {
  state?: string;
  settings?: Partial<Settings>;
  sessions?: string[];
}

/** Open terminals for the sessions (first one current); each gets monitor "m-<session>" in `state`. */
async function monitorSetup(opts: MonitorSetup = {}) {
  const ids = opts.sessions ?? ['web'];
  const ctx = setup({ sessions: ids.map((id) => session(id)), settings: { showConnLog: false, ...opts.settings } });
  ctx.bridge
    .handle('MonitorStart', (sid) => ({ id: `m-${String(sid)}`, sessionId: sid, state: opts.state ?? 'running' }))
    .handle('MonitorStop', () => undefined)
    .handle('CollectSessionInfo', () => ({ os: '' }));
  await ctx.wb.boot();
  for (const id of [...ids].reverse()) await ctx.wb.openSession(id);
  await settle();
  const mon = useMonitor();
  const mtab = (sid = ids[0]!) => ctx.wb.panelOf('monitor', sid)!;
  return { ...ctx, mon, mtab };
}

function rates(rx: number[], tx: number[]): MonitorSample['nets'] {
  return rx.map((r, i) => ({ iface: `eth${i}`, rxRate: r, txRate: tx[i]!, rxTotal: 0, txTotal: 0 }));
}

afterEach(() => {
  vi.useRealTimers();
});

describe('consent and the agent', () => {
  it('enabling shows "installing" until the answer, then its state; the settings are read again', async () => {
    const { bridge, wb, mon, mtab } = await monitorSetup({ state: 'needConsent' });
    let answer!: (v: unknown) => void;
    bridge.handle('MonitorEnable', () => new Promise((r) => (answer = r)));
    bridge.handle('GetSettings', () => ({ ...fallbackSettings(), monitorPlugin: 'allow' }));
    const done = mon.enable('web');
    await settle();
    expect(mtab().data.mstate).toBe('installing');
    expect(calls(bridge, 'MonitorEnable')).toEqual([['web', 2]]);
    answer({ id: 'm-web', sessionId: 'web', state: 'running' });
    await done;
    expect(mtab().data).toEqual({ mstate: 'running', message: '' });
    expect(wb.settings.monitorPlugin).toBe('allow');
    expect(wb.toasts).toEqual([]);
  });

  it.each([
    ['a refusal of the call', () => Promise.reject(new Error('SFTP 不可用：denied')), { mstate: 'error', message: 'SFTP 不可用：denied' }],
    ['an error state in the answer', () => ({ id: 'm-web', sessionId: 'web', state: 'error', message: '无法解析远端主目录' }), { mstate: 'error', message: '无法解析远端主目录' }],
  ])('enabling ends in the error view after %s', async (_name, handler, want) => {
    const { bridge, mon, mtab } = await monitorSetup({ state: 'needConsent' });
    bridge.handle('MonitorEnable', handler);
    await mon.enable('web');
    expect(mtab().data).toEqual(want);
  });

  it('declining marks the panel denied and reads the settings again', async () => {
    const { bridge, wb, mon, mtab } = await monitorSetup({ state: 'needConsent' });
    bridge.handle('MonitorDecline', () => undefined);
    bridge.handle('GetSettings', () => ({ ...fallbackSettings(), monitorPlugin: 'deny' }));
    await mon.decline('web');
    expect(calls(bridge, 'MonitorDecline')).toEqual([['web']]);
    expect(mtab().data.mstate).toBe('denied');
    expect(wb.settings.monitorPlugin).toBe('deny');
  });

  it.each([
    ['removed', () => undefined, ['已卸载远端采集脚本', 'success']],
    ['refused', () => Promise.reject(new Error('连接不可用：gone')), ['卸载失败：连接不可用：gone', 'error']],
  ])('uninstalling asks first; %s, the panel is denied', async (_name, handler, toast) => {
    const { bridge, wb, mon, mtab } = await monitorSetup();
    bridge.handle('MonitorUninstall', handler);
    bridge.emit('monitor:sample', sample({ id: 'm-web' }));
    const done = mon.uninstall('web');
    await settle();
    expect(wb.dialog).toMatchObject({
      title: '卸载采集脚本',
      message: '卸载远端采集脚本？将停止本连接的监控，并删除服务器上的 ~/.sterrow/monitor。',
      okText: '卸载',
    });
    wb.dialog!.resolve(true);
    await done;
    expect(calls(bridge, 'MonitorUninstall')).toEqual([['web']]);
    expect(mtab().data.mstate).toBe('denied');
    expect(mon.samples['m-web']).toBeUndefined();
    expect(wb.toasts.map((t) => [t.message, t.type])).toEqual([toast]);
  });

  it('a cancelled uninstall calls nothing and keeps the monitor running', async () => {
    const { bridge, wb, mon, mtab } = await monitorSetup();
    bridge.handle('MonitorUninstall', () => undefined);
    const done = mon.uninstall('web');
    await settle();
    wb.dialog!.resolve(false);
    await done;
    expect(calls(bridge, 'MonitorUninstall')).toEqual([]);
    expect(mtab().data.mstate).toBe('running');
  });
});

describe('samples and errors', () => {
  it('keeps the latest sample and charts the rate sums from the second sample on', async () => {
    const { bridge, mon } = await monitorSetup();
    bridge.emit('monitor:sample', sample({ id: 'm-web', nets: rates([100, 1], [5, 5]) }));
    expect(mon.rates['m-web']).toBeUndefined();
    bridge.emit('monitor:sample', sample({ id: 'm-web', nets: rates([2, 3], [4, 0.5]) }));
    bridge.emit('monitor:sample', sample({ id: 'm-web', nets: null, uptime: 99 }));
    expect(mon.rates['m-web']).toEqual({ rx: [5, 0], tx: [4.5, 0] });
    expect(mon.samples['m-web']!.uptime).toBe(99);
  });

  it('ignores samples of monitors without a panel, and forgets a panel that closes', async () => {
    const { bridge, wb, mon, mtab } = await monitorSetup();
    bridge.emit('monitor:sample', sample({ id: 'm-other' }));
    expect(mon.samples).toEqual({});
    bridge.emit('monitor:sample', sample({ id: 'm-web' }));
    bridge.emit('monitor:sample', sample({ id: 'm-web' }));
    await wb.closeTab(wb.currentTerm!.id);
    expect(calls(bridge, 'MonitorStop')).toEqual([['m-web']]);
    expect(mtab()).toBeUndefined();
    expect(mon.samples).toEqual({});
    expect(mon.rates).toEqual({});
  });

  it('a restarted monitor does not chart its first sample again', async () => {
    const { bridge, mon } = await monitorSetup();
    bridge.handle('MonitorEnable', () => ({ id: 'm-web', sessionId: 'web', state: 'running' }));
    bridge.emit('monitor:sample', sample({ id: 'm-web', nets: rates([1], [1]) }));
    bridge.emit('monitor:sample', sample({ id: 'm-web', nets: rates([2], [2]) }));
    await mon.enable('web');
    bridge.emit('monitor:sample', sample({ id: 'm-web', nets: rates([900], [900]) }));
    bridge.emit('monitor:sample', sample({ id: 'm-web', nets: rates([3], [3]) }));
    expect(mon.rates['m-web']).toEqual({ rx: [3], tx: [3] });
  });

  it.each([
    ['running', { id: 'm-web', message: '采集已中断：采集超时' }, { mstate: 'error', message: '采集已中断：采集超时' }],
    ['running', { id: 'm-web', message: '' }, { mstate: 'error', message: '采集已中断' }],
    ['running', { id: 'm-web' }, { mstate: 'error', message: '采集已中断' }],
    ['denied', { id: 'm-web', message: 'late' }, { mstate: 'denied', message: '' }],
    ['running', { id: 'm-other', message: 'x' }, { mstate: 'running', message: '' }],
  ])('"monitor:error" on a %s monitor: %j', async (state, event, want) => {
    const { bridge, mtab } = await monitorSetup({ state });
    bridge.emit('monitor:error', event);
    expect(mtab().data).toEqual(want);
  });

  it('the status bar follows the current terminal\'s monitor only', async () => {
    const { bridge, wb, mon } = await monitorSetup({ sessions: ['web', 'db'] });
    expect(wb.currentTerm!.sessionId).toBe('web');
    bridge.emit('monitor:sample', sample({ id: 'm-db', nets: rates([7], [8]), uptime: 5 }));
    expect(mon.live).toBeNull();
    bridge.emit('monitor:sample', sample({ id: 'm-web', nets: rates([1.5, 2], [0.25, 0]), uptime: 3600 }));
    expect(mon.live).toEqual({ rx: 3.5, tx: 0.25, uptime: 3600 });
    wb.activate(wb.tabs.find((t) => t.kind === 'term' && t.sessionId === 'db')!.id);
    expect(mon.live).toEqual({ rx: 7, tx: 8, uptime: 5 });
  });
});

describe('alerts', () => {
  const cpu = (usage: number) => ({ usage, cores: 1, perCore: [usage] });
  const alerting = { monitorAlertEnabled: true, monitorAlertCpu: 90, monitorAlertMem: 0, monitorAlertDisk: 0 };

  it('a monitor at 95 % CPU with threshold 90 warns once, and again only after 5 minutes', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    vi.setSystemTime(new Date('2026-01-01T00:00:00Z'));
    const { bridge, wb } = await monitorSetup({ settings: alerting });
    const warnings = () => wb.toasts.filter((t) => t.type === 'warning').map((t) => t.message);
    bridge.emit('monitor:sample', sample({ id: 'm-web', cpu: cpu(95) }));
    expect(warnings()).toEqual(['web · 监控：CPU使用率 95% 已超过告警阈值 90%']);
    // Shown for 8 s, not the usual 3.6 s.
    vi.advanceTimersByTime(7900);
    expect(warnings()).toEqual(['web · 监控：CPU使用率 95% 已超过告警阈值 90%']);
    vi.advanceTimersByTime(200);
    expect(warnings()).toEqual([]);
    vi.setSystemTime(new Date('2026-01-01T00:04:59Z'));
    bridge.emit('monitor:sample', sample({ id: 'm-web', cpu: cpu(97) }));
    expect(warnings()).toEqual([]);
    vi.setSystemTime(new Date('2026-01-01T00:05:00Z'));
    bridge.emit('monitor:sample', sample({ id: 'm-web', cpu: cpu(96.6) }));
    expect(warnings()).toEqual(['web · 监控：CPU使用率 97% 已超过告警阈值 90%']);
  });

  it('the quiet time is per session and per figure', async () => {
    const { bridge, wb } = await monitorSetup({ sessions: ['web', 'db'], settings: { ...alerting, monitorAlertMem: 30 } });
    bridge.emit('monitor:sample', sample({ id: 'm-web', cpu: cpu(95) }));
    bridge.emit('monitor:sample', sample({ id: 'm-db', cpu: cpu(95) }));
    bridge.emit('monitor:sample', sample({ id: 'm-web', cpu: cpu(95) }));
    expect(wb.toasts.map((t) => t.message)).toEqual([
      'web · 监控：CPU使用率 95% 已超过告警阈值 90%',
      'web · 监控：内存使用率 40% 已超过告警阈值 30%',
      'db · 监控：CPU使用率 95% 已超过告警阈值 90%',
      'db · 监控：内存使用率 40% 已超过告警阈值 30%',
    ]);
  });
});

describe('process actions', () => {
  it('the full table asks its monitor for every process while it is open, and no longer once closed', async () => {
    const { bridge, wb, mon } = await monitorSetup();
    bridge.handle('MonitorSetAllProcs', () => undefined);
    mon.openProcs('m-web', 'top');
    await settle();
    expect(calls(bridge, 'MonitorSetAllProcs')).toEqual([]);
    mon.openProcs('m-web', 'table');
    await settle();
    expect(calls(bridge, 'MonitorSetAllProcs')).toEqual([['m-web', true]]);
    mon.procDialog = null;
    await settle();
    expect(calls(bridge, 'MonitorSetAllProcs')).toEqual([['m-web', true], ['m-web', false]]);
    bridge.handle('MonitorSetAllProcs', () => Promise.reject(new Error('监控不存在或已结束')));
    mon.openProcs('m-web', 'table');
    await settle();
    expect(wb.toasts.map((t) => t.message)).toEqual(['读取全部进程失败：监控不存在或已结束']);
  });

  it.each([
    [15, '结束进程', '向 PID 4242 发送 SIGTERM（优雅退出）？', '已发送 SIGTERM → 4242'],
    [9, '强制结束', '强制结束 PID 4242（SIGKILL，未保存的数据会丢失）？', '已发送 SIGKILL → 4242'],
    [19, '暂停进程', '暂停 PID 4242（SIGSTOP）？', '已发送 SIGSTOP → 4242'],
    [18, '继续进程', '恢复 PID 4242（SIGCONT）？', '已发送 SIGCONT → 4242'],
  ])('signal %d is confirmed, sent for the session, and reported', async (sig, title, message, done) => {
    const { bridge, wb, mon } = await monitorSetup();
    bridge.handle('MonitorKill', () => undefined);
    const sending = mon.signal('web', 4242, sig);
    await settle();
    expect(wb.dialog).toMatchObject({ title, message, okText: '发送' });
    wb.dialog!.resolve(true);
    expect(await sending).toBe(true);
    expect(calls(bridge, 'MonitorKill')).toEqual([['web', 4242, sig]]);
    expect(wb.toasts.map((t) => t.message)).toEqual([done]);
  });

  it('a refused confirmation sends nothing; a failed send says why', async () => {
    const { bridge, wb, mon } = await monitorSetup();
    bridge.handle('MonitorKill', () => Promise.reject(new Error('kill 返回失败: No such process EXIT:1')));
    const cancelled = mon.signal('web', 1, 9);
    await settle();
    wb.dialog!.resolve(false);
    expect(await cancelled).toBe(false);
    expect(calls(bridge, 'MonitorKill')).toEqual([]);
    const failed = mon.end('web', { pid: 77, comm: 'sleep', user: 'u', cpu: 0, mem: 0, rss: 0, stat: 'S' });
    await settle();
    expect(wb.dialog).toMatchObject({ title: '结束进程', message: '结束进程 sleep（PID 77）？将发送 SIGTERM 信号。' });
    wb.dialog!.resolve(true);
    expect(await failed).toBe(false);
    expect(calls(bridge, 'MonitorKill')).toEqual([['web', 77, 15]]);
    expect(wb.toasts.map((t) => [t.message, t.type])).toEqual([['发送失败：kill 返回失败: No such process EXIT:1', 'error']]);
  });

  it.each([
    ['ends', () => undefined, '已结束进程树 → 300'],
    ['fails', () => Promise.reject(new Error('执行失败: x')), '结束失败：执行失败: x'],
  ])('the tree kill asks, sends SIGTERM to the tree, and %s', async (_name, handler, toast) => {
    const { bridge, wb, mon } = await monitorSetup();
    bridge.handle('MonitorKillTree', handler);
    const killing = mon.killTree('web', 300);
    await settle();
    expect(wb.dialog).toMatchObject({ title: '结束进程树', message: '结束 PID 300 及其全部子进程（SIGTERM）？' });
    wb.dialog!.resolve(true);
    await killing;
    expect(calls(bridge, 'MonitorKillTree')).toEqual([['web', 300, 15]]);
    expect(wb.toasts.map((t) => t.message)).toEqual([toast]);
  });

  it.each([
    ['succeeds', () => undefined, '已将 PID 300 的 nice 调整为 -10'],
    ['fails', () => Promise.reject(new Error('renice 返回失败: denied')), '调整失败：renice 返回失败: denied'],
  ])('renice %s', async (_name, handler, toast) => {
    const { bridge, wb, mon } = await monitorSetup();
    bridge.handle('MonitorRenice', handler);
    await mon.renice('web', 300, -10);
    expect(calls(bridge, 'MonitorRenice')).toEqual([['web', 300, -10]]);
    expect(wb.toasts.map((t) => t.message)).toEqual([toast]);
  });

  it('details come from the session; a failure says so and opens nothing', async () => {
    const { bridge, wb, mon } = await monitorSetup();
    const info = { pid: 300, ppid: 1, user: 'kvtest', state: 'S', exe: '/usr/bin/sleep', cwd: '/home/kvtest', cmdline: 'sleep 1000' };
    bridge.handle('MonitorProcDetail', () => info);
    await mon.showDetail('web', 300);
    expect(calls(bridge, 'MonitorProcDetail')).toEqual([['web', 300]]);
    expect(mon.detail).toEqual({ ...info, sessionId: 'web' });
    mon.detail = null;
    bridge.handle('MonitorProcDetail', () => Promise.reject(new Error('会话未连接，无法执行操作')));
    await mon.showDetail('web', 301);
    expect(mon.detail).toBeNull();
    expect(wb.toasts.map((t) => t.message)).toEqual(['读取进程详情失败：会话未连接，无法执行操作']);
  });

  it('copies through the bridge clipboard; the password is read from the session first', async () => {
    const { bridge, wb, mon } = await monitorSetup();
    bridge.handle('ClipboardSetText', () => undefined).handle('SessionPassword', () => 's3cret');
    await mon.copy('4242');
    await mon.copyPassword('web');
    expect(calls(bridge, 'SessionPassword')).toEqual([['web']]);
    expect(calls(bridge, 'ClipboardSetText')).toEqual([['4242'], ['s3cret']]);
    bridge.handle('SessionPassword', () => Promise.reject(new Error('没有保存的密码')));
    await mon.copyPassword('web');
    expect(calls(bridge, 'ClipboardSetText')).toEqual([['4242'], ['s3cret']]);
    expect(wb.toasts.map((t) => t.message)).toEqual(['已复制', '已复制', '复制失败：没有保存的密码']);
  });
});
