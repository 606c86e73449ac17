// ZMODEM in the native window under Xvfb: `sz` opens the GTK folder dialog, answered here with
// xdotool as a user would (Ctrl+L, the folder's path, Enter), and the file arrives identical.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';
import { CALL, click as clickIn, openSession, present as presentIn, quickConnect as quickConnectIn, startNative } from './webdriver.mjs';

const REMOTE = `/home/${TEST_USER}/zm-native-e2e-${process.pid}`;

// Keeps what the terminal prints, and its id, beside the page's own handling of the events.
const TAP = `
  const original = window.__kelvaneEvent;
  window.__term = { id: '', out: '' };
  window.__kelvaneEvent = (frame) => {
    if (frame.event === 'term:data') {
      window.__term.id = frame.payload.id;
      window.__term.out += atob(frame.payload.data);
    }
    if (original) original(frame);
  };`;

describe('ZMODEM in the native window', { timeout: 240_000 }, () => {
  let sshd;
  let native;
  let session;
  let localDir;

  const xdotool = (...args) =>
    execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: native.xvfb.display }, encoding: 'utf8', timeout: 60_000 }).trim();
  const present = (selector) => presentIn(session, selector);
  const click = (selector) => clickIn(session, selector);
  const output = () => session.run('return window.__term.out');
  const type = async (text) => {
    const id = await session.run('return window.__term.id');
    const answer = await session.runAsync(CALL, 'TermWrite', [id, Buffer.from(text).toString('base64')]);
    assert.equal(answer.error, undefined);
  };

  before(async () => {
    sshd = await startSshd();
    localDir = await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-zm-native-'));
    await rm(REMOTE, { recursive: true, force: true });
    await mkdir(REMOTE);
    await chmod(REMOTE, 0o777);
    native = await startNative();
    session = await openSession(native.driver);
    await present('[data-testid=app-version]');
    await session.run(TAP);
    await quickConnectIn(session, { port: sshd.port, user: TEST_USER, password: TEST_PASSWORD });
    await click('[data-testid=hostkey-accept]');
    await session.waitFor(async () => (await output()).includes(`${TEST_USER}@`), 'the shell prompt');
  });

  after(async () => {
    await session?.end();
    await native?.stop();
    await sshd?.stop();
    await rm(REMOTE, { recursive: true, force: true });
    if (localDir) await rm(localDir, { recursive: true, force: true });
  });

  test('sz: the GTK folder dialog picks where the file goes', async () => {
    const data = randomBytes(2 * 1024 * 1024);
    await writeFile(`${REMOTE}/down.bin`, data, { mode: 0o644 });
    await type(`cd ${REMOTE} && sz down.bin\n`);
    const dialog = xdotool('search', '--sync', '--name', 'Zmodem 下载');
    assert.equal(xdotool('getwindowname', dialog), 'Zmodem 下载：选择保存位置（文件名沿用远端名称：down.bin）');
    xdotool('windowfocus', '--sync', dialog);
    xdotool('key', '--clearmodifiers', 'ctrl+l');
    xdotool('type', '--delay', '20', localDir);
    xdotool('key', 'Return');
    const saved = path.join(localDir, 'down.bin');
    await session.waitFor(
      async () => (await stat(saved).catch(() => null))?.size === data.length,
      'the received file',
      60_000,
    );
    await type('echo after-sz-$((40+2))\n');
    await session.waitFor(async () => (await output()).includes('after-sz-42'), 'the shell after the transfer', 60_000);
    assert.ok((await readFile(saved)).equals(data));
  });
});
