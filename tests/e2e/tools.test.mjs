// The command bar, global search, history page, notes page and session-log viewer in headless
// Chromium against the real back end and a real sshd.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  openWorkbench,
  saveAndConnect,
  saveSession,
  shutDown,
  terminalText,
  typeInTerminal,
  waitForTerminalText,
} from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const SHOTS = '/tmp';

/** Lines of the visible terminal that are exactly `line`. */
async function linesEqual(page, line) {
  return (await terminalText(page)).split('\n').filter((l) => l.trimEnd() === line).length;
}

/** Waits until the visible terminal holds `line` exactly `n` times, then a while longer to see no more come. */
async function expectLineTimes(page, line, n) {
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline && (await linesEqual(page, line)) < n) await page.waitForTimeout(150);
  await page.waitForTimeout(1500);
  assert.equal(await linesEqual(page, line), n, `${JSON.stringify(line)} in the terminal:\n${(await terminalText(page)).slice(-1500)}`);
}

/** A bridge call made the way the page makes it. */
function callBridge(page, method, ...args) {
  return page.evaluate(([m, a]) => window.__kelvaneTest.call(m, ...a), [method, args]);
}

async function sessionIdOf(page, name) {
  const list = await callBridge(page, 'ListSessions');
  return list.sessions.find((s) => s.name === name).id;
}

describe('command bar, search, history, notes and session logs against a real sshd', { timeout: 300_000 }, () => {
  let env = {};
  let page;
  let problems;
  let outDir;

  before(async () => {
    env = await openWorkbench(startSshd);
    ({ page, problems } = env);
    outDir = await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-out-'));
    await page.evaluate(() => window.__kelvaneTest.saveSettings({ sessionLogEnabled: true, recordInput: true }));
    await saveAndConnect(page, { name: '甲', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });
    // A second session, saved but not opened: global search opens it.
    await page.getByTestId('nav-connections').click();
    await saveSession(page, { name: '乙', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });
  });

  after(async () => {
    await shutDown(env);
    if (outDir) await rm(outDir, { recursive: true, force: true });
  });

  test('global search finds a session by name and opens it', async () => {
    await page.keyboard.press('Control+Shift+P');
    const dialog = page.getByTestId('global-search');
    await dialog.waitFor();
    await dialog.getByTestId('global-search-input').fill('乙');
    const id = await sessionIdOf(page, '乙');
    await dialog.getByTestId(`search-item-s:${id}`).waitFor();
    await page.screenshot({ path: `${SHOTS}/fe19b-search.png` });
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await page.getByTestId(`tab-${id}`).waitFor();
    await waitForTerminalText(page, `${TEST_USER}@`);
  });

  test('the command bar sends one line to both synchronised terminals, once each', async () => {
    const bar = page.getByTestId('cmdbar');
    await bar.getByTestId('cmdbar-sync').click();
    await bar.getByTestId('cmdbar-input').fill('echo bar-$((6*7))');
    await page.screenshot({ path: `${SHOTS}/fe19b-cmdbar.png` });
    await bar.getByTestId('cmdbar-input').press('Enter');
    // Sent, the bar empties.
    await page.waitForFunction(() => document.querySelector('[data-testid=cmdbar-input]').value === '');
    for (const name of ['甲', '乙']) {
      await page.getByTestId(`tab-${await sessionIdOf(page, name)}`).click();
      await expectLineTimes(page, 'bar-42', 1);
    }
    await bar.getByTestId('cmdbar-sync').click();
    // The sent line is the first one up in the bar's history.
    await bar.getByTestId('cmdbar-input').press('ArrowUp');
    assert.equal(await bar.getByTestId('cmdbar-input').inputValue(), 'echo bar-$((6*7))');
    await bar.getByTestId('cmdbar-input').fill('');
  });

  test('a history entry sent from the history page arrives once', async () => {
    await page.getByTestId(`tab-${await sessionIdOf(page, '甲')}`).click();
    await typeInTerminal(page, 'echo hist-$((5+5))');
    await expectLineTimes(page, 'hist-10', 1);

    await page.getByTestId('nav-history').click();
    const history = page.getByTestId('history-page');
    await history.waitFor();
    const row = history.locator('tr', { hasText: 'echo hist-$((5+5))' }).first();
    await row.waitFor();
    await page.screenshot({ path: `${SHOTS}/fe19b-history.png` });
    await row.getByTestId('history-send').click();
    await page.getByTestId('toast').filter({ hasText: '已发送到终端：甲' }).waitFor();

    await page.getByTestId(`tab-${await sessionIdOf(page, '甲')}`).click();
    await expectLineTimes(page, 'hist-10', 2);
  });

  test('a dangerous history entry faces the same question as typed input', async () => {
    await page.getByTestId(`tab-${await sessionIdOf(page, '甲')}`).click();
    await typeInTerminal(page, 'rm -rf /tmp/kv-none-$((3*3))');
    const dialog = page.getByRole('dialog', { name: '高危命令确认' });
    await dialog.getByTestId('dialog-ok').click();
    await waitForTerminalText(page, 'kv-none-$((3*3))');

    await page.getByTestId('nav-history').click();
    const row = page.getByTestId('history-page').locator('tr', { hasText: 'rm -rf /tmp/kv-none' }).first();
    await row.getByTestId('history-send').click();
    await dialog.waitFor();
    await dialog.getByTestId('dialog-cancel').click();
    await page.getByTestId(`tab-${await sessionIdOf(page, '甲')}`).click();
    await page.waitForTimeout(1500);
    const typed = (await terminalText(page)).split('\n').filter((l) => l.includes('rm -rf /tmp/kv-none'));
    assert.equal(typed.length, 1, `the refused entry reached the terminal:\n${typed.join('\n')}`);
  });

  test('a note with an image error handler renders without running it', async () => {
    await page.getByTestId('nav-notes').click();
    await page.getByTestId('note-new').click();
    await page.locator('[data-testid=note-editor] .cm-content').click();
    await page.keyboard.insertText('# 危险\n\n<img src=x onerror="window.__pwned=1">\n\n<script>window.__pwned=2</script>\n\n```sh\nuptime\n```\n');
    await page.getByRole('button', { name: '分栏' }).click();
    const preview = page.getByTestId('note-preview');
    await preview.locator('img').waitFor({ state: 'attached' });
    await page.waitForTimeout(1000);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await preview.locator('img').getAttribute('onerror'), null);
    assert.equal(await preview.locator('script').count(), 0);
    await page.screenshot({ path: `${SHOTS}/fe19b-notes-preview.png` });
    // A code block of two lines asks as a multi-line paste would.
    await page.locator('[data-testid=note-editor] .cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.insertText('\n```sh\necho one\necho two\n```\n');
    await preview.locator('[data-block="1"]').click();
    const ask = page.getByRole('dialog', { name: '多行粘贴' });
    await ask.waitFor();
    await ask.getByTestId('dialog-cancel').click();
    // Escape leaves the notes page for the workbench.
    await page.keyboard.press('Escape');
    await page.getByTestId('notes-page').waitFor({ state: 'detached' });

  });

  test('a note typed without pause is saved while typing and is there after a reload', async () => {
    await page.getByTestId('nav-notes').click();
    const openId = async () => ((await page.locator('[data-testid^=note-item-].on').getAttribute('data-testid')) ?? '').slice('note-item-'.length);
    const before = await openId();
    await page.getByTestId('note-new').click();
    // The new note is open once the list marks another one.
    await page.waitForFunction((old) => {
      const on = document.querySelector('[data-testid^=note-item-].on');
      return on && on.dataset.testid !== `note-item-${old}`;
    }, before);
    const noteId = await openId();
    const title = page.getByTestId('note-title');
    await title.fill('巡检记录');
    await page.locator('[data-testid=note-editor] .cm-content').click();

    // About 7 seconds of keys 100 ms apart: the pause timer never fires, only the 5-second one can.
    const first = 'abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmn';
    await page.keyboard.type(first, { delay: 100 });
    const midway = await callBridge(page, 'GetNote', noteId);
    assert.equal(midway.title, '巡检记录');
    assert.ok(midway.content.length > 0 && first.startsWith(midway.content), `saved while typing: ${JSON.stringify(midway.content)}`);
    const rest = ' the end';
    await page.keyboard.type(rest, { delay: 100 });
    await page.getByTestId('note-state').filter({ hasText: '已保存' }).waitFor();
    await page.screenshot({ path: `${SHOTS}/fe19b-notes.png` });

    await page.reload();
    await page.locator('[data-testid=app-version]').waitFor();
    await page.getByTestId('nav-notes').click();
    await page.getByTestId(`note-item-${noteId}`).click();
    await page.locator('[data-testid=note-editor] .cm-content', { hasText: 'the end' }).waitFor();
    assert.equal(await page.locator('[data-testid=note-editor] .cm-content').innerText(), first + rest);
    assert.equal(await page.getByTestId('note-title').inputValue(), '巡检记录');
  });

  test('notes export to Markdown files and a folder of them imports as note folders', async () => {
    const exportDir = path.join(outDir, 'notes-out');
    const importDir = path.join(outDir, 'notes-in');
    await mkdir(exportDir);
    await mkdir(path.join(importDir, 'ops'), { recursive: true });
    await writeFile(path.join(importDir, 'ops', 'disk.md'), '# 磁盘巡检\n\n```sh\ndf -h\n```\n');

    const chooser = page.getByTestId('file-chooser');
    const pickFolder = async (dir) => {
      await chooser.waitFor();
      await chooser.getByTestId('chooser-dir').fill(dir);
      await chooser.getByTestId('chooser-dir').press('Enter');
      await chooser.getByTestId('chooser-ok').click();
      await chooser.waitFor({ state: 'detached' });
    };
    await page.getByTestId('notes-export').click();
    await pickFolder(exportDir);
    await page.getByTestId('toast').filter({ hasText: `到 ${exportDir}` }).waitFor();
    assert.equal(await readFile(path.join(exportDir, '巡检记录.md'), 'utf8'), '# 巡检记录\n\nabcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmn the end\n');

    await page.getByTestId('notes-import').click();
    await page.getByRole('menuitem', { name: '从文件夹导入…' }).click();
    await pickFolder(importDir);
    await page.getByTestId('toast').filter({ hasText: '已导入 1 篇笔记、1 个目录' }).waitFor();
    await page.getByTestId('notes-folder-ops').click();
    await page.locator('[data-testid^=note-item-]', { hasText: '磁盘巡检' }).click();
    await page.locator('[data-testid=note-editor] .cm-content', { hasText: 'df -h' }).waitFor();
    await page.screenshot({ path: `${SHOTS}/fe19b-notes-import.png` });
  });

  test('the session-log viewer exports the log it shows', async () => {
    await page.getByTestId('nav-session-logs').click();
    const viewer = page.getByTestId('session-logs');
    await viewer.waitFor();
    const id = await sessionIdOf(page, '甲');
    await viewer.getByTestId(`log-session-${id}`).click();
    await viewer.getByTestId('log-content').filter({ hasText: 'hist-10' }).waitFor();
    await page.screenshot({ path: `${SHOTS}/fe19b-sessionlogs.png` });
    const shown = await viewer.getByTestId('log-content').textContent();

    await viewer.getByTestId('log-export').click();
    const chooser = page.getByTestId('file-chooser');
    await chooser.waitFor();
    const name = await chooser.getByTestId('chooser-name').inputValue();
    assert.match(name, /^甲-\d{4}-\d{2}-\d{2}\.log$/);
    await chooser.getByTestId('chooser-dir').fill(outDir);
    await chooser.getByTestId('chooser-dir').press('Enter');
    await chooser.getByTestId('chooser-ok').click();
    await chooser.waitFor({ state: 'detached' });
    await page.getByTestId('toast').filter({ hasText: '已导出到' }).waitFor();
    assert.equal(await readFile(path.join(outDir, name), 'utf8'), shown);
    await viewer.getByRole('button', { name: '×' }).first().click().catch(() => page.keyboard.press('Escape'));
  });

  test('the command manual finds a command and shows its examples', async () => {
    await page.getByTestId('open-manual').click();
    const manual = page.getByTestId('command-manual');
    await manual.getByTestId('manual-query').fill('tail -f');
    await manual.getByTestId('manual-detail').filter({ hasText: 'tail' }).waitFor();
    await page.screenshot({ path: `${SHOTS}/fe19b-manual.png` });
    await page.keyboard.press('Escape');
    await manual.waitFor({ state: 'detached' });
  });

  test('no errors reached the console', () => {
    // The note with the broken image fails to load it whenever it is shown, as it should.
    assert.deepEqual(problems.filter((p) => !p.includes('status of 404')), []);
  });
});
