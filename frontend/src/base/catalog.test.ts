import { describe, expect, it } from 'vitest';
import { emptyFolderDefaults, emptySession, type Folder, type Session } from '../bridge/records';
import { ALL, FOLDER_DROP_EDGE, SESSION_DROP_EDGE, UNGROUPED, clampColumn, columnWidths, dropZone, folderPaths, listSessions, moveFolder, parseColumnWidths, shiftFolder, sinceText, sysText } from './catalog';

const folder = (id: string, parentId = ''): Folder => ({ id, name: id, parentId, sort: 0, color: 0, defaults: emptyFolderDefaults() });
const session = (id: string, over: Partial<Session> = {}): Session => ({ ...emptySession(), id, name: id, host: `${id}.lan`, ...over });

describe('connection centre list', () => {
  const folders = [folder('prod'), folder('web', 'prod'), folder('test')];
  const sessions = [
    session('b', { folderId: 'web', sort: 10 }),
    session('a', { folderId: 'web', sort: 10 }),
    session('db', { folderId: 'prod', sort: 0, remark: '主库 MySQL' }),
    session('lost', { folderId: 'gone' }),
    session('top'),
  ];

  it.each([
    [ALL, '', ['top', 'lost', 'db', 'a', 'b']],
    ['prod', '', ['db', 'a', 'b']],
    ['web', '', ['a', 'b']],
    [UNGROUPED, '', ['top', 'lost']],
    ['web', 'mysql', ['db']],
    ['test', 'nothing', []],
  ])('group %s searching %j', (group, query, names) => {
    expect(listSessions(sessions, folders, { view: 'all', group, query }).map((s) => s.name).sort()).toEqual([...names].sort());
  });

  it('orders by sort then name', () => {
    expect(listSessions(sessions, folders, { view: 'all', group: 'web', query: '' }).map((s) => s.name)).toEqual(['a', 'b']);
  });

  it('recent shows at most 20, newest first; fav shows favourites', () => {
    const many = Array.from({ length: 25 }, (_, i) => session(`s${i}`, { lastConnectedAt: 1000 + i, favorite: i === 3 }));
    const recent = listSessions(many, [], { view: 'recent', group: ALL, query: '' });
    expect(recent).toHaveLength(20);
    expect(recent[0]!.name).toBe('s24');
    expect(listSessions(many, [], { view: 'fav', group: ALL, query: '' }).map((s) => s.name)).toEqual(['s3']);
  });
});

describe('row texts', () => {
  it.each([
    [30, '刚刚'],
    [125, '2 分钟前'],
    [7200, '2 小时前'],
    [3 * 86400, '3 天前'],
  ])('%i seconds ago is %s', (ago, text) => {
    expect(sinceText(100_000_000 - ago, 100_000_000)).toBe(text);
  });

  it('shortens the system name and sizes', () => {
    const s = session('x', {
      sysInfo: { os: 'Ubuntu 22.04.4 LTS (Jammy Jellyfish)', kernel: '', arch: '', cpu: '', cores: 4, memKb: 8_000_000, diskKb: 41_943_040, updated: 0 },
    });
    expect(sysText(s)).toBe('Ubuntu 22.04.4 · 4 核 · 7.6 GB · 40 GB');
    expect(sysText({ ...s, sysInfo: { ...s.sysInfo!, os: 'Debian GNU/Linux 12 (bookworm)', memKb: 512_000, cores: 0, diskKb: 0 } })).toBe('Debian 12 · 500 MB');
  });
});

describe('regrouping folders', () => {
  // root: a(0) b(10) c(20); a has child a1, a1 has child a11
  const tree = (): Folder[] => [
    { ...folder('a'), sort: 0 },
    { ...folder('b'), sort: 10 },
    { ...folder('c'), sort: 20 },
    { ...folder('a1', 'a'), sort: 0 },
    { ...folder('a11', 'a1'), sort: 0 },
  ];
  const brief = (list: Folder[] | null) => list?.map((f) => `${f.id}:${f.parentId || '-'}:${f.sort}`) ?? null;

  it.each([
    ['onto its own child does nothing', 'a', 'a1', 'into', null],
    ['beside its own grandchild does nothing', 'a', 'a11', 'before', null],
    ['onto itself does nothing', 'b', 'b', 'into', null],
    ['into another folder goes at its end', 'c', 'a', 'into', ['c:a:10']],
    ['before a sibling renumbers the siblings that moved', 'c', 'a', 'before', ['c:-:0', 'a:-:10', 'b:-:20']],
    ['after the last sibling where it already is changes nothing', 'c', 'b', 'after', null],
    ['a child brought up beside its parent', 'a11', 'a', 'after', ['a11:-:10', 'b:-:20', 'c:-:30']],
    ['to the top level at the end', 'a1', '', 'into', ['a1:-:30']],
  ] as const)('a folder dropped %s', (_name, drag, target, zone, expected) => {
    expect(brief(moveFolder(tree(), drag, target, zone))).toEqual(expected);
  });

  it('moves one place up or down among siblings, not past the ends', () => {
    expect(brief(shiftFolder(tree(), 'b', -1))).toEqual(['b:-:0', 'a:-:10']);
    expect(brief(shiftFolder(tree(), 'c', 1))).toBeNull();
  });

  it('drop zones: quarters for folders, 28 % for session rows', () => {
    expect([5, 30, 50, 70, 95].map((y) => dropZone(y, 100, FOLDER_DROP_EDGE))).toEqual(['before', 'into', 'into', 'into', 'after']);
    expect([27, 29, 71, 73].map((y) => dropZone(y, 100, SESSION_DROP_EDGE))).toEqual(['before', 'into', 'into', 'after']);
  });

  it('offers folder paths in Chinese collation order', () => {
    const list = [folder('生产'), folder('测试'), { ...folder('数据库', '生产') }, folder('备份')];
    expect(folderPaths(list).map((p) => p.path)).toEqual(['备份', '测试', '生产', '生产 / 数据库']);
  });
});

describe('list column widths', () => {
  const measure = (text: string) => text.length * 7;

  it('keeps a dragged width between the minimum and 800; junk in the stored map is ignored', () => {
    expect(parseColumnWidths('{"name": 20, "sys": 5000, "user": "wide", "remark": 123}')).toEqual({ name: 140, sys: 800, remark: 123 });
    expect(parseColumnWidths('not json')).toEqual({});
    expect(clampColumn('ops', 10)).toBe(260);
  });

  it.each([
    ['short hosts give the minimum', [session('a', { host: 'h', port: 22 })], 150],
    ['the longest host:port plus 24', [session('a', { host: 'x'.repeat(30), port: 2222 })], 35 * 7 + 24],
    ['the user name counts, as the column shows it', [session('a', { host: 'x'.repeat(30), port: 2222, username: 'deploy' })], 42 * 7 + 24],
    ['plus 46 when a session asks for a password', [session('a', { host: 'x'.repeat(30), port: 2222, authType: 'ask' })], 35 * 7 + 46],
    ['never wider than 460', [session('a', { host: 'x'.repeat(200), port: 22 })], 460],
  ])('the address column fits the list: %s', (_name, listed, width) => {
    expect(columnWidths({}, listed, measure).addr).toBe(width);
  });

  it('a width set by hand wins over the fitted address width', () => {
    expect(columnWidths({ addr: 300 }, [session('a', { host: 'x'.repeat(200) })], measure).addr).toBe(300);
  });
});

