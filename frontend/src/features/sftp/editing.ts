// Remote files opened for editing: in the built-in editor tab, or in the user's own editor through a
// watched working copy that the back end pushes to the server on every save.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { useBridge } from '../../bridge';
import { errorCode, errorText, invoke } from '../../bridge/methods';
import type { FileStamp } from '../../bridge/records';
import { ErrorCodes } from '../../bridge/types';
import { useNotifications } from '../../stores/notifications';
import { useTabs } from '../../stores/tabs';
import { decodeBase64, encodeBase64 } from '../../stores/terminals';
import { useTransfers } from '../../stores/transfers';
import { useWorkbench } from '../../stores/workbench';
import { EDITOR_LIMIT, loadText, parentDir, lastName, type TextLoad } from './rules';

export interface EditWatch {
  /** The working copy on this computer. */
  local: string;
  /** Milliseconds of the last successful push, 0 before the first. */
  pushedAt: number;
  /** The last push's error, empty after a success. */
  error: string;
}

let nextEditor = 1;

/** The title of the question a save over a file changed on the server since it was read asks. */
export const CHANGED_ON_SERVER = '远端文件已被修改';

export function changedOnServer(err: unknown): boolean {
  return errorCode(err) === ErrorCodes.changedOnServer;
}

export const useRemoteEditing = defineStore('remoteEditing', () => {
  const bridge = useBridge();
  const { toast, confirm, choose } = useNotifications();
  const tabStore = useTabs();
  /** Per view, per remote path. */
  const watches = ref<Record<string, Record<string, EditWatch>>>({});
  // What each editor tab starts with; the editor owns the text from then on. Not reactive: whole files.
  const loaded = new Map<string, TextLoad>();
  // What each tab's text was read from or last saved as: the next save names it.
  const stamps = new Map<string, FileStamp>();

  /** A save found the server's file changed: overwrite it, take the server's text, or neither. */
  function askChanged(path: string): Promise<'overwrite' | 'reload' | null> {
    return choose({
      title: CHANGED_ON_SERVER,
      message: `「${path}」在读取之后已在服务器上被修改。覆盖会丢掉服务器上的修改，重新载入会丢掉这里的修改。`,
      choices: [
        { value: 'reload', label: '重新载入' },
        { value: 'overwrite', label: '覆盖', danger: true },
      ],
    });
  }

  function editorTab(id: string) {
    const tab = tabStore.tabs.find((t) => t.id === id);
    return tab?.kind === 'editor' ? tab : undefined;
  }

  async function readText(viewId: string, path: string): Promise<{ load: TextLoad; stamp: FileStamp } | null> {
    try {
      const res = await invoke(bridge, 'SftpRead', viewId, path, EDITOR_LIMIT);
      return { load: loadText(decodeBase64(res.data), res.truncated, EDITOR_LIMIT), stamp: res.stamp };
    } catch (err) {
      toast(`读取文件失败：${errorText(err)}`, 'error');
      return null;
    }
  }

  /** Opens a remote file in the built-in editor tab. */
  async function openBuiltIn(viewId: string, path: string): Promise<void> {
    const wb = useWorkbench();
    const open = tabStore.tabs.find((t) => t.kind === 'editor' && t.data.viewId === viewId && t.data.path === path);
    if (open) {
      wb.activate(open.id);
      return;
    }
    const read = await readText(viewId, path);
    if (!read) return;
    const id = `ed-${Date.now().toString(36)}-${nextEditor++}`;
    const name = lastName(path);
    loaded.set(id, read.load);
    stamps.set(id, read.stamp);
    const sessionId = tabStore.tabs.find((t) => t.kind === 'sftp' && t.id === viewId)?.sessionId ?? '';
    wb.addTab({ id, kind: 'editor', title: name, sessionId, closable: true, pinned: false, state: 'open', data: { viewId, path, name, dirty: false } });
  }

  /** The text an editor tab starts with and why it may not be saved (empty when it may). */
  function initial(tabId: string): TextLoad {
    return loaded.get(tabId) ?? { text: '', readOnly: '' };
  }

  function forget(tabId: string): void {
    loaded.delete(tabId);
    stamps.delete(tabId);
  }

  /** The tab's title carries "● " while it has changes that are not on the server. */
  function setDirty(tabId: string, dirty: boolean): void {
    const tab = editorTab(tabId);
    if (!tab || tab.data.dirty === dirty) return;
    tabStore.tabs = tabStore.tabs.map((t) =>
      t.uid === tab.uid ? { ...tab, title: dirty ? `● ${tab.data.name}` : tab.data.name, data: { ...tab.data, dirty } } : t,
    );
  }

  /**
   * Writes the editor's text back; true when the server has it. When the server's file changed since
   * it was read the user decides: overwritten, or reloaded (the server's text is answered for the
   * editor to show), or neither (false).
   */
  async function save(tabId: string, text: string): Promise<boolean | string> {
    const tab = editorTab(tabId);
    if (!tab) return false;
    const reason = initial(tabId).readOnly;
    if (reason) {
      toast(reason, 'warning');
      return false;
    }
    const { viewId, path } = tab.data;
    const write = (force: boolean) => invoke(bridge, 'SftpWrite', viewId, path, encodeBase64(text), stamps.get(tabId) ?? null, force);
    let stamp: FileStamp;
    try {
      try {
        stamp = await write(false);
      } catch (err) {
        if (!changedOnServer(err)) throw err;
        const answer = await askChanged(path);
        if (answer === 'reload') {
          const read = await readText(viewId, path);
          if (!read || !editorTab(tabId)) return false;
          loaded.set(tabId, read.load);
          stamps.set(tabId, read.stamp);
          setDirty(tabId, false);
          return read.load.text;
        }
        if (answer !== 'overwrite') return false;
        stamp = await write(true);
      }
    } catch (err) {
      toast(`保存失败：${errorText(err)}`, 'error');
      return false;
    }
    stamps.set(tabId, stamp);
    loaded.set(tabId, { text, readOnly: '' });
    setDirty(tabId, false);
    toast('已保存到远端', 'success');
    useTransfers().requestRefresh(tab.data.viewId, 'remote', parentDir(tab.data.path));
    return true;
  }

  function setWatch(viewId: string, path: string, change: Partial<EditWatch>): void {
    const view = watches.value[viewId] ?? {};
    const old = view[path];
    if (!old && change.local === undefined) return;
    const next: EditWatch = { local: '', pushedAt: 0, error: '', ...old, ...change };
    watches.value = { ...watches.value, [viewId]: { ...view, [path]: next } };
  }

  function dropWatch(viewId: string, path: string): void {
    const view = watches.value[viewId];
    if (!view?.[path]) return;
    const rest = { ...view };
    delete rest[path];
    watches.value = { ...watches.value, [viewId]: rest };
  }

  /** Opens a remote file in the external editor and watches its working copy. */
  async function openExternal(viewId: string, path: string): Promise<void> {
    try {
      const local = await invoke(bridge, 'SftpEditOpen', viewId, path);
      setWatch(viewId, path, { local, pushedAt: 0, error: '' });
      toast('已用本地编辑器打开，保存后自动回传', 'success');
    } catch (err) {
      toast(`打开编辑器失败：${errorText(err)}`, 'error');
    }
  }

  /** Pushes the working copy to the server now; `force` writes over a file changed there. */
  async function push(viewId: string, path: string, force = false): Promise<void> {
    try {
      await invoke(bridge, 'SftpEditCommit', viewId, path, force);
    } catch (err) {
      setWatch(viewId, path, { error: errorText(err) });
      if (changedOnServer(err)) return resolveChanged(viewId, path);
      toast(`回传失败：${errorText(err)}`, 'error');
      return;
    }
    setWatch(viewId, path, { pushedAt: Date.now(), error: '' });
    toast(`已回传：${path}`, 'success');
    useTransfers().requestRefresh(viewId, 'remote', parentDir(path));
  }

  /** A push of the working copy found the server's file changed: the user decides. */
  async function resolveChanged(viewId: string, path: string): Promise<void> {
    const answer = await askChanged(path);
    if (answer === 'overwrite') return push(viewId, path, true);
    if (answer !== 'reload') return;
    try {
      await invoke(bridge, 'SftpEditReload', viewId, path);
    } catch (err) {
      toast(`重新载入失败：${errorText(err)}`, 'error');
      return;
    }
    setWatch(viewId, path, { error: '' });
    toast(`已重新载入：${path}`, 'success');
  }

  /** Asks, then stops watching and deletes the working copy. */
  async function stop(viewId: string, path: string): Promise<void> {
    const ok = await confirm({
      title: '停止监听',
      message: `停止监听「${path}」？本地临时副本将被删除，之后保存不再自动回传。`,
      okText: '停止监听',
    });
    if (!ok) return;
    try {
      await invoke(bridge, 'SftpWatchStop', viewId, path);
    } catch (err) {
      toast(`停止监听失败：${errorText(err)}`, 'error');
      return;
    }
    dropWatch(viewId, path);
  }

  /** "sftp:filePushed": the back end wrote a saved working copy to the server, or failed to. */
  function onFilePushed(
    p: { viewId?: unknown; path?: unknown; ok?: unknown; message?: unknown; code?: unknown } | undefined,
  ): void {
    if (!p || typeof p.viewId !== 'string' || typeof p.path !== 'string') return;
    const message = typeof p.message === 'string' ? p.message : '';
    if (p.ok === true) {
      setWatch(p.viewId, p.path, { pushedAt: Date.now(), error: '' });
      toast(`已自动回传：${p.path}`, 'success');
      useTransfers().requestRefresh(p.viewId, 'remote', parentDir(p.path));
    } else {
      setWatch(p.viewId, p.path, { error: message || p.path });
      if (p.code === ErrorCodes.changedOnServer) void resolveChanged(p.viewId, p.path);
      else toast(`回传失败：${message || p.path}`, 'error');
    }
  }

  /** A closed view takes its watches with it (the back end drops them and their copies). */
  function forgetView(viewId: string): void {
    if (!watches.value[viewId]) return;
    const rest = { ...watches.value };
    delete rest[viewId];
    watches.value = rest;
  }

  return { watches, openBuiltIn, openExternal, push, stop, initial, forget, setDirty, save, askChanged, onFilePushed, forgetView };
});
