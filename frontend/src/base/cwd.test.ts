import { describe, expect, it, vi } from 'vitest';
import { CwdFollower, LineEditor } from './cwd';

// The start differs from home, so a command that wrongly goes home shows.
function follower(start = '/srv/start', home = '/home/kv') {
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
    ['cd sub/../other/./x', '/srv/start/other/x'],
    ['cd ..', '/srv'],
    ['cd $HOME/x', '/srv/start'],
    ['cd ~/x', '/srv/start'],
    ['cd -', '/srv/start'],
    ['cd /tmp/*', '/srv/start'],
    ['cd `pwd`/x', '/srv/start'],
    ['cd /a/{b,c}', '/srv/start'],
    ['ls; cd /etc', '/etc'],
    ['make && cd /opt', '/opt'],
    ['false || cd /opt', '/opt'],
    ['true |cd /opt', '/opt'],
    ['abcd /etc', '/srv/start'],
    ['echo cd', '/srv/start'],
    ['man cd', '/srv/start'],
    ['grep cd /etc', '/srv/start'],
    ['git commit -m x cd /tmp', '/srv/start'],
  ])('%s leaves %s', (cmd, dir) => {
    const f = follower();
    f.run(cmd);
    expect(f.cwd).toBe(dir);
  });

  it('reads a command whose echo arrived while it was typed, before Enter', () => {
    const f = follower();
    f.output('kv@host:~$ ');
    f.output('c');
    f.output('d /var/log');
    f.enter();
    f.output('\r\n');
    expect(f.cwd).toBe('/var/log');
  });

  it('leaves output alone while it waits for nothing', () => {
    const feed = vi.spyOn(LineEditor.prototype, 'feed');
    try {
      const f = follower();
      f.output('x'.repeat(100_000));
      f.output('done\r\n$ ');
      expect(feed).not.toHaveBeenCalled();
      f.enter();
      f.output('cd /etc\r\n');
      expect(f.cwd).toBe('/etc');
      feed.mockClear();
      f.output('more output\r\n');
      expect(feed).not.toHaveBeenCalled();
    } finally {
      feed.mockRestore();
    }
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
    ['pwd', '/with space\r\n', '/srv/start'],
    ['echo pwd', '/srv/app\r\n', '/srv/start'],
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
    expect(late.cwd).toBe('/srv/start');

    const long = follower();
    long.run('pwd', 'x\r\n'.repeat(20) + '/too/far\r\n');
    expect(long.cwd).toBe('/srv/start');
  });

  it('only the line echoed within 1200 ms of Enter counts as the command', () => {
    const f = follower();
    f.enter();
    f.wait(1300);
    f.output('kv@host:~$ cd /etc\r\n');
    expect(f.cwd).toBe('/srv/start');
    f.output('kv@host:~$ cd /usr\r\n');
    expect(f.cwd).toBe('/srv/start');
  });

  it('ignores command lines longer than 2000 characters', () => {
    const f = follower();
    f.run(`true ${'x'.repeat(2000)}; cd /etc`);
    expect(f.cwd).toBe('/srv/start');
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
