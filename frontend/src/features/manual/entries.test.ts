import { describe, expect, test } from 'vitest';
import { MANUAL, MANUAL_CATEGORIES, filterManual, splitExample } from './entries';

describe('command manual', () => {
  test('holds the agreed commands in their categories, each with a brief and a usage', () => {
    const byCat = Object.fromEntries(MANUAL_CATEGORIES.map((c) => [c, MANUAL.filter((e) => e.cat === c).map((e) => e.name).join(' ')]));
    expect(byCat).toEqual({
      文件与目录: 'ls cd pwd cp mv rm mkdir touch ln find tree stat du df chmod chown',
      文本处理: 'cat less head tail grep sed awk sort uniq wc cut tr diff tee xargs',
      进程与作业: 'ps top htop kill pkill pgrep killall nohup jobs nice renice systemctl journalctl',
      网络: 'ping curl wget ssh scp rsync ss netstat ip dig traceroute nc',
      系统信息: 'uname hostname uptime free lscpu lsblk lsof dmesg date',
      压缩打包: 'tar gzip zip',
      用户与权限: 'useradd usermod passwd su sudo who last id',
      磁盘与挂载: 'mount umount fdisk mkfs dd fsck',
      包管理: 'apt yum dnf rpm dpkg',
      任务计划: 'crontab',
    });
    expect(MANUAL.filter((e) => !e.brief || !e.usage).map((e) => e.name)).toEqual([]);
    expect(MANUAL.find((e) => e.name === 'ls')).toMatchObject({ brief: '列出目录内容', usage: 'ls [-l -a -h] [目录]' });
  });

  test.each([
    ['TAIL -F', [['文本处理', ['less', 'tail']]]],
    ['端口', [['网络', ['ssh', 'scp', 'ss', 'traceroute', 'nc']], ['系统信息', ['lsof']]]],
    ['no such thing', []],
  ])('filters %s by name, brief, usage and examples, grouped in table order', (q, want) => {
    expect(filterManual(q).map((g) => [g.cat, g.entries.map((e) => e.name)])).toEqual(want);
  });

  test.each([
    ['tar', 'tar'],
    ['TAR', 'tar'],
    ['ss', 'ss'],
    ['top', 'top'],
    ['zi', 'zip'],
  ])('a query for %s lists the command named by it first', (q, first) => {
    expect(filterManual(q)[0]!.entries[0]!.name).toBe(first);
  });

  test.each([
    ['ls -lh —— 长格式', { command: 'ls -lh', comment: '长格式' }],
    ['uptime', { command: 'uptime', comment: '' }],
  ])('splits the example %s', (ex, want) => {
    expect(splitExample(ex)).toEqual(want);
  });
});
