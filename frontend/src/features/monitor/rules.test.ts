import { describe, expect, it } from 'vitest';
import type { MonitorProc } from '../../bridge/records';
import { sample } from './sample.fixture';
import {
  alertDue,
  alertText,
  allCardsHidden,
  chartPoints,
  endQuestion,
  filterProcs,
  hostLabel,
  loadLevel,
  memShares,
  overThresholds,
  panelView,
  procMenuState,
  pushRates,
  shownCards,
  signalQuestion,
  sortProcs,
  treeQuestion,
  uptimeText,
} from './rules';

const G = 1024 ** 3;
const M = 1024 ** 2;

function proc(pid: number, comm: string, over: Partial<MonitorProc> = {}): MonitorProc {
  return { pid, comm, user: 'root', cpu: 0, mem: 0, rss: 0, stat: 'S', ...over };
}

describe('figures', () => {
  it.each([
    [0, '0 分'],
    [59, '0 分'],
    [61, '1 分'],
    [3599, '59 分'],
    [3600, '1 小时 0 分'],
    [3 * 3600 + 25 * 60 + 9, '3 小时 25 分'],
    [86399, '23 小时 59 分'],
    [86400, '1 天 0 小时'],
    [12 * 86400 + 5 * 3600 + 59 * 60, '12 天 5 小时'],
  ])('uptime %d s reads %s', (s, want) => {
    expect(uptimeText(s)).toBe(want);
  });

  it.each([
    [0, ''],
    [69.9, ''],
    [70, 'warn'],
    [89.9, 'warn'],
    [90, 'bad'],
    [100, 'bad'],
  ])('load %d%% is coloured %j', (p, want) => {
    expect(loadLevel(p)).toBe(want);
  });

  it.each([
    ['h.example', 'root', 22, 'root@h.example'],
    ['h.example', 'deploy', 2222, 'deploy@h.example:2222'],
    ['h.example', '', 0, 'h.example'],
    ['h.example', '', 2200, 'h.example:2200'],
  ])('server %s user %j port %d reads %s', (host, user, port, want) => {
    expect(hostLabel(host, user, port)).toBe(want);
  });
});

describe('memory shares', () => {
  it.each([
    ['usual', { totalKb: 1000, freeKb: 100, buffersKb: 50, cachedKb: 150 }, { used: 70, cache: 20, free: 10, usedBytes: 700 * 1024 }],
    ['no total: shares of one byte, nothing used', { totalKb: 0, freeKb: 0, buffersKb: 0, cachedKb: 0 }, { used: 0, cache: 0, free: 0, totalBytes: 1 }],
    // Counters read at slightly different moments may add up to more than the total.
    ['free and cache above the total', { totalKb: 100, freeKb: 80, buffersKb: 10, cachedKb: 30 }, { used: 0, usedBytes: 0, free: 80 }],
  ])('%s', (_name, mem, want) => {
    const shares = memShares({ ...sample().mem, ...mem });
    for (const [k, v] of Object.entries(want)) expect(shares[k as keyof typeof shares], k).toBeCloseTo(v, 6);
  });
});

describe('cards', () => {
  it.each([
    ['', sample(), ['sys', 'cpu', 'mem', 'net', 'disk', 'proc']],
    ['cpu,net', sample(), ['sys', 'mem', 'disk', 'proc']],
    [' cpu , NET ,bogus', sample(), ['sys', 'mem', 'disk', 'proc']],
    ['', sample({ disks: [] }), ['sys', 'cpu', 'mem', 'net', 'proc']],
    ['', sample({ disks: null }), ['sys', 'cpu', 'mem', 'net', 'proc']],
    ['sys,proc', null, ['cpu', 'mem', 'net', 'disk']],
    ['sys,cpu,mem,net,disk,proc', sample(), []],
  ])('hidden %j shows %j', (setting, s, want) => {
    expect(shownCards(setting, s)).toEqual(want);
  });

  it.each([
    ['sys,cpu,mem,net,disk,proc', true],
    ['proc,disk,net,mem,cpu,sys,', true],
    ['sys,cpu,mem,net,disk', false],
    ['', false],
  ])('all hidden with %j: %s', (setting, want) => {
    expect(allCardsHidden(setting)).toBe(want);
  });
});

describe('network chart', () => {
  it('keeps the last 60 pairs, oldest dropped first', () => {
    let h = { rx: [] as number[], tx: [] as number[] };
    for (let i = 0; i < 65; i++) h = pushRates(h, i, -i);
    expect(h.rx[0]).toBe(5);
    expect(h.rx.at(-1)).toBe(64);
    expect(h.tx[0]).toBe(-5);
    expect(h.rx.length).toBe(60);
  });

  it.each([
    ['scaled to its own maximum, right-aligned', [1, 4, 2], 59, 40, '57,30 58,0 59,20'],
    ['all zero lies on the floor', [0, 0], 59, 40, '58,40 59,40'],
    ['empty', [], 59, 40, ''],
  ])('%s', (_name, values, w, h, want) => {
    expect(chartPoints(values, w, h)).toBe(want);
  });
});

describe('alerts', () => {
  const on = { monitorAlertEnabled: true, monitorAlertCpu: 90, monitorAlertMem: 80, monitorAlertDisk: 95 };
  const disks = (...usage: number[]) => usage.map((u, i) => ({ ...sample().disks![0]!, mount: `/d${i}`, usage: u }));

  it.each([
    ['below every threshold', on, sample({ cpu: { usage: 89.9, cores: 1, perCore: null } }), []],
    ['CPU at its threshold', on, sample({ cpu: { usage: 90, cores: 1, perCore: null } }), [['CPU', 90, 90]]],
    ['memory above', on, sample({ mem: { ...sample().mem, usage: 81.4 } }), [['内存', 81.4, 80]]],
    ['the fullest disk decides', on, sample({ disks: disks(10, 96.2, 40) }), [['磁盘', 96.2, 95]]],
    ['no disks, no disk figure', { ...on, monitorAlertDisk: 1 }, sample({ disks: null }), []],
    ['a threshold of 0 is off', { ...on, monitorAlertCpu: 0 }, sample({ cpu: { usage: 100, cores: 1, perCore: null } }), []],
    ['a negative threshold is off', { ...on, monitorAlertCpu: -1 }, sample({ cpu: { usage: 100, cores: 1, perCore: null } }), []],
    ['switched off', { ...on, monitorAlertEnabled: false }, sample({ cpu: { usage: 100, cores: 1, perCore: null } }), []],
    [
      'all three at once, in order',
      { ...on, monitorAlertMem: 10, monitorAlertDisk: 10 },
      sample({ cpu: { usage: 95, cores: 1, perCore: null } }),
      [
        ['CPU', 95, 90],
        ['内存', 40, 10],
        ['磁盘', 50, 10],
      ],
    ],
  ])('%s', (_name, settings, s, want) => {
    expect(overThresholds(s, settings).map((a) => [a.figure, a.value, a.threshold])).toEqual(want);
  });

  it.each([
    [undefined, 0, true],
    [1000, 1000, false],
    [1000, 1000 + 299_999, false],
    [1000, 1000 + 300_000, true],
  ])('last alert at %j, now %d: due %s', (last, now, want) => {
    expect(alertDue(last, now)).toBe(want);
  });

  it.each([
    [{ figure: 'CPU' as const, value: 95.4, threshold: 90 }, 'web · 监控：CPU使用率 95% 已超过告警阈值 90%'],
    [{ figure: '内存' as const, value: 88.5, threshold: 80 }, 'web · 监控：内存使用率 89% 已超过告警阈值 80%'],
    [{ figure: '磁盘' as const, value: 100, threshold: 95 }, 'web · 监控：磁盘使用率 100% 已超过告警阈值 95%'],
  ])('%j reads %s', (a, want) => {
    expect(alertText('web · 监控', a)).toBe(want);
  });
});

describe('processes', () => {
  const list = [proc(1, 'systemd'), proc(812, 'sshd', { user: 'root' }), proc(4242, 'Nginx', { user: 'www-data' }), proc(77, 'bash', { user: 'kvtest' })];

  it.each([
    ['', [1, 812, 4242, 77]],
    ['  ', [1, 812, 4242, 77]],
    ['NGINX', [4242]],
    ['www', [4242]],
    ['KVTest', [77]],
    ['42', [4242]],
    ['2', [812, 4242]],
    ['nothing-like-it', []],
  ])('filter %j keeps %j', (q, want) => {
    expect(filterProcs(list, q).map((p) => p.pid)).toEqual(want);
  });

  it('filters a sample without a list', () => {
    expect(filterProcs(null, 'x')).toEqual([]);
  });

  it.each([
    ['pid', false, [1, 77, 812, 4242]],
    ['pid', true, [4242, 812, 77, 1]],
    ['comm', false, [77, 4242, 812, 1]],
    ['user', false, [77, 1, 812, 4242]],
  ] as const)('sorted by %s (descending %s)', (key, desc, want) => {
    expect(sortProcs(list, key, desc).map((p) => p.pid)).toEqual(want);
  });

  it('sorts numbers as numbers and keeps the input untouched', () => {
    const byCpu = [proc(1, 'a', { cpu: 9.5 }), proc(2, 'b', { cpu: 10.1 }), proc(3, 'c', { cpu: 2 })];
    expect(sortProcs(byCpu, 'cpu', true).map((p) => p.pid)).toEqual([2, 1, 3]);
    expect(byCpu.map((p) => p.pid)).toEqual([1, 2, 3]);
  });

  it.each([
    ['S', { pause: true, resume: false }],
    ['R+', { pause: true, resume: false }],
    ['T', { pause: false, resume: true }],
    ['Tl', { pause: false, resume: true }],
    ['t', { pause: true, resume: false }],
    ['', { pause: true, resume: false }],
  ])('state %j: %j', (stat, want) => {
    expect(procMenuState(stat)).toEqual(want);
  });

  it.each([
    [9, '强制结束', '强制结束 PID 4242（SIGKILL，未保存的数据会丢失）？'],
    [19, '暂停进程', '暂停 PID 4242（SIGSTOP）？'],
    [18, '继续进程', '恢复 PID 4242（SIGCONT）？'],
    [15, '结束进程', '向 PID 4242 发送 SIGTERM（优雅退出）？'],
    [2, '结束进程', '向 PID 4242 发送 SIGTERM（优雅退出）？'],
  ])('signal %d asks %s: %s, with 发送', (sig, title, message) => {
    expect(signalQuestion(sig, 4242)).toMatchObject({ title, message, okText: '发送' });
  });

  it('the table and the tree ask their own questions', () => {
    expect(endQuestion(proc(4242, 'nginx')).message).toBe('结束进程 nginx（PID 4242）？将发送 SIGTERM 信号。');
    expect(treeQuestion(4242)).toMatchObject({ title: '结束进程树', message: '结束 PID 4242 及其全部子进程（SIGTERM）？' });
  });
});

describe('panel views', () => {
  it.each([
    ['running', 'running'],
    ['needConsent', 'needConsent'],
    ['denied', 'denied'],
    ['installing', 'installing'],
    ['error', 'error'],
    ['', 'error'],
    ['something new', 'error'],
  ])('state %j shows %s', (mstate, want) => {
    expect(panelView(mstate)).toBe(want);
  });
});
