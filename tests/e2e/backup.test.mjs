// Moving a catalogue with its secrets: the credential package exported from one back end (the
// passphrase typed twice, saved through the page's own chooser) and imported into a second back
// end with a fresh data directory and its own vault key, where the session logs in untouched.
import assert from 'node:assert/strict';
import { mkdtemp, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeDataDir, openPage, openWorkbench, removeDir, saveSession, shutDown, startServer, stopServer, waitForTerminalText } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const PASSPHRASE = '迁移口令迁移口令';
const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';

async function answerPrompt(page, text) {
  const dialog = page.getByTestId('dialog');
  await dialog.getByTestId('dialog-input').fill(text);
  await dialog.getByTestId('dialog-ok').click();
}

async function chooseIn(page, dir, pick) {
  const chooser = page.getByTestId('file-chooser');
  await chooser.waitFor();
  await chooser.getByTestId('chooser-dir').fill(dir);
  await chooser.getByTestId('chooser-dir').press('Enter');
  await pick(chooser);
  await chooser.getByTestId('chooser-ok').click();
  await chooser.waitFor({ state: 'detached' });
}

describe('credential package between two back ends', { timeout: 240_000 }, () => {
  let env = {};
  let second = {};
  let dir;

  before(async () => {
    env = await openWorkbench(startSshd);
    dir = await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-pkg-'));
  });

  after(async () => {
    try {
      await second.browserPage?.close();
      await stopServer(second.server);
      await removeDir(second.dataDir);
    } finally {
      await shutDown(env);
      await rm(dir, { recursive: true, force: true });
    }
  });

  test('a package exported with a passphrase typed twice restores a session that logs in', async () => {
    const { page } = env;
    await saveSession(page, { name: '迁移 sshd', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });

    // Two different entries are refused before anything is exported.
    await page.getByTestId('cc-more').click();
    await page.getByTestId('export-package').click();
    await answerPrompt(page, PASSPHRASE);
    await answerPrompt(page, `${PASSPHRASE}x`);
    await page.getByTestId('toast').filter({ hasText: '两次输入的口令不一致' }).waitFor();

    await page.getByTestId('cc-more').click();
    await page.getByTestId('export-package').click();
    await answerPrompt(page, PASSPHRASE);
    await answerPrompt(page, PASSPHRASE);
    await chooseIn(page, dir, async (chooser) => {
      assert.match(await chooser.getByTestId('chooser-name').inputValue(), /^kelvane-credentials-\d{8}\.json$/);
      await chooser.getByTestId('chooser-name').fill('catalogue.json');
    });
    await page.getByTestId('toast').filter({ hasText: '已导出到 ' }).waitFor();
    assert.ok((await stat(path.join(dir, 'catalogue.json'))).size > 0);

    second.dataDir = await makeDataDir();
    second.server = await startServer({ dataDir: second.dataDir });
    const { page: other, problems } = await openPage(env.browser, second.server.url);
    second.browserPage = other;
    await other.setViewportSize({ width: 1360, height: 820 });
    await other.getByTestId('cc-more').click();
    await other.getByTestId('import-package').click();
    await chooseIn(other, dir, (chooser) => chooser.getByTestId('chooser-entry-catalogue.json').click());
    await answerPrompt(other, PASSPHRASE);
    const confirm = other.getByTestId('dialog');
    assert.match(await confirm.textContent(), /导入会合并分组、连接、密钥库与快捷命令/);
    await confirm.getByTestId('dialog-ok').click();
    await other.getByTestId('toast').filter({ hasText: '导入完成：新增 1 个连接、更新 0 个' }).waitFor();
    await other.screenshot({ path: `${SHOTS}/kelvane-package-imported.png` });

    // No password is typed here: the package brought it, sealed now under this back end's key.
    await other.getByTestId('session-迁移 sshd').getByTestId('connect').click();
    await other.getByTestId('hostkey-dialog').getByTestId('hostkey-accept').click();
    await waitForTerminalText(other, `${TEST_USER}@`);
    assert.equal(await other.getByTestId('dialog').count(), 0, 'no password was asked for');
    assert.deepEqual(problems, []);
  });

  test('a session backup with an entry that has no host imports the rest, names what it left out and keeps the stored password', async () => {
    const { page } = env;
    const backup = {
      sterrow: 'sterrow-sessions',
      version: 1,
      folders: [],
      sessions: [
        { id: 'e2e-nohost', name: '无主机条目', host: '' },
        // The session saved above, under another id: it is updated and keeps its password.
        { id: 'e2e-good', name: '备份里的连接', host: '127.0.0.1', port: env.sshd.port, username: TEST_USER, authType: 'password' },
      ],
      quickFolders: [],
      quickCmds: [],
    };
    await writeFile(path.join(dir, 'sessions.json'), JSON.stringify(backup));
    await page.getByTestId('cc-more').click();
    await page.getByTestId('import-backup').click();
    await chooseIn(page, dir, (chooser) => chooser.getByTestId('chooser-entry-sessions.json').click());
    const confirm = page.getByTestId('dialog');
    assert.match(await confirm.textContent(), /将导入 2 个连接/);
    await confirm.getByTestId('dialog-ok').click();
    await page
      .getByTestId('toast')
      .filter({ hasText: '导入完成：新增 0 个连接、0 个分组，更新 1 个连接；跳过 1 项：会话「无主机条目」: 主机地址不能为空' })
      .waitFor();
    assert.equal(await page.getByTestId('session-无主机条目').count(), 0);
    await page.getByTestId('session-备份里的连接').getByTestId('connect').click();
    await page.getByTestId('hostkey-dialog').getByTestId('hostkey-accept').click();
    await waitForTerminalText(page, `${TEST_USER}@`);
    assert.equal(await page.getByTestId('dialog').count(), 0, 'no password was asked for');
  });
});
