// The workbench in headless Chromium against the real back end and a real sshd: the session editor,
// the host-key dialog, a working terminal, closing and reopening, and quick connect.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openWorkbench, shutDown, terminalText, typeInTerminal, waitForTerminalText, waitUntil } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const SCREENSHOT = process.env.KELVANE_SCREENSHOT ?? '/tmp/kelvane-workbench.png';

/** Types into whatever has the focus, after checking that it is the visible terminal. */
async function typeWithoutClicking(page, text) {
  const deadline = Date.now() + 10_000;
  let where = '';
  while (Date.now() < deadline) {
    where = await page.evaluate(() => {
      const el = document.activeElement;
      const pane = el?.closest('[data-testid=terminal]');
      return pane && pane.offsetParent !== null && el.classList.contains('xterm-helper-textarea') ? 'terminal' : `${el?.tagName}.${el?.className}`;
    });
    if (where === 'terminal') break;
    await page.waitForTimeout(100);
  }
  assert.equal(where, 'terminal', 'the new terminal did not take the keyboard focus');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

describe('workbench against a real sshd', { timeout: 240_000 }, () => {
  let env = {};
  let sshd;
  let server;
  let page;
  let problems;

  before(async () => {
    env = await openWorkbench(startSshd);
    ({ sshd, server, page, problems } = env);
  });

  after(() => shutDown(env));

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
    await typeWithoutClicking(page, 'echo focus-after-hostkey');
    await waitForTerminalText(page, 'focus-after-hostkey\n');
    await typeInTerminal(page, 'echo kelvane-ok');
    assert.match(await waitForTerminalText(page, 'kelvane-ok\n'), /^kelvane-ok$/m);
    // The test account's shell has no UTF-8 locale for typed input; UTF-8 output still shows.
    await typeInTerminal(page, String.raw`printf '\344\270\255\346\226\207\350\276\223\345\207\272\n'`);
    await waitForTerminalText(page, '中文输出');
    await page.waitForTimeout(300);
    await page.screenshot({ path: SCREENSHOT });
    assert.deepEqual(problems, []);
  });

  test('at 1400 pixels the operations column of the connection centre is whole', async () => {
    await page.setViewportSize({ width: 1400, height: 820 });
    try {
      await page.getByTestId('nav-connections').click();
      const row = page.getByTestId('session-本机 sshd');
      const ops = row.locator('.ops');
      const fits = await ops.evaluate((el) => {
        const table = el.closest('.table');
        const last = [...el.children].pop();
        return { table: table.getBoundingClientRect().right, ops: last.getBoundingClientRect().right, scroll: table.scrollWidth - table.clientWidth, cut: el.scrollWidth - el.clientWidth };
      });
      assert.ok(fits.ops <= fits.table && fits.scroll <= 0 && fits.cut <= 0, `operations cut off: ${JSON.stringify(fits)}`);
      await page.screenshot({ path: '/tmp/kelvane-centre.png' });
    } finally {
      await page.setViewportSize({ width: 1360, height: 820 });
      await page.getByTestId('nav-workbench').click();
    }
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
    await typeWithoutClicking(page, 'echo again-$((40+2))');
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

  test('a split pane is a second shell; a quick command goes to the pane it was chosen in', async () => {
    const id = await sessionId(page, '本机 sshd');
    const tab = page.getByTestId(`term-tab-${id}`);
    const [first] = await paneKeys(tab);
    await tab.locator(`[data-pane="${first}"]`).getByTestId('term-menu').click();
    await page.getByTestId('split-v').click();
    await waitUntil(async () => (await paneKeys(tab)).length === 2, 'the second pane never opened');
    const [, second] = await paneKeys(tab);
    await waitForPaneText(page, second, `${TEST_USER}@`);

    // The held-back command of the test before is still on the shell's line.
    await page.locator(`[data-pane="${first}"] .xterm-helper-textarea`).focus();
    await page.keyboard.press('Control+C');
    await typeInPane(page, first, 'echo one-$((10+1))');
    await typeInPane(page, second, 'echo two-$((20+2)) $$');
    await waitForPaneText(page, first, 'one-11');
    await waitForPaneText(page, second, 'two-22');
    assert.doesNotMatch(await paneText(page, first), /two-22/);

    await tab.locator(`[data-pane="${second}"]`).getByTestId('term-menu').click();
    await page.getByTestId('quick-系统负载').click();
    await page.keyboard.press('Enter');
    await waitForPaneText(page, second, 'load average');
    assert.doesNotMatch(await paneText(page, first), /load average/);
    assert.deepEqual(problems, []);
  });

  test('Alt+drag copies a column block with trailing spaces removed', async () => {
    const id = await sessionId(page, '本机 sshd');
    const [first] = await paneKeys(page.getByTestId(`term-tab-${id}`));
    // The DOM renderer lets the test find where the characters are drawn.
    await page.evaluate(() => window.__kelvaneTest.saveSettings({ termRenderer: 'dom' }));
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.url).origin });
    await typeInPane(page, first, String.raw`clear; printf 'k1 ABC  x\nk2 DEF  y\nk3 GHI  z\n'`);
    await waitForPaneText(page, first, 'k3 GHI');
    const find = () => page.evaluate((key) => {
      const rows = [...document.querySelectorAll(`[data-pane="${key}"] .xterm-rows > div`)];
      const spot = (prefix, word, end) => {
        const row = rows.find((r) => r.textContent.replace(/\u00a0/g, ' ').startsWith(prefix));
        if (!row) return null;
        const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const at = n.textContent.indexOf(word);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(n, at);
          range.setEnd(n, at + word.length + (end ? 1 : 0));
          const r = range.getBoundingClientRect();
          return { x: end ? r.right - 2 : r.left + 2, y: r.top + r.height / 2 };
        }
        return null;
      };
      return { from: spot('k1 ', 'ABC', false), to: spot('k3 ', 'GHI', true) };
    }, first);
    // The rows are drawn a frame or more after the buffer holds the text.
    let box = await find();
    for (const deadline = Date.now() + 20_000; !(box.from && box.to) && Date.now() < deadline; box = await find()) await page.waitForTimeout(100);
    assert.ok(box.from && box.to, 'the printed lines were not found on screen');
    await page.keyboard.down('Alt');
    await page.mouse.move(box.from.x, box.from.y);
    await page.mouse.down();
    await page.mouse.move(box.to.x, box.to.y, { steps: 8 });
    await page.mouse.up();
    await page.keyboard.up('Alt');
    await page.getByText('已复制列块（3 行）').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ABC\nDEF\nGHI');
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

async function paneKeys(scope) {
  return scope.locator('[data-testid=terminal]').evaluateAll((els) => els.map((el) => el.dataset.pane));
}

async function paneText(page, key) {
  return page.evaluate((k) => window.__kelvaneTermText?.get(k)?.() ?? '', key);
}

async function waitForPaneText(page, key, text) {
  let last = '';
  await waitUntil(async () => (last = await paneText(page, key)).includes(text), `pane ${key} never showed ${JSON.stringify(text)}; it shows:\n${last}`).catch(
    async (err) => {
      await page.screenshot({ path: '/tmp/kelvane-e2e-failure.png' });
      throw new Error(`pane ${key} never showed ${JSON.stringify(text)}; it shows:\n${last}`, { cause: err });
    },
  );
}

async function typeInPane(page, key, text) {
  await page.locator(`[data-pane="${key}"] .xterm-helper-textarea`).focus();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

/** The saved session's id, as the page knows it. */
async function sessionId(page, name) {
  return page.evaluate((n) => window.__kelvaneTest.sessionId(n), name);
}
