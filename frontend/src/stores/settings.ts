// The back end's settings, the theme they set and the widths of the side panels kept with them.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { useBridge } from '../bridge';
import { invoke } from '../bridge/methods';
import { DEFAULT_FONT_FAMILY, fallbackSettings, type Settings } from '../bridge/records';

export const useSettings = defineStore('settings', () => {
  const bridge = useBridge();
  const settings = ref<Settings>(fallbackSettings());
  const sideWidth = ref(268);
  const monitorWidth = ref(280);
  let layoutTimer: ReturnType<typeof setTimeout> | null = null;

  function clampLayout(): void {
    const w = typeof window !== 'undefined' ? window.innerWidth : 1280;
    sideWidth.value = Math.min(Math.max(sideWidth.value, 260), Math.max(480, w * 0.6));
    monitorWidth.value = Math.min(Math.max(monitorWidth.value, 264), Math.min(560, Math.max(264, w * 0.5)));
  }

  function applyTheme(s: Settings): void {
    if (typeof document === 'undefined') return;
    const root = document.documentElement.style;
    if (s.accentColor) root.setProperty('--accent', s.accentColor);
    else root.removeProperty('--accent');
    if (s.bgColor) root.setProperty('--bg', s.bgColor);
    else root.removeProperty('--bg');
  }

  async function load(): Promise<void> {
    const loaded = { ...fallbackSettings(), ...(await invoke(bridge, 'GetSettings')) };
    let changed = false;
    if (!loaded.fontFamily.trim()) {
      loaded.fontFamily = DEFAULT_FONT_FAMILY;
      changed = true;
    }
    if (loaded.fontSize === 0 || loaded.fontSize === 15) {
      loaded.fontSize = 14;
      changed = true;
    }
    settings.value = loaded;
    if (changed) await invoke(bridge, 'SaveSettings', loaded).catch(() => {});
    applyTheme(loaded);
    if (loaded.layoutSideW > 0) sideWidth.value = loaded.layoutSideW;
    if (loaded.layoutMonitorW > 0 && loaded.layoutMonitorW !== 400 && loaded.layoutMonitorW !== 360)
      monitorWidth.value = loaded.layoutMonitorW;
    clampLayout();
  }

  function monitorInterval(): number {
    return settings.value.monitorIntervalSec > 0 ? settings.value.monitorIntervalSec : 2;
  }

  async function save(patch: Partial<Settings>): Promise<void> {
    const next = { ...settings.value, ...patch };
    if (next.keepaliveSec !== undefined) next.keepaliveSec = Math.min(Math.max(next.keepaliveSec, 0), 600);
    next.editorFontSize = Math.min(Math.max(next.editorFontSize, 0), 40);
    settings.value = next;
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

  return { settings, sideWidth, monitorWidth, load, save, monitorInterval, setLayoutWidth, flushLayout, cancelLayout };
});
