import { describe, expect, it } from 'vitest';
import { CwdFollower, LineEditor } from './cwd';

function follower(start = '/home/kv', home = '/home/kv') {
  let t = 1000;
  let cwd = start;
  const f = new CwdFollower({ home: () => home, current: () => cwd, onDir: (d) => (cwd = d), now: () => t });
  return {
    // Types the command, then the shell echoes the prompt and the command and prints `output`.
    run(cmd: string, output = '') {
      f.enter();
      f.output(`\x1b[01;32mkv@host\x1b[00m:~$ ${cmd}\r\n${output}`);
    },
    wait(ms: number) {
      t += ms;
    },
    output: (s: string) => f.output(s),
    enter: () => f.enter(),
    get cwd() {
      return cwd;
    },
  };
}

describe('directory following', () => {
  it.each([
    ['cd /var/www', '/var/www'],
    ['cd', '/home/kv'],
    ['cd ~', '/home/kv'],
    ['cd "/srv/my dir"', '/srv/my dir'],
    ["cd '/opt/a b'", '/opt/a b'],
    ['cd sub/../other/./x', '/home/kv/other/x'],
    ['cd ..', '/home'],
    ['cd $HOME/x', '/home/kv'],
    ['cd ~/x', '/home/kv'],
    ['cd -', '/home/kv'],
    ['cd /tmp/*', '/home/kv'],
    ['cd `pwd`/x', '/home/kv'],
    ['cd /a/{b,c}', '/home/kv'],
    ['ls; cd /etc', '/etc'],
    ['abcd /etc', '/home/kv'],
    ['echo cd', '/home/kv'],
  ])('%s leaves %s', (cmd, dir) => {
    const f = follower();
    f.run(cmd);
    expect(f.cwd).toBe(dir);
  });

  it('cd ../logs after cd /var/www moves to /var/logs', () => {
    const f = follower();
    f.run('cd /var/www');
    f.run('cd ../logs');
    expect(f.cwd).toBe('/var/logs');
  });

  it.each([
    ['pwd', '/srv/app\r\n', '/srv/app'],
    ['pwd -P', '/real/path\r\n', '/real/path'],
    ['pwd', 'not a path\r\n/after/text\r\n', '/after/text'],
    ['pwd', '/with space\r\n', '/home/kv'],
  ])('%s with output %j leaves %s', (cmd, output, dir) => {
    const f = follower();
    f.run(cmd, output);
    expect(f.cwd).toBe(dir);
  });

  it('the pwd watch ends after 8 seconds and after 20 lines', () => {
    const late = follower();
    late.run('pwd');
    late.wait(8001);
    late.output('/late\r\n');
    expect(late.cwd).toBe('/home/kv');

    const long = follower();
    long.run('pwd', 'x\r\n'.repeat(20) + '/too/far\r\n');
    expect(long.cwd).toBe('/home/kv');
  });

  it('only the line echoed within 1200 ms of Enter counts as the command', () => {
    const f = follower();
    f.enter();
    f.wait(1300);
    f.output('kv@host:~$ cd /etc\r\n');
    expect(f.cwd).toBe('/home/kv');
    f.output('kv@host:~$ cd /usr\r\n');
    expect(f.cwd).toBe('/home/kv');
  });

  it('ignores command lines longer than 2000 characters', () => {
    const f = follower();
    f.run(`true ${'x'.repeat(2000)}; cd /etc`);
    expect(f.cwd).toBe('/home/kv');
  });
});

describe('line editor', () => {
  it('skips escape sequences and applies CR and BS', () => {
    const e = new LineEditor();
    expect(e.feed('\x1b]0;title\x07ab\x1b[31mc\x1b[0m\x1bOA\bX\r\n')).toEqual(['abX']);
    expect(e.feed('hello\rj\n')).toEqual(['jello']);
    expect(e.feed('\x1b]0;t\x1b\\ok\n')).toEqual(['ok']);
  });

  it('keeps the last 2048 characters of a long line', () => {
    const e = new LineEditor();
    const [line] = e.feed('a'.repeat(3000) + 'end\n');
    expect(line).toHaveLength(2048);
    expect(line?.endsWith('end')).toBe(true);
  });
});
