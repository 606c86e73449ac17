// The settings centre in native windows: the main window starts the settings window process,
// follows its live look while it runs and drops it when the process ends; a settings window of
// its own opens on the category its flags name; a session window for a deleted session says so.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { CALL, alive, childPids, commandLine, openSession, startNative } from './webdriver.mjs';

const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';
const ACCENT = "return getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()";

describe('settings in native windows', { timeout: 240_000 }, () => {
  let native;
  let driver;

  before(async () => {
    native = await startNative();
    driver = native.driver;
  });

  after(() => native?.stop());

  test('the main window shows the running settings window\'s look and drops it when that window ends', async () => {
    const session = await openSession(driver);
    try {
      await session.waitFor(() => session.run("return document.querySelector('[data-testid=app-version]')?.textContent ?? ''"), 'the first screen');
      const pid = session.appPid();
      const saved = await session.run(ACCENT);
      await session.run("document.querySelector('[data-testid=open-settings]').click()");
      const child = await session.waitFor(
        () => childPids(pid).find((c) => commandLine(c).includes('--settings')),
        'the settings window process',
      );
      await session.waitFor(() => session.run("return document.querySelector('[data-testid=open-settings]').classList.contains('on')"), 'the settings button marked open');
      // What the settings window publishes while it runs.
      const look = { uiTheme: 'midnight', accentColor: '#00aa55', bgColor: '', followSystem: false, uiFont: '', uiScale: 100 };
      assert.equal((await session.runAsync(CALL, 'SaveUiState', [{ 'sterrow.settingsPreview': JSON.stringify(look) }])).error, undefined);
      await session.waitFor(async () => (await session.run(ACCENT)) === '#00aa55', 'the preview colour in the main window', 8000);
      await writeFile(`${SHOTS}/fe19a-native-main-preview.png`, await session.screenshot());

      process.kill(child, 'SIGKILL');
      await session.waitFor(() => !alive(child), 'the settings window to end');
      await session.waitFor(async () => (await session.run(ACCENT)) === saved, 'the saved colour back in the main window', 8000);
      const left = await session.runAsync(CALL, 'GetUiState', []);
      assert.equal(left.result['sterrow.settingsPreview'], '');
      assert.equal(await session.run("return document.querySelector('[data-testid=open-settings]').classList.contains('on')"), false);
    } finally {
      await session.end();
    }
  });

  test('a settings window opens on the category and item of its flags', async () => {
    const session = await openSession(driver, ['--settings', '--settings-tab', 'system', '--settings-item', 'shortcuts']);
    try {
      await session.waitFor(() => session.run("return document.querySelector('[data-testid=settings-centre]')?.dataset.category ?? ''"), 'the settings centre');
      assert.equal(await session.run("return document.querySelector('[data-testid=settings-centre]').dataset.category"), 'system');
      assert.equal(await session.run("return document.querySelector('[data-setting=shortcuts]').classList.contains('flash')"), true);
      assert.equal(await session.run('return document.title'), '设置 · Kelvane 岚');
      await writeFile(`${SHOTS}/fe19a-native-settings.png`, await session.screenshot());
    } finally {
      await session.end();
    }
  });

  test('a session window for a session that no longer exists says so', async () => {
    const session = await openSession(driver, ['--open-session', 'deleted-session-id']);
    try {
      const said = await session.waitFor(
        () => session.run("return document.querySelector('[data-testid=session-problem]')?.textContent ?? ''"),
        'the session window',
      );
      assert.equal(said, '会话不存在或已被删除');
      assert.equal(await session.run("return document.querySelector('[data-testid=nav-connections]') === null"), true);
    } finally {
      await session.end();
    }
  });
});
