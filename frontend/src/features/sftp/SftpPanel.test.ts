import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { afterEach, describe, expect, it } from 'vitest';
import { createApp } from 'vue';
import { bridgeKey } from '../../bridge';
import { FakeBridge } from '../../bridge/fake';
import { fallbackSettings } from '../../bridge/records';
import { useWorkbench, type TabOf } from '../../stores/workbench';
import SftpPanel from './SftpPanel.vue';

async function panel(ui: Record<string, string>) {
  const bridge = new FakeBridge()
    .handle('GetUiState', () => ui)
    .handle('SaveUiState', () => undefined)
    .handle('GetAppState', () => ({ version: '1', dataDir: '/d', vaultKeyReset: false }))
    .handle('ListSessions', () => ({ folders: [], sessions: [] }))
    .handle('GetSettings', () => ({ ...fallbackSettings(), restoreWorkspace: false }))
    .handle('GetTransferHistory', () => '')
    .handle('LocalHome', () => '/home/me')
    .handle('SftpList', (_v, dir) => ({ path: dir, entries: [] }))
    .handle('LocalList', () => []);
  // The stores exist, with the UI state loaded, before the panel is drawn.
  const pinia = createPinia();
  const host = createApp({});
  host.provide(bridgeKey, bridge);
  host.use(pinia);
  const wb = host.runWithContext(() => useWorkbench());
  await wb.boot();
  const tab = { uid: 1, id: 'v1', kind: 'sftp', title: 't', sessionId: 's1', closable: true, pinned: false, state: 'open', data: { id: 'v1', home: '/home/u', serverVersion: '', cwd: '/srv' } } as TabOf<'sftp'>;
  const w = mount(SftpPanel, { props: { tab }, global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
  await flushPromises();
  return { w, wb };
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('file panel layout', () => {
  it.each([
    ['nothing stored', {}, 'calc(70% - 3px)'],
    ['a stored 0.9 is ignored', { 'sterrow.sftpSplit': '0.9' }, 'calc(70% - 3px)'],
    ['a stored 0.4 is used', { 'sterrow.sftpSplit': '0.4' }, 'calc(40% - 3px)'],
  ])('remote pane height with %s', async (_name, ui, basis) => {
    const { w } = await panel(ui);
    expect((w.get('.remote').element as HTMLElement).style.flexBasis).toBe(basis);
    w.unmount();
  });

  it('a collapsed local pane is not drawn, and the toggle brings it back and remembers', async () => {
    const { w, wb } = await panel({ 'sterrow.sftpLocalCollapsed': '1' });
    expect(w.find('[data-testid=pane-local]').exists()).toBe(false);
    await w.get('[data-testid=local-toggle]').trigger('click');
    expect(w.find('[data-testid=pane-local]').exists()).toBe(true);
    expect(wb.uiGet('sterrow.sftpLocalCollapsed')).toBe('0');
    w.unmount();
  });

  it('opens the remote pane in the tab\'s tracked directory and the local one at home', async () => {
    const { w } = await panel({});
    expect(w.get<HTMLInputElement>('[data-testid=sftp-cwd]').element.value).toBe('/srv');
    expect(w.get<HTMLInputElement>('[data-testid=local-cwd]').element.value).toBe('/home/me');
    w.unmount();
  });
});
