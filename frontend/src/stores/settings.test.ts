import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApp } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { bridgeKey } from '../bridge';
import { FakeBridge } from '../bridge/fake';
import { fallbackSettings, type Settings } from '../bridge/records';
import { themeById } from '../features/settings/themes';
import { calls, settle } from './workbench.fixture';
import { PREVIEW_KEY, useSettings } from './settings';
import { useTabs } from './tabs';

/** A back end shared with "another window": its settings, UI state and settings-window flag. */
function backEnd() {
  const db = {
    settings: { ...fallbackSettings() } as Settings,
    ui: {} as Record<string, string>,
    windowOpen: false,
  };
  const bridge = new FakeBridge()
    .handle('GetSettings', () => ({ ...db.settings }))
    .handle('SaveSettings', (s) => void (db.settings = { ...(s as Settings) }))
    .handle('GetUiState', () => ({ ...db.ui }))
    .handle('SaveUiState', (m) => void Object.assign(db.ui, m))
    .handle('IsSettingsWindowOpen', () => db.windowOpen)
    .handle('MonitorSetInterval', () => undefined);
  const app = createApp({});
  app.provide(bridgeKey, bridge);
  const pinia = createPinia();
  app.use(pinia);
  setActivePinia(pinia);
  const prefs = app.runWithContext(() => useSettings());
  const tabs = app.runWithContext(() => useTabs());
  return { db, bridge, prefs, tabs };
}

const cssVar = (name: string) => document.documentElement.style.getPropertyValue(name);
const preview = (over: Record<string, unknown>) =>
  JSON.stringify({ uiTheme: 'midnight', accentColor: '', bgColor: '', followSystem: false, uiFont: '', uiScale: 100, ...over });

describe('windows kept in step', () => {
  let stop: (() => void) | null = null;
  beforeEach(() => {
    vi.useFakeTimers();
    document.documentElement.removeAttribute('style');
  });
  afterEach(() => {
    stop?.();
    stop = null;
    vi.useRealTimers();
  });

  it('adopts settings saved by another window within a second and recolours the page', async () => {
    const { db, prefs } = backEnd();
    await prefs.load();
    stop = prefs.startSync();
    db.settings = { ...db.settings, accentColor: '#ff8800', uiTheme: 'sakura', fontSize: 18 };
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(prefs.settings.fontSize).toBe(18);
    expect(cssVar('--accent')).toBe('#ff8800');
    expect(cssVar('--bg')).toBe(themeById('sakura').bg);
  });

  it('reads again at once when the window gains focus', async () => {
    const { db, prefs } = backEnd();
    await prefs.load();
    const focus = vi.fn();
    stop = prefs.startSync(focus);
    db.settings = { ...db.settings, scrollback: 500 };
    // No timer runs here: only the focus can have read the new value.
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(prefs.settings.scrollback).toBe(500);
    expect(focus).toHaveBeenCalled();
  });

  it('keeps a change saved here while an older answer was on its way', async () => {
    const { db, bridge, prefs } = backEnd();
    await prefs.load();
    let answer: (s: Settings) => void = () => {};
    bridge.handle('GetSettings', () => new Promise<Settings>((resolve) => (answer = resolve)));
    const old = { ...db.settings };
    const round = prefs.syncOnce();
    await prefs.save({ fontSize: 20 });
    answer(old);
    await round;
    expect(prefs.settings.fontSize).toBe(20);
  });

  it('pushes a changed monitor interval to the open monitors', async () => {
    const { db, bridge, prefs, tabs } = backEnd();
    await prefs.load();
    tabs.insert({ id: 'm1', kind: 'monitor', title: 'a · 监控', sessionId: 's', closable: false, pinned: false, state: 'open', data: { mstate: 'running', message: '' } });
    db.settings = { ...db.settings, monitorIntervalSec: 5 };
    await prefs.syncOnce();
    expect(calls(bridge, 'MonitorSetInterval')).toEqual([['m1', 5]]);
    await prefs.syncOnce();
    expect(calls(bridge, 'MonitorSetInterval')).toEqual([['m1', 5]]);
  });

  it('shows the open settings window\'s preview and returns to the saved look when it is emptied', async () => {
    const { db, prefs } = backEnd();
    await prefs.load();
    db.windowOpen = true;
    db.ui[PREVIEW_KEY] = preview({ accentColor: '#00ff00', uiScale: 120 });
    await prefs.syncOnce();
    expect(cssVar('--accent')).toBe('#00ff00');
    expect(document.documentElement.style.getPropertyValue('zoom')).toBe('1.2');
    // A preview is only a look: the settings themselves are what was saved.
    expect(prefs.settings.accentColor).toBe('');
    db.ui[PREVIEW_KEY] = '';
    await prefs.syncOnce();
    expect(cssVar('--accent')).toBe(themeById('midnight').accent);
    expect(document.documentElement.style.getPropertyValue('zoom')).toBe('');
  });

  it('clears a preview left behind by a settings window that is gone', async () => {
    const { db, prefs } = backEnd();
    await prefs.load();
    db.windowOpen = false;
    db.ui[PREVIEW_KEY] = preview({ accentColor: '#00ff00' });
    await prefs.syncOnce();
    expect(db.ui[PREVIEW_KEY]).toBe('');
    expect(cssVar('--accent')).toBe(themeById('midnight').accent);
  });

  it('ignores a preview it cannot read', async () => {
    const { db, prefs } = backEnd();
    await prefs.load();
    db.windowOpen = true;
    db.ui[PREVIEW_KEY] = '{not json';
    await prefs.syncOnce();
    expect(cssVar('--accent')).toBe(themeById('midnight').accent);
    expect(db.ui[PREVIEW_KEY]).toBe('');
  });
});

describe('a settings window that ends', () => {
  it('takes its preview with it although nobody cleared the value', async () => {
    const { db, prefs } = backEnd();
    await prefs.load();
    db.windowOpen = true;
    db.ui[PREVIEW_KEY] = preview({ accentColor: '#00ff00' });
    await prefs.syncOnce();
    expect(cssVar('--accent')).toBe('#00ff00');
    db.windowOpen = false;
    await prefs.syncOnce();
    // Unchanged, so still shown until the end of the window is known.
    expect(cssVar('--accent')).toBe('#00ff00');
    prefs.forgetPreview();
    await prefs.syncOnce();
    expect(cssVar('--accent')).toBe(themeById('midnight').accent);
    expect(db.ui[PREVIEW_KEY]).toBe('');
  });
});
