// Opening the settings: in their own window when the back end can start one, else (and always in
// browser mode) as a dialog in this window.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { inBrowserMode, useBridge } from '../../bridge';
import { errorText, invoke, isUnknownMethod } from '../../bridge/methods';
import { useNotifications } from '../../stores/notifications';

export const useSettingsCentre = defineStore('settingsCentre', () => {
  const bridge = useBridge();
  const notes = useNotifications();
  /** The category and item the in-window dialog opens with; null while it is closed. */
  const dialog = ref<{ tab: string; item: string } | null>(null);

  async function open(tab = '', item = ''): Promise<void> {
    if (inBrowserMode()) {
      dialog.value = { tab, item };
      return;
    }
    try {
      await invoke(bridge, 'OpenSettingsWindow', tab, item);
    } catch (err) {
      if (isUnknownMethod(err)) notes.toast('当前版本不支持独立设置窗口', 'warning');
      else notes.toast(`独立设置窗口打开失败，已在主窗口内打开设置：${errorText(err)}`, 'warning');
      dialog.value = { tab, item };
    }
  }

  function close(): void {
    dialog.value = null;
  }

  return { dialog, open, close };
});
