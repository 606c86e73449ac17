// The native window driven through WebDriver: the page and its bridge, the close protocol and the
// settings window process.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { CALL, alive, childPids, commandLine, delay, openSession, startNative } from './webdriver.mjs';

// Calls a bridge method from inside the page, straight through the native message handler.

// Records events the page receives. With true it answers close requests itself; with false close
// requests are kept from the page, whose workbench would otherwise acknowledge them.
const WATCH = `
  const original = window.__kelvaneEvent;
  window.__seen = [];
  window.__kelvaneEvent = (frame) => {
    window.__seen.push(frame);
    if (frame.event === 'app:close-request') {
      if (!arguments[0]) return;
      window.webkit.messageHandlers.kelvane.postMessage(JSON.stringify({ id: 1, method: 'CloseRequestAck', args: [] }));
    }
    if (original) original(frame);
  };`;

describe('native window', { timeout: 240_000 }, () => {
  let native;
  let driver;

  before(async () => {
    native = await startNative();
    driver = native.driver;
  });

  after(() => native?.stop());

  async function started() {
    const session = await openSession(driver);
    await session.waitFor(
      () => session.run("return document.querySelector('[data-testid=app-version]')?.textContent ?? ''"),
      'the first screen',
    );
    return session;
  }

  test('loads the front end from the executable and answers bridge calls', async () => {
    const session = await started();
    try {
      assert.equal(await session.run("return document.querySelector('[data-testid=app-version]').textContent"), '1.0.0');
      assert.equal(await session.run('return location.href'), 'app://kelvane/index.html');
      const answer = await session.runAsync(CALL, 'GetLaunchInfo', []);
      assert.deepEqual(answer.result, { mode: '', tab: '', item: '', sessionId: '' });
      const bad = await session.runAsync(CALL, 'OpenSessionWindow', ['']);
      assert.equal(bad.error, '缺少会话 ID');
    } finally {
      await session.end();
    }
  });

  test('a close nobody acknowledges ends the process about two seconds later', async () => {
    const session = await started();
    const pid = session.appPid();
    assert.ok(pid, 'program process not found');
    await session.run(WATCH, false);
    const asked = Date.now();
    await session.runAsync(CALL, 'WindowClose', []);
    await session.waitFor(() => !alive(pid), 'the process to end', 10_000);
    const took = Date.now() - asked;
    assert.ok(took >= 1800 && took < 6000, `ended after ${took} ms`);
    await session.end();
  });

  test('an acknowledged close keeps the window and a second close asks again', async () => {
    const session = await started();
    const pid = session.appPid();
    try {
      await session.run(WATCH, true);
      await session.runAsync(CALL, 'WindowClose', []);
      await delay(3000);
      assert.ok(alive(pid), 'the window closed although the front end acknowledged');
      await session.runAsync(CALL, 'WindowClose', []);
      await session.waitFor(
        () => session.run("return window.__seen.filter((f) => f.event === 'app:close-request').length === 2"),
        'a second close request',
      );
      await session.runAsync(CALL, 'ConfirmQuit', []).catch(() => {});
      await session.waitFor(() => !alive(pid), 'the process to end after ConfirmQuit', 10_000);
    } finally {
      await session.end();
    }
  });

  test('one settings window at a time, and its end is announced to the main window', async () => {
    const session = await started();
    const pid = session.appPid();
    try {
      await session.run(WATCH, false);
      assert.equal((await session.runAsync(CALL, 'OpenSettingsWindow', ['terminal', ''])).error, undefined);
      assert.equal((await session.runAsync(CALL, 'OpenSettingsWindow', ['', ''])).error, undefined);
      const settings = childPids(pid).filter((child) => commandLine(child).includes('--settings'));
      assert.equal(settings.length, 1, 'settings window processes');
      assert.deepEqual(commandLine(settings[0]).slice(1), ['--settings', '--settings-tab', 'terminal']);
      assert.equal((await session.runAsync(CALL, 'IsSettingsWindowOpen', [])).result, true);

      process.kill(settings[0], 'SIGTERM');
      await session.waitFor(
        () =>
          session.run(
            "return window.__seen.filter((f) => f.event === 'app:settings-modal').map((f) => f.payload).join() === 'true,false'",
          ),
        'app:settings-modal true then false',
      );
      assert.equal((await session.runAsync(CALL, 'IsSettingsWindowOpen', [])).result, false);
    } finally {
      await session.end();
    }
  });
});
