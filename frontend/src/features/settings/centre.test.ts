import { createPinia, setActivePinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { createApp } from 'vue';
import { bridgeKey } from '../../bridge';
import { FakeBridge } from '../../bridge/fake';
import { useNotifications } from '../../stores/notifications';
import { useNewWindow } from '../workbench/newWindow';
import { calls } from '../../stores/workbench.fixture';
import { useSettingsCentre } from './centre';

function within(bridge: FakeBridge) {
  const app = createApp({}).provide(bridgeKey, bridge);
  const pinia = createPinia();
  app.use(pinia);
  setActivePinia(pinia);
  return app.runWithContext(() => ({ centre: useSettingsCentre(), notes: useNotifications(), windows: useNewWindow() }));
}

const said = (notes: ReturnType<typeof useNotifications>) => notes.toasts.map((t) => `${t.type}:${t.message}`);

describe('opening the settings', () => {
  it.each([
    ['a running back end', () => undefined, [], null],
    ['an old back end', null, ['warning:当前版本不支持独立设置窗口'], { tab: 'ssh', item: 'keepaliveSec' }],
    [
      'a window that cannot start',
      () => {
        throw new Error('浏览器模式下无法打开独立窗口');
      },
      ['warning:独立设置窗口打开失败，已在主窗口内打开设置：浏览器模式下无法打开独立窗口'],
      { tab: 'ssh', item: 'keepaliveSec' },
    ],
  ])('with %s', async (_name, answer, toasts, dialog) => {
    const bridge = new FakeBridge();
    if (answer) bridge.handle('OpenSettingsWindow', answer);
    const { centre, notes } = within(bridge);
    await centre.open('ssh', 'keepaliveSec');
    expect(said(notes)).toEqual(toasts);
    expect(centre.dialog).toEqual(dialog);
    if (answer) expect(calls(bridge, 'OpenSettingsWindow')).toEqual([['ssh', 'keepaliveSec']]);
  });
});

describe('opening a session in a new window', () => {
  it.each([
    ['a running back end', () => undefined, []],
    ['an old back end', null, ['warning:当前版本不支持多窗口']],
    [
      'a window that cannot start',
      () => {
        throw new Error('启动窗口失败: 找不到程序文件');
      },
      ['error:打开新窗口失败：启动窗口失败: 找不到程序文件'],
    ],
  ])('with %s', async (_name, answer, toasts) => {
    const bridge = new FakeBridge();
    if (answer) bridge.handle('OpenSessionWindow', answer);
    const { windows, notes } = within(bridge);
    await windows.openInNewWindow('s1');
    expect(said(notes)).toEqual(toasts);
  });
});
