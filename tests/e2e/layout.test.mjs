// What a user sees in the smallest supported window, 1080×680: nothing cut off, covered or wrapped one
// glyph a line, highlights on the characters they mark, menus inside the window. Headless Chromium
// against the real back end and a real sshd.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, before, beforeEach, describe, test } from 'node:test';
import { openWorkbench, saveAndConnect, saveSession, shutDown, terminalText, typeInTerminal, waitForTerminalText, waitUntil } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const SHOTS = '/tmp';
const W = 1080;
const H = 680;

function callBridge(page, method, ...args) {
  return page.evaluate(([m, a]) => window.__kelvaneTest.call(m, ...a), [method, args]);
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const inside = (box, outer) =>
  box.x >= outer.x - 0.5 && box.y >= outer.y - 0.5 && box.x + box.width <= outer.x + outer.width + 0.5 && box.y + box.height <= outer.y + outer.height + 0.5;
const VIEW = { x: 0, y: 0, width: W, height: H };

async function boxes(locator) {
  const out = [];
  for (const el of await locator.all()) if (await el.isVisible()) out.push({ el, box: await el.boundingBox() });
  return out;
}

/** The text under each highlight of the visible terminals. */
function markedTexts(page) {
  return page.evaluate(() => {
    const panes = [...document.querySelectorAll('[data-testid=terminal]')].filter((el) => el.offsetParent !== null);
    return panes.flatMap((el) => window.__kelvaneTermMarks?.get(el.dataset.pane)?.() ?? []);
  });
}

/** Closes whatever dialog an earlier step left open, so that each step starts on the page alone. */
async function closeDialogs(page) {
  for (let i = 0; i < 5 && (await page.locator('[role=dialog]').count()) > 0; i++) {
    await page.locator('[role=dialog] .close').last().click();
    await page.waitForTimeout(100);
  }
}

describe(`layout at ${W}×${H}`, { timeout: 300_000 }, () => {
  let env = {};
  let page;
  // Accepts and never answers, so that a connection to it stays in progress.
  const silent = createServer((socket) => socket.on('error', () => {}));
  const held = [];
  silent.on('connection', (s) => held.push(s));

  before(async () => {
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    env = await openWorkbench(startSshd);
    page = env.page;
    await page.setViewportSize({ width: W, height: H });
  });

  beforeEach(() => closeDialogs(page));

  after(async () => {
    for (const s of held) s.destroy();
    silent.close();
    await shutDown(env);
  });

  test('a command chosen in global search with no terminal open stays, and the user is told why', async () => {
    const cmd = await callBridge(page, 'SaveQuickCmd', { id: '', folderId: '', name: '查看负载', command: 'uptime', sort: 0 });
    await page.getByTestId('open-search').click();
    const search = page.getByTestId('global-search');
    await search.getByTestId('global-search-input').fill('查看负载');
    await search.getByTestId(`search-item-q:${cmd.id}`).click();
    await page.getByTestId('toast').filter({ hasText: '没有打开的终端' }).waitFor();
    assert.ok(await search.getByTestId(`search-item-q:${cmd.id}`).isVisible(), 'the search dialog stays open with the command');
    await page.keyboard.press('Escape');
    await search.waitFor({ state: 'detached' });

    // The manual too: the command named by the query comes first, and its example stays when there is no bar.
    await page.getByTestId('open-manual').click();
    const manual = page.getByTestId('command-manual');
    await manual.getByTestId('manual-query').fill('tar');
    await manual.getByTestId('manual-detail').locator('h3 code').filter({ hasText: /^tar$/ }).waitFor();
    const told = page.getByTestId('toast').filter({ hasText: '没有打开的终端' });
    // Any left from the search step may time out on their own meanwhile.
    for (const t of await told.all()) await t.getByTitle('关闭').click({ timeout: 2000 }).catch(() => {});
    await told.first().waitFor({ state: 'detached' });
    await manual.getByRole('button', { name: '填入' }).first().click();
    await told.first().waitFor();
    assert.ok(await manual.isVisible(), 'the manual stays open with the example');
    await page.keyboard.press('Escape');
    await manual.waitFor({ state: 'detached' });
  });

  test('the connection list keeps every operation in view, with latency, age and address readable', async () => {
    await saveAndConnect(page, { name: 'web-01', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });
    await page.getByTestId('nav-connections').click();
    await saveSession(page, { name: 'slow', port: silent.address().port, user: 'someone-with-a-long-name', password: 'x' });
    const web = page.getByTestId('session-web-01');
    await web.getByRole('button', { name: '收藏', exact: true }).click();
    await web.getByRole('button', { name: '取消收藏' }).waitFor();
    await web.locator('.latency').waitFor();
    await web.locator('small.muted').waitFor();
    const slow = page.getByTestId('session-slow');
    await slow.getByTestId('connect').click();
    await slow.getByRole('button', { name: '连接中…' }).waitFor();
    const dialog = page.getByTestId('conn-dialog');
    if (await dialog.isVisible()) await dialog.getByRole('button', { name: '后台连接' }).click();
    await page.screenshot({ path: `${SHOTS}/layout-connections-${W}.png` });

    const table = await page.locator('.table').boundingBox();
    for (const name of ['web-01', 'slow']) {
      const buttons = await boxes(page.getByTestId(`session-${name}`).locator('.ops button'));
      assert.equal(buttons.length, 6, name);
      for (const { el, box } of buttons) {
        const label = await el.textContent();
        assert.ok(inside(box, table) && inside(box, VIEW), `${name}: ${label} at ${JSON.stringify(box)} is outside ${JSON.stringify(table)}`);
        assert.ok(Math.abs(box.y - buttons[0].box.y) < 2, `${name}: ${label} left its row`);
      }
    }
    const latency = await web.locator('.latency').boundingBox();
    const age = await web.locator('small.muted').boundingBox();
    assert.ok(age.x - (latency.x + latency.width) >= 4, `latency ${JSON.stringify(latency)} and age ${JSON.stringify(age)} run together`);
    const addr = await slow.locator('.mono').evaluate((el) => [el.scrollWidth, el.clientWidth, el.textContent]);
    assert.ok(addr[0] <= addr[1], `the address ${addr[2]} is cut: ${addr[0]} > ${addr[1]}`);
    // The last operation is still the one it says.
    await web.getByRole('button', { name: '取消收藏' }).click();
    await web.getByRole('button', { name: '收藏', exact: true }).waitFor();
  });

  test('a failed connection says so in its dialog, and toasts stay clear of the toolbar and the dialog buttons', async () => {
    await saveSession(page, { name: 'refused', port: 1, user: TEST_USER, password: 'x' });
    await page.getByTestId('session-refused').getByTestId('connect').click();
    const dialog = page.getByTestId('conn-dialog');
    await dialog.getByRole('heading', { name: '连接失败 refused' }).waitFor();
    const toast = page.getByTestId('toast').filter({ hasText: '打开终端失败' });
    await toast.waitFor();
    await page.screenshot({ path: `${SHOTS}/layout-failed-${W}.png` });
    const toastBox = await toast.boundingBox();
    const covered = [
      ...(await boxes(page.locator('header button'))),
      ...(await boxes(page.locator('.toolbar button'))),
      ...(await boxes(dialog.locator('button'))),
    ];
    for (const { el, box } of covered) assert.ok(!overlaps(toastBox, box), `the toast covers ${await el.textContent()}`);
    assert.ok(inside(toastBox, VIEW));
    await toast.getByTitle('关闭').click();
    await toast.waitFor({ state: 'detached' });
    await dialog.locator('.close').click();
    await dialog.waitFor({ state: 'detached' });
  });

  test('highlights stay on the characters they mark after a split', async () => {
    await page.evaluate(() =>
      window.__kelvaneTest.saveSettings({ highlightRules: JSON.stringify([{ id: 'e', name: '', pattern: 'ERROR', regex: false, caseSensitive: true, color: 'red', enabled: true }]) }),
    );
    await page.getByTestId('nav-workbench').click();
    // Wrapped at the full width; a half-width pane wraps it again elsewhere.
    await typeInTerminal(page, `printf '%s\\n' "$(printf 'a%.0s' $(seq 70)) ERROR $(printf 'b%.0s' $(seq 60)) ERROR end"`);
    await waitForTerminalText(page, 'ERROR end');
    await waitUntil(async () => (await markedTexts(page)).length >= 2, async () => `no highlights: ${await markedTexts(page)}`);
    await page.locator('[data-testid=terminal]:visible').getByTestId('term-menu').first().click();
    await page.getByTestId('split-v').click();
    try {
      await page.locator('[data-testid=terminal]:visible').nth(1).waitFor();
      await waitUntil(
        async () => {
          const marked = await markedTexts(page);
          return marked.length >= 2 && marked.every((t) => t === 'ERROR');
        },
        async () => `after the split the highlights cover ${JSON.stringify(await markedTexts(page))}`,
      );
      await page.screenshot({ path: `${SHOTS}/layout-split-${W}.png` });
    } finally {
      await page.locator('[data-testid=terminal]:visible').first().getByTestId('term-menu').click();
      await page.getByRole('menuitem', { name: '关闭分屏' }).click();
    }
  });

  test('the terminal menu with many quick commands stays in the window and scrolls to its last entry', async () => {
    for (let i = 0; i < 40; i++) await callBridge(page, 'SaveQuickCmd', { id: '', folderId: '', name: `命令 ${i}`, command: `echo ${i}`, sort: i });
    const pane = page.locator('[data-testid=terminal]:visible').first();
    await typeInTerminal(page, 'echo before-clear');
    await waitForTerminalText(page, 'before-clear\n');
    await pane.getByTestId('term-menu').click();
    const menu = page.getByTestId('term-menu-list');
    await menu.getByTestId('quick-命令 39').waitFor();
    const box = await menu.boundingBox();
    assert.ok(inside(box, VIEW), `the menu at ${JSON.stringify(box)} leaves the window`);
    const clear = menu.getByRole('menuitem', { name: '清屏' });
    await clear.scrollIntoViewIfNeeded();
    assert.ok(inside(await clear.boundingBox(), box), 'the last entry scrolls into the menu');
    await page.screenshot({ path: `${SHOTS}/layout-menu-${W}.png` });
    await clear.click();
    await waitUntil(async () => !(await terminalText(page)).includes('before-clear'), '清屏 did not clear');
  });

  test('the command bar keeps room to type beside the monitor, its menus open above it and completions read on one line', async () => {
    // A second terminal, so that input can be synchronised.
    await page.getByTestId('nav-connections').click();
    await page.getByTestId('session-web-01').getByTestId('connect').click();
    await waitUntil(async () => (await page.locator('[data-testid=terminal]').count()) >= 2, 'no second terminal');
    await waitForTerminalText(page, `${TEST_USER}@`);
    await page.getByTestId('monitor-unfold').click();
    await page.getByTestId('monitor-dock').waitFor();
    const bar = page.locator('[data-testid=cmdbar]:visible');
    await bar.getByTestId('cmdbar-sync').click();
    const input = bar.getByTestId('cmdbar-input');
    const inputBox = await input.boundingBox();
    assert.ok(inputBox.width >= 200, `the command input is ${inputBox.width} px wide`);
    for (const { el, box } of await boxes(bar.locator('button'))) assert.ok(inside(box, VIEW), `${await el.textContent()} leaves the window`);

    await bar.getByTestId('cmdbar-targets').click();
    const targets = page.getByTestId('cmdbar-target-menu');
    await targets.waitFor();
    assert.ok(!overlaps(await targets.boundingBox(), inputBox), 'the target chooser covers the input');
    const first = targets.getByRole('menuitem').first();
    await first.click();
    await waitUntil(async () => (await first.textContent()).includes('☐'), 'the target was not left out');
    await first.click();
    await waitUntil(async () => (await first.textContent()).includes('☑'), 'the target was not taken back');
    await page.keyboard.press('Escape');
    await bar.getByTestId('cmdbar-sync').click();

    const long = `echo ${'completion-'.repeat(12)}done`;
    await input.fill(long);
    await input.press('Enter');
    await waitForTerminalText(page, 'completion-completion');
    await input.fill('echo completion');
    const list = bar.getByTestId('cmdbar-completions');
    await list.waitFor();
    await page.screenshot({ path: `${SHOTS}/layout-cmdbar-${W}.png` });
    for (const { el, box } of await boxes(list.locator('li > *'))) {
      const lineHeight = await el.evaluate((e) => parseFloat(getComputedStyle(e).lineHeight) || parseFloat(getComputedStyle(e).fontSize) * 1.6);
      assert.ok(box.height <= lineHeight + 2, `"${await el.textContent()}" wraps: ${box.height} px high`);
    }
    await list.locator('li').first().click();
    await waitUntil(async () => (await input.inputValue()) === '', 'the chosen history entry was not sent');
    await page.getByTestId('monitor-fold').click();
  });

  test('a note shows table borders and task checkboxes', async () => {
    await page.getByTestId('nav-notes').click();
    await page.getByTestId('note-new').click();
    await page.locator('[data-testid=note-editor] .cm-content').click();
    await page.keyboard.insertText('| 主机 | 角色 |\n| --- | --- |\n| web | 前端 |\n\n- [ ] 备份\n- [x] 重启\n');
    await page.getByRole('button', { name: '分栏' }).click();
    const preview = page.getByTestId('note-preview');
    await preview.locator('td').first().waitFor({ timeout: 10_000 }).catch(async (err) => {
      await page.screenshot({ path: `${SHOTS}/layout-note-failure.png` });
      throw err;
    });
    const border = await preview.locator('td').first().evaluate((td) => getComputedStyle(td).borderTopWidth);
    assert.notEqual(border, '0px');
    const checks = preview.locator('input[type=checkbox]');
    await waitUntil(async () => (await checks.count()) === 2, 'no task checkboxes');
    assert.deepEqual(await checks.evaluateAll((list) => list.map((c) => c.checked)), [false, true]);
    await page.screenshot({ path: `${SHOTS}/layout-note-${W}.png` });
  });
});
