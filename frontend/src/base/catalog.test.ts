import { describe, expect, it } from 'vitest';
import { emptyFolderDefaults, emptySession, type Folder, type Session } from '../bridge/records';
import { ALL, UNGROUPED, listSessions, sinceText, sysText } from './catalog';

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
