import { createPinia } from 'pinia';
import { createApp } from 'vue';
import { describe, expect, it } from 'vitest';
import { bridgeKey } from './bridge';
import { FakeBridge } from './bridge/fake';
import { fallbackSettings } from './bridge/records';
import { installTestHook, type TestHook } from './testHook';

function appOn(bridge: FakeBridge) {
  return createApp({}).provide(bridgeKey, bridge).use(createPinia());
}

describe('the end-to-end test hook', () => {
  it('is absent unless the page was loaded for a test', () => {
    const win: { __kelvaneTest?: TestHook; __kelvaneTestHooks?: boolean } = {};
    installTestHook(appOn(new FakeBridge()), win);
    expect(win.__kelvaneTest).toBeUndefined();
  });

  it('reaches the stores in the app, bridge included', async () => {
    const bridge = new FakeBridge().handle('SaveSettings', () => undefined).handle('GetNote', (id) => ({ id }));
    const win: { __kelvaneTest?: TestHook; __kelvaneTestHooks?: boolean } = { __kelvaneTestHooks: true };
    installTestHook(appOn(bridge), win);
    const hook = win.__kelvaneTest!;
    expect(hook.sftpTabId()).toBe('');
    expect(hook.sessionId('none')).toBe('');
    await hook.saveSettings({ editorPath: '/usr/bin/vi' });
    const saved = bridge.calls.filter((c) => c.method === 'SaveSettings').map((c) => c.args[0]);
    expect(saved).toEqual([{ ...fallbackSettings(), editorPath: '/usr/bin/vi' }]);
    expect(await hook.call('GetNote', 'n1')).toEqual({ id: 'n1' });
  });
});
