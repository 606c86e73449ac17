// A real OpenSSH sshd on 127.0.0.1 and a free high port for the end-to-end tests, admitting the same
// test account as the back-end fixtures ("kvtest", created when missing; the tests run as root).
import { execFileSync, spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { mkdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const TEST_USER = 'kvtest';
export const TEST_PASSWORD = 'kv-Test-Pass-1';
const HOME = '/home/kvtest';

function run(cmd, args, input) {
  return execFileSync(cmd, args, { input, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });
}

function accountExists() {
  try {
    run('id', ['-u', TEST_USER]);
    return true;
  } catch {
    return false;
  }
}

// Rewriting /etc/shadow while another test's sshd reads it is a race: only set the password when it differs.
function passwordIsSet() {
  const line = readFileSync('/etc/shadow', 'utf8')
    .split('\n')
    .find((l) => l.startsWith(`${TEST_USER}:`));
  const hash = line?.split(':')[1] ?? '';
  if (!hash || hash.startsWith('!') || hash.startsWith('*')) return false;
  const computed = run('perl', ['-e', 'print crypt($ARGV[0], $ARGV[1])', TEST_PASSWORD, hash]);
  return computed === hash;
}

// The back-end fixtures set the account up under the same lock (tests/fixtures/test_user.cpp), and
// may be doing so right now.
function underUserLock(cmd, args, input) {
  return run('flock', ['-w', '60', path.join(tmpdir(), 'kelvane-test-user.lock'), cmd, ...args], input);
}

export function ensureTestUser() {
  if (process.getuid?.() !== 0) throw new Error(`the end-to-end tests must run as root to create ${TEST_USER}`);
  if (!accountExists()) {
    underUserLock('/bin/sh', ['-c', `id -u ${TEST_USER} >/dev/null 2>&1 || exec /usr/sbin/useradd --system --user-group --create-home --home-dir ${HOME} --shell /bin/bash ${TEST_USER}`]);
  }
  if (!passwordIsSet()) underUserLock('/usr/sbin/chpasswd', [], `${TEST_USER}:${TEST_PASSWORD}\n`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function readBanner(port, timeoutMs) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let data = '';
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error('no banner'));
    }, timeoutMs);
    sock.setEncoding('utf8');
    sock.on('data', (chunk) => {
      data += chunk;
      const nl = data.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        sock.destroy();
        resolve(data.slice(0, nl).trim());
      }
    });
    sock.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
}

/** Starts sshd; returns { port, fingerprint, stop(), log() }. */
export async function startSshd() {
  ensureTestUser();
  mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const dir = await mkdtemp(path.join(tmpdir(), 'kv-e2e-sshd-'));
  const key = path.join(dir, 'ssh_host_ed25519_key');
  run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', key]);
  const fingerprint = run('ssh-keygen', ['-lf', `${key}.pub`]).split(/\s+/)[1];
  const logPath = path.join(dir, 'sshd.log');

  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const config = [
      `ListenAddress 127.0.0.1:${port}`,
      `HostKey ${key}`,
      `PidFile ${path.join(dir, 'sshd.pid')}`,
      `AllowUsers ${TEST_USER}`,
      'PermitRootLogin no',
      'PasswordAuthentication yes',
      'KbdInteractiveAuthentication yes',
      'UsePAM yes',
      'Subsystem sftp internal-sftp',
      'UseDNS no',
      'PrintMotd no',
      'PrintLastLog no',
      'LogLevel VERBOSE',
    ].join('\n');
    await writeFile(path.join(dir, 'sshd_config'), config + '\n');
    let log = '';
    const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', path.join(dir, 'sshd_config')], { stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.setEncoding('utf8').on('data', (t) => {
      log = (log + t).slice(-8000);
    });
    const deadline = Date.now() + 10_000;
    let banner = '';
    while (!banner && Date.now() < deadline && child.exitCode === null) {
      banner = await readBanner(port, 1000).catch(() => '');
      if (!banner) await new Promise((r) => setTimeout(r, 100));
    }
    if (banner.startsWith('SSH-2.0-')) {
      return {
        port,
        fingerprint,
        log: () => log,
        async stop() {
          if (child.exitCode === null) {
            const exited = new Promise((r) => child.once('exit', r));
            child.kill('SIGTERM');
            await exited;
          }
          await rm(dir, { recursive: true, force: true });
        },
      };
    }
    child.kill('SIGKILL');
    if (!/Address already in use/.test(log)) {
      await rm(dir, { recursive: true, force: true });
      throw new Error(`sshd did not start on 127.0.0.1:${port}:\n${log}`);
    }
  }
  await rm(dir, { recursive: true, force: true });
  throw new Error('sshd: no free port after 5 attempts');
}

