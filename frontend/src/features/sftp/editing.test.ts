import { describe, expect, it } from 'vitest';
import { FakeBridge } from '../../bridge/fake';
import { BridgeError } from '../../bridge/types';
import { fallbackSettings } from '../../bridge/records';
import { encodeBase64 } from '../../stores/terminals';
import { useTransfers } from '../../stores/transfers';
import { calls, mountWorkbench, settle } from '../../stores/workbench.fixture';
import { usePicks } from '../chooser/picks';
import { useRemoteEditing } from './editing';
import { EDITOR_LIMIT } from './rules';

/** A booted workbench with one SFTP view "v1" of session "s1" on a fake back end holding `files`. */
async function setup(files: Record<string, { data: string; truncated?: boolean }> = {}) {
  const bridge = new FakeBridge();
  bridge
    .handle('GetUiState', () => ({}))
    .handle('GetAppState', () => ({ version: '1.0.0', dataDir: '/d', vaultKeyReset: false }))
    .handle('ListSessions', () => ({ folders: [], sessions: [] }))
    .handle('GetSettings', () => fallbackSettings())
    .handle('GetTransferHistory', () => '')
    .handle('WorkspaceLoad', () => '')
    .handle('SftpRead', (_v, path) => {
      const f = files[path as string];
      if (!f) throw new Error('打开文件失败: no such file');
      return { data: f.data, truncated: f.truncated ?? false, size: 0, stamp: { size: 3, mtime: 100 } };
    })
    .handle('SftpWrite', () => ({ size: 9, mtime: 200 }))
    .handle('SftpClose', () => undefined);
  const { app, wb } = mountWorkbench(bridge);
  const editing = app.runWithContext(() => useRemoteEditing());
  await wb.boot();
  wb.addTab({ id: 'v1', kind: 'sftp', title: 'srv · SFTP', sessionId: 's1', closable: false, pinned: false, state: 'open', data: { id: 'v1', home: '/root', serverVersion: '3', cwd: '/' } as never }, { background: true });
  return { bridge, wb, editing, app };
}

const editors = (wb: ReturnType<typeof mountWorkbench>['wb']) => wb.tabs.filter((t) => t.kind === 'editor');

describe('built-in editor tab', () => {
  it('opens a remote file once, reading up to the editor limit', async () => {
    const { bridge, wb, editing } = await setup({ '/etc/app.conf': { data: encodeBase64('port=80\n') } });
    await editing.openBuiltIn('v1', '/etc/app.conf');
    await editing.openBuiltIn('v1', '/etc/app.conf');
    expect(calls(bridge, 'SftpRead')).toEqual([['v1', '/etc/app.conf', EDITOR_LIMIT]]);
    const [tab] = editors(wb);
    expect(tab).toMatchObject({ kind: 'editor', title: 'app.conf', sessionId: 's1', data: { viewId: 'v1', path: '/etc/app.conf', name: 'app.conf', dirty: false } });
    expect(tab!.id).toMatch(/^ed-/);
    expect(wb.activeTab).toBe(tab!.id);
    expect(editing.initial(tab!.id)).toEqual({ text: 'port=80\n', readOnly: '' });
  });

  it('a failed read opens nothing and says why', async () => {
    const { wb, editing } = await setup();
    await editing.openBuiltIn('v1', '/nope');
    expect(editors(wb)).toEqual([]);
    expect(wb.toasts.map((t) => t.message)).toContain('读取文件失败：打开文件失败: no such file');
  });

  it('saves with Ctrl+S semantics: base64 back to the same path, marker off, pane refreshed', async () => {
    const { bridge, wb, editing } = await setup({ '/srv/a.txt': { data: encodeBase64('old') } });
    await editing.openBuiltIn('v1', '/srv/a.txt');
    const id = editors(wb)[0]!.id;
    editing.setDirty(id, true);
    expect(editors(wb)[0]!.title).toBe('● a.txt');
    expect(await editing.save(id, '新内容\n')).toBe(true);
    expect(calls(bridge, 'SftpWrite')).toEqual([['v1', '/srv/a.txt', encodeBase64('新内容\n'), { size: 3, mtime: 100 }, false]]);
    // The next save names what this one left.
    expect(await editing.save(id, '再改\n')).toBe(true);
    expect(calls(bridge, 'SftpWrite')[1]).toEqual(['v1', '/srv/a.txt', encodeBase64('再改\n'), { size: 9, mtime: 200 }, false]);
    expect(editors(wb)[0]).toMatchObject({ title: 'a.txt', data: { dirty: false } });
    expect(wb.toasts.map((t) => t.message)).toContain('已保存到远端');
    expect(useTransfers().sftpRefresh['v1:remote']?.path).toBe('/srv');
  });

  it('a failed save keeps the changes marked', async () => {
    const { bridge, wb, editing } = await setup({ '/srv/a.txt': { data: encodeBase64('old') } });
    bridge.handle('SftpWrite', () => {
      throw new Error('创建临时文件失败: permission denied');
    });
    await editing.openBuiltIn('v1', '/srv/a.txt');
    const id = editors(wb)[0]!.id;
    editing.setDirty(id, true);
    expect(await editing.save(id, 'x')).toBe(false);
    expect(editors(wb)[0]!.data).toMatchObject({ dirty: true });
    expect(wb.toasts.map((t) => t.message)).toContain('保存失败：创建临时文件失败: permission denied');
  });

  it.each([
    ['cut at the limit', { data: encodeBase64('abc'), truncated: true }, /^文件超过 8\.0 MB/],
    ['not UTF-8', { data: btoa('caf\xe9') }, /UTF-8/],
    ['binary', { data: btoa('ELF\0\0\0') }, /二进制/],
  ])('a file %s opens read-only and is never written back', async (_name, file, reason) => {
    const { bridge, wb, editing } = await setup({ '/bin/f': file });
    await editing.openBuiltIn('v1', '/bin/f');
    const id = editors(wb)[0]!.id;
    expect(editing.initial(id).readOnly).toMatch(reason);
    expect(await editing.save(id, 'anything')).toBe(false);
    expect(calls(bridge, 'SftpWrite')).toEqual([]);
  });

  it.each([
    ['overwrite', true, [false, true], 0],
    ['reload', '服务器上的\n', [false], 2],
    [null, false, [false], 1],
  ] as const)('a save over a file changed on the server asks; answered %s', async (answer, result, forces, reads) => {
    const { bridge, wb, editing } = await setup({ '/srv/a.txt': { data: encodeBase64('old') } });
    await editing.openBuiltIn('v1', '/srv/a.txt');
    const id = editors(wb)[0]!.id;
    bridge.handle('SftpWrite', (...args) => {
      if (args[4] !== true) throw new BridgeError('远端文件已被修改', 'changed_on_server');
      return { size: 4, mtime: 300 };
    });
    if (answer === 'reload') bridge.handle('SftpRead', () => ({ data: encodeBase64('服务器上的\n'), truncated: false, size: 0, stamp: { size: 16, mtime: 250 } }));
    editing.setDirty(id, true);
    const saving = editing.save(id, 'mine');
    await settle();
    expect(wb.dialog).toMatchObject({ kind: 'choose', title: '远端文件已被修改', message: '「/srv/a.txt」在读取之后已在服务器上被修改。覆盖会丢掉服务器上的修改，重新载入会丢掉这里的修改。' });
    expect(wb.dialog!.choices.map((c) => c.label)).toEqual(['重新载入', '覆盖']);
    wb.dialog!.resolve(answer);
    expect(await saving).toBe(result);
    expect(calls(bridge, 'SftpWrite').map((c) => c[4])).toEqual(forces);
    expect(editors(wb)[0]!.data.dirty).toBe(answer === null);
    if (answer === 'reload') expect(editing.initial(id).text).toBe('服务器上的\n');
    expect(calls(bridge, 'SftpRead').length).toBe(reads === 2 ? 2 : 1);
  });

  it('only the code asks: the same words without it are an ordinary failure', async () => {
    const { bridge, wb, editing } = await setup({ '/srv/a.txt': { data: encodeBase64('old') } });
    await editing.openBuiltIn('v1', '/srv/a.txt');
    const id = editors(wb)[0]!.id;
    bridge.handle('SftpWrite', () => {
      throw new Error('远端文件已被修改');
    });
    editing.setDirty(id, true);
    expect(await editing.save(id, 'mine')).toBe(false);
    expect(wb.dialog).toBeNull();
    expect(wb.toasts.map((t) => t.message)).toContain('保存失败：远端文件已被修改');

    bridge.handle('SftpEditOpen', () => '/data/editor/v1/etc/hosts');
    await editing.openExternal('v1', '/etc/hosts');
    bridge.emit('sftp:filePushed', { viewId: 'v1', path: '/etc/hosts', ok: false, message: '远端文件已被修改' });
    await settle();
    expect(wb.dialog).toBeNull();
    expect(wb.toasts.map((t) => t.message)).toContain('回传失败：远端文件已被修改');
  });

  it('closing a changed editor asks first; reopening reads the file again', async () => {
    const { bridge, wb, editing } = await setup({ '/srv/a.txt': { data: encodeBase64('old') } });
    await editing.openBuiltIn('v1', '/srv/a.txt');
    const id = editors(wb)[0]!.id;
    editing.setDirty(id, true);
    const closing = wb.closeTab(id);
    await settle();
    expect(wb.dialog).toMatchObject({ title: '关闭标签', message: '「a.txt」有未保存的修改，仍要关闭？', okText: '关闭并放弃修改' });
    wb.dialog!.resolve(true);
    await closing;
    expect(editors(wb)).toEqual([]);
    await wb.reopenClosed();
    expect(editors(wb).map((t) => t.data.path)).toEqual(['/srv/a.txt']);
    expect(calls(bridge, 'SftpRead')).toEqual([
      ['v1', '/srv/a.txt', EDITOR_LIMIT],
      ['v1', '/srv/a.txt', EDITOR_LIMIT],
    ]);
  });
});

describe('external editing', () => {
  it('watches the working copy and follows pushes, by hand and automatic', async () => {
    const { bridge, wb, editing } = await setup();
    bridge.handle('SftpEditOpen', () => '/data/editor/v1/etc/hosts').handle('SftpEditCommit', () => undefined);
    await editing.openExternal('v1', '/etc/hosts');
    expect(editing.watches.v1?.['/etc/hosts']).toEqual({ local: '/data/editor/v1/etc/hosts', pushedAt: 0, error: '' });
    expect(wb.toasts.map((t) => t.message)).toContain('已用本地编辑器打开，保存后自动回传');

    bridge.emit('sftp:filePushed', { viewId: 'v1', path: '/etc/hosts', ok: false, message: '权限不足' });
    expect(editing.watches.v1?.['/etc/hosts']?.error).toBe('权限不足');
    expect(wb.toasts.map((t) => t.message)).toContain('回传失败：权限不足');

    bridge.emit('sftp:filePushed', { viewId: 'v1', path: '/etc/hosts', ok: true });
    expect(editing.watches.v1?.['/etc/hosts']).toMatchObject({ error: '' });
    expect(editing.watches.v1?.['/etc/hosts']?.pushedAt).toBeGreaterThan(0);

    await editing.push('v1', '/etc/hosts');
    expect(calls(bridge, 'SftpEditCommit')).toEqual([['v1', '/etc/hosts', false]]);
    expect(wb.toasts.map((t) => t.message)).toContain('已回传：/etc/hosts');
  });

  it('reports failures with the back end message', async () => {
    const { bridge, wb, editing } = await setup();
    bridge
      .handle('SftpEditOpen', () => {
        throw new Error('打开远端文件失败: no such file');
      })
      .handle('SftpEditCommit', () => {
        throw new Error('permission denied');
      });
    await editing.openExternal('v1', '/x');
    expect(editing.watches.v1?.['/x']).toBeUndefined();
    await editing.push('v1', '/x');
    expect(wb.toasts.map((t) => t.message)).toEqual(['打开编辑器失败：打开远端文件失败: no such file', '回传失败：permission denied']);
  });

  it.each([
    ['overwrite', [['v1', '/etc/hosts', false], ['v1', '/etc/hosts', true]], 0],
    ['reload', [['v1', '/etc/hosts', false]], 1],
    [null, [['v1', '/etc/hosts', false]], 0],
  ] as const)('a push over a file changed on the server asks; answered %s', async (answer, commits, reloads) => {
    const { bridge, wb, editing } = await setup();
    bridge
      .handle('SftpEditOpen', () => '/data/editor/v1/etc/hosts')
      .handle('SftpEditReload', () => undefined)
      .handle('SftpEditCommit', (...args) => {
        if (args[2] !== true) throw new BridgeError('远端文件已被修改', 'changed_on_server');
      });
    await editing.openExternal('v1', '/etc/hosts');
    // The watch's own push asks the same way.
    bridge.emit('sftp:filePushed', { viewId: 'v1', path: '/etc/hosts', ok: false, message: '远端文件已被修改', code: 'changed_on_server' });
    await settle();
    expect(wb.dialog).toMatchObject({ kind: 'choose', title: '远端文件已被修改' });
    wb.dialog!.resolve(null);
    await settle();
    expect(calls(bridge, 'SftpEditCommit')).toEqual([]);

    const pushing = editing.push('v1', '/etc/hosts');
    await settle();
    wb.dialog!.resolve(answer);
    await pushing;
    expect(calls(bridge, 'SftpEditCommit')).toEqual(commits);
    expect(calls(bridge, 'SftpEditReload').length).toBe(reloads);
    expect(wb.dialog).toBeNull();
    expect(wb.toasts.map((t) => t.message).filter((m) => m.startsWith('回传失败'))).toEqual([]);
  });

  it('stopping asks, then drops the watch; declining keeps it', async () => {
    const { bridge, wb, editing } = await setup();
    bridge.handle('SftpEditOpen', () => '/w/a').handle('SftpWatchStop', () => undefined);
    await editing.openExternal('v1', '/a');
    for (const answer of [false, true]) {
      const stopping = editing.stop('v1', '/a');
      await settle();
      expect(wb.dialog).toMatchObject({ title: '停止监听', message: '停止监听「/a」？本地临时副本将被删除，之后保存不再自动回传。' });
      wb.dialog!.resolve(answer);
      await stopping;
      expect(Boolean(editing.watches.v1?.['/a'])).toBe(!answer);
    }
    expect(calls(bridge, 'SftpWatchStop')).toEqual([['v1', '/a']]);
  });

  it('a push event for a file nobody watches only reports', async () => {
    const { bridge, editing } = await setup();
    bridge.emit('sftp:filePushed', { viewId: 'v1', path: '/other', ok: true });
    bridge.emit('sftp:filePushed', { nonsense: 1 });
    expect(editing.watches).toEqual({});
  });
});

describe('browser-mode chooser requests', () => {
  it('queue in order and are answered with AnswerPick; payloads that are not requests are ignored', async () => {
    const { bridge, app } = await setup();
    bridge.handle('AnswerPick', () => undefined);
    const picks = app.runWithContext(() => usePicks());
    bridge.emit('dialog:pick', { reqId: 'r1', kind: 'openMany', title: '', defaultPath: '' });
    bridge.emit('dialog:pick', { reqId: 'r2', kind: 'save', title: '导出日志', defaultPath: 'a.log', filters: [{ name: '文本', pattern: '*.txt;*.log' }, 7] });
    bridge.emit('dialog:pick', { reqId: 'r3', kind: 'delete' });
    bridge.emit('dialog:pick', null);
    expect(picks.queue.map((r) => [r.reqId, r.kind, r.title])).toEqual([
      ['r1', 'openMany', '选择文件'],
      ['r2', 'save', '导出日志'],
    ]);
    expect(picks.queue[1]!.filters).toEqual([{ name: '文本', pattern: '*.txt;*.log' }]);
    await picks.answer(['/a', '/b']);
    await picks.answer([]);
    expect(calls(bridge, 'AnswerPick')).toEqual([
      ['r1', ['/a', '/b']],
      ['r2', []],
    ]);
    expect(picks.current).toBeNull();
  });
});
