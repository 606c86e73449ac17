// The file panel's dialogs, the built-in editor tab and browser mode's file chooser in headless
// Chromium against the real back end and a real sshd: what they save lands on the server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, openWorkbench, shutDown, typeInTerminal, waitForTerminalText } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const HOME = `/home/${TEST_USER}`;
// Names of this run's own in the test account's home, which other runs share.
const DIR = `e2e-${process.pid}`;
const WORK = `${HOME}/${DIR}`;
const UPLOAD = `upload-me-${process.pid}.txt`;
const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';

async function waitFor(what, check, timeout = 20_000) {
  let last;
  if (!(await eventually(async () => (last = await check().catch((err) => err)) === true, timeout)))
    throw new Error(`${what} never happened; last: ${last}`);
}

const fileIs = (file, text) => waitFor(`${file} holding ${JSON.stringify(text)}`, async () => (await readFile(file, 'utf8')) === text);

/** Until the file panel offers them, the dialogs and the editor are opened through the page's test hook. */
async function viewId(page) {
  let id = '';
  await waitFor('the SFTP view', async () => {
    id = await page.evaluate(() => window.__kelvaneTest.sftpTabId());
    return id !== '';
  });
  return id;
}
function openDialog(page, dialog) {
  return page.evaluate((d) => window.__kelvaneTest.openSftpDialog(d), dialog);
}
function openEditor(page, view, file) {
  return page.evaluate(([v, f]) => window.__kelvaneTest.openBuiltInEditor(v, f), [view, file]);
}
async function toast(page, text) {
  await page.getByTestId('toast').filter({ hasText: text }).first().waitFor();
}
function entry(name, over = {}) {
  return { name, path: `${HOME}/${name}`, size: 6, mode: '-rw-r--r--', modeRaw: 0o100644, modTime: 1700000000, isDir: false, isLink: false, uid: 1000, gid: 1000, ...over };
}

describe('file dialogs, editor tab and chooser against a real sshd', { timeout: 300_000 }, () => {
  let env = {};
  let page;
  let problems;
  let view;
  let localDir;

  before(async () => {
    env = await openWorkbench(startSshd);
    ({ page, problems } = env);
    localDir = await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-local-'));
    await page.getByTestId('quick-connect').click();
    const qc = page.getByTestId('quick-connect');
    await qc.getByTestId('qc-host').fill('127.0.0.1');
    await qc.getByTestId('qc-port').fill(String(env.sshd.port));
    await qc.getByTestId('qc-user').fill(TEST_USER);
    await qc.getByTestId('qc-password').fill(TEST_PASSWORD);
    await qc.getByTestId('qc-connect').click();
    await page.getByTestId('hostkey-dialog').getByTestId('hostkey-accept').click();
    await waitForTerminalText(page, `${TEST_USER}@`, 30_000);
    // Files written as the test user, so the server's own permission checks apply.
    await rm(`${WORK}`, { recursive: true, force: true });
    await typeInTerminal(page, `cd ~ && mkdir ${DIR} && printf 'alpha\\n' > ${DIR}/preview.txt && printf 'one\\n' > ${DIR}/edit.txt && head -c 600000 /dev/zero | tr '\\0' a > ${DIR}/big.txt && echo made-$((1+1))`);
    await waitForTerminalText(page, 'made-2');
    view = await viewId(page);
  });

  after(async () => {
    await rm(localDir, { recursive: true, force: true });
    await rm(`${WORK}`, { recursive: true, force: true });
    await shutDown(env);
  });

  test('text preview: an edit saved in the dialog reaches the server', async () => {
    const file = `${WORK}/preview.txt`;
    await openDialog(page, { kind: 'preview', viewId: view, path: file });
    const dialog = page.getByTestId('sftp-preview');
    const text = dialog.getByTestId('preview-text');
    await text.waitFor();
    assert.equal(await text.inputValue(), 'alpha\n');
    await text.fill('alpha\n预览里改的\n');
    await page.screenshot({ path: `${SHOTS}/kelvane-dialog-preview.png` });
    await dialog.getByTestId('preview-save').click();
    await toast(page, '已保存到远端');
    await fileIs(file, 'alpha\n预览里改的\n');
    await dialog.locator('.close').click();
    await dialog.waitFor({ state: 'detached' });
  });

  test('a file longer than the preview reads is shown read-only and cannot be saved', async () => {
    await openDialog(page, { kind: 'preview', viewId: view, path: `${WORK}/big.txt` });
    const dialog = page.getByTestId('sftp-preview');
    await dialog.getByTestId('preview-readonly').waitFor();
    assert.match(await dialog.getByTestId('preview-readonly').textContent(), /文件超过 512 KB/);
    assert.equal(await dialog.getByTestId('preview-text').getAttribute('readonly'), '');
    assert.equal(await dialog.getByTestId('preview-save').isDisabled(), true);
    await page.screenshot({ path: `${SHOTS}/kelvane-dialog-preview-readonly.png` });
    await dialog.locator('.close').click();
    assert.equal((await stat(`${WORK}/big.txt`)).size, 600000);
  });

  test('the editor tab opens a remote file; Ctrl+S writes the edit to the server', async () => {
    const file = `${WORK}/edit.txt`;
    await openEditor(page, view, file);
    const editor = page.getByTestId('editor-edit.txt');
    await editor.locator('.cm-content').waitFor();
    await editor.locator('.cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('two');
    const tab = page.getByRole('tab', { name: /edit\.txt/ });
    await waitFor('the changed marker', async () => (await tab.textContent()).includes('● edit.txt'));
    await page.screenshot({ path: `${SHOTS}/kelvane-editor-tab.png` });
    await page.keyboard.press('Control+s');
    await toast(page, '已保存到远端');
    await fileIs(file, 'one\ntwo');
    await waitFor('the marker to go', async () => !(await tab.textContent()).includes('●'));
    // Closing a saved editor asks nothing.
    await tab.getByTestId('tab-close').click();
    await editor.waitFor({ state: 'detached' });
  });

  test('a save over a file changed on the server asks: cancel, reload and overwrite', async () => {
    const file = `${WORK}/conflict.txt`;
    const serverWrites = async (text) => {
      await writeFile(file, text);
      execFileSync('chown', [`${TEST_USER}:${TEST_USER}`, file]);
    };
    await serverWrites('first\n');
    const ask = page.getByTestId('dialog').filter({ hasText: '远端文件已被修改' });

    // The preview dialog: cancelled, nothing is written; reloaded, the server's text is shown.
    await openDialog(page, { kind: 'preview', viewId: view, path: file });
    const preview = page.getByTestId('sftp-preview');
    const text = preview.getByTestId('preview-text');
    await text.waitFor();
    await text.fill('mine\n');
    await serverWrites('changed on the server\n');
    await preview.getByTestId('preview-save').click();
    await ask.waitFor();
    await page.screenshot({ path: `${SHOTS}/kelvane-dialog-changed-on-server.png` });
    await ask.getByTestId('dialog-cancel').click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(await readFile(file, 'utf8'), 'changed on the server\n');
    assert.equal(await text.inputValue(), 'mine\n');
    await preview.getByTestId('preview-save').click();
    await ask.getByTestId('dialog-choice-reload').click();
    await waitFor('the server text in the preview', async () => (await text.inputValue()) === 'changed on the server\n');
    assert.equal(await preview.getByTestId('preview-save').isDisabled(), true);
    assert.equal(await readFile(file, 'utf8'), 'changed on the server\n');
    // Saved after the reload: no question.
    await text.fill('after the reload\n');
    await preview.getByTestId('preview-save').click();
    await toast(page, '已保存到远端');
    await fileIs(file, 'after the reload\n');
    await preview.locator('.close').click();
    await preview.waitFor({ state: 'detached' });

    // The editor tab: overwritten on the user's word.
    await openEditor(page, view, file);
    const editor = page.getByTestId('editor-conflict.txt');
    await editor.locator('.cm-content').waitFor();
    await editor.locator('.cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('typed in the tab');
    await serverWrites('changed on the server again\n');
    await editor.getByTestId('editor-save').click();
    await ask.getByTestId('dialog-choice-overwrite').click();
    await toast(page, '已保存到远端');
    await fileIs(file, 'after the reload\ntyped in the tab');
    const tab = page.getByRole('tab', { name: /conflict\.txt/ });
    await waitFor('the marker to go', async () => !(await tab.textContent()).includes('●'));
    await tab.getByTestId('tab-close').click();
    await editor.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
  });

  test('permissions set in the dialog reach the server', async () => {
    const file = `${WORK}/preview.txt`;
    await openDialog(page, { kind: 'chmod', viewId: view, entry: entry(`${DIR}/preview.txt`, { path: file }) });
    const dialog = page.getByTestId('sftp-chmod');
    await dialog.getByTestId('chmod-octal').waitFor();
    assert.equal(await dialog.getByTestId('chmod-octal').inputValue(), '0644');
    await dialog.getByTestId('bit-7').check(); // others write
    assert.equal(await dialog.getByTestId('chmod-octal').inputValue(), '0646');
    await dialog.getByTestId('chmod-octal').fill('640');
    assert.equal(await dialog.getByTestId('bit-3').isChecked(), true); // group read
    assert.equal(await dialog.getByTestId('bit-7').isChecked(), false);
    await page.screenshot({ path: `${SHOTS}/kelvane-dialog-chmod.png` });
    await dialog.getByTestId('chmod-ok').click();
    await toast(page, '权限已更新：0640');
    assert.equal((await stat(file)).mode & 0o7777, 0o640);
  });

  test('the other dialogs draw and answer from the server', async () => {
    const file = `${WORK}/edit.txt`;
    const shots = [
      ['chown', { kind: 'chown', viewId: view, entry: entry('edit.txt', { path: file }) }, 'sftp-chown'],
      ['symlink', { kind: 'symlink', viewId: view, dir: `${WORK}`, entry: entry('edit.txt', { path: file }) }, 'sftp-symlink'],
      ['compress', { kind: 'compress', viewId: view, dir: `${WORK}`, paths: [file] }, 'sftp-compress'],
      ['properties', { kind: 'properties', side: 'remote', viewId: view, entry: entry('edit.txt', { path: file }) }, 'sftp-properties'],
      ['checksum', { kind: 'checksum', side: 'remote', viewId: view, path: file }, 'sftp-checksum'],
      ['dirsize', { kind: 'dirsize', viewId: view, paths: [`${WORK}`] }, 'sftp-dirsize'],
    ];
    for (const [name, dialog, testid] of shots) {
      await openDialog(page, dialog);
      const box = page.getByTestId(testid);
      await box.waitFor();
      if (name === 'checksum') {
        await box.getByTestId('checksum-value').waitFor();
        assert.equal(await box.getByTestId('checksum-value').inputValue(), createHash('sha256').update('one\ntwo').digest('hex'));
      }
      if (name === 'dirsize') await box.locator(`[data-testid=dirsize-${DIR}]`).waitFor();
      await page.screenshot({ path: `${SHOTS}/kelvane-dialog-${name}.png` });
      if (name === 'symlink') {
        assert.equal(await box.getByTestId('symlink-target').inputValue(), file);
        assert.equal(await box.getByTestId('symlink-name').inputValue(), 'edit.txt-link');
        await box.getByTestId('symlink-ok').click();
        await toast(page, '已创建符号链接');
        continue;
      }
      if (name === 'compress') {
        assert.equal(await box.getByTestId('compress-name').inputValue(), 'edit.txt.tar.gz');
        await box.getByTestId('compress-name').fill('bundle');
        await box.getByTestId('compress-ok').click();
        await toast(page, `已压缩为 ${WORK}/bundle.tar.gz`);
        continue;
      }
      await box.locator('.close').click();
      await box.waitFor({ state: 'detached' });
    }
    assert.equal(await readFile(`${WORK}/edit.txt-link`, 'utf8'), 'one\ntwo');
    assert.ok((await stat(`${WORK}/bundle.tar.gz`)).size > 0);
  });

  test("browser mode's chooser picks a local file and the upload uses it", async () => {
    await writeFile(path.join(localDir, UPLOAD), '从本机上传\n');
    await writeFile(path.join(localDir, 'other.txt'), 'x');
    await page.getByTestId('upload-files').click();
    const chooser = page.getByTestId('file-chooser');
    await chooser.waitFor();
    await chooser.getByTestId('chooser-dir').fill(localDir);
    await chooser.getByTestId('chooser-dir').press('Enter');
    await chooser.getByTestId(`chooser-entry-${UPLOAD}`).click();
    await page.screenshot({ path: `${SHOTS}/kelvane-chooser.png` });
    await chooser.getByTestId('chooser-ok').click();
    await chooser.waitFor({ state: 'detached' });
    await page.getByTestId('upload-confirm').getByTestId('upload-go').click();
    await fileIs(`${HOME}/${UPLOAD}`, '从本机上传\n');
    await rm(`${HOME}/${UPLOAD}`, { force: true });

    // Cancelled: nothing is uploaded and nothing fails.
    await page.getByTestId('upload-files').click();
    await chooser.getByTestId('chooser-cancel').click();
    await chooser.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('upload-confirm').count(), 0);
    assert.deepEqual(problems, []);
  });
});
