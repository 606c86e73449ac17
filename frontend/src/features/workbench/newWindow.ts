// "在新窗口打开": a saved session's terminal in a window of its own: another process of the program,
// or in browser mode another browser tab on the same back end.
import { fragmentValue, sessionWindowUrl, tokenFromFragment } from '../../base/fragment';
import { inBrowserMode, useBridge } from '../../bridge';
import { errorText, invoke, isUnknownMethod } from '../../bridge/methods';
import { useNotifications } from '../../stores/notifications';

/** The session a browser-mode session window was opened for ('' in every other page). */
export function sessionOfThisPage(loc: Location = window.location): string {
  return inBrowserMode(loc) ? (fragmentValue(loc.hash, 'session') ?? '') : '';
}

export function useNewWindow() {
  const bridge = useBridge();
  const notes = useNotifications();

  async function openInNewWindow(sessionId: string): Promise<void> {
    if (inBrowserMode()) {
      const token = tokenFromFragment(window.location.hash) ?? '';
      if (!window.open(sessionWindowUrl(window.location, token, sessionId), '_blank'))
        notes.toast('打开新窗口失败：浏览器阻止了弹出窗口，请允许本页打开新窗口', 'error');
      return;
    }
    try {
      await invoke(bridge, 'OpenSessionWindow', sessionId);
    } catch (err) {
      if (isUnknownMethod(err)) notes.toast('当前版本不支持多窗口', 'warning');
      else notes.toast(`打开新窗口失败：${errorText(err)}`, 'error');
    }
  }

  return { openInNewWindow };
}
