import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridgeKey } from '../../bridge';
import { FakeBridge } from '../../bridge/fake';
import { fallbackSettings, type FileEntry } from '../../bridge/records';
import { useWorkbench } from '../../stores/workbench';
import FilePane from './FilePane.vue';
import { useSftpPanel } from './panel';

function entry(path: string, isDir = false): FileEntry {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return { name, path, size: 3, mode: isDir ? 'drwxr-xr-x' : '-rw-r--r--', modeRaw: 0o644, modTime: 0, isDir, isLink: false, uid: 0, gid: 0 };
}

const REMOTE: Record<string, FileEntry[]> = {
  '/srv': [entry('/srv/app', true), entry('/srv/a.txt'), entry('/srv/b.tar.gz'), entry('/srv/c.txt')],
  '/srv/app': [entry('/srv/app/inner.txt')],
};

async function pane(side: 'remote' | 'local' = 'remote') {
  const bridge = new FakeBridge()
    .handle('GetUiState', () => ({}))
    .handle('SaveUiState', () => undefined)
    .handle('GetAppState', () => ({ version: '1', dataDir: '/d', vaultKeyReset: false }))
    .handle('ListSessions', () => ({ folders: [], sessions: [] }))
    .handle('GetSettings', () => ({ ...fallbackSettings(), restoreWorkspace: false }))
    .handle('GetTransferHistory', () => '')
    .handle('LocalHome', () => '/srv')
    .handle('SftpList', (_v, dir) => {
      if (dir === '/nowhere') throw new Error('no such file');
      return { path: dir, entries: REMOTE[String(dir)] ?? [] };
    })
    .handle('LocalList', (dir) => REMOTE[String(dir)] ?? []);
  const pinia = createPinia();
  const w = mount(FilePane, { props: { viewId: 'v1', side }, global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
  const wb = useWorkbench(pinia);
  await wb.boot();
  const store = useSftpPanel(pinia);
  await store.open('v1', 's1', '/srv', '/srv');
  await flushPromises();
  const key = async (k: string, mods: Partial<KeyboardEvent> = {}) => {
    await w.get('[data-sftp-pane]').trigger('keydown', { key: k, ...mods });
    await flushPromises();
  };
  const selected = () => store.pane('v1', side)!.selected;
  return { w, wb, store, key, selected };
}

const menuItems = () => [...document.querySelectorAll('.ctx button, .ctx .sep')].map((b) => (b.classList.contains('sep') ? '|' : b.textContent!.trim()));

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('keys in a pane', () => {
  it.each([
    ['ArrowDown twice from nothing', [['ArrowDown'], ['ArrowDown']], ['/srv/a.txt']],
    ['Shift+ArrowDown extends from the anchor', [['ArrowDown'], ['ArrowDown', { shiftKey: true }], ['ArrowDown', { shiftKey: true }]], ['/srv/app', '/srv/a.txt', '/srv/b.tar.gz']],
    ['End then Home', [['End'], ['Home']], ['/srv/app']],
    ['Ctrl+A selects every row', [['a', { ctrlKey: true }]], ['/srv/app', '/srv/a.txt', '/srv/b.tar.gz', '/srv/c.txt']],
    ['Escape clears', [['a', { ctrlKey: true }], ['Escape']], []],
    ['Right opens a folder, whose child comes next', [['Home'], ['ArrowRight'], ['ArrowDown']], ['/srv/app/inner.txt']],
    ['Left from a child goes to its folder', [['Home'], ['ArrowRight'], ['ArrowDown'], ['ArrowLeft']], ['/srv/app']],
  ] as [string, [string, Partial<KeyboardEvent>?][], string[]][])('%s', async (_name, keys, want) => {
    const { w, key, selected } = await pane();
    for (const [k, mods] of keys) await key(k, mods);
    expect(selected()).toEqual(want);
    w.unmount();
  });

  it('leaves keys typed into the path field alone', async () => {
    const { w, selected } = await pane();
    await w.get('[data-testid=sftp-cwd]').trigger('keydown', { key: 'a', ctrlKey: true });
    await w.get('[data-testid=sftp-cwd]').trigger('keydown', { key: 'Backspace' });
    expect(selected()).toEqual([]);
    w.unmount();
  });

  it.each([
    ['Delete asks to delete the selection', 'Delete', {}, '删除远端文件', '确定删除远端 2 个项？此操作不可恢复。'],
    ['F2 asks for the focused entry\'s new name', 'F2', {}, '重命名', '新名称（原名：a.txt）'],
  ])('%s', async (_name, k, mods, title, message) => {
    const { w, wb, key } = await pane();
    await w.get('[data-name="b.tar.gz"]').trigger('click');
    await w.get('[data-name="a.txt"]').trigger('click', { ctrlKey: true });
    await key(k, mods);
    expect(wb.dialogs.map((d) => [d.title, d.message])).toEqual([[title, message]]);
    w.unmount();
  });
});

describe('going to a folder', () => {
  const field = (w: Awaited<ReturnType<typeof pane>>['w']) => w.get<HTMLInputElement>('[data-testid=sftp-cwd]');

  it('a path typed or pasted into the field is listed on Enter; one that fails stays for correcting', async () => {
    const { w, wb, store } = await pane();
    expect(field(w).element.value).toBe('/srv');
    await field(w).trigger('focus');
    await field(w).setValue('/srv/app');
    await field(w).trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(store.pane('v1', 'remote')!.dir).toBe('/srv/app');
    expect(w.findAll('[data-testid=remote-row]').map((r) => r.attributes('data-name'))).toEqual(['inner.txt']);
    expect(field(w).element.value).toBe('/srv/app');

    await field(w).setValue('/nowhere');
    await field(w).trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(wb.toasts.map((t) => t.message)).toContain('读取远端目录失败：no such file');
    expect(store.pane('v1', 'remote')!.dir).toBe('/srv/app');
    expect(field(w).element.value).toBe('/nowhere');
    // Escape gives up the typing and shows where the pane is.
    await field(w).trigger('keydown', { key: 'Escape' });
    expect(field(w).element.value).toBe('/srv/app');
    w.unmount();
  });

  it('a double-click goes into a folder; Enter expands it in place', async () => {
    const { w, store, key } = await pane();
    await w.get('[data-name="app"]').trigger('click');
    await key('Enter');
    expect(store.pane('v1', 'remote')!.dir).toBe('/srv');
    expect(w.find('[data-name="inner.txt"]').exists()).toBe(true);
    await w.get('[data-name="app"]').trigger('dblclick');
    await flushPromises();
    expect(store.pane('v1', 'remote')!.dir).toBe('/srv/app');
    expect(field(w).element.value).toBe('/srv/app');
    w.unmount();
  });
});

describe('a large folder', () => {
  it('draws only the rows in view, and the keys bring far rows into it', async () => {
    const many = Array.from({ length: 100_000 }, (_, i) => entry(`/big/f${String(i).padStart(6, '0')}.txt`));
    const { w, store, key, selected } = await pane();
    REMOTE['/big'] = many;
    try {
      await store.list('v1', 'remote', '/big');
      await flushPromises();
      const drawn = () => w.findAll('[data-testid=remote-row]').map((r) => r.attributes('data-name'));
      expect(drawn().length).toBeLessThan(100);
      expect(drawn()[0]).toBe('f000000.txt');
      // The list keeps the height of every row, so the scroll bar is true to the folder.
      const list = w.get<HTMLElement>('.list').element;
      const spacers = [...list.querySelectorAll<HTMLElement>('.spacer')].map((s) => parseInt(s.style.height, 10));
      expect(spacers[0]! + spacers[1]! + drawn().length * 22).toBe(100_000 * 22);

      await key('End');
      expect(selected()).toEqual(['/big/f099999.txt']);
      expect(drawn()).toContain('f099999.txt');
      expect(list.scrollTop).toBeGreaterThan(99_000 * 22);
      await w.get('[data-name="f099999.txt"]').trigger('click');
      await key('ArrowUp', { shiftKey: true });
      expect(selected()).toEqual(['/big/f099998.txt', '/big/f099999.txt']);
      await key('Home');
      expect(drawn()[0]).toBe('f000000.txt');
    } finally {
      delete REMOTE['/big'];
    }
    w.unmount();
  });
});

describe('context menus', () => {
  it.each([
    [
      'a remote file',
      'remote',
      'a.txt',
      ['打开（内置编辑器）', '打开（本地编辑器）', '文本预览', '|', '下载到默认目录「/srv」', '打包下载 tar.gz', '|', '复制', '剪切', '粘贴到此目录', '重命名…', '修改权限…', '修改属主…', '创建符号链接…', '压缩为 tar.gz…', '|', '复制路径', '属性', '校验和（SHA-256）', '|', '删除'],
    ],
    [
      'a remote archive',
      'remote',
      'b.tar.gz',
      ['打开（内置编辑器）', '打开（本地编辑器）', '文本预览', '|', '下载到默认目录「/srv」', '打包下载 tar.gz', '|', '复制', '剪切', '粘贴到此目录', '重命名…', '修改权限…', '修改属主…', '创建符号链接…', '压缩为 tar.gz…', '解压到当前目录', '|', '复制路径', '属性', '校验和（SHA-256）', '|', '删除'],
    ],
    [
      'a remote folder',
      'remote',
      'app',
      ['展开 / 折叠', '进入此目录', '|', '下载到默认目录「/srv」', '打包下载 tar.gz', '|', '复制', '剪切', '粘贴到此目录', '重命名…', '修改权限…', '修改属主…', '创建符号链接…', '压缩为 tar.gz…', '|', '复制路径', '属性', '目录大小', '|', '删除'],
    ],
    [
      'a local file',
      'local',
      'a.txt',
      ['打开', '在资源管理器中显示', '|', '上传到「/srv」', '打包上传（tar 流）', '|', '复制', '剪切', '粘贴到此目录', '重命名…', '|', '复制路径', '属性', '校验和（SHA-256）', '|', '删除'],
    ],
  ] as const)('on %s', async (_name, side, name, want) => {
    const { w } = await pane(side);
    await w.get(`[data-name="${name}"]`).trigger('contextmenu');
    await flushPromises();
    expect(menuItems()).toEqual(want);
    w.unmount();
  });

  it('counts the selection in the delete entry and the folders in the size entry', async () => {
    const { w } = await pane();
    await w.get('[data-sftp-pane]').trigger('keydown', { key: 'a', ctrlKey: true });
    await w.get('[data-name="app"]').trigger('contextmenu');
    await flushPromises();
    expect(menuItems().filter((t) => t.startsWith('删除') || t.startsWith('目录大小'))).toEqual(['目录大小', '删除（4）']);
    w.unmount();
  });

  it.each([
    ['remote', ['新建文件…', '新建目录…', '全选', '上传文件…（可多选）', '上传文件夹…', '粘贴', '|', '刷新', '进入上级目录', '全部收起', '在此目录打开终端', '复制当前路径']],
    ['local', ['新建文件…', '新建目录…', '全选', '粘贴', '|', '刷新', '进入上级目录', '全部收起', '在资源管理器中打开当前目录', '默认打开目录（设置）…', '复制当前路径']],
  ] as const)('on empty space in the %s pane', async (side, want) => {
    const { w } = await pane(side);
    await w.get('.tail').trigger('contextmenu');
    await flushPromises();
    expect(menuItems()).toEqual(want);
    w.unmount();
  });
});

describe('pointer timing', () => {
  it('a folder row under a drag is the target until the pointer has been out of the pane for 800 ms', async () => {
    const { w, store } = await pane();
    vi.useFakeTimers();
    store.drag = { viewId: 'v1', side: 'remote', paths: ['/srv/a.txt'] };
    const row = w.get('[data-name="app"]');
    await row.get('.text').trigger('dragover');
    expect(row.classes()).toContain('target');

    await w.get('[data-sftp-pane]').trigger('dragleave');
    vi.advanceTimersByTime(790);
    await flushPromises();
    expect(row.classes()).toContain('target');
    // Coming back in time keeps it.
    await row.get('.text').trigger('dragover');
    vi.advanceTimersByTime(2000);
    await flushPromises();
    expect(row.classes()).toContain('target');

    await w.get('[data-sftp-pane]').trigger('dragleave');
    vi.advanceTimersByTime(800);
    await flushPromises();
    expect(row.classes()).not.toContain('target');
    w.unmount();
  });

  it('the details card comes after 600 ms of rest, goes 160 ms after leaving, and stays while pinned', async () => {
    const { w } = await pane();
    vi.useFakeTimers();
    const card = () => document.querySelector('[data-testid=details-card]');
    const row = w.get('[data-name="a.txt"]');
    await row.trigger('mouseenter');
    vi.advanceTimersByTime(590);
    await flushPromises();
    expect(card()).toBeNull();
    vi.advanceTimersByTime(10);
    await flushPromises();
    expect(card()?.textContent).toContain('/srv/a.txt');

    await row.trigger('mouseleave');
    vi.advanceTimersByTime(150);
    await flushPromises();
    expect(card()).not.toBeNull();
    vi.advanceTimersByTime(10);
    await flushPromises();
    expect(card()).toBeNull();

    await row.trigger('mouseenter');
    vi.advanceTimersByTime(600);
    await flushPromises();
    (document.querySelector('[data-testid=card-pin]') as HTMLElement).click();
    await row.trigger('mouseleave');
    vi.advanceTimersByTime(5000);
    await flushPromises();
    expect(card()).not.toBeNull();
    await w.get('[data-sftp-pane]').trigger('keydown', { key: 'Escape' });
    expect(card()).toBeNull();
    w.unmount();
  });
});
