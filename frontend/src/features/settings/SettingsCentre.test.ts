import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createApp } from 'vue';
import { bridgeKey } from '../../bridge';
import { FakeBridge } from '../../bridge/fake';
import { fallbackSettings, type Settings } from '../../bridge/records';
import { useNotifications } from '../../stores/notifications';
import { PREVIEW_KEY, useSettings } from '../../stores/settings';
import { calls } from '../../stores/workbench.fixture';
import SettingsCentre from './SettingsCentre.vue';

function backEnd() {
  const db = { settings: { ...fallbackSettings() } as Settings, ui: {} as Record<string, string> };
  const bridge = new FakeBridge()
    .handle('GetSettings', () => ({ ...db.settings }))
    .handle('SaveSettings', (s) => void (db.settings = { ...(s as Settings) }))
    .handle('GetUiState', () => ({ ...db.ui }))
    .handle('SaveUiState', (m) => void Object.assign(db.ui, m))
    .handle('ListKnownHosts', () => [{ host: '10.0.0.5', port: 2222, keyType: 'ssh-ed25519', fingerprint: 'SHA256:abc', addedAt: 1700000000 }])
    .handle('DeleteKnownHost', () => undefined)
    .handle('GetAppState', () => ({ version: '1.0.0', dataDir: '/d', vaultKeyReset: false }));
  return { db, bridge };
}

async function open(bridge: FakeBridge, props: { mode: 'window' | 'dialog'; tab?: string; item?: string }) {
  const pinia = createPinia();
  const app = createApp({}).use(pinia).provide(bridgeKey, bridge);
  setActivePinia(pinia);
  // The main window has its settings before it opens the dialog.
  if (props.mode === 'dialog') await app.runWithContext(() => useSettings().load());
  const w = mount(SettingsCentre, { props, global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
  await flushPromises();
  return { w, notes: useNotifications(), prefs: useSettings() };
}

const toasts = (notes: ReturnType<typeof useNotifications>) => notes.toasts.map((t) => `${t.type}:${t.message}`);

describe('settings centre', () => {
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  it('highlights the item it was opened on for 2.6 seconds', async () => {
    vi.useFakeTimers();
    const { bridge } = backEnd();
    const { w } = await open(bridge, { mode: 'window', tab: 'monitor', item: 'monitorHiddenCards' });
    const row = () => w.get('[data-setting=monitorHiddenCards]');
    expect(w.get('[data-testid=settings-centre]').attributes('data-category')).toBe('monitor');
    expect(row().classes()).toContain('flash');
    await vi.advanceTimersByTimeAsync(2500);
    expect(row().classes()).toContain('flash');
    await vi.advanceTimersByTimeAsync(200);
    expect(row().classes()).not.toContain('flash');
  });

  it('saves what was changed here over what another window saved meanwhile', async () => {
    const { db, bridge } = backEnd();
    const { w } = await open(bridge, { mode: 'window', tab: 'terminal' });
    await w.get('[data-testid=set-fontSize]').setValue('40');
    await w.get('[data-testid=set-fontSize]').trigger('change');
    db.settings = { ...db.settings, layoutSideW: 420, scrollback: 2000 };
    await w.get('[data-testid=settings-save]').trigger('click');
    await flushPromises();
    expect(db.settings).toMatchObject({ fontSize: 30, layoutSideW: 420, scrollback: 2000 });
    expect(w.find('[data-testid=settings-dirty]').exists()).toBe(false);
  });

  it('has nothing unsaved after saving rules the back end stores with its keys in another order', async () => {
    const { db, bridge } = backEnd();
    // The stored text comes back with its keys sorted, as a JSON library may write it.
    bridge.handle('SaveSettings', (s) => {
      const saved = { ...(s as Settings) };
      if (saved.highlightRules) {
        const sorted = (JSON.parse(saved.highlightRules) as Record<string, unknown>[]).map((r) =>
          Object.fromEntries(Object.keys(r).sort().map((k) => [k, r[k]])),
        );
        saved.highlightRules = JSON.stringify(sorted);
      }
      db.settings = saved;
    });
    const { w } = await open(bridge, { mode: 'window', tab: 'terminal' });
    await w.get('[data-testid=rules-default]').trigger('click');
    expect(w.find('[data-testid=settings-dirty]').exists()).toBe(true);
    await w.get('[data-testid=settings-save]').trigger('click');
    await flushPromises();
    expect(db.settings.highlightRules).toMatch(/^\[\{"caseSensitive"/);
    expect(w.find('[data-testid=settings-dirty]').exists()).toBe(false);
  });

  it('puts an added font first, ahead of the generic family', async () => {
    const { db, bridge } = backEnd();
    db.settings = { ...db.settings, fontFamily: 'Consolas, monospace' };
    const { w } = await open(bridge, { mode: 'window', tab: 'terminal' });
    await w.get('[data-testid=font-add]').setValue('Fira Code');
    await w.get('[data-testid=font-add]').trigger('keydown', { key: 'Enter' });
    expect(w.findAll('[data-testid=font-list] li').map((li) => li.find('span').text())).toEqual(['Fira Code', 'Consolas', 'monospace']);
    await w.get('[data-testid=settings-save]').trigger('click');
    await flushPromises();
    expect(db.settings.fontFamily).toBe('"Fira Code", Consolas, monospace');
  });

  it('applies and saves a colour scheme as soon as it is clicked', async () => {
    const { db, bridge } = backEnd();
    const { w } = await open(bridge, { mode: 'dialog', tab: 'terminal' });
    await w.get('[data-testid=scheme-dracula]').trigger('click');
    await flushPromises();
    expect(db.settings.colorScheme).toBe('dracula');
    expect(w.find('[data-testid=settings-dirty]').exists()).toBe(false);
  });

  it.each([
    ['', 'error:读取文件失败', 'ops-dark'],
    ['[1,2]', 'error:不是合法的配色 JSON 文件', 'ops-dark'],
    ['{not json', 'error:不是合法的配色 JSON 文件', 'ops-dark'],
    ['{"background":"#101010"}', 'success:配色已导入并应用', 'custom'],
  ])('importing a scheme file holding %o says %s', async (text, said, scheme) => {
    const { db, bridge } = backEnd();
    bridge.handle('PickLocalFile', () => '/tmp/scheme.json').handle('ReadLocalTextFile', () => text);
    const { w, notes } = await open(bridge, { mode: 'dialog', tab: 'terminal' });
    await w.get('[data-testid=scheme-import]').trigger('click');
    await flushPromises();
    expect(toasts(notes)).toContain(said);
    expect(db.settings.colorScheme).toBe(scheme);
    expect(calls(bridge, 'ReadLocalTextFile')).toEqual([['/tmp/scheme.json', 1048576]]);
  });

  it.each([
    [true, () => undefined, 'success:已在桌面创建快捷方式', true],
    [true, () => { throw new Error('没有桌面文件夹'); }, 'error:创建失败：没有桌面文件夹', false],
    [false, () => 0, 'info:桌面上没有本程序的图标', false],
    [false, () => 2, 'success:已从桌面删除快捷方式', false],
    [false, () => { throw new Error('权限不足'); }, 'error:删除失败：权限不足', true],
  ])('switching the desktop shortcut to %s', async (on, answer, said, stored) => {
    const { db, bridge } = backEnd();
    db.settings.desktopShortcut = !on;
    bridge.handle('CreateDesktopShortcut', answer).handle('RemoveDesktopShortcut', answer);
    const { w, notes } = await open(bridge, { mode: 'dialog', tab: 'system' });
    await w.get('[data-testid=set-desktopShortcut]').setValue(on);
    await flushPromises();
    expect(toasts(notes)).toContain(said);
    expect(db.settings.desktopShortcut).toBe(stored);
    // A failed switch turns back.
    expect((w.get('[data-testid=set-desktopShortcut]').element as HTMLInputElement).checked).toBe(stored);
  });

  it('publishes the look being edited 150 ms after a change, and clears it when the window goes', async () => {
    vi.useFakeTimers();
    const { db, bridge } = backEnd();
    const { w } = await open(bridge, { mode: 'window', tab: 'appearance' });
    await w.get('[data-testid=ui-theme-sakura]').trigger('click');
    await vi.advanceTimersByTimeAsync(100);
    expect(db.ui[PREVIEW_KEY]).toBeUndefined();
    await vi.advanceTimersByTimeAsync(100);
    expect(JSON.parse(db.ui[PREVIEW_KEY]!)).toMatchObject({ uiTheme: 'sakura', uiScale: 100 });
    expect(db.settings.uiTheme).toBe('midnight');
    window.dispatchEvent(new Event('pagehide'));
    await flushPromises();
    expect(db.ui[PREVIEW_KEY]).toBe('');
  });

  it('deletes a known host by host, port and key type after asking', async () => {
    const { bridge } = backEnd();
    let deleted = false;
    bridge.handle('DeleteKnownHost', () => void (deleted = true));
    bridge.handle('ListKnownHosts', () => (deleted ? [] : [{ host: '10.0.0.5', port: 2222, keyType: 'ssh-ed25519', fingerprint: 'SHA256:abc', addedAt: 1700000000 }]));
    const { w, notes } = await open(bridge, { mode: 'dialog', tab: 'hosts' });
    expect(w.get('[data-testid=known-hosts]').text()).toContain('SHA256:abc');
    await w.get('[data-testid="host-delete-10.0.0.5:2222"]').trigger('click');
    await flushPromises();
    notes.dialogs[0]!.resolve(true);
    await flushPromises();
    expect(calls(bridge, 'DeleteKnownHost')).toEqual([['10.0.0.5', 2222, 'ssh-ed25519']]);
    // The list is read again and shows the host gone.
    expect(w.find('[data-testid=known-hosts]').exists()).toBe(false);
    expect(w.text()).toContain('还没有可信主机');
  });

  it('records a shortcut from the keys pressed and refuses one without Ctrl or Alt', async () => {
    const { bridge } = backEnd();
    const { w } = await open(bridge, { mode: 'dialog', tab: 'system' });
    const field = w.get('[data-testid=shortcut-settings]');
    await field.trigger('focus');
    await field.trigger('keydown', { key: 'k' });
    expect((field.element as HTMLInputElement).value).toBe('');
    await field.trigger('keydown', { key: 'k', ctrlKey: true, altKey: true });
    expect((field.element as HTMLInputElement).value).toBe('Ctrl+Alt+K');
    await w.get('[data-testid=settings-save]').trigger('click');
    await flushPromises();
    expect(JSON.parse(useSettings().settings.shortcuts)).toEqual({ settings: 'Ctrl+Alt+K' });
  });
});
