// A plausible sample for tests, to be varied per case.
import type { MonitorSample } from '../../bridge/records';

export function sample(over: Partial<MonitorSample> = {}): MonitorSample {
  return {
    id: 'm1',
    ts: 0,
    sys: { distro: 'Debian GNU/Linux', version: '12', kernel: '6.1', arch: 'x86_64', tz: 'GMT+0000 UTC', hostname: 'h' },
    cpu: { usage: 10, cores: 2, perCore: [5, 15] },
    mem: { totalKb: 1000, freeKb: 100, usedKb: 0, availKb: 0, buffersKb: 50, cachedKb: 150, swapTotalKb: 0, swapUsedKb: 0, usage: 40 },
    disks: [{ mount: '/', dev: '/dev/sda1', fsType: 'ext4', totalKb: 100, usedKb: 50, availKb: 50, usage: 50, readKBs: 0, writeKBs: 0 }],
    nets: [],
    load: [0, 0, 0],
    running: 1,
    total: 10,
    uptime: 0,
    procs: [],
    ...over,
  };
}
