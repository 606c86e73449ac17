import { describe, expect, test } from 'vitest';
import type { QuickCmd, Session } from '../../bridge/records';
import type { HistoryEntry } from '../../bridge/methods';
import { moveSelection, searchAll, type SearchSources } from './search';

const session = (id: string, name: string, host: string, username = ''): Session =>
  ({ id, name, host, username, port: 22 }) as Session;
const quick = (name: string, command: string): QuickCmd => ({ id: name, folderId: '', name, command, sort: 0 });
const hist = (command: string, sessionName = ''): HistoryEntry => ({ id: 0, sessionId: '', sessionName, command, ts: 0 });

function sources(over: Partial<SearchSources> = {}): SearchSources {
  return { sessions: [], quick: [], history: [], notes: [], ...over };
}

const titles = (q: string, src: SearchSources) => searchAll(q, src).map((g) => [g.title, g.items.map((i) => i.title)]);

describe('global search', () => {
  test('groups come in a fixed order and match each group on its own fields', () => {
    const src = sources({
      sessions: [session('1', 'web', '10.0.0.1', 'deploy'), session('2', 'db', 'db.lan'), session('3', 'cache', 'c.lan')],
      quick: [quick('重启 web', 'systemctl restart nginx'), quick('磁盘', 'df -h')],
      history: [hist('curl web/health', 'prod'), hist('ls', 'web-01'), hist('curl web/health', 'prod'), hist('top', 'db')],
      notes: [{ id: 'n1', folderId: '', title: ' ', snippet: '… web …' }],
    });
    expect(titles('WEB', src)).toEqual([
      ['会话', ['web']],
      ['快捷命令', ['重启 web']],
      ['命令历史', ['curl web/health', 'ls']],
      ['笔记', ['无标题']],
    ]);
    expect(titles('deploy', { ...src, notes: [] })).toEqual([['会话', ['web']]]);
  });

  test('names that are the query or start with it come first; history of a session by that name comes last', () => {
    const src = sources({
      sessions: [session('1', 'old-web', 'a'), session('2', 'db', 'web.lan'), session('3', 'web', 'b'), session('4', 'web-01', 'c')],
      quick: [quick('重启 web', 'x'), quick('查看', 'web-check'), quick('web 日志', 'tail')],
      history: [
        ...Array.from({ length: 10 }, (_, i) => hist(`ls /srv/${i}`, 'web-01')),
        hist('curl web/health', 'db'),
        hist('web-check --all', 'db'),
      ],
    });
    expect(titles('web', src)).toEqual([
      ['会话', ['web', 'web-01', 'old-web', 'db']],
      ['快捷命令', ['web 日志', '重启 web', '查看']],
      ['命令历史', ['web-check --all', 'curl web/health', ...Array.from({ length: 6 }, (_, i) => `ls /srv/${i}`)]],
    ]);
  });

  test('the session line shows the user, root when none is set', () => {
    const [g] = searchAll('', sources({ sessions: [session('1', 'a', 'h1', 'ops'), session('2', 'b', 'h2')] }));
    expect(g!.items.map((i) => i.sub)).toEqual(['ops@h1:22', 'root@h2:22']);
  });

  test('a host shared by many sessions lists eight of them', () => {
    const many = Array.from({ length: 12 }, (_, i) => session(String(i), `node${i}`, 'cluster.lan'));
    expect(searchAll('cluster', sources({ sessions: many }))[0]!.items).toHaveLength(8);
  });

  test.each([
    ['kb', ['命令手册']],
    ['帮助', ['命令手册']],
    ['Settings', ['设置']],
    ['偏好', ['设置']],
    ['nothing', []],
  ])('the features answer to their keywords: %s', (q, want) => {
    const features = searchAll(q, sources()).find((g) => g.title === '功能');
    expect(features?.items.map((i) => i.title) ?? []).toEqual(want);
  });

  test('an empty query lists everything, both features included', () => {
    const got = titles('', sources({ quick: [quick('a', 'b')] }));
    expect(got).toEqual([
      ['快捷命令', ['a']],
      ['功能', ['命令手册', '设置']],
    ]);
  });

  test.each([
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [-1, 1, 0, -1],
  ])('selection %i moved by %i over %i items is %i', (from, step, count, want) => {
    expect(moveSelection(from, step, count)).toBe(want);
  });
});
