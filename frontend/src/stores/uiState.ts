// The back end's string map of UI state ("sterrow." keys): read at once, written in 400 ms batches.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { useBridge } from '../bridge';
import { invoke } from '../bridge/methods';

export const useUiState = defineStore('uiState', () => {
  const bridge = useBridge();
  const map = ref<Record<string, string>>({});
  let pending: Record<string, string> = {};
  let timer: ReturnType<typeof setTimeout> | null = null;

  function get(key: string): string | undefined {
    return map.value[key];
  }

  function set(key: string, value: string): void {
    map.value = { ...map.value, [key]: value };
    pending[key] = value;
    if (timer !== null) return;
    timer = setTimeout(() => void flush(), 400);
  }

  async function flush(): Promise<void> {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const batch = pending;
    pending = {};
    if (Object.keys(batch).length) await invoke(bridge, 'SaveUiState', batch).catch(() => {});
  }

  async function load(): Promise<void> {
    let stored: Record<string, string> = {};
    try {
      stored = (await invoke(bridge, 'GetUiState')) ?? {};
    } catch {
      stored = {};
    }
    const moved: Record<string, string> = {};
    try {
      for (let i = window.localStorage.length - 1; i >= 0; i--) {
        const key = window.localStorage.key(i);
        if (!key || !key.startsWith('sterrow.') || key.startsWith('sterrow.split.')) continue;
        const value = window.localStorage.getItem(key);
        if (!(key in stored) && value !== null) moved[key] = value;
        window.localStorage.removeItem(key);
      }
    } catch {
      // No local storage: nothing to move.
    }
    map.value = { ...stored, ...moved };
    if (Object.keys(moved).length) await invoke(bridge, 'SaveUiState', moved).catch(() => {});
  }

  /** Drops the batch that waits (the store is going away). */
  function cancel(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    pending = {};
  }

  return { map, get, set, flush, load, cancel };
});
