import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import App from './App.vue';
import { bridgeKey } from './bridge';
import { FakeBridge } from './bridge/fake';
import { fallbackSettings } from './bridge/records';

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
  return mount(App, { global: { plugins: [createPinia()], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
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
    w.unmount();
  });

  it('in the settings window process it does not boot the workbench', async () => {
    const bridge = backEnd().handle('GetLaunchInfo', () => ({ mode: 'settings', tab: '', item: '', sessionId: '' }));
    const w = mountWith(bridge);
    await flushPromises();
    expect(bridge.calls.map((c) => c.method)).toEqual(['GetLaunchInfo']);
    w.unmount();
  });
});
