// The back end's settings, the look they give the page and the widths of the side panels kept with
// them. Every window keeps its copy in step with the others: the settings window is another
// process, so changes arrive by asking the back end once a second and on focus.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { useBridge } from '../bridge';
import { invoke } from '../bridge/methods';
import { DEFAULT_FONT_FAMILY, fallbackSettings, type Settings } from '../bridge/records';
import { appearanceOf, applyLook, parseAppearance, resolveLook, systemPrefersDark, type Appearance } from '../features/settings/themes';
import { useTabs } from './tabs';

/** UI-state key under which the settings window publishes the look being edited. */
export const PREVIEW_KEY = 'sterrow.settingsPreview';
export const SYNC_MS = 1000;

export const useSettings = defineStore('settings', () => {
  const bridge = useBridge();
  const settings = ref<Settings>(fallbackSettings());
  const sideWidth = ref(268);
  const monitorWidth = ref(280);
  /** The look shown over the saved settings: a preview from the settings window or centre. */
  const preview = ref<Appearance | null>(null);
  let layoutTimer: ReturnType<typeof setTimeout> | null = null;
  /** The settings as the back end last gave or took them; a poll adopts only what differs. */
  let lastSeen = '';
  /** Bumped by each local save, so that a poll begun before it cannot bring back older values. */
  let generation = 0;
  let lastPreviewText: string | undefined;

  function clampLayout(): void {
    const w = typeof window !== 'undefined' ? window.innerWidth : 1280;
    sideWidth.value = Math.min(Math.max(sideWidth.value, 260), Math.max(480, w * 0.6));
    monitorWidth.value = Math.min(Math.max(monitorWidth.value, 264), Math.min(560, Math.max(264, w * 0.5)));
  }

  function applyAppearance(): void {
    if (typeof document === 'undefined') return;
    applyLook(resolveLook(preview.value ?? appearanceOf(settings.value), systemPrefersDark()));
  }

  /** Shows `look` over the saved settings, or the saved look again with null. */
  function setPreview(look: Appearance | null): void {
    preview.value = look ? appearanceOf(look) : null;
    applyAppearance();
  }

  function adopt(loaded: Settings): void {
    settings.value = loaded;
    lastSeen = JSON.stringify(loaded);
    applyAppearance();
    if (loaded.layoutSideW > 0) sideWidth.value = loaded.layoutSideW;
    if (loaded.layoutMonitorW > 0 && loaded.layoutMonitorW !== 400 && loaded.layoutMonitorW !== 360)
      monitorWidth.value = loaded.layoutMonitorW;
    clampLayout();
  }

  async function fetchSettings(): Promise<Settings> {
    return { ...fallbackSettings(), ...(await invoke(bridge, 'GetSettings')) };
  }

  async function load(): Promise<void> {
    const loaded = await fetchSettings();
    let changed = false;
    if (!loaded.fontFamily.trim()) {
      loaded.fontFamily = DEFAULT_FONT_FAMILY;
      changed = true;
    }
    if (loaded.fontSize === 0 || loaded.fontSize === 15) {
      loaded.fontSize = 14;
      changed = true;
    }
    adopt(loaded);
    if (changed) await invoke(bridge, 'SaveSettings', loaded).catch(() => {});
  }

  function monitorInterval(): number {
    return settings.value.monitorIntervalSec > 0 ? settings.value.monitorIntervalSec : 2;
  }

  async function save(patch: Partial<Settings>): Promise<void> {
    const next = { ...settings.value, ...patch };
    if (next.keepaliveSec !== undefined) next.keepaliveSec = Math.min(Math.max(next.keepaliveSec, 0), 600);
    next.editorFontSize = Math.min(Math.max(next.editorFontSize, 0), 40);
    generation++;
    const looked = JSON.stringify(appearanceOf(settings.value));
    settings.value = next;
    lastSeen = JSON.stringify(next);
    if (JSON.stringify(appearanceOf(next)) !== looked) applyAppearance();
    await invoke(bridge, 'SaveSettings', next);
  }

  function setLayoutWidth(which: 'side' | 'monitor', px: number): void {
    if (which === 'side') sideWidth.value = px;
    else monitorWidth.value = px;
    clampLayout();
    if (layoutTimer !== null) clearTimeout(layoutTimer);
    layoutTimer = setTimeout(() => void flushLayout(), 500);
  }

  async function flushLayout(): Promise<void> {
    if (layoutTimer === null) return;
    clearTimeout(layoutTimer);
    layoutTimer = null;
    await save({ layoutSideW: Math.round(sideWidth.value), layoutMonitorW: Math.round(monitorWidth.value) }).catch(() => {});
  }

  /** Drops a pending layout save (at dispose). */
  function cancelLayout(): void {
    if (layoutTimer !== null) clearTimeout(layoutTimer);
    layoutTimer = null;
  }

  // ---- keeping windows in step ----

  function pushMonitorInterval(): void {
    const interval = monitorInterval();
    for (const t of useTabs().tabs.filter((t) => t.kind === 'monitor'))
      void invoke(bridge, 'MonitorSetInterval', t.id, interval).catch(() => {});
  }

  async function settingsWindowOpen(): Promise<boolean> {
    return Boolean(await invoke(bridge, 'IsSettingsWindowOpen').catch(() => false));
  }

  let polling: Promise<void> | null = null;

  /** The settings window ended: the next round looks at the preview again, even if unchanged. */
  function forgetPreview(): void {
    lastPreviewText = undefined;
    void syncOnce();
  }

  /** One round: adopt settings saved elsewhere, then follow the settings window's preview. */
  function syncOnce(): Promise<void> {
    polling ??= (async () => {
      try {
        const started = generation;
        const loaded = await fetchSettings().catch(() => null);
        if (loaded && started === generation && JSON.stringify(loaded) !== lastSeen) {
          const interval = monitorInterval();
          adopt(loaded);
          if (monitorInterval() !== interval) pushMonitorInterval();
        }
        const state = await invoke(bridge, 'GetUiState').catch(() => null);
        if (!state) return;
        const text = state[PREVIEW_KEY] ?? '';
        if (text === lastPreviewText) return;
        lastPreviewText = text;
        const look = text ? parseAppearance(text) : null;
        if (look && (await settingsWindowOpen())) {
          setPreview(look);
          return;
        }
        // Empty, unreadable, or left behind by a settings window that is gone.
        if (text) {
          await invoke(bridge, 'SaveUiState', { [PREVIEW_KEY]: '' }).catch(() => {});
          lastPreviewText = '';
        }
        setPreview(null);
      } finally {
        polling = null;
      }
    })();
    return polling;
  }

  /**
   * Polls once a second and whenever the window gains focus or becomes visible; `onFocus` also
   * runs on focus (the main window re-reads whether the settings window is open). Returns the stop.
   */
  function startSync(onFocus?: () => void): () => void {
    const timer = setInterval(() => void syncOnce(), SYNC_MS);
    const focused = () => {
      void syncOnce();
      onFocus?.();
    };
    const shown = () => {
      if (document.visibilityState === 'visible') void syncOnce();
    };
    window.addEventListener('focus', focused);
    document.addEventListener('visibilitychange', shown);
    const scheme = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: light)') : null;
    scheme?.addEventListener?.('change', applyAppearance);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', focused);
      document.removeEventListener('visibilitychange', shown);
      scheme?.removeEventListener?.('change', applyAppearance);
    };
  }

  return {
    settings,
    sideWidth,
    monitorWidth,
    preview,
    load,
    save,
    adopt,
    monitorInterval,
    setLayoutWidth,
    flushLayout,
    cancelLayout,
    setPreview,
    applyAppearance,
    syncOnce,
    forgetPreview,
    startSync,
    settingsWindowOpen,
  };
});
