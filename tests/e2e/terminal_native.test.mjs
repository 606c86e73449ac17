// Terminals in the native window under Xvfb: the renderer follows whether a GPU is there, and a
// terminal hidden behind another tab long enough to let its emulator go comes back whole.
import assert from 'node:assert/strict';
import { readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { writeFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';
import { CALL, click as clickIn, openSession, present as presentIn, quickConnect as quickConnectIn, startNative } from './webdriver.mjs';

const SCREENSHOT = process.env.KELVANE_SCREENSHOT ?? '/tmp/kelvane-terminal-native.png';
const EARLY = 2000;
const LATE = 300;

// The first terminal's id, from its output events, beside the page's own handling of them.
const TAP = `
  const original = window.__kelvaneEvent;
  window.__firstTerm = '';
  window.__kelvaneEvent = (frame) => {
    if (frame.event === 'term:data' && !window.__firstTerm) window.__firstTerm = frame.payload.id;
    if (original) original(frame);
  };`;

const PANES = `return [...document.querySelectorAll('[data-testid=terminal]')].map((el) => el.dataset.pane);`;
const PANE_TEXT = `return window.__kelvaneTermText?.get(arguments[0])?.() ?? '';`;
const HAS_EMULATOR = `return document.querySelector('[data-pane="' + arguments[0] + '"] .xterm') !== null;`;

function hasGpu() {
  try {
    return readdirSync('/dev/dri').some((name) => name.startsWith('renderD'));
  } catch {
    return false;
  }
}

describe('terminals in the native window', { timeout: 240_000 }, () => {
  let sshd;
  let native;
  let session;

  const present = (selector) => presentIn(session, selector);
  const click = (selector) => clickIn(session, selector);
  const paneText = (key) => session.run(PANE_TEXT, key);

  const quickConnect = () => quickConnectIn(session, { port: sshd.port, user: TEST_USER, password: TEST_PASSWORD });

  before(async () => {
    sshd = await startSshd();
    native = await startNative();
    session = await openSession(native.driver);
    await present('[data-testid=app-version]');
    await session.run(TAP);
  });

  after(async () => {
    await session?.end();
    await native?.stop();
    await sshd?.stop();
  });

  test('draw on the GPU only when there is one, and a terminal hidden for a while comes back whole', async () => {
    await quickConnect();
    await click('[data-testid=hostkey-accept]');
    await session.waitFor(async () => (await session.run(PANES)).length === 1, 'the first terminal');
    const [key] = await session.run(PANES);
    await session.waitFor(async () => (await paneText(key)).includes(`${TEST_USER}@`), 'the shell prompt', 60_000);
    const canvas = await session.run(`return document.querySelector('[data-pane="${key}"] canvas') !== null`);
    assert.equal(canvas, hasGpu(), hasGpu() ? 'a GPU is there but the terminal does not use it' : 'WebGL on a software rasteriser');

    const id = await session.run('return window.__firstTerm');
    // The server is this machine: the late lines wait for a file the test makes once the terminal is dormant.
    const go = path.join(os.tmpdir(), `kv-late-native-${process.pid}-${Date.now()}`);
    const command = `seq -f 'early %g' 1 ${EARLY}; while [ ! -e ${go} ]; do sleep 0.2; done; printf '\\033[1;33m'; seq -f 'late %g' 1 ${LATE}; printf '\\033[0m'; echo LATE-''END\r`;
    const answer = await session.runAsync(CALL, 'TermWrite', [id, Buffer.from(command).toString('base64')]);
    assert.equal(answer.error, undefined);
    await session.waitFor(async () => (await paneText(key)).includes(`early ${EARLY}`), 'the early lines', 60_000);

    await quickConnect();
    await session.waitFor(async () => {
      await session.run(`document.querySelector('[data-testid=hostkey-accept]')?.click()`);
      return (await session.run(PANES)).length === 2;
    }, 'the second terminal');
    await session.waitFor(async () => !(await session.run(HAS_EMULATOR, key)), 'the hidden terminal to let its emulator go', 60_000);
    writeFileSync(go, '');
    await session.waitFor(async () => (await paneText(key)).includes('LATE-END'), 'the late output', 60_000);
    rmSync(go, { force: true });

    await session.run(`document.querySelector('.tabs [role=tab]').click()`);
    await session.waitFor(() => session.run(HAS_EMULATOR, key), 'the terminal rebuilt when shown');
    await session.waitFor(async () => (await paneText(key)).includes('LATE-END'), 'the rebuilt terminal to hold everything');
    const numbered = (await paneText(key)).split('\n').filter((l) => /^(early|late) \d+$/.test(l));
    const expected = [...Array.from({ length: EARLY }, (_, i) => `early ${i + 1}`), ...Array.from({ length: LATE }, (_, i) => `late ${i + 1}`)];
    assert.deepEqual(numbered, expected);
    await new Promise((r) => setTimeout(r, 500));  // for the picture only
    await writeFile(SCREENSHOT, await session.screenshot());
  });
});
