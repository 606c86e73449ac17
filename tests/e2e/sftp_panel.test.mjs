// The file panel in headless Chromium against the real back end and a real sshd: both panes list,
// the remote pane follows the terminal's cd, drags upload, download and move, and the refusals hold.
// The server is this machine, so the remote side is checked on disk under the test account's home.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeDataDir, openWorkbench, removeDir, shutDown, typeInTerminal, waitForTerminalText, waitUntil, saveAndConnect } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const SCREENSHOT = process.env.KELVANE_SCREENSHOT ?? '/tmp/kelvane-sftp-panel.png';
const REMOTE_HOME = `/home/${TEST_USER}`;

/** Every file under `dir` as relative path → SHA-256, directories as "dir". */
function treeOf(dir) {
  const out = {};
  const walk = (d, rel) => {
    for (const name of readdirSync(d).sort()) {
      const full = path.join(d, name);
      const r = rel ? `${rel}/${name}` : name;
      if (statSync(full).isDirectory()) {
        out[r] = 'dir';
        walk(full, r);
      } else {
        out[r] = createHash('sha256').update(readFileSync(full)).digest('hex');
      }
    }
  };
  walk(dir, '');
  return out;
}

function writeTree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const full = path.join(root, rel);
    mkdirSync(path.dirname(full), { recursive: true });
    if (content !== null) writeFileSync(full, content);
    else mkdirSync(full, { recursive: true });
  }
}

describe('file panel against a real sshd', { timeout: 300_000 }, () => {
  let env = {};
  let page;
  let problems;
  let localDir;
  const remoteBase = `${REMOTE_HOME}/kv-panel-${process.pid}`;

  const remoteRow = (name) => page.locator(`[data-testid=remote-row][data-name="${name}"]`);
  const localRow = (name) => page.locator(`[data-testid=local-row][data-name="${name}"]`);
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text });
  const remoteCwd = () => page.getByTestId('sftp-cwd').inputValue();

  before(async () => {
    // The remote fixture belongs to the test account, as files made over SFTP would.
    rmSync(remoteBase, { recursive: true, force: true });
    writeTree(remoteBase, {
      'notes.txt': 'remote notes\n',
      'watched.txt': 'as opened\n',
      'moveme/child/inner.txt': 'inner\n',
      'moveme/top.txt': 'top\n',
      'fetchdir/one.txt': 'one\n',
      'fetchdir/deeper/two.bin': Buffer.from([0, 1, 2, 250, 251, 252]),
      'fetch.txt': 'fetch me\n',
      'old-name.txt': 'rename me\n',
      'doomed.txt': 'delete me\n',
      'followed/here.txt': 'x\n',
    });
    const crowd = {};
    for (let i = 0; i < 3000; i++) crowd[`crowd/f${String(i).padStart(4, '0')}.txt`] = '';
    crowd['crowd/zz-last/inside.txt'] = 'deep\n';
    writeTree(remoteBase, crowd);
    execFileSync('chown', ['-R', `${TEST_USER}:${TEST_USER}`, remoteBase]);

    localDir = await makeDataDir();
    writeTree(localDir, {
      'upfolder/a.txt': 'alpha\n',
      'upfolder/nested/b.bin': Buffer.from(Array.from({ length: 70_000 }, (_, i) => (i * 7) % 256)),
      'upfolder/nested/empty': null,
      'local.txt': 'local\n',
    });

    env = await openWorkbench(startSshd);
    ({ page, problems } = env);
    await saveAndConnect(page, { name: '面板 sshd', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });
    await page.getByTestId('sftp-panel').waitFor();
  });

  after(async () => {
    try {
      await shutDown(env);
    } finally {
      rmSync(remoteBase, { recursive: true, force: true });
      await removeDir(localDir);
    }
  });

  test('both panes list: the remote home and a local folder typed into the path field', async () => {
    await waitUntil(async () => (await remoteCwd()) === REMOTE_HOME, async () => `remote pane is at ${await remoteCwd()}`);
    await remoteRow(path.basename(remoteBase)).waitFor();

    await page.getByTestId('local-cwd').fill(localDir);
    await page.getByTestId('local-cwd').press('Enter');
    await localRow('upfolder').waitFor();
    const names = await page.locator('[data-testid=local-row]').evaluateAll((rows) => rows.map((r) => r.dataset.name));
    assert.deepEqual(names, ['upfolder', 'local.txt']);
  });

  test('a folder of 3,000 entries keeps the panel to the side panel, the transfers in view, and draws only what shows', async () => {
    for (const [width, height] of [[1440, 900], [1080, 680]]) {
      await page.setViewportSize({ width, height });
      await page.getByTestId('sftp-cwd').fill(`${remoteBase}/crowd`);
      await page.getByTestId('sftp-cwd').press('Enter');
      await remoteRow('f0000.txt').waitFor();
      const box = async (sel) => page.locator(sel).evaluate((el) => el.getBoundingClientRect().toJSON());
      const side = await box('aside.side');
      const files = await box('aside.side .panel.files');
      const transfers = await box('[data-testid=transfers]');
      assert.ok(files.bottom <= side.bottom, `at ${width}x${height} the file panel reaches ${files.bottom} px, below the side panel's ${side.bottom}`);
      assert.ok(transfers.top < height, `at ${width}x${height} the transfers start at ${transfers.top} px, off the ${height} px window`);
      const drawn = await page.locator('[data-testid=remote-row]').count();
      assert.ok(drawn < 120, `${drawn} rows drawn for a pane ${files.height} px high`);
      await page.screenshot({ path: SCREENSHOT.replace(/\.png$/, `-crowd-${width}.png`) });
      // The last rows come into view on End.
      await remoteRow('f0000.txt').click();
      await page.keyboard.press('End');
      await remoteRow('f2999.txt').waitFor();
      assert.equal(await remoteRow('f2999.txt').getAttribute('aria-selected'), 'true');
      await page.keyboard.press('Home');
      await remoteRow('zz-last').waitFor();
    }
    await page.setViewportSize({ width: 1360, height: 820 });
    // A double-click goes into the folder.
    await remoteRow('zz-last').dblclick();
    await waitUntil(async () => (await remoteCwd()) === `${remoteBase}/crowd/zz-last`, async () => `the double-click left the pane at ${await remoteCwd()}`);
    await remoteRow('inside.txt').waitFor();
    await page.getByTestId('sftp-cwd').fill(remoteBase);
    await page.getByTestId('sftp-cwd').press('Enter');
    await remoteRow('moveme').waitFor();
    assert.deepEqual(problems, []);
  });

  test('the remote pane follows the terminal, and catches up when following is switched back on', async () => {
    await typeInTerminal(page, `cd ${path.basename(remoteBase)}`);
    await waitUntil(async () => (await remoteCwd()) === remoteBase, async () => `remote pane stayed at ${await remoteCwd()}`);
    await remoteRow('moveme').waitFor();

    await page.getByTestId('sftp-follow').click();
    await typeInTerminal(page, 'cd followed');
    await waitForTerminalText(page, '/followed$');
    await page.waitForTimeout(1500);  // time for the pane to move, which it must not
    assert.equal(await remoteCwd(), remoteBase, 'the pane moved although following was off');

    await page.getByTestId('sftp-follow').click();
    await waitUntil(async () => (await remoteCwd()) === `${remoteBase}/followed`, 'switching following on did not jump to the terminal');
    await remoteRow('here.txt').waitFor();
    await typeInTerminal(page, 'cd ..');
    await waitUntil(async () => (await remoteCwd()) === remoteBase, 'the pane did not follow cd ..');
    await remoteRow('moveme').waitFor();
  });

  test('dragging a local folder onto the remote pane uploads the whole tree', async () => {
    await localRow('upfolder').dragTo(page.getByTestId('pane-remote').locator('.tail'));
    await page.getByTestId('upload-go').click();
    await toast('上传完成').waitFor({ timeout: 30_000 });
    await remoteRow('upfolder').waitFor();
    assert.deepEqual(treeOf(`${remoteBase}/upfolder`), treeOf(`${localDir}/upfolder`));
  });

  test('dragging remote entries onto the local pane downloads them into its directory', async () => {
    await remoteRow('fetch.txt').click();
    await remoteRow('fetchdir').click({ modifiers: ['Control'] });
    await remoteRow('fetchdir').dragTo(page.getByTestId('pane-local').locator('.tail'));
    await toast('下载完成').waitFor({ timeout: 30_000 });
    await localRow('fetchdir').waitFor();
    await localRow('fetch.txt').waitFor();
    assert.deepEqual(treeOf(`${localDir}/fetchdir`), treeOf(`${remoteBase}/fetchdir`));
    assert.equal(readFileSync(`${localDir}/fetch.txt`, 'utf8'), 'fetch me\n');
  });

  test('rename and delete go through their dialogs', async () => {
    await remoteRow('old-name.txt').click({ button: 'right' });
    await page.getByTestId('remote-menu').waitFor();
    await page.screenshot({ path: SCREENSHOT.replace(/\.png$/, '-menu.png') });
    await page.getByTestId('remote-menu').getByTestId('menu-rename').click();
    const dialog = page.getByTestId('dialog');
    assert.equal(await dialog.getByTestId('dialog-input').inputValue(), 'old-name.txt');
    await dialog.getByTestId('dialog-input').fill('new-name.txt');
    await dialog.getByTestId('dialog-ok').click();
    await toast('已重命名').waitFor();
    await remoteRow('new-name.txt').waitFor();
    assert.ok(existsSync(`${remoteBase}/new-name.txt`) && !existsSync(`${remoteBase}/old-name.txt`));

    await remoteRow('doomed.txt').click();
    await page.keyboard.press('Delete');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /删除远端文件.*确定删除远端 1 个项？此操作不可恢复。/);
    // Cancelling keeps the file.
    await dialog.getByTestId('dialog-cancel').click();
    assert.ok(existsSync(`${remoteBase}/doomed.txt`));
    await remoteRow('doomed.txt').click();
    await page.keyboard.press('Delete');
    await dialog.getByTestId('dialog-ok').click();
    await toast('已删除').waitFor();
    await remoteRow('doomed.txt').waitFor({ state: 'detached' });
    assert.ok(!existsSync(`${remoteBase}/doomed.txt`));
  });

  test('a folder dragged onto its own child moves nothing and warns', async () => {
    const before = treeOf(`${remoteBase}/moveme`);
    await remoteRow('moveme').locator('.twisty').click();
    await remoteRow('child').waitFor();
    await remoteRow('moveme').click();
    await remoteRow('moveme').dragTo(remoteRow('child'));
    await toast('不能移入目录自身或其子目录').waitFor();
    await page.waitForTimeout(500);  // nothing moves afterwards either
    assert.deepEqual(treeOf(`${remoteBase}/moveme`), before);
  });

  test('resting on a remote folder shows its details with the size the server counted', async () => {
    await remoteRow('fetchdir').hover();
    const card = page.getByTestId('details-card');
    await card.waitFor();
    await waitUntil(async () => /KB|B$/.test((await card.getByTestId('card-size').textContent()) ?? ''), async () => `card shows ${await card.textContent()}`);
    // Pinned, it stays after the pointer leaves; Escape lets it go.
    await card.getByTestId('card-pin').click();
    await page.getByTestId('pane-local').hover();
    await page.waitForTimeout(400);  // longer than an unpinned card stays
    assert.equal(await card.count(), 1);
    await page.screenshot({ path: SCREENSHOT.replace(/\.png$/, '-card.png') });
    await page.getByTestId('pane-remote').focus();
    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
  });

  test('remote entries copied with Ctrl+C are refused when pasted into the local pane', async () => {
    await remoteRow('notes.txt').click();
    await page.keyboard.press('Control+C');
    await toast('已复制 1 项').waitFor();
    await localRow('local.txt').click();
    await page.keyboard.press('Control+V');
    await toast('跨侧请使用上传 / 下载').waitFor();
    assert.ok(!existsSync(`${localDir}/notes.txt`));

    await page.getByTestId('sftp-panel').screenshot({ path: SCREENSHOT });
    await page.screenshot({ path: SCREENSHOT.replace(/\.png$/, '-window.png') });
    assert.deepEqual(problems, []);
  });

  test('at the narrowest and widest side panel the rows fit without sideways scrolling', async () => {
    for (const width of [260, 480]) {
      await page.evaluate((w) => window.__kelvaneTest.setLayoutWidth('side', w), width);
      const sideWidth = () => page.locator('aside.side').evaluate((el) => el.getBoundingClientRect().width);
      await waitUntil(async () => (await sideWidth()) === width, async () => `the side panel is ${await sideWidth()} px wide, not ${width}`);
      const overflow = await page.locator('[data-testid=sftp-panel] .list').evaluateAll((lists) => lists.map((l) => l.scrollWidth - l.clientWidth));
      assert.ok(overflow.every((x) => x <= 0), `at ${width} px the lists scroll sideways by ${overflow}`);
      const nameWidths = await page.locator('[data-testid=remote-row] .name').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
      assert.ok(nameWidths.every((w) => w >= 120), `at ${width} px names are squeezed to ${nameWidths}`);
      await page.getByTestId('sftp-panel').screenshot({ path: SCREENSHOT.replace(/\.png$/, `-${width}.png`) });
    }
  });

  test('many small files go up as one tar stream and come back as one .tar.gz with the same members', async () => {
    const many = {};
    for (let i = 0; i < 400; i++) many[`many/d${i % 8}/f${i}.txt`] = `file ${i}\n`.repeat(1 + (i % 5));
    many['many/empty dir'] = null;
    writeTree(localDir, many);
    const downloads = path.join(localDir, 'dl');
    await page.evaluate((dir) => window.__kelvaneTest.saveSettings({ downloadDir: dir, downloadDirRule: 'plain' }), downloads);

    await page.getByTestId('pane-local').focus();
    await page.keyboard.press('F5');
    await localRow('many').click({ button: 'right' });
    await page.getByRole('menuitem', { name: '打包上传（tar 流）' }).click();
    await page.getByTestId('upload-go').click();
    await waitUntil(() => existsSync(`${remoteBase}/many/d7/f399.txt`) && JSON.stringify(treeOf(`${remoteBase}/many`)) === JSON.stringify(treeOf(`${localDir}/many`)),
      'the archive upload did not arrive whole', 60_000);

    await page.getByTestId('pane-remote').focus();
    await page.keyboard.press('F5');
    await remoteRow('many').click({ button: 'right' });
    await page.getByRole('menuitem', { name: '打包下载 tar.gz' }).click();
    const archive = path.join(downloads, 'many.tar.gz');
    await toast('下载完成：many.tar.gz').waitFor({ timeout: 60_000 });
    assert.ok(existsSync(archive), `no ${archive}: ${existsSync(downloads) ? readdirSync(downloads) : 'no folder'}`);
    const unpacked = path.join(localDir, 'unpacked');
    mkdirSync(unpacked);
    execFileSync('tar', ['-xzf', archive, '-C', unpacked]);
    assert.deepEqual(treeOf(path.join(unpacked, 'many')), treeOf(`${localDir}/many`));
    assert.deepEqual(problems, []);
  });

  test('a remote file opened in the external editor is written back when the editor saves', async () => {
    // A real editor process: it waits as a person would, then appends a line and exits.
    const editor = path.join(localDir, 'editor.sh');
    writeFileSync(editor, '#!/bin/sh\nsleep 1\nprintf \'added in the editor\\n\' >> "$1"\n', { mode: 0o755 });
    await page.evaluate((p) => window.__kelvaneTest.saveSettings({ editorPath: p }), editor);
    await remoteRow('notes.txt').click({ button: 'right' });
    await page.getByRole('menuitem', { name: '打开（本地编辑器）' }).click();
    await toast('已用本地编辑器打开，保存后自动回传').waitFor();
    await waitUntil(() => readFileSync(`${remoteBase}/notes.txt`, 'utf8') === 'remote notes\nadded in the editor\n',
      () => `the server still holds ${JSON.stringify(readFileSync(`${remoteBase}/notes.txt`, 'utf8'))}`, 30_000);
    assert.deepEqual(problems, []);
  });

  test('a watched copy saved over a file changed on the server asks; reload takes the server text', async () => {
    const remote = `${remoteBase}/watched.txt`;
    // No editor of its own: the test saves the working copy as an editor would.
    await page.evaluate(() => window.__kelvaneTest.saveSettings({ editorPath: 'true' }));
    await remoteRow('watched.txt').click({ button: 'right' });
    await page.getByRole('menuitem', { name: '打开（本地编辑器）' }).click();
    // The previous test's toast of the same text may still show: the watch itself says the copy is open.
    let local = '';
    await waitUntil(async () => (local = await page.evaluate((p) => window.__kelvaneTest.watchedCopy(p), remote)) !== '', 'the copy was never watched');
    assert.equal(readFileSync(local, 'utf8'), 'as opened\n');
    writeFileSync(remote, 'changed on the server\n');
    writeFileSync(local, 'saved in the editor\n');
    const ask = page.getByTestId('dialog').filter({ hasText: '远端文件已被修改' });
    await ask.waitFor({ timeout: 30_000 });
    assert.equal(readFileSync(remote, 'utf8'), 'changed on the server\n');
    await ask.getByTestId('dialog-choice-reload').click();
    await toast(`已重新载入：${remote}`).waitFor();
    assert.equal(readFileSync(local, 'utf8'), 'changed on the server\n');
    assert.equal(readFileSync(remote, 'utf8'), 'changed on the server\n');
    // The next save of the reloaded copy goes through unasked.
    writeFileSync(local, 'saved after the reload\n');
    await waitUntil(() => readFileSync(remote, 'utf8') === 'saved after the reload\n', 'the save after the reload never arrived', 30_000);
    assert.deepEqual(problems, []);
  });

  test('"在此目录打开终端" opens a second terminal of the session in the remote pane\'s directory', async () => {
    await page.getByTestId('pane-remote').locator('.tail').click({ button: 'right' });
    await page.getByTestId('remote-menu').getByRole('menuitem', { name: '在此目录打开终端' }).click();
    await waitUntil(async () => (await page.locator('[role=tab]').count()) === 2, 'no second terminal tab opened');
    await waitForTerminalText(page, `~/${path.basename(remoteBase)}$`);
    await typeInTerminal(page, 'pwd');
    await waitForTerminalText(page, `\n${remoteBase}\n`);
    assert.deepEqual(problems, []);
  });
});
