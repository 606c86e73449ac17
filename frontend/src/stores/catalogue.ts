// Every action on the catalogue of sessions and folders: what the connection centre, its menus and
// the editors do to saved sessions goes through here.
import { defineStore } from 'pinia';
import { useBridge } from '../bridge';
import { errorText, invoke, isUnknownMethod } from '../bridge/methods';
import type { Folder, Session } from '../bridge/records';
import { bySortThenName } from '../base/catalog';
import { useNotifications } from './notifications';
import { useUiState } from './uiState';
import { useWorkbench } from './workbench';

export const useCatalogue = defineStore('catalogue', () => {
  const bridge = useBridge();
  const wb = useWorkbench();
  const { toast, confirm, prompt, notYet } = useNotifications();
  const ui = useUiState();

  function collapsed(): string[] {
    try {
      const v = JSON.parse(ui.get('sterrow.ccCollapsed') ?? '[]') as unknown;
      return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
    } catch {
      return [];
    }
  }

  /** A folder that receives a session opens. */
  function expand(folderId: string): void {
    const list = collapsed();
    if (list.includes(folderId)) ui.set('sterrow.ccCollapsed', JSON.stringify(list.filter((x) => x !== folderId)));
  }

  /** "复制为新连接": the session with its secrets, saved under a new identifier. */
  async function copySession(id: string): Promise<void> {
    try {
      const detail = await invoke(bridge, 'GetSessionDetail', id);
      const { sysInfo: _sys, ...rest } = detail;
      const sort = Math.max(-10, ...wb.sessions.filter((x) => x.folderId === detail.folderId).map((x) => x.sort)) + 10;
      await invoke(bridge, 'SaveSession', { ...rest, id: '', name: `${detail.name} 副本`, favorite: false, lastConnectedAt: 0, createdAt: 0, updatedAt: 0, sort });
      await wb.reloadTree();
      toast('已复制连接', 'success');
    } catch (err) {
      toast(`复制连接失败：${errorText(err)}`, 'error');
    }
  }

  async function probeLatency(s: Session): Promise<void> {
    try {
      const r = await invoke(bridge, 'ProbeLatency', s.host, s.port || (s.protocol === 'telnet' ? 23 : 22));
      if (r.ok) toast(`「${s.name}」延迟 ${r.ms} ms`, 'info');
      else toast(`「${s.name}」不可达`, 'warning');
    } catch (err) {
      if (isUnknownMethod(err)) notYet('测试延迟');
      else toast(`测试失败：${errorText(err)}`, 'error');
    }
  }

  async function refreshServerInfo(s: Session): Promise<void> {
    try {
      const info = await invoke(bridge, 'CollectSessionInfo', s.id);
      if (info?.os) wb.sessions = wb.sessions.map((x) => (x.id === s.id ? { ...x, sysInfo: info } : x));
      toast(`已更新「${s.name}」服务器信息`, 'success');
    } catch (err) {
      if (isUnknownMethod(err)) notYet('刷新服务器信息');
      else toast(`获取服务器信息失败：${errorText(err)}`, 'error');
    }
  }

  /** Reloads the tree and collects the facts of every open saved session again. */
  async function refreshCatalog(): Promise<void> {
    try {
      await wb.reloadTree();
    } catch (err) {
      toast(`刷新失败：${errorText(err)}`, 'error');
      return;
    }
    const open = [...new Set(wb.tabs.filter((t) => t.kind === 'term' && t.state === 'open' && wb.sessionById(t.sessionId)).map((t) => t.sessionId))];
    if (!open.length) {
      toast('列表已刷新', 'success');
      return;
    }
    const results = await Promise.allSettled(open.map((id) => invoke(bridge, 'CollectSessionInfo', id)));
    if (results.every((r) => r.status === 'rejected' && isUnknownMethod(r.reason))) {
      toast('列表已刷新', 'success');
      return;
    }
    let ok = 0;
    results.forEach((r, i) => {
      if (r.status !== 'fulfilled') return;
      ok++;
      if (r.value?.os) wb.sessions = wb.sessions.map((x) => (x.id === open[i] ? { ...x, sysInfo: r.value } : x));
    });
    toast(`列表已刷新；已更新 ${ok}/${open.length} 台在线服务器的系统与配置`, 'success');
  }


  async function toggleFavorite(s: Session): Promise<void> {
    try {
      await invoke(bridge, 'SetSessionFavorite', s.id, !s.favorite);
      await wb.reloadTree();
      toast(s.favorite ? '已取消收藏' : '已收藏', 'success');
    } catch (err) {
      toast(`操作失败：${errorText(err)}`, 'error');
    }
  }

  /** False when the question was declined. */
  async function deleteSessions(ids: string[]): Promise<boolean> {
    const one = ids.length === 1 ? wb.sessionById(ids[0]!) : undefined;
    const ok = one
      ? await confirm({ title: '删除连接', message: `确定删除连接「${one.name}」？`, okText: '删除', danger: true })
      : await confirm({ title: '删除所选连接', message: `确定删除所选的 ${ids.length} 个连接？`, okText: '删除', danger: true });
    if (!ok) return false;
    try {
      for (const id of ids) await invoke(bridge, 'DeleteSession', id);
      toast(ids.length === 1 ? '已删除' : `已删除 ${ids.length} 个连接`, 'success');
    } catch (err) {
      toast(`删除失败：${errorText(err)}`, 'error');
    }
    await wb.reloadTree().catch(() => {});
    return true;
  }

  async function deleteFolder(f: Folder): Promise<void> {
    const subs = wb.folders.filter((x) => x.parentId === f.id).length;
    const items = wb.sessions.filter((s) => s.folderId === f.id).length;
    let message = `确定删除分组「${f.name}」？`;
    if (subs || items) {
      const counts = [subs ? `${subs} 个子分组` : '', items ? `${items} 台连接` : ''].filter(Boolean).join('、');
      const effects = [subs ? '子分组上移到上一级' : '', items ? '组内连接移到根目录' : ''].filter(Boolean).join('，');
      message += `包含 ${counts}——${effects}。`;
    }
    if (!(await confirm({ title: '删除分组', message, okText: '删除', danger: true }))) return;
    try {
      await invoke(bridge, 'DeleteFolder', f.id);
      await wb.reloadTree();
      toast('已删除', 'success');
    } catch (err) {
      toast(`删除失败：${errorText(err)}`, 'error');
    }
  }

  async function moveSession(id: string, folderId: string, beforeId?: string): Promise<void> {
    const target = wb.sessions.filter((s) => s.folderId === folderId && s.id !== id).sort(bySortThenName).map((s) => s.id);
    const at = beforeId ? target.indexOf(beforeId) : -1;
    if (at >= 0) target.splice(at, 0, id);
    else target.push(id);
    try {
      await invoke(bridge, 'ReorderSessions', folderId, target);
      await wb.reloadTree();
      if (folderId) expand(folderId);
    } catch (err) {
      toast(`调整连接顺序失败：${errorText(err)}`, 'error');
    }
  }

  async function moveBy(s: Session, delta: number): Promise<void> {
    const siblings = wb.sessions.filter((x) => x.folderId === s.folderId).sort(bySortThenName);
    const i = siblings.findIndex((x) => x.id === s.id);
    const j = i + delta;
    if (i < 0 || j < 0 || j >= siblings.length) return;
    const ids = siblings.map((x) => x.id);
    [ids[i], ids[j]] = [ids[j]!, ids[i]!];
    try {
      await invoke(bridge, 'ReorderSessions', s.folderId, ids);
      await wb.reloadTree();
    } catch (err) {
      toast(`调整连接顺序失败：${errorText(err)}`, 'error');
    }
  }

  async function saveFolders(changed: Folder[] | null): Promise<void> {
    if (!changed) return;
    try {
      for (const f of changed) await invoke(bridge, 'SaveFolder', f);
    } catch (err) {
      toast(`移动分组失败：${errorText(err)}`, 'error');
    }
    await wb.reloadTree().catch(() => {});
  }

  async function renameFolder(f: Folder): Promise<void> {
    const name = await prompt({ title: '重命名分组', message: `分组「${f.name}」的新名称` });
    if (name === null) return;
    if (!name.trim()) return toast('分组名不能为空', 'error');
    await saveFolder({ ...f, name: name.trim() });
  }

  async function saveFolder(f: Folder): Promise<void> {
    try {
      await invoke(bridge, 'SaveFolder', f);
      await wb.reloadTree();
    } catch (err) {
      toast(`保存失败：${errorText(err)}`, 'error');
    }
  }

  async function copyText(text: string): Promise<void> {
    try {
      await navigator.clipboard.writeText(text);
      toast('已复制', 'success');
    } catch (err) {
      toast(`复制失败：${errorText(err)}`, 'error');
    }
  }

  async function copyPassword(s: Session): Promise<void> {
    try {
      await copyText(await invoke(bridge, 'SessionPassword', s.id));
    } catch (err) {
      toast(`复制失败：${errorText(err)}`, 'error');
    }
  }

  return {
    copySession,
    probeLatency,
    refreshServerInfo,
    refreshCatalog,
    toggleFavorite,
    deleteSessions,
    deleteFolder,
    moveSession,
    moveBy,
    saveFolders,
    renameFolder,
    saveFolder,
    copyText,
    copyPassword,
  };
});
