import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../../bridge/fake';
import { emptySession, fallbackSettings, type FileEntry, type Settings } from '../../bridge/records';
import { useNotifications } from '../../stores/notifications';
import { useTransfers } from '../../stores/transfers';
import { mountWorkbench } from '../../stores/workbench.fixture';
import { useSftpPanel } from './panel';

function entry(path: string, isDir = false): FileEntry {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return { name, path, size: 1, mode: '', modeRaw: 0, modTime: 0, isDir, isLink: false, uid: 0, gid: 0 };
}

/** A remote and a local tree the fake back end lists. */
const REMOTE: Record<string, FileEntry[]> = {
  '/srv': [entry('/srv/app', true), entry('/srv/readme')],
  '/srv/app': [entry('/srv/app/sub', true), entry('/srv/app/main.c')],
  '/srv/app/sub': [],
  '/tmp': [entry('/tmp/t')],
};
const LOCAL: Record<string, FileEntry[]> = {
  '/home/me': [entry('/home/me/docs', true), entry('/home/me/a.txt')],
  '/home/me/docs': [],
  '/data': [],
};

async function settle(): Promise<void> {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

async function setup(settings: Partial<Settings> = {}) {
  const bridge = new FakeBridge();
  // Each test's own copy: a test adds files "on the server" to see whether a pane lists again.
  const remote: Record<string, FileEntry[]> = structuredClone(REMOTE);
  const local: Record<string, FileEntry[]> = structuredClone(LOCAL);
  const list = (tree: Record<string, FileEntry[]>, dir: string) => {
    const found = tree[dir];
    if (!found) throw new Error(`no such directory ${dir}`);
    return found;
  };
  bridge
    .handle('GetUiState', () => ({}))
    .handle('SaveUiState', () => undefined)
    .handle('GetAppState', () => ({ version: '1', dataDir: '/d', vaultKeyReset: false }))
    .handle('ListSessions', () => ({ folders: [], sessions: [{ ...emptySession(), id: 's1', name: 'web', host: 'web.example:22', protocol: 'ssh' }] }))
    .handle('GetSettings', () => ({ ...fallbackSettings(), restoreWorkspace: false, ...settings }))
    .handle('GetTransferHistory', () => '')
    .handle('LocalHome', () => '/home/me')
    .handle('SftpList', (_v, dir) => ({ path: dir, entries: list(remote, String(dir)) }))
    .handle('LocalList', (dir) => list(local, String(dir)))
    .handle('SftpDownload', () => undefined)
    .handle('SftpMove', () => undefined)
    .handle('LocalCopy', () => undefined)
    .handle('SftpCheckConflicts', () => []);
  const { app, wb } = mountWorkbench(bridge);
  await wb.boot();
  const panel = app.runWithContext(() => useSftpPanel());
  const notes = app.runWithContext(() => useNotifications());
  await panel.open('v1', 's1', '/srv', '/srv');
  await settle();
  const toasts = () => notes.toasts.map((t) => t.message);
  const calls = (method: string) => bridge.calls.filter((c) => c.method === method).map((c) => c.args);
  const transfers = app.runWithContext(() => useTransfers());
  const names = (side: 'remote' | 'local') => panel.rows('v1', side).map((r) => r.entry.name);
  return { bridge, wb, panel, toasts, calls, transfers, remote, local, names };
}

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('listing', () => {
  it('opens the remote pane at the given directory and the local pane at home', async () => {
    const { panel } = await setup();
    expect(panel.pane('v1', 'remote')?.dir).toBe('/srv');
    expect(panel.pane('v1', 'local')?.dir).toBe('/home/me');
  });

  it('opens the local pane at the configured default folder', async () => {
    const { panel } = await setup({ localDefaultDir: ' /data ' });
    expect(panel.pane('v1', 'local')?.dir).toBe('/data');
  });

  it('keeps the selection and open folders when the same directory is listed again, resets them for another', async () => {
    const { panel, remote } = await setup();
    await panel.toggleExpand('v1', 'remote', '/srv/app');
    panel.click('v1', 'remote', '/srv/app/main.c', {});
    await panel.refresh('v1', 'remote');
    expect(panel.pane('v1', 'remote')?.selected).toEqual(['/srv/app/main.c']);
    expect(Object.keys(panel.pane('v1', 'remote')!.expanded)).toEqual(['/srv/app']);

    // A selected entry that went away leaves the selection.
    remote['/srv/app'] = remote['/srv/app']!.filter((e) => e.name !== 'main.c');
    await panel.refresh('v1', 'remote');
    expect(panel.pane('v1', 'remote')?.selected).toEqual([]);

    await panel.list('v1', 'remote', '/tmp');
    expect(panel.pane('v1', 'remote')).toMatchObject({ dir: '/tmp', selected: [], expanded: {} });
  });

  it.each([
    ['loud', false, ['读取远端目录失败：no such directory /gone']],
    ['silent', true, []],
  ])('a %s listing failure keeps the pane where it was', async (_name, silent, want) => {
    const { panel, toasts } = await setup();
    expect(await panel.list('v1', 'remote', '/gone', { silent })).toBe(false);
    expect(panel.pane('v1', 'remote')?.dir).toBe('/srv');
    expect(toasts()).toEqual(want);
  });

  it('collapses a folder again when its listing fails', async () => {
    const { panel, toasts } = await setup();
    await panel.toggleExpand('v1', 'remote', '/srv/locked');
    expect(panel.pane('v1', 'remote')?.expanded).toEqual({});
    expect(toasts()).toEqual(['读取远端目录失败：no such directory /srv/locked']);
  });

  it.each([
    ['the current directory', '/srv', true],
    ['an expanded folder', '/srv/app', true],
    ['another directory', '/tmp', false],
  ])('a transfer refresh for %s (%s) lists the pane again: %s', async (_name, path, again) => {
    const { panel, remote, names } = await setup();
    await panel.toggleExpand('v1', 'remote', '/srv/app');
    remote['/srv']!.push(entry('/srv/uploaded'));
    remote['/srv/app']!.push(entry('/srv/app/uploaded.c'));
    panel.refreshFor('v1', 'remote', path);
    await settle();
    const old = ['app', 'sub', 'main.c', 'readme'];
    expect(names('remote')).toEqual(again ? ['app', 'sub', 'main.c', 'uploaded.c', 'readme', 'uploaded'] : old);
  });
});

describe('transfers and moves', () => {
  it('downloads with hostdir_ts into the local directory, the host name and a time stamp', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 0, 2, 3, 4, 5));
    const { panel, calls, toasts } = await setup({ downloadDir: '', downloadDirRule: 'hostdir_ts' });
    await panel.download('v1', ['/srv/readme'], false);
    const target = '/home/me/web.example-22/20260102_030405';
    expect(calls('SftpDownload')).toEqual([['v1', expect.any(String), ['/srv/readme'], target]]);
    expect(toasts()).toContain(`开始下载 1 个项 → ${target}`);
  });

  it('a remote drag onto the local pane downloads into the folder under the pointer', async () => {
    const { panel, calls } = await setup();
    await panel.dropEntries('v1', 'local', { viewId: 'v1', side: 'remote', paths: ['/srv/readme'] }, '/home/me/docs');
    expect(calls('SftpDownload')[0]?.[3]).toBe('/home/me/docs');
  });

  it.each([
    ['onto its own child', ['/srv/app'], '/srv/app/sub', [], ['不能移入目录自身或其子目录']],
    ['onto a sibling folder', ['/srv/readme'], '/srv/app', [['v1', ['/srv/readme'], '/srv/app']], ['已移动 1 个项 → app']],
    ['onto the root', ['/srv/readme'], '/', [['v1', ['/srv/readme'], '/']], ['已移动 1 个项 → /']],
  ])('a remote drag %s', async (_name, paths, target, moves, said) => {
    const { panel, calls, toasts } = await setup();
    await panel.dropEntries('v1', 'remote', { viewId: 'v1', side: 'remote', paths }, target);
    expect(calls('SftpMove')).toEqual(moves);
    expect(toasts()).toEqual(said);
  });

  it('refuses a drag between two local places', async () => {
    const { panel, calls, toasts } = await setup();
    await panel.dropEntries('v1', 'local', { viewId: 'v1', side: 'local', paths: ['/home/me/a.txt'] }, '/home/me/docs');
    expect(calls('LocalMove')).toEqual([]);
    expect(toasts()).toEqual(['本地面板之间暂不支持拖拽移动，可用右键剪切 / 粘贴']);
  });
});

describe('clipboard', () => {
  it('refuses to paste remote entries into the local pane', async () => {
    const { panel, calls, toasts } = await setup();
    panel.copyOrCut('v1', 'remote', ['/srv/readme'], false);
    await panel.pasteKey('v1', 'local');
    expect(calls('LocalCopy')).toEqual([]);
    expect(calls('SftpCopy')).toEqual([]);
    expect(toasts()).toEqual(['已复制 1 项', '跨侧请使用上传 / 下载']);
  });

  it.each([
    ['no files', () => null, ['剪贴板中没有文件（请先在资源管理器复制）'], null],
    ['a failure', () => Promise.reject(new Error('busy')), ['读取剪贴板失败'], null],
    ['one file', () => ['/l/a.txt'], [], { remoteDir: '/srv', archive: false, paths: ['/l/a.txt'] }],
    ['several files, as one archive', () => ['/l/a.txt', '/l/b'], [], { remoteDir: '/srv', archive: true, paths: ['/l/a.txt', '/l/b'] }],
  ])('Ctrl+V in the remote pane with %s on the system clipboard', async (_name, files, said, ask) => {
    const { bridge, panel, toasts, transfers } = await setup();
    bridge.handle('ClipboardFiles', files);
    await panel.pasteKey('v1', 'remote');
    expect(toasts()).toEqual(said);
    if (ask) expect(transfers.uploadAsk).toMatchObject(ask);
    else expect(transfers.uploadAsk).toBeNull();
  });

  it('pastes local entries into the local pane', async () => {
    const { panel, calls, toasts } = await setup();
    panel.copyOrCut('v1', 'local', ['/home/me/a.txt'], false);
    await panel.pasteKey('v1', 'local');
    expect(calls('LocalCopy')).toEqual([[['/home/me/a.txt'], '/home/me']]);
    expect(toasts()).toContain('已粘贴');
  });
});

describe('files dropped from the desktop', () => {
  /** A pane in the page, with a folder row; the drop point lands on `at`. */
  function paneUnderPoint(side: string, at: 'row' | 'pane') {
    document.body.innerHTML = `<section data-sftp-pane="${side}" data-view="v1"><div data-dir-row data-path="/srv/app"><span id="on-row">app</span></div><div id="on-pane"></div></section>`;
    const target = document.getElementById(at === 'row' ? 'on-row' : 'on-pane');
    document.elementFromPoint = vi.fn(() => target);
  }

  it.each([
    ['one file onto the pane', 'remote', 'pane', ['/l/a.txt'], { remoteDir: '/srv', archive: false, names: ['a.txt'] }],
    ['several onto a folder row, as one archive', 'remote', 'row', ['/l/a.txt', '/l/dir'], { remoteDir: '/srv/app', archive: true, names: ['a.txt', 'dir'] }],
  ])('%s asks to upload there', async (_name, side, at, paths, want) => {
    const { bridge, transfers } = await setup();
    paneUnderPoint(side, at as 'row' | 'pane');
    bridge.emit('window:file-drop', { x: 10, y: 20, paths });
    await settle();
    expect(transfers.uploadAsk).toMatchObject({ view: 'v1', paths, ...want });
  });

  it('a drop onto the local pane uploads nothing', async () => {
    const { bridge, transfers, calls } = await setup();
    paneUnderPoint('local', 'pane');
    bridge.emit('window:file-drop', { x: 10, y: 20, paths: ['/l/a.txt'] });
    await settle();
    expect(transfers.uploadAsk).toBeNull();
    expect(calls('SftpCheckConflicts')).toEqual([]);
  });
});

describe('following the terminal', () => {
  it('lists the terminal\'s new directory, not while paused, and catches up when switched on', async () => {
    const { wb, panel } = await setup();
    wb.setTermCwd('s1', '/tmp');
    await settle();
    expect(panel.pane('v1', 'remote')?.dir).toBe('/tmp');

    panel.setFollowing('v1', false);
    expect(wb.uiGet('sterrow.sftpFollowPause:s1')).toBe('1');
    wb.setTermCwd('s1', '/srv/app');
    await settle();
    expect(panel.pane('v1', 'remote')?.dir).toBe('/tmp');

    panel.setFollowing('v1', true);
    await settle();
    expect(panel.pane('v1', 'remote')?.dir).toBe('/srv/app');
  });

  it('says nothing when the followed directory cannot be listed', async () => {
    const { wb, panel, toasts } = await setup();
    wb.setTermCwd('s1', '/root/secret');
    await settle();
    expect(panel.pane('v1', 'remote')?.dir).toBe('/srv');
    expect(toasts()).toEqual([]);
  });

  it.each([
    ['its own view', 'v1', ['docs', 'a.txt', 'fetched.txt']],
    ['another view', 'v2', ['docs', 'a.txt']],
  ])('takes the refreshes that transfers ask for %s', async (_name, view, want) => {
    const { local, names, transfers } = await setup();
    local['/home/me']!.push(entry('/home/me/fetched.txt'));
    transfers.requestRefresh(view, 'local', '/home/me');
    await settle();
    expect(names('local')).toEqual(want);
  });
});

describe('copying a path', () => {
  it.each([
    ['through the back end', true, [], '已复制路径'],
    ['through the page when the back end has no clipboard (browser mode)', false, ['/srv/readme'], '已复制路径'],
  ])('%s', async (_name, backEnd, written, toast) => {
    const { bridge, panel, calls, toasts } = await setup();
    if (backEnd) bridge.handle('ClipboardSetText', () => undefined);
    const page: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void page.push(t) } });
    try {
      await panel.copyText('/srv/readme');
    } finally {
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: undefined });
    }
    expect(calls('ClipboardSetText')).toEqual([['/srv/readme']]);
    expect(page).toEqual(written);
    expect(toasts()).toEqual([toast]);
  });
});
