import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridgeKey } from '../../bridge';
import type { MonitorSample } from '../../bridge/records';
import { calls, session, settle, setup } from '../../stores/workbench.fixture';
import MonitorDock from './MonitorDock.vue';
import ProcMenu from './ProcMenu.vue';
import { sample } from './sample.fixture';

/** The dock, open, beside a terminal of session "web" whose monitor "m-web" is in `state`. */
async function dock(opts: { state?: string; message?: string; hidden?: string; open?: boolean; terminal?: boolean } = {}) {
  const ctx = setup({
    sessions: [session('web', { host: 'web.example', port: 2222, username: 'deploy', hasPassword: true })],
    settings: { showConnLog: false, monitorHiddenCards: opts.hidden ?? '' },
  });
  ctx.bridge
    .handle('MonitorStart', (sid) => ({ id: 'm-web', sessionId: sid, state: opts.state ?? 'running', message: opts.message }))
    .handle('CollectSessionInfo', () => ({ os: '' }));
  await ctx.wb.boot();
  if (opts.terminal !== false) await ctx.wb.openSession('web');
  await settle();
  ctx.wb.monitorOpen = opts.open ?? true;
  const w = mount(MonitorDock, { global: { plugins: [ctx.pinia], provide: { [bridgeKey]: ctx.bridge } }, attachTo: document.body });
  await flushPromises();
  const emit = async (s: MonitorSample) => {
    ctx.bridge.emit('monitor:sample', s);
    await flushPromises();
  };
  return { ...ctx, w, emit };
}

const buttons = (w: { findAll: (s: string) => { text: () => string }[] }) => w.findAll('.content button').map((b) => b.text());

afterEach(() => {
  document.body.innerHTML = '';
});

describe('monitor dock views', () => {
  it.each([
    ['installing', '', ['正在安装采集脚本…', '~/.sterrow/monitor'], []],
    ['needConsent', '', ['在服务器安装监控采集', '~/.sterrow/', '30 KB', '设置 → 监控 → 远程采集脚本，可改回每次询问'], ['安装并启用', '不安装', '卸载采集脚本']],
    ['denied', '', ['远程采集未安装'], ['安装并启用', '卸载采集脚本']],
    ['error', '无法解析远端主目录', ['采集已中断', '无法解析远端主目录'], ['重试', '卸载采集脚本']],
    ['error', '', ['采集已中断', '采集脚本安装或执行失败。'], ['重试', '卸载采集脚本']],
    ['running', '', ['等待采集数据…'], []],
  ])('state %s (message %j) shows its texts and buttons', async (state, message, texts, want) => {
    const { w } = await dock({ state, message });
    for (const t of texts) expect(w.text()).toContain(t);
    expect(buttons(w)).toEqual(want);
    w.unmount();
  });

  it('without a current terminal says so', async () => {
    const { w } = await dock({ terminal: false });
    expect(w.text()).toContain('当前页面没有连接');
    w.unmount();
  });

  it('the buttons drive the store: enable, decline', async () => {
    const { w, bridge } = await dock({ state: 'needConsent' });
    bridge.handle('MonitorEnable', () => ({ id: 'm-web', sessionId: 'web', state: 'running' })).handle('MonitorDecline', () => undefined);
    await w.get('[data-testid=monitor-enable]').trigger('click');
    await flushPromises();
    expect(calls(bridge, 'MonitorEnable')).toEqual([['web', 2]]);
    expect(w.text()).toContain('等待采集数据…');
    w.unmount();
  });

  it.each([
    ['widens when dragged left', 1000, 900, 380],
    ['stops at half the window (1024 px)', 1000, 200, 512],
    ['stops at 264 px', 1000, 1100, 264],
  ])('the left edge %s, and the width is saved', async (_name, from, to, want) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { w, wb, bridge } = await dock();
      Element.prototype.setPointerCapture = () => {};
      const edge = w.get('.edge');
      await edge.trigger('pointerdown', { clientX: from, pointerId: 1 });
      await edge.trigger('pointermove', { clientX: to, pointerId: 1 });
      await edge.trigger('pointerup', { clientX: to, pointerId: 1 });
      expect(wb.monitorWidth).toBe(want);
      expect((w.get('[data-testid=monitor-dock]').element as HTMLElement).style.width).toBe(`${want}px`);
      vi.advanceTimersByTime(600);
      await flushPromises();
      expect(calls(bridge, 'SaveSettings').at(-1)?.[0]).toMatchObject({ layoutMonitorW: want });
      w.unmount();
    } finally {
      vi.useRealTimers();
    }
  });

  it('folds to a strip labelled 监控 and unfolds', async () => {
    const { w, wb } = await dock({ open: false });
    expect(w.find('[data-testid=monitor-dock]').exists()).toBe(false);
    expect(w.get('[data-testid=monitor-unfold]').text()).toBe('监控');
    await w.get('[data-testid=monitor-unfold]').trigger('click');
    expect(wb.monitorOpen).toBe(true);
    expect(w.find('[data-testid=monitor-dock]').exists()).toBe(true);
    await w.get('[data-testid=monitor-fold]').trigger('click');
    expect(wb.monitorOpen).toBe(false);
    w.unmount();
  });
});

describe('monitor cards', () => {
  const cardIds = (w: { findAll: (s: string) => { attributes: (n: string) => string | undefined }[] }) =>
    w.findAll('.card').map((c) => c.attributes('data-testid'));

  it.each([
    ['', sample({ id: 'm-web' }), ['card-sys', 'card-cpu', 'card-mem', 'card-net', 'card-disk', 'card-proc']],
    ['cpu,net', sample({ id: 'm-web' }), ['card-sys', 'card-mem', 'card-disk', 'card-proc']],
    ['', sample({ id: 'm-web', disks: null }), ['card-sys', 'card-cpu', 'card-mem', 'card-net', 'card-proc']],
  ])('hidden %j: these cards show', async (hidden, s, want) => {
    const { w, emit } = await dock({ hidden });
    await emit(s);
    expect(cardIds(w)).toEqual(want);
    w.unmount();
  });

  it('with all six hidden the panel says so and how to bring them back', async () => {
    const { w, emit } = await dock({ hidden: 'sys,cpu,mem,net,disk,proc' });
    await emit(sample({ id: 'm-web' }));
    expect(w.text()).toContain('所有监控卡片已隐藏');
    expect(w.text()).toContain('在「设置 → 监控 → 显示卡片」中勾选要显示的卡片');
    expect(cardIds(w)).toEqual([]);
    w.unmount();
  });

  it('shows the figures of the sample with their load colours', async () => {
    const { w, emit } = await dock();
    await emit(
      sample({
        id: 'm-web',
        uptime: 2 * 86400 + 3 * 3600,
        cpu: { usage: 71.25, cores: 3, perCore: [12.3, 75, 95.5] },
        nets: [{ iface: 'eth0', rxRate: 1536, txRate: 12.34, rxTotal: 0, txTotal: 0 }],
      }),
    );
    expect(w.get('[data-testid=card-sys]').text()).toContain('deploy@web.example:2222');
    expect(w.get('[data-testid=uptime]').text()).toBe('运行 2 天 3 小时');
    const cores = w.findAll('[data-testid=cpu-core]').map((c) => [c.get('.label').text(), c.get('.val').text(), c.get('.val').classes().filter((k) => k !== 'val')]);
    expect(cores).toEqual([
      ['核 0', '12.3%', []],
      ['核 1', '75.0%', ['warn']],
      ['核 2', '95.5%', ['bad']],
    ]);
    expect(w.get('[data-testid=net-rx]').text()).toBe('1.50 MB/s');
    expect(w.get('[data-testid=net-tx]').text()).toBe('12.3 KB/s');
    expect(w.get('[data-testid=mem-used]').text()).toBe('70%');
    w.unmount();
  });

  it.each([
    ['', true],
    ['proc', false],
  ])('clicking a core with %j hidden opens the top five: %s', async (hidden, opens) => {
    const { w, emit } = await dock({ hidden });
    await emit(sample({ id: 'm-web' }));
    await w.get('[data-testid=cpu-core]').trigger('click');
    await flushPromises();
    expect(document.querySelector('[data-testid=proc-top]') !== null).toBe(opens);
    w.unmount();
  });
});

describe('process menu', () => {
  it.each([
    ['S', { '暂停进程（SIGSTOP）': false, '继续进程（SIGCONT）': true }],
    ['T', { '暂停进程（SIGSTOP）': true, '继续进程（SIGCONT）': false }],
  ])('state %s: which of pause and continue are disabled', async (stat, want) => {
    const { pinia, bridge } = setup();
    const w = mount(ProcMenu, {
      props: { proc: { pid: 5, comm: 'x', user: 'u', cpu: 0, mem: 0, rss: 0, stat }, sessionId: 'web', x: 0, y: 0 },
      global: { plugins: [pinia], provide: { [bridgeKey]: bridge } },
      attachTo: document.body,
    });
    await flushPromises();
    const items = [...document.querySelectorAll<HTMLButtonElement>('[data-testid=proc-menu] button')];
    expect(items.map((b) => b.textContent)).toEqual([
      '查看详情…',
      '结束进程（SIGTERM）',
      '强制结束（SIGKILL）',
      '结束进程树…',
      '暂停进程（SIGSTOP）',
      '继续进程（SIGCONT）',
      '调整优先级 ▸',
      '复制 PID',
      '复制命令名',
    ]);
    const disabled = Object.fromEntries(items.filter((b) => b.textContent! in want).map((b) => [b.textContent, b.disabled]));
    expect(disabled).toEqual(want);
    w.unmount();
  });
});
