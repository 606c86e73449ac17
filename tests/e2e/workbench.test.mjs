// The workbench in headless Chromium against the real back end and a real sshd: the session editor,
// the host-key dialog, a working terminal, closing and reopening, and quick connect.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, makeDataDir, openPage, removeDir, startServer, stopServer } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const SCREENSHOT = process.env.KELVANE_SCREENSHOT ?? '/tmp/kelvane-workbench.png';

/** The text of the visible terminal, read from the emulator whatever renderer draws it. */
async function terminalText(page) {
  return page.evaluate(() => {
    const visible = [...document.querySelectorAll('[data-testid=terminal]')].filter((el) => el.offsetParent !== null);
    const texts = window.__kelvaneTermText ?? new Map();
    return visible.map((el) => texts.get(Number(el.dataset.uid))?.() ?? '').join('\n');
  });
}

async function waitForTerminalText(page, text, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  let last = '';
  while (Date.now() < deadline) {
    last = await terminalText(page);
    if (last.includes(text)) return last;
    await page.waitForTimeout(150);
  }
  await page.screenshot({ path: '/tmp/kelvane-e2e-failure.png' });
  assert.fail(`terminal never showed ${JSON.stringify(text)}; it shows:\n${last}`);
}

async function typeInTerminal(page, text) {
  await page.locator('[data-testid=terminal]:visible .xterm-helper-textarea').focus();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

describe('workbench against a real sshd', { timeout: 240_000 }, () => {
  let sshd;
  let dataDir;
  let server;
  let browser;
  let page;
  let problems;

  before(async () => {
    sshd = await startSshd();
    dataDir = await makeDataDir();
    server = await startServer({ dataDir });
    browser = await launchBrowser();
    ({ page, problems } = await openPage(browser, server.url));
    await page.setViewportSize({ width: 1360, height: 820 });
    await page.locator('[data-testid=app-version]').waitFor();
  });

  after(async () => {
    try {
      await browser?.close();
    } finally {
      try {
        await stopServer(server);
      } finally {
        await sshd?.stop();
        await removeDir(dataDir);
      }
    }
  });

  test('a folder and a session made in the editors connect after the host-key question', async () => {
    await page.getByTestId('new-folder').click();
    await page.getByTestId('folder-name').fill('测试服务器');
    await page.getByTestId('folder-default-user').fill(TEST_USER);
    await page.getByTestId('save-folder').click();
    await page.getByTestId('folder-测试服务器').click();

    await page.getByTestId('new-session').click();
    const editor = page.getByTestId('session-editor');
    // The folder's default user fills the new session.
    assert.equal(await editor.getByTestId('f-user').inputValue(), TEST_USER);
    await editor.getByTestId('f-name').fill('本机 sshd');
    await editor.getByTestId('f-host').fill('127.0.0.1');
    await editor.getByTestId('f-port').fill(String(sshd.port));
    await editor.getByTestId('f-password').fill(TEST_PASSWORD);
    await editor.getByTestId('save-session').click();
    await editor.waitFor({ state: 'detached' });

    const row = page.getByTestId('session-本机 sshd');
    await row.waitFor();
    assert.match(await row.textContent(), new RegExp(`${TEST_USER}@127\\.0\\.0\\.1:${sshd.port}`));
    await row.getByTestId('connect').click();

    const hostKey = page.getByTestId('hostkey-dialog');
    await hostKey.waitFor();
    assert.equal(await hostKey.getByTestId('hostkey-fingerprint').textContent(), sshd.fingerprint);
    await hostKey.getByTestId('hostkey-accept').click();

    await page.getByTestId('tab-' + (await sessionId(page, '本机 sshd'))).waitFor();
    await waitForTerminalText(page, `${TEST_USER}@`);
    await typeInTerminal(page, 'echo kelvane-ok');
    assert.match(await waitForTerminalText(page, 'kelvane-ok\n'), /^kelvane-ok$/m);
    // The test account's shell has no UTF-8 locale for typed input; UTF-8 output still shows.
    await typeInTerminal(page, String.raw`printf '\344\270\255\346\226\207\350\276\223\345\207\272\n'`);
    await waitForTerminalText(page, '中文输出');
    await page.waitForTimeout(300);
    await page.screenshot({ path: SCREENSHOT });
    assert.deepEqual(problems, []);
  });

  test('closing the tab returns to the connection centre; reopening needs no host-key question', async () => {
    const id = await sessionId(page, '本机 sshd');
    await page.getByTestId(`tab-${id}`).getByTestId('tab-close').click();
    await page.getByTestId(`tab-${id}`).waitFor({ state: 'detached' });
    await page.getByTestId('session-本机 sshd').waitFor();

    await page.getByTestId('session-本机 sshd').dblclick();
    await page.getByTestId(`tab-${id}`).waitFor();
    await waitForTerminalText(page, `${TEST_USER}@`);
    assert.equal(await page.getByTestId('hostkey-dialog').count(), 0);
    await typeInTerminal(page, 'echo again-$((40+2))');
    await waitForTerminalText(page, 'again-42');

    // A dangerous command is held back until confirmed; cancelling sends nothing.
    await typeInTerminal(page, 'sudo rm -rf /tmp/kelvane-e2e-none; echo sent-anyway');
    const dialog = page.getByTestId('dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /高危命令确认.*即将发送高危命令：「sudo rm -rf \/tmp\/kelvane-e2e-none」/);
    await dialog.getByTestId('dialog-cancel').click();
    await page.waitForTimeout(500);
    assert.doesNotMatch(await terminalText(page), /^sent-anyway$/m);
  });

  test('quick connect opens a terminal without saving a session', async () => {
    await page.getByTestId('quick-connect').click();
    const dialog = page.getByTestId('quick-connect');
    await dialog.getByTestId('qc-host').fill('127.0.0.1');
    await dialog.getByTestId('qc-port').fill(String(sshd.port));
    await dialog.getByTestId('qc-user').fill(TEST_USER);
    await dialog.getByTestId('qc-password').fill(TEST_PASSWORD);
    await dialog.getByTestId('qc-connect').click();
    // The key was saved with the first connection, so no question comes.
    const tab = page.locator('[role=tab]', { hasText: '127.0.0.1（临时）' });
    await tab.waitFor();
    await waitForTerminalText(page, `${TEST_USER}@`);
    await typeInTerminal(page, 'echo adhoc-ok');
    await waitForTerminalText(page, 'adhoc-ok');

    await page.getByTestId('nav-connections').click();
    const names = await page.locator('[data-testid^="session-"]').evaluateAll((rows) => rows.map((r) => r.dataset.testid));
    assert.deepEqual(names, ['session-本机 sshd']);
    await page.screenshot({ path: SCREENSHOT.replace(/\.png$/, '-connections.png') });
    assert.deepEqual(problems, []);
  });
});

/** The saved session's id, read through the page's own bridge. */
async function sessionId(page, name) {
  return page.evaluate(async (n) => {
    const app = document.querySelector('#app').__vue_app__;
    const pinia = app.config.globalProperties.$pinia;
    return pinia.state.value.workbench.sessions.find((s) => s.name === n)?.id;
  }, name);
}
