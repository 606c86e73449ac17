import { describe, expect, it } from 'vitest';
import { checkPaste, dangerMessage, findDangerous } from './danger';

describe('dangerous commands', () => {
  it.each([
    ['sudo rm -rf /tmp/x', ['sudo rm -rf /tmp/x']],
    ['rm -Rf /', ['rm -Rf /']],
    ['rm -fr ./build', ['rm -fr ./build']],
    ['ls; rm -rvf data && echo ok', ['rm -rvf data']],
    ['rm /tmp/a -rf', ['rm /tmp/a -rf']],
    ['mkfs.ext4 /dev/sdb1', ['mkfs.ext4 /dev/sdb1']],
    ['dd if=/dev/zero of=/dev/nvme0n1 bs=1M', ['dd if=/dev/zero of=/dev/nvme0n1 bs=1M']],
    ['sudo reboot', ['sudo reboot']],
    ['init 0', ['init 0']],
    ['chmod -R 777 /', ['chmod -R 777 /']],
    ['echo x > /dev/sda', ['> /dev/sda']],
    [':(){ :|:& };:', [':(){ :|:& };:']],
  ])('%s is dangerous', (line, expected) => {
    expect(findDangerous(line)).toEqual(expected);
  });

  it.each(['rm -r build', 'rm -f a.txt', 'echo rm -rf', 'grep reboot /var/log/syslog', 'chmod -R 777 /srv', 'firm -rf', 'initctl 0', 'cat /dev/sda1'])(
    '%s is not dangerous',
    (line) => {
      expect(findDangerous(line)).toEqual([]);
    },
  );

  it('lists at most five commands and counts the rest', () => {
    const cmds = ['reboot', 'halt', 'init 0', 'init 6', 'poweroff', 'shutdown -h now'];
    expect(dangerMessage(cmds)).toBe(
      '即将发送高危命令：「reboot」、「halt」、「init 0」、「init 6」、「poweroff」 等 6 条。该操作可能删除数据或中断服务，确认执行？',
    );
  });
});

describe('paste confirmation', () => {
  const on = { pasteConfirm: true, dangerConfirm: true };
  it.each([
    ['two lines separated by CRLF', 'ls\r\npwd', on, 'multi'],
    ['two lines separated by CR', 'ls\rpwd', on, 'multi'],
    ['one line with blank lines', '\nls -l\n\n  \n', on, 'none'],
    ['multi-line with the question off', 'ls\npwd', { ...on, pasteConfirm: false }, 'none'],
    ['a dangerous single line', 'rm -rf /var/www\n', on, 'danger'],
    ['a dangerous line with the check off', 'rm -rf /var/www', { ...on, dangerConfirm: false }, 'none'],
  ] as const)('%s', (_name, text, opts, kind) => {
    expect(checkPaste(text, opts).kind).toBe(kind);
  });

  it('counts the non-blank lines in the question', () => {
    expect(checkPaste('a\r\n\r\nb\nc', on)).toEqual({
      kind: 'multi',
      message: '粘贴内容包含 3 行文本，可能连续执行多条命令。确认粘贴？',
    });
  });
});
