// The file panel's panes: per SFTP view a remote and a local pane with their listings, tree,
// selection and clipboard, and every operation the panel's clicks, keys, drags and menus start.
// The views only draw this store and forward events to it.
import { defineStore } from 'pinia';
import { markRaw, ref, toRaw, watch } from 'vue';
import { useBridge } from '../../bridge';
import { errorText, invoke, isUnknownMethod } from '../../bridge/methods';
import type { FileEntry } from '../../bridge/records';
import { shellQuote } from '../../base/shell';
import { useWorkbench } from '../../stores/workbench';
import type { PaneSide } from './dialogs';
import { useRemoteEditing } from './editing';
import {
  clickSelect,
  downloadTarget,
  isWithin,
  joinPath,
  lastName,
  moveWarnings,
  parentDir,
  planMove,
  refreshConcerns,
  renamedPath,
  samePath,
  sortEntries,
  visibleRows,
  type ClickMods,
  type Expanded,
  type Row,
} from './rules';

export type { PaneSide } from './dialogs';

export interface PaneState {
  dir: string;
  entries: FileEntry[];
  loading: boolean;
  selected: string[];
  anchor: string;
  focus: string;
  expanded: Record<string, Expanded>;
}

export interface DirSize {
  kb?: number;
  err?: string;
  empty?: boolean;
  loading?: boolean;
}

export interface ViewPanes {
  viewId: string;
  sessionId: string;
  remote: PaneState;
  local: PaneState;
  dirSizes: Record<string, DirSize>;
}

export interface Clip {
  viewId: string;
  side: PaneSide;
  paths: string[];
  cut: boolean;
}

/** Entries being dragged inside the page. */
export interface DragLoad {
  viewId: string;
  side: PaneSide;
  paths: string[];
}

const NO_SESSION = '当前视图没有可复用的 SSH 会话';
const CROSS_SIDE = '跨侧请使用上传 / 下载';

function emptyPane(): PaneState {
  return { dir: '', entries: [], loading: false, selected: [], anchor: '', focus: '', expanded: {} };
}

export function followKey(sessionId: string, viewId: string): string {
  return `sterrow.sftpFollowPause:${sessionId.startsWith('adhoc:') ? viewId : sessionId}`;
}

export const useSftpPanel = defineStore('sftpPanel', () => {
  const bridge = useBridge();
  const views = ref<Record<string, ViewPanes>>({});
  /** The last local directory of each view, kept beyond the view's panes. */
  const lastLocal = ref<Record<string, string>>({});
  const clip = ref<Clip | null>(null);
  const drag = ref<DragLoad | null>(null);
  /** Latest request per pane: an older answer arriving late is dropped. */
  const listSeq = new Map<string, number>();

  const wb = () => useWorkbench();
  const toast: ReturnType<typeof useWorkbench>['toast'] = (...args) => wb().toast(...args);

  // Panes follow their terminal and take transfer refreshes also while another terminal is shown.
  const refreshSeen = new Map<string, number>();
  watch(
    () => wb().termCwd,
    (now, old) => {
      for (const v of Object.values(views.value)) {
        const dir = now[v.sessionId];
        if (dir && dir !== old?.[v.sessionId] && following(v.viewId)) void list(v.viewId, 'remote', dir, { silent: true });
      }
    },
  );
  watch(
    () => wb().sftpRefresh,
    (all) => {
      for (const [key, req] of Object.entries(all)) {
        if (refreshSeen.get(key) === req.seq) continue;
        refreshSeen.set(key, req.seq);
        const at = key.lastIndexOf(':');
        const side = key.slice(at + 1);
        if (side === 'remote' || side === 'local') refreshFor(key.slice(0, at), side, req.path);
      }
    },
  );

  function following(viewId: string): boolean {
    const v = views.value[viewId];
    return Boolean(v) && wb().uiGet(followKey(v!.sessionId, viewId)) !== '1';
  }

  /** Following switched on jumps to the terminal's directory at once. */
  function setFollowing(viewId: string, on: boolean): void {
    const v = views.value[viewId];
    if (!v) return;
    wb().uiSet(followKey(v.sessionId, viewId), on ? '0' : '1');
    const dir = wb().termCwd[v.sessionId];
    if (on && dir) void list(viewId, 'remote', dir, { silent: true });
  }

  function pane(viewId: string, side: PaneSide): PaneState | undefined {
    return views.value[viewId]?.[side];
  }

  // Listings are replaced whole, never changed in place, so the rows are worked out again only when
  // the entries or the open folders are another object; a folder of 100,000 entries is walked once.
  // A key or click then finds its row through a map, not by a walk over them all.
  interface RowsMemo {
    entries: FileEntry[];
    expanded: Record<string, Expanded>;
    rows: Row[];
    order?: string[];
    index?: Map<string, number>;
  }
  const rowsMemo = new Map<string, RowsMemo>();

  function memoOf(viewId: string, side: PaneSide): RowsMemo | undefined {
    const p = pane(viewId, side);
    if (!p) return undefined;
    const key = `${viewId}:${side}`;
    const entries = toRaw(p.entries);
    const expanded = toRaw(p.expanded);
    const memo = rowsMemo.get(key);
    if (memo && memo.entries === entries && memo.expanded === expanded) return memo;
    const fresh = { entries, expanded, rows: visibleRows(p.entries, p.expanded) };
    rowsMemo.set(key, fresh);
    return fresh;
  }

  function rows(viewId: string, side: PaneSide): Row[] {
    return memoOf(viewId, side)?.rows ?? [];
  }

  /** The rows' paths in display order. */
  function rowOrder(viewId: string, side: PaneSide): string[] {
    const memo = memoOf(viewId, side);
    if (!memo) return [];
    memo.order ??= memo.rows.map((r) => r.entry.path);
    return memo.order;
  }

  /** The place of `path` among the rows, or -1. */
  function rowIndex(viewId: string, side: PaneSide, path: string): number {
    const memo = memoOf(viewId, side);
    if (!memo) return -1;
    memo.index ??= new Map(memo.rows.map((r, i) => [r.entry.path, i]));
    return memo.index.get(path) ?? -1;
  }

  function entryOf(viewId: string, side: PaneSide, path: string): FileEntry | undefined {
    return rows(viewId, side)[rowIndex(viewId, side, path)]?.entry;
  }

  function selectedEntries(viewId: string, side: PaneSide): FileEntry[] {
    const p = pane(viewId, side);
    if (!p) return [];
    const chosen = new Set(p.selected);
    return rows(viewId, side)
      .map((r) => r.entry)
      .filter((e) => chosen.has(e.path));
  }

  // ---- opening and listing ----

  /** The panes of a view, listed at once the first time. */
  async function open(viewId: string, sessionId: string, remoteStart: string, home: string): Promise<void> {
    if (views.value[viewId]) return;
    for (const id of Object.keys(views.value)) if (!wb().tabs.some((t) => t.id === id && t.kind === 'sftp')) forget(id);
    views.value = { ...views.value, [viewId]: { viewId, sessionId, remote: emptyPane(), local: emptyPane(), dirSizes: {} } };
    const remoteDir = remoteStart || home || '/';
    const local = localStart(viewId);
    await Promise.all([list(viewId, 'remote', remoteDir), local.then((dir) => list(viewId, 'local', dir))]);
  }

  async function localStart(viewId: string): Promise<string> {
    const remembered = lastLocal.value[viewId];
    if (remembered) return remembered;
    const configured = wb().settings.localDefaultDir?.trim();
    if (configured) return configured;
    try {
      return await invoke(bridge, 'LocalHome');
    } catch (err) {
      toast(`读取本地目录失败：${errorText(err)}`, 'error');
      return '/';
    }
  }

  function forget(viewId: string): void {
    rowsMemo.delete(`${viewId}:remote`);
    rowsMemo.delete(`${viewId}:local`);
    const { [viewId]: _gone, ...rest } = views.value;
    views.value = rest;
    if (clip.value?.viewId === viewId) clip.value = null;
  }

  async function fetch(viewId: string, side: PaneSide, dir: string): Promise<{ path: string; entries: FileEntry[] }> {
    // Entries are never edited in place: left out of reactivity, a large folder costs no proxies.
    if (side === 'remote') {
      const res = await invoke(bridge, 'SftpList', viewId, dir);
      return { path: res.path || dir, entries: markRaw(sortEntries(res.entries ?? [])) };
    }
    return { path: dir, entries: markRaw(sortEntries((await invoke(bridge, 'LocalList', dir)) ?? [])) };
  }

  function failText(side: PaneSide, err: unknown): string {
    return `${side === 'remote' ? '读取远端目录失败：' : '读取本地目录失败：'}${errorText(err)}`;
  }

  /**
   * Lists `dir` into the pane. The same directory keeps the selection and the open folders (listed
   * again); another resets them. A silent listing reports no failure.
   */
  async function list(viewId: string, side: PaneSide, dir: string, opts: { silent?: boolean } = {}): Promise<boolean> {
    const p = pane(viewId, side);
    if (!p) return false;
    const key = `${viewId}:${side}`;
    const seq = (listSeq.get(key) ?? 0) + 1;
    listSeq.set(key, seq);
    p.loading = true;
    let res: { path: string; entries: FileEntry[] };
    try {
      res = await fetch(viewId, side, dir);
    } catch (err) {
      if (listSeq.get(key) === seq) p.loading = false;
      if (!opts.silent) toast(failText(side, err), 'error');
      return false;
    }
    if (listSeq.get(key) !== seq) return false;
    const now = pane(viewId, side);
    if (!now) return false;
    now.loading = false;
    const same = now.dir !== '' && samePath(now.dir, res.path);
    now.entries = res.entries;
    now.dir = res.path;
    if (same) {
      const keep = Object.keys(now.expanded);
      await Promise.all(keep.map((path) => loadChildren(viewId, side, path, true)));
      // Entries that went away leave the selection.
      const shown = new Set(visibleRows(now.entries, now.expanded).map((r) => r.entry.path));
      now.selected = now.selected.filter((p) => shown.has(p));
      if (!shown.has(now.anchor)) now.anchor = '';
      if (!shown.has(now.focus)) now.focus = '';
    } else {
      now.selected = [];
      now.anchor = '';
      now.focus = '';
      now.expanded = {};
    }
    if (side === 'local') lastLocal.value = { ...lastLocal.value, [viewId]: res.path };
    else wb().setSftpCwd(viewId, res.path);
    return true;
  }

  function refresh(viewId: string, side: PaneSide, silent = false): Promise<boolean> {
    const p = pane(viewId, side);
    return p ? list(viewId, side, p.dir, { silent }) : Promise.resolve(false);
  }

  /** A transfer finished in `path`: reload if the pane shows it. */
  function refreshFor(viewId: string, side: PaneSide, path: string): void {
    const p = pane(viewId, side);
    if (p && refreshConcerns(path, p.dir, p.expanded)) void refresh(viewId, side, true);
  }

  async function loadChildren(viewId: string, side: PaneSide, path: string, quiet = false): Promise<void> {
    const p = pane(viewId, side);
    if (!p) return;
    p.expanded = { ...p.expanded, [path]: { entries: p.expanded[path]?.entries ?? [], loading: true } };
    try {
      const res = await fetch(viewId, side, path);
      const now = pane(viewId, side);
      if (now?.expanded[path]) now.expanded = { ...now.expanded, [path]: { entries: res.entries, loading: false } };
    } catch (err) {
      const now = pane(viewId, side);
      if (now) collapseIn(now, path);
      if (!quiet) toast(failText(side, err), 'error');
    }
  }

  function collapseIn(p: PaneState, path: string): void {
    const next: Record<string, Expanded> = {};
    for (const [k, v] of Object.entries(p.expanded)) if (!isWithin(k, path)) next[k] = v;
    p.expanded = next;
  }

  async function toggleExpand(viewId: string, side: PaneSide, path: string): Promise<void> {
    const p = pane(viewId, side);
    if (!p) return;
    if (p.expanded[path]) collapseIn(p, path);
    else await loadChildren(viewId, side, path);
  }

  function collapseAll(viewId: string, side: PaneSide): void {
    const p = pane(viewId, side);
    if (p) p.expanded = {};
  }

  function goUp(viewId: string, side: PaneSide): void {
    const p = pane(viewId, side);
    if (p) void list(viewId, side, parentDir(p.dir));
  }

  // ---- selection ----

  function click(viewId: string, side: PaneSide, path: string, mods: ClickMods): void {
    const p = pane(viewId, side);
    if (!p) return;
    // The display order matters only to a range.
    const order = mods.shift ? rowOrder(viewId, side) : [];
    const next = clickSelect({ selected: p.selected, anchor: p.anchor }, order, path, mods, (q) => rowIndex(viewId, side, q));
    p.selected = next.selected;
    p.anchor = next.anchor;
    p.focus = path;
  }

  /** Right-click: an entry outside the selection becomes the selection. */
  function selectForMenu(viewId: string, side: PaneSide, path: string): void {
    const p = pane(viewId, side);
    if (p && !p.selected.includes(path)) click(viewId, side, path, {});
  }

  function selectAll(viewId: string, side: PaneSide): void {
    const p = pane(viewId, side);
    if (p) p.selected = rows(viewId, side).map((r) => r.entry.path);
  }

  function clearSelection(viewId: string, side: PaneSide): void {
    const p = pane(viewId, side);
    if (p) {
      p.selected = [];
      p.anchor = '';
    }
  }

  // ---- opening entries ----

  async function openEntry(viewId: string, side: PaneSide, entry: FileEntry): Promise<void> {
    if (entry.isDir) {
      await toggleExpand(viewId, side, entry.path);
      return;
    }
    if (side === 'remote') {
      await useRemoteEditing().openBuiltIn(viewId, entry.path);
      return;
    }
    await invoke(bridge, 'LocalOpen', entry.path).catch((err) => toast(`打开失败：${errorText(err)}`, 'error'));
  }

  function enter(viewId: string, side: PaneSide, dir: string): void {
    void list(viewId, side, dir);
  }

  // ---- changes ----

  async function remove(viewId: string, side: PaneSide, paths: string[]): Promise<void> {
    if (!paths.length) return;
    const remote = side === 'remote';
    const ok = await wb().confirm({
      title: remote ? '删除远端文件' : '删除本地文件',
      message: `确定删除${remote ? '远端' : '本地'} ${paths.length} 个项？此操作不可恢复。`,
      okText: '删除',
      danger: true,
    });
    if (!ok) return;
    try {
      if (remote) await invoke(bridge, 'SftpDelete', viewId, paths);
      else await invoke(bridge, 'LocalDelete', paths);
      toast('已删除', 'success');
    } catch (err) {
      toast(`删除失败：${errorText(err)}`, 'error');
    }
    await refreshTouched(viewId, side, paths.map(parentDir));
  }

  /** Lists again the pane's directory or the open folders among `dirs`. */
  async function refreshTouched(viewId: string, side: PaneSide, dirs: string[]): Promise<void> {
    const p = pane(viewId, side);
    if (!p) return;
    if (dirs.some((d) => samePath(d, p.dir))) await refresh(viewId, side, true);
    else for (const d of new Set(dirs)) if (p.expanded[d]) await loadChildren(viewId, side, d, true);
  }

  async function rename(viewId: string, side: PaneSide, path: string): Promise<void> {
    const old = lastName(path);
    const name = (await wb().prompt({ title: '重命名', message: `新名称（原名：${old}）`, value: old }))?.trim();
    if (!name || name === old) return;
    if (/[\\/]/.test(name)) {
      toast('重命名失败：名称不能包含路径分隔符', 'error');
      return;
    }
    const to = renamedPath(path, name);
    try {
      if (side === 'remote') await invoke(bridge, 'SftpRename', viewId, path, to);
      else await invoke(bridge, 'LocalRename', path, to);
      toast('已重命名', 'success');
    } catch (err) {
      toast(`重命名失败：${errorText(err)}`, 'error');
      return;
    }
    await refreshTouched(viewId, side, [parentDir(path)]);
  }

  async function create(viewId: string, side: PaneSide, kind: 'file' | 'dir'): Promise<void> {
    const p = pane(viewId, side);
    if (!p) return;
    const name = (await wb().prompt({ title: kind === 'file' ? '新建文件' : '新建目录', message: '名称' }))?.trim();
    if (!name) return;
    if (/[\\/]/.test(name)) {
      toast('创建失败：名称不能包含路径分隔符', 'error');
      return;
    }
    const path = joinPath(p.dir, name);
    try {
      if (side === 'remote') await invoke(bridge, kind === 'file' ? 'SftpCreateFile' : 'SftpMkdir', viewId, path);
      else await invoke(bridge, kind === 'file' ? 'LocalCreateFile' : 'LocalMkdir', path);
      toast(kind === 'file' ? '已创建文件' : '已创建目录', 'success');
    } catch (err) {
      toast(`创建失败：${errorText(err)}`, 'error');
      return;
    }
    await refresh(viewId, side, true);
  }

  async function decompress(viewId: string, path: string): Promise<void> {
    try {
      await invoke(bridge, 'SftpDecompress', viewId, path);
      toast('已解压到当前目录', 'success');
    } catch (err) {
      toast(`解压失败：${errorText(err)}`, 'error');
      return;
    }
    await refreshTouched(viewId, 'remote', [parentDir(path)]);
  }

  async function copyText(text: string, done = '已复制路径'): Promise<void> {
    try {
      await invoke(bridge, 'ClipboardSetText', text);
    } catch (err) {
      // A browser page has no window of the back end's to own the clipboard: the page's own does it.
      if (!isUnknownMethod(err) || typeof navigator === 'undefined' || !navigator.clipboard) {
        toast(`复制失败：${errorText(err)}`, 'error');
        return;
      }
      try {
        await navigator.clipboard.writeText(text);
      } catch (pageErr) {
        toast(`复制失败：${errorText(pageErr)}`, 'error');
        return;
      }
    }
    toast(done, 'success');
  }

  // ---- clipboard inside one side ----

  function copyOrCut(viewId: string, side: PaneSide, paths: string[], cut: boolean): void {
    if (!paths.length) return;
    clip.value = { viewId, side, paths: [...paths], cut };
    toast(`${cut ? '已剪切' : '已复制'} ${paths.length} 项`, 'success');
  }

  /** Ctrl+V or "粘贴": true when the internal clipboard answered (even with a refusal). */
  async function paste(viewId: string, side: PaneSide, dir: string): Promise<boolean> {
    const c = clip.value;
    if (!c || c.viewId !== viewId) return false;
    if (c.side !== side) {
      toast(CROSS_SIDE, 'warning');
      return true;
    }
    try {
      if (side === 'remote') await invoke(bridge, c.cut ? 'SftpMove' : 'SftpCopy', viewId, c.paths, dir);
      else await invoke(bridge, c.cut ? 'LocalMove' : 'LocalCopy', c.paths, dir);
      toast(c.cut ? '已移动' : '已粘贴', 'success');
      if (c.cut) clip.value = null;
    } catch (err) {
      toast(`${c.cut ? '移动失败：' : '复制失败：'}${errorText(err)}`, 'error');
    }
    await refreshTouched(viewId, side, [dir, ...(c.cut ? c.paths.map(parentDir) : [])]);
    return true;
  }

  /** Ctrl+V in the remote pane: the internal clipboard first, else files copied in the file manager. */
  async function pasteKey(viewId: string, side: PaneSide): Promise<void> {
    const p = pane(viewId, side);
    if (!p) return;
    if (await paste(viewId, side, p.dir)) return;
    if (side !== 'remote') return;
    let files: string[] | null;
    try {
      files = await invoke(bridge, 'ClipboardFiles');
    } catch {
      toast('读取剪贴板失败', 'error');
      return;
    }
    if (!files?.length) {
      toast('剪贴板中没有文件（请先在资源管理器复制）', 'info');
      return;
    }
    await upload(viewId, files, p.dir, files.length > 1);
  }

  // ---- transfers ----

  function downloadDirFor(viewId: string, base?: string): string {
    const v = views.value[viewId];
    const s = wb().settings;
    const session = v ? wb().sessionById(v.sessionId) : undefined;
    return downloadTarget({
      downloadDir: base === undefined ? s.downloadDir ?? '' : '',
      rule: s.downloadDirRule ?? 'plain',
      localDir: base ?? v?.local.dir ?? '',
      host: session?.host ?? '',
      name: session?.name ?? '',
      now: new Date(),
    });
  }

  /** Starts a download into `target`, by default where the download rule puts it. */
  async function download(viewId: string, paths: string[], archive: boolean, target = downloadDirFor(viewId)): Promise<void> {
    if (!paths.length || !target) return;
    const job = await wb().startDownload(viewId, paths, target, archive);
    if (!job) return;
    toast(archive ? `开始打包下载 ${paths.length} 个项（tar.gz）→ ${target}` : `开始下载 ${paths.length} 个项 → ${target}`, 'info');
  }

  async function upload(viewId: string, paths: string[], remoteDir: string, archive = false): Promise<void> {
    if (paths.length) await wb().startUpload(viewId, paths, remoteDir, archive);
  }

  async function pickUpload(viewId: string, folder: boolean): Promise<void> {
    const p = pane(viewId, 'remote');
    if (!p) return;
    let paths: string[];
    try {
      if (folder) {
        const one = await invoke(bridge, 'PickLocalFolder', '选择要上传的文件夹');
        paths = one ? [one] : [];
      } else {
        paths = (await invoke(bridge, 'PickLocalFiles', '选择要上传的文件（可多选）')) ?? [];
      }
    } catch (err) {
      toast(`选择失败：${errorText(err)}`, 'error');
      return;
    }
    await upload(viewId, paths, p.dir);
  }

  /** Moves on the server by drag: no entry into itself, none that is already there. */
  async function moveRemote(viewId: string, paths: string[], target: string): Promise<void> {
    const plan = planMove(paths, target);
    for (const w of moveWarnings(plan, paths.length)) toast(w, 'warning');
    if (!plan.moving.length) return;
    try {
      await invoke(bridge, 'SftpMove', viewId, plan.moving, target);
      toast(`已移动 ${plan.moving.length} 个项 → ${lastName(target)}`, 'success');
    } catch (err) {
      toast(`移动失败：${errorText(err)}`, 'error');
    }
    await refreshTouched(viewId, 'remote', [target, ...plan.moving.map(parentDir)]);
  }

  /** A drop of page entries onto a pane; `dir` is the directory row under the pointer, if any. */
  async function dropEntries(viewId: string, side: PaneSide, load: DragLoad, dir: string | null): Promise<void> {
    const p = pane(viewId, side);
    if (!p || load.viewId !== viewId || !load.paths.length) return;
    if (load.side === 'local' && side === 'remote') await upload(viewId, load.paths, dir ?? p.dir);
    else if (load.side === 'remote' && side === 'local') await download(viewId, load.paths, false, downloadDirFor(viewId, dir ?? p.dir));
    else if (side === 'remote') await moveRemote(viewId, load.paths, dir ?? p.dir);
    else toast('本地面板之间暂不支持拖拽移动，可用右键剪切 / 粘贴', 'warning');
  }

  /** Files dropped from the desktop onto the remote pane; several go as one archive stream. */
  async function dropDesktop(viewId: string, side: PaneSide, paths: string[], dir: string | null): Promise<void> {
    const p = pane(viewId, side);
    if (!p || side !== 'remote' || !paths.length) return;
    await upload(viewId, paths, dir ?? p.dir, paths.length > 1);
  }

  /** A desktop drop at window coordinates: onto the pane (and directory row) under the point. */
  async function dropAt(x: number, y: number, paths: string[]): Promise<void> {
    const el = typeof document !== 'undefined' ? document.elementFromPoint(x, y) : null;
    const paneEl = el?.closest<HTMLElement>('[data-sftp-pane]');
    const viewId = paneEl?.dataset.view;
    const side = paneEl?.dataset.sftpPane;
    if (!viewId || (side !== 'remote' && side !== 'local')) return;
    const dir = el?.closest<HTMLElement>('[data-dir-row]')?.dataset.path ?? null;
    await dropDesktop(viewId, side, paths.filter((p) => typeof p === 'string' && p !== ''), dir);
  }

  // ---- terminal ----

  async function terminalHere(viewId: string, dir: string): Promise<void> {
    const v = views.value[viewId];
    const w = wb();
    if (!v || !w.sessionById(v.sessionId)) {
      toast(NO_SESSION, 'warning');
      return;
    }
    const tab = await w.openSession(v.sessionId);
    if (!tab) return;
    setTimeout(() => void w.termWrite(tab.id, `cd -- ${shellQuote(dir)}\n`).catch(() => {}), 400);
  }

  // ---- directory sizes for the details card ----

  async function dirSize(viewId: string, path: string): Promise<void> {
    const v = views.value[viewId];
    if (!v || v.dirSizes[path]) return;
    v.dirSizes = { ...v.dirSizes, [path]: { loading: true } };
    let result: DirSize;
    try {
      const items = (await invoke(bridge, 'SftpDirSize', viewId, [path])) ?? [];
      const item = items[0];
      result = !item ? { empty: true } : item.err ? { err: item.err } : { kb: item.kb };
    } catch (err) {
      result = { err: errorText(err) };
    }
    const now = views.value[viewId];
    if (now) now.dirSizes = { ...now.dirSizes, [path]: result };
  }

  return {
    views,
    following,
    setFollowing,
    lastLocal,
    clip,
    drag,
    pane,
    rows,
    rowOrder,
    rowIndex,
    entryOf,
    selectedEntries,
    open,
    forget,
    list,
    refresh,
    refreshFor,
    toggleExpand,
    collapseAll,
    goUp,
    click,
    selectForMenu,
    selectAll,
    clearSelection,
    openEntry,
    enter,
    remove,
    rename,
    create,
    decompress,
    copyText,
    copyOrCut,
    paste,
    pasteKey,
    downloadDirFor,
    download,
    upload,
    pickUpload,
    moveRemote,
    dropEntries,
    dropDesktop,
    dropAt,
    terminalHere,
    dirSize,
  };
});
