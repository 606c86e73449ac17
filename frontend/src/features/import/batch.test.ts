import { describe, expect, it } from 'vitest';
import { parseBatch } from './batch';

describe('parseBatch', () => {
  it.each([
    ['10.0.0.1', { host: '10.0.0.1', port: 22, username: '', password: '', name: '' }, ''],
    ['root@web.example:2222 pa55 生产 web', { host: 'web.example', port: 2222, username: 'root', password: 'pa55', name: '生产 web' }, ''],
    ['db.example, 2200, dba, p w, 数据库', { host: 'db.example', port: 2200, username: 'dba', password: 'p w', name: '数据库' }, ''],
    ['db.example\t\tdba', { host: 'db.example', port: 22, username: 'dba', password: '', name: '' }, ''],
    ['ops@[::1]:2022', { host: '::1', port: 2022, username: 'ops', password: '', name: '' }, ''],
    ['fe80::1', { host: 'fe80::1', port: 22, username: '', password: '', name: '' }, ''],
    ['a@b@c.example', { host: 'c.example', port: 22, username: 'a@b', password: '', name: '' }, ''],
    ['h.example:70000', null, '端口无效: 70000'],
    ['h.example,0', null, '端口无效: 0'],
    ['h.example:x', null, '端口无效: x'],
    [',22,root', null, '缺少主机'],
    ['a,1,2,3,4,5', null, '字段过多（最多 主机,端口,用户名,密码,名称 五项）'],
    ['[::1', null, '主机格式无效'],
  ])('%s', (text, row, error) => {
    const [parsed] = parseBatch(text);
    expect(parsed!.error).toBe(error);
    if (row) expect(parsed!.row).toEqual(row);
    else expect(parsed!.row.host).toBe('');
  });

  it('gives every line a row so that line numbers match, and drops the trailing blank lines', () => {
    const parsed = parseBatch('# comment\n\na.example\nbad:99999\nb.example\n\n');
    expect(parsed.map((p) => [p.line, p.row.host, p.error])).toEqual([
      [1, '', ''],
      [2, '', ''],
      [3, 'a.example', ''],
      [4, '', '端口无效: 99999'],
      [5, 'b.example', ''],
    ]);
  });
});
