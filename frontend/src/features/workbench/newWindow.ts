// "在新窗口打开": a saved session's terminal in a window of its own (another process).
import { useBridge } from '../../bridge';
import { errorText, invoke, isUnknownMethod } from '../../bridge/methods';
import { useNotifications } from '../../stores/notifications';

export function useNewWindow() {
  const bridge = useBridge();
  const notes = useNotifications();

  async function openInNewWindow(sessionId: string): Promise<void> {
    try {
      await invoke(bridge, 'OpenSessionWindow', sessionId);
    } catch (err) {
      if (isUnknownMethod(err)) notes.toast('当前版本不支持多窗口', 'warning');
      else notes.toast(`打开新窗口失败：${errorText(err)}`, 'error');
    }
  }

  return { openInNewWindow };
}
