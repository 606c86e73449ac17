// Every entry of the file panel's context menus, remote and local, on a file, a folder, a symbolic
// link and the empty area, clicked as a user would against the real back end and sshd, each checked
// by its effect on disk, on the clipboard or in the page. Opening files goes to a desktop entry of
// the test's own, registered as the default application, so "opened" is a line in a file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, mkdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, launchBrowser, makeDataDir, openPage, saveAndConnect, shutDown, startServer, waitForTerminalText, waitUntil } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';
const REMOTE = `/home/${TEST_USER}/kv-menus-${process.pid}`;
const sha256 = (text) => createHash('sha256').update(text).digest('hex');

function writeTree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const full = path.join(root, rel);
    mkdirSync(path.dirname(full), { recursive: true });
    if (content === null) mkdirSync(full, { recursive: true });
    else writeFileSync(full, content);
  }
}

/** A menu entry's label without what changes with the situation: a target in 「」, a count. */
const label = (text) => text.trim().replace(/「.*」/, '「」').replace(/（\d+）$/, '');

describe('file panel context menus against a real sshd', { timeout: 600_000 }, () => {
  let env = {};
  let page;
  let problems;
  let local;
  let opened;
  const seen = { remote: new Set(), local: new Set() };
  const ran = { remote: new Set(), local: new Set() };

  const row = (side, name) => page.locator(`[data-testid=${side}-row][data-name="${name}"]`);
  const empty = (side) => page.getByTestId(`pane-${side}`).locator('.tail');
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text }).first().waitFor();
  const cwd = (side) => page.getByTestId(side === 'remote' ? 'sftp-cwd' : 'local-cwd').inputValue();
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

  /** Right-clicks `target` in the `side` pane and clicks the entry whose label starts `entry`. */
  async function choose(side, target, entry) {
    try {
      await target.click({ button: 'right' });
      const menu = page.getByTestId(`${side}-menu`);
      await menu.waitFor();
      const texts = await menu.getByRole('menuitem').allTextContents();
      for (const text of texts) seen[side].add(label(text));
      const at = texts.findIndex((t) => t.trim().startsWith(entry));
      assert.ok(at >= 0, `no entry ${entry} in ${JSON.stringify(texts)}`);
      const item = menu.getByRole('menuitem').nth(at);
      assert.ok(await item.isEnabled(), `${entry} is disabled`);
      ran[side].add(label(texts[at]));
      await item.click();
      await menu.waitFor({ state: 'detached' });
    } catch (err) {
      await page.screenshot({ path: `${SHOTS}/kelvane-sftp-menus-failure.png` });
      throw err;
    }
  }

  async function goTo(side, dir) {
    const field = page.getByTestId(side === 'remote' ? 'sftp-cwd' : 'local-cwd');
    await field.fill(dir);
    await field.press('Enter');
    await waitUntil(async () => (await cwd(side)) === dir, async () => `the ${side} pane is at ${await cwd(side)}, not ${dir}`);
  }

  async function prompt(value) {
    const dialog = page.getByTestId('dialog');
    await dialog.getByTestId('dialog-input').fill(value);
    await dialog.getByTestId('dialog-ok').click();
    await dialog.waitFor({ state: 'detached' });
  }

  async function confirm() {
    const dialog = page.getByTestId('dialog');
    await dialog.getByTestId('dialog-ok').click();
    await dialog.waitFor({ state: 'detached' });
  }

  async function closeDialog(testid) {
    const box = page.getByTestId(testid);
    await box.locator('.close').first().click();
    await box.waitFor({ state: 'detached' });
  }

  const openedLines = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
  const waitOpened = (want) => waitUntil(() => openedLines().includes(want), () => `the opener was given ${JSON.stringify(openedLines())}, not ${want}`);

  before(async () => {
    rmSync(REMOTE, { recursive: true, force: true });
    writeTree(REMOTE, {
      'a.txt': 'alpha\n',
      'cut.txt': 'cut me\n',
      'old.txt': 'rename me\n',
      'doomed.txt': 'delete me\n',
      'dir1/inner.txt': 'inner\n',
      'dir2': null,
      'gone-dir/x.txt': 'x\n',
    });
    symlinkSync('a.txt', `${REMOTE}/link.txt`);
    writeTree(`${REMOTE}-arch`, { 'from-archive.txt': 'unpacked\n' });
    execFileSync('tar', ['-czf', `${REMOTE}/arch.tar.gz`, '-C', `${REMOTE}-arch`, 'from-archive.txt']);
    rmSync(`${REMOTE}-arch`, { recursive: true, force: true });
    execFileSync('chown', ['-Rh', `${TEST_USER}:${TEST_USER}`, REMOTE]);

    local = await makeDataDir();
    writeTree(local, {
      'files/l.txt': 'local\n',
      'files/up.txt': 'up by the menu\n',
      'files/tarred.txt': 'up as a stream\n',
      'files/lcut.txt': 'cut here\n',
      'files/lold.txt': 'rename here\n',
      'files/ldoomed.txt': 'delete here\n',
      'files/ldir/inner.txt': 'local inner\n',
      'pick/picked.txt': 'picked in the chooser\n',
      'pickdir/deep/one.txt': 'one\n',
    });
    symlinkSync('l.txt', `${local}/files/llink.txt`);

    // The default application for files and folders: a script that writes down what it was given.
    opened = path.join(local, 'opened.log');
    const xdg = path.join(local, 'xdg');
    writeTree(xdg, {
      'data/applications/kv-opener.desktop': `[Desktop Entry]\nType=Application\nName=kv opener\nExec=${xdg}/opener.sh %f\nMimeType=text/plain;inode/directory;\n`,
      'config/mimeapps.list': '[Default Applications]\ntext/plain=kv-opener.desktop\ninode/directory=kv-opener.desktop\n',
      'opener.sh': `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`,
    });
    execFileSync('chmod', ['755', `${xdg}/opener.sh`]);
    const editor = path.join(local, 'editor.sh');
    writeFileSync(editor, `#!/bin/sh\nprintf '%s\\n' "$(cat "$1")" >> '${local}/edited.log'\n`, { mode: 0o755 });

    env.sshd = await startSshd();
    env.dataDir = await makeDataDir();
    env.server = await startServer({
      dataDir: env.dataDir,
      env: { XDG_DATA_HOME: `${xdg}/data`, XDG_CONFIG_HOME: `${xdg}/config`, XDG_DATA_DIRS: '/usr/share', DBUS_SESSION_BUS_ADDRESS: `unix:path=${xdg}/no-bus` },
    });
    env.browser = await launchBrowser();
    ({ page, problems } = await openPage(env.browser, env.server.url));
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.locator('[data-testid=app-version]').waitFor();
    await page.evaluate(([dl, ed]) => window.__kelvaneTest.saveSettings({ downloadDir: dl, downloadDirRule: 'plain', editorPath: ed }), [`${local}/dl`, editor]);
    await saveAndConnect(page, { name: '菜单 sshd', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });
    await page.getByTestId('sftp-panel').waitFor();
    await page.getByTestId('sftp-follow').click();
    await goTo('remote', REMOTE);
    await goTo('local', `${local}/files`);
  });

  after(async () => {
    try {
      await shutDown(env);
    } finally {
      rmSync(REMOTE, { recursive: true, force: true });
      rmSync(local, { recursive: true, force: true });
    }
  });

  test('remote file: open, preview, download, copy, cut, paste, rename, modes, owner, link, archive, path, properties, checksum, delete', async () => {
    await choose('remote', row('remote', 'a.txt'), '打开（内置编辑器）');
    const editorTab = page.locator('[role=tab]').filter({ hasText: 'a.txt' });
    await page.getByTestId('editor-a.txt').waitFor();
    await waitUntil(async () => (await page.getByTestId('editor-a.txt').textContent()).includes('alpha'), 'the editor never showed the file');
    await editorTab.getByTestId('tab-close').click();
    await page.getByTestId('sftp-panel').waitFor();

    await choose('remote', row('remote', 'a.txt'), '打开（本地编辑器）');
    await waitUntil(() => existsSync(`${local}/edited.log`) && readFileSync(`${local}/edited.log`, 'utf8') === 'alpha\n', 'the local editor never got the file');

    await choose('remote', row('remote', 'a.txt'), '文本预览');
    await waitUntil(async () => (await page.getByTestId('preview-text').inputValue()) === 'alpha\n', 'the preview never showed the file');
    await closeDialog('sftp-preview');

    await choose('remote', row('remote', 'a.txt'), '下载到默认目录');
    await waitUntil(() => existsSync(`${local}/dl/a.txt`) && readFileSync(`${local}/dl/a.txt`, 'utf8') === 'alpha\n', 'the download never arrived');
    await choose('remote', row('remote', 'a.txt'), '打包下载 tar.gz');
    await toast('下载完成：a.txt.tar.gz');
    assert.equal(execFileSync('tar', ['-xzOf', `${local}/dl/a.txt.tar.gz`, 'a.txt'], { encoding: 'utf8' }), 'alpha\n');

    await choose('remote', row('remote', 'a.txt'), '复制');
    await toast('已复制 1 项');
    await choose('remote', row('remote', 'dir1'), '粘贴到此目录');
    await waitUntil(() => existsSync(`${REMOTE}/dir1/a.txt`), 'the copy never arrived');
    await choose('remote', row('remote', 'cut.txt'), '剪切');
    await toast('已剪切 1 项');
    await choose('remote', row('remote', 'dir1'), '粘贴到此目录');
    await waitUntil(() => existsSync(`${REMOTE}/dir1/cut.txt`) && !existsSync(`${REMOTE}/cut.txt`), 'the cut file never moved');

    await choose('remote', row('remote', 'old.txt'), '重命名…');
    await prompt('new.txt');
    await waitUntil(() => existsSync(`${REMOTE}/new.txt`) && !existsSync(`${REMOTE}/old.txt`), 'the rename never happened');

    await choose('remote', row('remote', 'a.txt'), '修改权限…');
    await page.getByTestId('chmod-octal').fill('600');
    await page.getByTestId('chmod-ok').click();
    await toast('权限已更新：0600');
    assert.equal(statSync(`${REMOTE}/a.txt`).mode & 0o7777, 0o600);

    const { uid, gid } = statSync(`${REMOTE}/a.txt`);
    await choose('remote', row('remote', 'a.txt'), '修改属主…');
    await page.getByTestId('chown-uid').fill(String(uid));
    await page.getByTestId('chown-gid').fill(String(gid));
    await page.getByTestId('chown-ok').click();
    await toast('属主已更新');
    assert.deepEqual([statSync(`${REMOTE}/a.txt`).uid, statSync(`${REMOTE}/a.txt`).gid], [uid, gid]);

    await choose('remote', row('remote', 'a.txt'), '创建符号链接…');
    await page.getByTestId('symlink-ok').click();
    await toast('已创建符号链接');
    assert.ok(lstatSync(`${REMOTE}/a.txt-link`).isSymbolicLink());

    await choose('remote', row('remote', 'a.txt'), '压缩为 tar.gz…');
    await page.getByTestId('compress-ok').click();
    await toast(`已压缩为 ${REMOTE}/a.txt.tar.gz`);
    assert.equal(execFileSync('tar', ['-xzOf', `${REMOTE}/a.txt.tar.gz`, 'a.txt'], { encoding: 'utf8' }), 'alpha\n');
    await choose('remote', row('remote', 'arch.tar.gz'), '解压到当前目录');
    await waitUntil(() => existsSync(`${REMOTE}/from-archive.txt`), 'the archive was never unpacked');

    await choose('remote', row('remote', 'a.txt'), '复制路径');
    await waitUntil(async () => (await clipboard()) === `${REMOTE}/a.txt`, async () => `the clipboard holds ${await clipboard()}`);

    await choose('remote', row('remote', 'a.txt'), '属性');
    assert.match(await page.getByTestId('sftp-properties').textContent(), new RegExp(`${REMOTE}/a.txt`));
    await closeDialog('sftp-properties');

    await choose('remote', row('remote', 'a.txt'), '校验和（SHA-256）');
    await waitUntil(async () => (await page.getByTestId('checksum-value').inputValue()) === sha256('alpha\n'), 'the checksum never showed');
    await closeDialog('sftp-checksum');

    await choose('remote', row('remote', 'doomed.txt'), '删除');
    await confirm();
    await waitUntil(() => !existsSync(`${REMOTE}/doomed.txt`), 'the file was never deleted');
    await row('remote', 'doomed.txt').waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
  });

  test('remote folder and link: expand, enter, size, download, delete; a link previews its target and goes alone', async () => {
    await choose('remote', row('remote', 'dir1'), '展开 / 折叠');
    await row('remote', 'inner.txt').waitFor();
    await choose('remote', row('remote', 'dir1'), '展开 / 折叠');
    await row('remote', 'inner.txt').waitFor({ state: 'detached' });

    await choose('remote', row('remote', 'dir1'), '目录大小');
    await page.getByTestId('sftp-dirsize').locator('[data-testid=dirsize-dir1]').waitFor();
    await closeDialog('sftp-dirsize');

    await choose('remote', row('remote', 'dir1'), '下载到默认目录');
    await waitUntil(() => existsSync(`${local}/dl/dir1/inner.txt`), 'the folder was never downloaded');

    await choose('remote', row('remote', 'dir1'), '进入此目录');
    await waitUntil(async () => (await cwd('remote')) === `${REMOTE}/dir1`, 'the pane never entered the folder');
    await goTo('remote', REMOTE);

    await choose('remote', row('remote', 'gone-dir'), '删除');
    await confirm();
    await waitUntil(() => !existsSync(`${REMOTE}/gone-dir`), 'the folder was never deleted');

    await choose('remote', row('remote', 'link.txt'), '文本预览');
    await waitUntil(async () => (await page.getByTestId('preview-text').inputValue()) === 'alpha\n', 'the link did not preview its target');
    await closeDialog('sftp-preview');
    await choose('remote', row('remote', 'link.txt'), '属性');
    assert.match(await page.getByTestId('sftp-properties').textContent(), /link\.txt/);
    await closeDialog('sftp-properties');
    await choose('remote', row('remote', 'link.txt'), '删除');
    await confirm();
    await waitUntil(() => !existsSync(`${REMOTE}/link.txt`) && existsSync(`${REMOTE}/a.txt`), 'deleting the link did not leave its target alone');
    assert.deepEqual(problems, []);
  });

  test('remote empty area: new file and folder, select all, both uploads, paste, refresh, up, collapse, path, terminal', async () => {
    await choose('remote', empty('remote'), '新建文件…');
    await prompt('made.txt');
    await waitUntil(() => existsSync(`${REMOTE}/made.txt`), 'no new file');
    await choose('remote', empty('remote'), '新建目录…');
    await prompt('madedir');
    await waitUntil(() => existsSync(`${REMOTE}/madedir`) && statSync(`${REMOTE}/madedir`).isDirectory(), 'no new folder');

    await choose('remote', empty('remote'), '全选');
    const rows = page.locator('[data-testid=remote-row]');
    assert.deepEqual(new Set(await rows.evaluateAll((els) => els.map((e) => e.getAttribute('aria-selected')))), new Set(['true']));

    const chooser = page.getByTestId('file-chooser');
    await choose('remote', empty('remote'), '上传文件…（可多选）');
    await chooser.getByTestId('chooser-dir').fill(`${local}/pick`);
    await chooser.getByTestId('chooser-dir').press('Enter');
    await chooser.getByTestId('chooser-entry-picked.txt').click();
    await chooser.getByTestId('chooser-ok').click();
    await page.getByTestId('upload-confirm').getByTestId('upload-go').click();
    await waitUntil(() => existsSync(`${REMOTE}/picked.txt`), 'the picked file never went up');
    await choose('remote', empty('remote'), '上传文件夹…');
    await chooser.getByTestId('chooser-dir').fill(`${local}/pickdir`);
    await chooser.getByTestId('chooser-dir').press('Enter');
    await chooser.getByTestId('chooser-ok').click();
    await page.getByTestId('upload-confirm').getByTestId('upload-go').click();
    await waitUntil(() => existsSync(`${REMOTE}/pickdir/deep/one.txt`), 'the picked folder never went up');

    // A click first: a right-click inside the selection would copy all of it.
    await row('remote', 'a.txt').click();
    await choose('remote', row('remote', 'a.txt'), '复制');
    await toast('已复制 1 项');
    await choose('remote', row('remote', 'madedir'), '进入此目录');
    await waitUntil(async () => (await cwd('remote')) === `${REMOTE}/madedir`, 'the pane never entered the new folder');
    await choose('remote', empty('remote'), '粘贴');
    await waitUntil(() => existsSync(`${REMOTE}/madedir/a.txt`), 'nothing was pasted');
    writeFileSync(`${REMOTE}/madedir/behind.txt`, 'made behind its back\n');
    await choose('remote', empty('remote'), '刷新');
    await row('remote', 'behind.txt').waitFor();
    await choose('remote', empty('remote'), '进入上级目录');
    await waitUntil(async () => (await cwd('remote')) === REMOTE, 'the pane never went up');

    await row('remote', 'dir1').locator('.twisty').click();
    await row('remote', 'inner.txt').waitFor();
    await choose('remote', empty('remote'), '全部收起');
    await row('remote', 'inner.txt').waitFor({ state: 'detached' });

    await choose('remote', empty('remote'), '复制当前路径');
    await waitUntil(async () => (await clipboard()) === REMOTE, async () => `the clipboard holds ${await clipboard()}`);

    await choose('remote', empty('remote'), '在此目录打开终端');
    await waitUntil(async () => (await page.locator('[role=tab]').count()) === 2, 'no second terminal opened');
    await waitForTerminalText(page, `~/${path.basename(REMOTE)}$`);
    await page.locator('[role=tab]').first().click();
    await page.getByTestId('sftp-panel').waitFor();
    assert.deepEqual(problems, []);
  });

  test('local file, folder and link: open, reveal, both uploads, copy, cut, paste, rename, path, properties, checksum, delete', async () => {
    const files = `${local}/files`;
    await choose('local', row('local', 'l.txt'), '打开');
    await waitOpened(`${files}/l.txt`);
    await choose('local', row('local', 'l.txt'), '在资源管理器中显示');
    await waitOpened(files);

    await choose('local', row('local', 'up.txt'), '上传到');
    await page.getByTestId('upload-confirm').getByTestId('upload-go').click();
    await waitUntil(() => existsSync(`${REMOTE}/up.txt`) && readFileSync(`${REMOTE}/up.txt`, 'utf8') === 'up by the menu\n', 'the upload never arrived');
    await choose('local', row('local', 'tarred.txt'), '打包上传（tar 流）');
    await page.getByTestId('upload-confirm').getByTestId('upload-go').click();
    await waitUntil(() => existsSync(`${REMOTE}/tarred.txt`) && readFileSync(`${REMOTE}/tarred.txt`, 'utf8') === 'up as a stream\n', 'the stream upload never arrived');

    await choose('local', row('local', 'l.txt'), '复制');
    await toast('已复制 1 项');
    await choose('local', row('local', 'ldir'), '粘贴到此目录');
    await waitUntil(() => existsSync(`${files}/ldir/l.txt`), 'the local copy never arrived');
    await choose('local', row('local', 'lcut.txt'), '剪切');
    await choose('local', row('local', 'ldir'), '粘贴到此目录');
    await waitUntil(() => existsSync(`${files}/ldir/lcut.txt`) && !existsSync(`${files}/lcut.txt`), 'the local cut never moved');

    await choose('local', row('local', 'lold.txt'), '重命名…');
    await prompt('lnew.txt');
    await waitUntil(() => existsSync(`${files}/lnew.txt`) && !existsSync(`${files}/lold.txt`), 'the local rename never happened');

    await choose('local', row('local', 'l.txt'), '复制路径');
    await waitUntil(async () => (await clipboard()) === `${files}/l.txt`, async () => `the clipboard holds ${await clipboard()}`);
    await choose('local', row('local', 'l.txt'), '属性');
    assert.match(await page.getByTestId('sftp-properties').textContent(), /l\.txt/);
    await closeDialog('sftp-properties');
    await choose('local', row('local', 'l.txt'), '校验和（SHA-256）');
    await waitUntil(async () => (await page.getByTestId('checksum-value').inputValue()) === sha256('local\n'), 'the local checksum never showed');
    await closeDialog('sftp-checksum');
    await choose('local', row('local', 'ldoomed.txt'), '删除');
    await confirm();
    await waitUntil(() => !existsSync(`${files}/ldoomed.txt`), 'the local file was never deleted');

    await choose('local', row('local', 'ldir'), '打开');
    await row('local', 'inner.txt').waitFor();
    await choose('local', row('local', 'ldir'), '进入此目录');
    await waitUntil(async () => (await cwd('local')) === `${files}/ldir`, 'the local pane never entered the folder');
    await goTo('local', files);

    await choose('local', row('local', 'llink.txt'), '打开');
    await waitOpened(`${files}/llink.txt`);
    await choose('local', row('local', 'llink.txt'), '删除');
    await confirm();
    await waitUntil(() => !existsSync(`${files}/llink.txt`) && existsSync(`${files}/l.txt`), 'deleting the local link did not leave its target alone');
    assert.deepEqual(problems, []);
  });

  test('local empty area: new file and folder, select all, paste, refresh, up, collapse, open here, path, default folder setting', async () => {
    const files = `${local}/files`;
    await choose('local', empty('local'), '新建文件…');
    await prompt('lmade.txt');
    await waitUntil(() => existsSync(`${files}/lmade.txt`), 'no new local file');
    await choose('local', empty('local'), '新建目录…');
    await prompt('lmadedir');
    await waitUntil(() => existsSync(`${files}/lmadedir`), 'no new local folder');
    await choose('local', empty('local'), '全选');
    assert.deepEqual(new Set(await page.locator('[data-testid=local-row]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-selected')))), new Set(['true']));

    await row('local', 'l.txt').click();
    await choose('local', row('local', 'l.txt'), '复制');
    await goTo('local', `${files}/lmadedir`);
    await choose('local', empty('local'), '粘贴');
    await waitUntil(() => existsSync(`${files}/lmadedir/l.txt`), 'nothing pasted locally');
    writeFileSync(`${files}/lmadedir/behind.txt`, 'x');
    await choose('local', empty('local'), '刷新');
    await row('local', 'behind.txt').waitFor();
    await choose('local', empty('local'), '在资源管理器中打开当前目录');
    await waitOpened(`${files}/lmadedir`);
    await choose('local', empty('local'), '复制当前路径');
    await waitUntil(async () => (await clipboard()) === `${files}/lmadedir`, async () => `the clipboard holds ${await clipboard()}`);
    await choose('local', empty('local'), '进入上级目录');
    await waitUntil(async () => (await cwd('local')) === files, 'the local pane never went up');

    await row('local', 'ldir').locator('.twisty').click();
    await row('local', 'inner.txt').waitFor();
    await choose('local', empty('local'), '全部收起');
    await row('local', 'inner.txt').waitFor({ state: 'detached' });

    // In browser mode the settings open in the page, on the files category, the item flashing.
    await choose('local', empty('local'), '默认打开目录（设置）…');
    const centre = page.getByTestId('settings-centre');
    await centre.waitFor();
    assert.equal(await centre.getAttribute('data-category'), 'files');
    assert.match(await page.locator('[data-setting=localDefaultDir]').getAttribute('class'), /\bflash\b/);
    await page.screenshot({ path: `${SHOTS}/kelvane-sftp-menus-settings.png` });
    await page.getByTestId('settings-close').click();
    await centre.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
  });

  test('every entry either menu offered was run', () => {
    for (const side of ['remote', 'local']) {
      const missed = [...seen[side]].filter((entry) => !ran[side].has(entry));
      assert.deepEqual(missed, [], `${side} entries never run`);
    }
    assert.deepEqual(problems, []);
  });
});
