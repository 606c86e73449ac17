import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { useWorkbench } from './stores/workbench';
import App from './App.vue';
import { bridgeKey } from './bridge';
import { FakeBridge } from './bridge/fake';
import { emptySession, fallbackSettings } from './bridge/records';

function backEnd(): FakeBridge {
  return new FakeBridge()
    .handle('GetLaunchInfo', () => ({ mode: '', tab: '', item: '', sessionId: '' }))
    .handle('GetUiState', () => ({}))
    .handle('ListSessions', () => ({ folders: [], sessions: [] }))
    .handle('GetSettings', () => fallbackSettings())
    .handle('GetTransferHistory', () => '')
    .handle('WorkspaceLoad', () => '')
    .handle('GetAppState', () => ({ version: '1.0.0', dataDir: '/home/某人/.local/share/kelvane', vaultKeyReset: false }));
}

function mountWith(bridge: FakeBridge) {
  return mount(App, { global: { plugins: [createPinia()], provide: { [bridgeKey]: bridge }, stubs: { TerminalView: true } }, attachTo: document.body });
}

describe('first screen', () => {
  it('boots into the connection centre and shows the version and data directory', async () => {
    const w = mountWith(backEnd());
    expect(w.text()).toContain('正在加载');
    await flushPromises();
    expect(w.get('[data-testid=app-version]').text()).toBe('1.0.0');
    expect(w.get('[data-testid=data-dir]').text()).toBe('/home/某人/.local/share/kelvane');
    expect(w.text()).toContain('这里还没有连接');
    w.unmount();
  });

  it('shows the back end error text when GetAppState fails', async () => {
    const bridge = backEnd().handle('GetAppState', () => {
      throw new Error('打开数据库失败: disk I/O error');
    });
    const w = mountWith(bridge);
    await flushPromises();
    expect(document.body.querySelector('[data-testid=toast]')?.textContent).toContain('无法读取应用状态：打开数据库失败: disk I/O error');
    // The end-to-end start-up check looks for an alert.
    expect(document.body.querySelector('[role=alert]')?.textContent).toContain('无法读取应用状态');
    w.unmount();
  });

  it('in the settings window process it shows the settings centre and does not boot the workbench', async () => {
    const bridge = backEnd().handle('GetLaunchInfo', () => ({ mode: 'settings', tab: 'ssh', item: 'keepaliveSec', sessionId: '' }));
    const w = mountWith(bridge);
    await flushPromises();
    const called = bridge.calls.map((c) => c.method);
    for (const workbenchOnly of ['ListSessions', 'GetTransferHistory', 'WorkspaceLoad', 'TermOpen'])
      expect(called).not.toContain(workbenchOnly);
    expect(w.get('[data-testid=settings-centre]').attributes('data-category')).toBe('ssh');
    expect(w.get('[data-setting=keepaliveSec]').classes()).toContain('flash');
    w.unmount();
  });

  it('in a session window it opens that session alone, without the side panels', async () => {
    const bridge = backEnd()
      .handle('GetLaunchInfo', () => ({ mode: 'session', tab: '', item: '', sessionId: 'a' }))
      .handle('ListSessions', () => ({ folders: [], sessions: [{ ...emptySession(), id: 'a', name: '数据库', host: 'db.example', port: 22 }] }))
      .handle('WorkspaceLoad', () => JSON.stringify({ tabs: [{ sessionId: 'a', name: 'x' }], active: 'a' }))
      .handle('TermOpen', (sid) => ({ id: `t-${String(sid)}`, sessionId: sid, protocol: 'ssh', encoding: 'utf-8', serverVersion: '', hostKeyFp: '', viaJump: '' }))
      .handle('TermClose', () => undefined);
    const w = mountWith(bridge);
    await flushPromises();
    const called = bridge.calls.map((c) => c.method);
    expect(called.filter((m) => m === 'TermOpen')).toEqual(['TermOpen']);
    for (const skipped of ['SftpOpen', 'MonitorStart', 'CollectSessionInfo', 'WorkspaceLoad']) expect(called).not.toContain(skipped);
    expect(document.title).toBe('数据库 · Kelvane 岚');
    expect(w.find('[data-testid=session-problem]').exists()).toBe(false);
    w.unmount();
  });

  it('in a session window for a deleted session it says so', async () => {
    const bridge = backEnd().handle('GetLaunchInfo', () => ({ mode: 'session', tab: '', item: '', sessionId: 'gone' }));
    const w = mountWith(bridge);
    await flushPromises();
    expect(w.get('[data-testid=session-problem]').text()).toBe('会话不存在或已被删除');
    expect(bridge.calls.map((c) => c.method)).not.toContain('TermOpen');
    w.unmount();
  });
});

describe('application shortcuts', () => {
  const key = (target: EventTarget, k: string) =>
    target.dispatchEvent(new KeyboardEvent('keydown', { key: k, code: /^\d$/.test(k) ? `Digit${k}` : `Key${k.toUpperCase()}`, ctrlKey: true, bubbles: true, cancelable: true }));

  async function twoTerminals() {
    const bridge = backEnd()
      .handle('ListSessions', () => ({ folders: [], sessions: ['a', 'b'].map((id) => ({ ...emptySession(), id, name: id, host: `${id}.example`, port: 22 })) }))
      .handle('GetSettings', () => ({ ...fallbackSettings(), showConnLog: false }))
      .handle('TermOpen', (sid) => ({ id: `t-${String(sid)}`, sessionId: sid, protocol: 'ssh', encoding: 'utf-8', serverVersion: '', hostKeyFp: '', viaJump: '' }))
      .handle('TermClose', () => undefined);
    const w = mountWith(bridge);
    await flushPromises();
    const wb = useWorkbench();
    await wb.openSession('a');
    await wb.openSession('b');
    await flushPromises();
    return { w, wb };
  }

  it('work on the workbench: Ctrl+1 switches, Ctrl+W closes the active tab', async () => {
    const { w, wb } = await twoTerminals();
    key(document.body, '1');
    expect(wb.activeTab).toBe('t-a');
    key(document.body, 'w');
    expect(wb.mainTabs.map((t) => t.id)).toEqual(['t-b']);
    w.unmount();
  });

  it('leave typing and open dialogs alone', async () => {
    const { w, wb } = await twoTerminals();
    wb.page = 'connections';
    await flushPromises();
    const search = document.querySelector<HTMLInputElement>('.cc input')!;
    search.focus();
    key(search, 'w');
    wb.page = 'workbench';
    wb.quickConnectOpen = true;
    await flushPromises();
    const host = document.querySelector<HTMLInputElement>('[data-testid=qc-host]')!;
    key(host, 'w');
    key(document.body, '1');
    expect(wb.mainTabs.map((t) => t.id)).toEqual(['t-a', 't-b']);
    expect(wb.activeTab).toBe('t-b');
    w.unmount();
  });
});
