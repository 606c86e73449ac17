// The settings centre against the real back end. A settings window is a process of its own on the
// same data folder: in browser mode that is a second `kelvane --serve --settings` with its own page,
// and the main window sees what it saves through its once-a-second reading of the settings.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, makeDataDir, openPage, removeDir, startServer, stopServer, waitUntil } from './harness.mjs';

const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';
const CATEGORIES = ['appearance', 'terminal', 'ssh', 'files', 'monitor', 'history', 'hosts', 'system', 'about'];

const cssVar = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

async function waitForVar(page, name, want, timeout = 8000) {
  const deadline = Date.now() + timeout;
  let got = '';
  while (Date.now() < deadline) {
    got = await cssVar(page, name);
    if (got === want) return;
    await page.waitForTimeout(100);
  }
  assert.equal(got, want, `${name} never became ${want}`);
}

describe('settings centre', { timeout: 240_000 }, () => {
  let dataDir;
  let main;
  let settings;
  let browser;
  let mainPage;
  let settingsPage;
  const problems = [];

  before(async () => {
    dataDir = await makeDataDir();
    main = await startServer({ dataDir });
    settings = await startServer({ dataDir, args: ['--settings', '--settings-tab', 'appearance', '--settings-item', 'accentColor'] });
    browser = await launchBrowser();
    const a = await openPage(browser, main.url);
    mainPage = a.page;
    await mainPage.setViewportSize({ width: 1360, height: 820 });
    await mainPage.locator('[data-testid=app-version]').waitFor();
    const b = await openPage(browser, settings.url);
    settingsPage = b.page;
    await settingsPage.setViewportSize({ width: 1000, height: 760 });
    problems.push(a.problems, b.problems);
  });

  after(async () => {
    try {
      await browser?.close();
    } finally {
      await stopServer(settings);
      await stopServer(main);
      await removeDir(dataDir);
    }
  });

  test('the settings window opens the category and highlights the item its flags name', async () => {
    const centre = settingsPage.getByTestId('settings-centre');
    await centre.waitFor();
    assert.equal(await centre.getAttribute('data-category'), 'appearance');
    const row = settingsPage.locator('[data-setting=accentColor]');
    assert.match(await row.getAttribute('class'), /\bflash\b/);
    await settingsPage.screenshot({ path: `${SHOTS}/fe19a-settings-highlight.png` });
    // For about 2.6 seconds, then it goes.
    await settingsPage.waitForFunction(() => !document.querySelector('[data-setting=accentColor]').classList.contains('flash'), null, { timeout: 6000 });
  });

  test('an accent colour saved in the settings window recolours the main window', async () => {
    const before = await cssVar(mainPage, '--accent');
    assert.notEqual(before, '#ff8800');
    await settingsPage.getByTestId('set-accentColor').fill('#ff8800');
    // The settings window shows the colour at once, the main window only once it is saved.
    await waitForVar(settingsPage, '--accent', '#ff8800');
    await mainPage.waitForTimeout(2500);  // time to take it, which it must not
    assert.equal(await cssVar(mainPage, '--accent'), before, 'the main window took an unsaved preview from a window it did not open');
    await settingsPage.getByTestId('settings-save').click();
    await waitForVar(mainPage, '--accent', '#ff8800');
    // Drawn, not only set: the main button takes the colour.
    assert.equal(await mainPage.getByTestId('new-session').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(255, 136, 0)');
  });

  test('a theme chosen in the settings window applies in the main window', async () => {
    await mainPage.screenshot({ path: `${SHOTS}/fe19a-theme-dark.png` });
    await settingsPage.getByTestId('ui-theme-daylight').click();
    await settingsPage.getByTestId('set-accentColor').fill('');
    await settingsPage.getByTestId('settings-save').click();
    await waitForVar(mainPage, '--bg', '#f5f7fa');
    assert.equal(await mainPage.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(245, 247, 250)');
    assert.equal(await mainPage.evaluate(() => document.documentElement.dataset.theme), 'daylight');
    await mainPage.screenshot({ path: `${SHOTS}/fe19a-theme-light.png` });
    // Closing and opening the main page again starts in the saved theme.
    await mainPage.reload();
    await mainPage.locator('[data-testid=app-version]').waitFor();
    await waitForVar(mainPage, '--bg', '#f5f7fa');
  });

  test('the settings dialog of the main window opens on a category and highlights an item', async () => {
    // Browser mode starts no windows: the settings open inside the page, and that is no failure to warn of.
    await mainPage.getByTestId('open-settings').click();
    const dialog = mainPage.getByTestId('settings-centre');
    await dialog.waitFor();
    assert.equal(await mainPage.getByTestId('toast').filter({ hasText: '独立设置窗口' }).count(), 0);
    for (const id of CATEGORIES) {
      await mainPage.getByTestId(`settings-cat-${id}`).click();
      assert.equal(await dialog.getAttribute('data-category'), id);
      await mainPage.screenshot({ path: `${SHOTS}/fe19a-settings-${id}.png` });
    }
    // A theme tried in the dialog shows at once and goes again when the dialog closes unsaved.
    await mainPage.getByTestId('settings-cat-appearance').click();
    await mainPage.getByTestId('ui-theme-ember').click();
    await waitForVar(mainPage, '--bg', '#1c1512');
    await mainPage.getByTestId('settings-close').click();
    await dialog.waitFor({ state: 'detached' });
    await waitForVar(mainPage, '--bg', '#f5f7fa');
  });

  test('global search opens the settings in the page', async () => {
    await mainPage.getByTestId('open-search').click();
    const search = mainPage.getByTestId('global-search');
    await search.getByTestId('global-search-input').fill('设置');
    await search.getByTestId('search-item-f:settings').click();
    await search.waitFor({ state: 'detached' });
    const dialog = mainPage.getByTestId('settings-centre');
    await dialog.waitFor();
    assert.equal(await mainPage.getByTestId('toast').filter({ hasText: '打开设置失败' }).count(), 0);
    await mainPage.getByTestId('settings-close').click();
    await dialog.waitFor({ state: 'detached' });
  });

  test('a shortcut recorded in the settings is stored by its key and runs', async () => {
    await mainPage.getByTestId('open-settings').click();
    const dialog = mainPage.getByTestId('settings-centre');
    await mainPage.getByTestId('settings-cat-system').click();
    const field = dialog.getByTestId('shortcut-tunnels');
    await field.focus();
    await mainPage.keyboard.press('Control+Shift+5');
    assert.equal(await field.inputValue(), 'Ctrl+Shift+5');
    await dialog.getByTestId('settings-save').click();
    await waitUntil(async () => (await mainPage.evaluate(() => window.__kelvaneTest.call('GetSettings'))).shortcuts?.includes('Ctrl+Shift+5'),
      'the shortcut was not saved');
    await mainPage.getByTestId('settings-close').click();
    await dialog.waitFor({ state: 'detached' });
    await mainPage.keyboard.press('Control+Shift+5');
    await mainPage.getByTestId('tunnels-page').waitFor();
    await mainPage.getByTestId('nav-connections').click();
  });

  test('every configurable shortcut does what it names', async () => {
    const combos = {
      globalSearch: 'Ctrl+Alt+1', quickConnect: 'Ctrl+Alt+2', keys: 'Ctrl+Alt+3', quickCmd: 'Ctrl+Alt+4',
      kb: 'Ctrl+Alt+5', tunnels: 'Ctrl+Alt+6', connections: 'Ctrl+Alt+7', settings: 'Ctrl+Alt+8',
    };
    await mainPage.evaluate((text) => window.__kelvaneTest.saveSettings({ shortcuts: text }), JSON.stringify(combos));
    const press = (id) => mainPage.keyboard.press(combos[id].replace('Ctrl', 'Control'));
    const closeDialog = async (locator) => {
      await locator.waitFor();
      await mainPage.keyboard.press('Escape');
      await locator.waitFor({ state: 'detached' });
    };
    await press('globalSearch');
    await closeDialog(mainPage.getByTestId('global-search'));
    await press('quickConnect');
    await closeDialog(mainPage.getByRole('dialog', { name: '快速连接' }));
    await press('keys');
    await mainPage.getByTestId('key-manager').waitFor();
    // No terminal is open here: the command bar holding the quick commands is not there to open.
    await press('quickCmd');
    await mainPage.getByTestId('toast').filter({ hasText: '没有打开的终端' }).first().waitFor();
    await press('kb');
    await closeDialog(mainPage.getByTestId('command-manual'));
    await press('tunnels');
    await mainPage.getByTestId('tunnels-page').waitFor();
    await press('connections');
    await mainPage.getByTestId('cc-search').waitFor();
    await press('settings');
    await mainPage.getByTestId('settings-centre').waitFor();
    await mainPage.getByTestId('settings-close').click();
    await mainPage.evaluate(() => window.__kelvaneTest.saveSettings({ shortcuts: '' }));
  });

  test('the connection window leads to its own setting, opened and highlighted in the dialog', async () => {
    // A port nobody listens on: the connection fails and its window stays with the error.
    const port = await new Promise((resolve) => {
      const srv = createServer().listen(0, '127.0.0.1', () => {
        const p = srv.address().port;
        srv.close(() => resolve(p));
      });
    });
    await mainPage.getByTestId('new-session').click();
    const editor = mainPage.getByTestId('session-editor');
    await editor.getByTestId('f-name').fill('无人监听');
    await editor.getByTestId('f-host').fill('127.0.0.1');
    await editor.getByTestId('f-port').fill(String(port));
    await editor.getByTestId('f-user').fill('nobody');
    await editor.getByTestId('save-session').click();
    await editor.waitFor({ state: 'detached' });
    await mainPage.getByTestId('session-无人监听').getByTestId('connect').click();
    const conn = mainPage.getByTestId('conn-dialog');
    await conn.locator('.error').first().waitFor();
    await conn.getByTestId('conn-log-setting').click();
    const dialog = mainPage.getByTestId('settings-centre');
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('data-category'), 'terminal');
    const row = dialog.locator('[data-setting=showConnLog]');
    assert.match(await row.getAttribute('class'), /\bflash\b/);
    assert.ok(await row.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const body = el.closest('.body').getBoundingClientRect();
      return box.top >= body.top && box.bottom <= body.bottom;
    }), 'the highlighted item is scrolled into view');
    await mainPage.screenshot({ path: `${SHOTS}/fe19a-settings-dialog-item.png` });
    // Switching it off here spares the window from then on.
    await dialog.getByTestId('set-showConnLog-off').click();
    await dialog.getByTestId('settings-save').click();
    await mainPage.getByTestId('settings-close').click();
    await mainPage.getByTestId('session-无人监听').getByTestId('connect').click();
    await mainPage.getByTestId('toast').filter({ hasText: '打开终端失败' }).first().waitFor();
    assert.equal(await conn.count(), 0, 'the connection window showed although it was switched off');
  });

  test('the page reported no errors', () => {
    const bad = problems.flat().filter((p) => !p.includes('favicon'));
    assert.deepEqual(bad, []);
  });
});
