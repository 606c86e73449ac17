// The import wizards in headless Chromium against the real back end: an OpenSSH config written
// here is found in its default place and imported into a new folder; pasted rows with errors are
// previewed and the good ones added.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, makeDataDir, openPage, shutDown, startServer, removeDir } from './harness.mjs';

const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';

describe('import wizards', { timeout: 180_000 }, () => {
  const env = {};
  let home;
  let page;

  before(async () => {
    home = await makeDataDir();
    await mkdir(path.join(home, '.ssh'), { recursive: true });
    await writeFile(
      path.join(home, '.ssh', 'config'),
      [
        'Host *',
        '  ServerAliveInterval 30',
        'Host web',
        '  HostName 10.20.0.5',
        '  User deploy',
        '  Port 2222',
        'Host db replica',
        '  HostName db.internal',
        '  IdentityFile ~/.ssh/id_db',
        '  IdentityFile ~/.ssh/id_other',
        'Host behind',
        '  HostName 10.30.0.9',
        '  ProxyJump web',
        'Host alias-only',
        '  User nobody',
        '',
      ].join('\n'),
    );
    env.dataDir = await makeDataDir();
    env.server = await startServer({ dataDir: env.dataDir, env: { HOME: home, USERPROFILE: '', APPDATA: '', LOCALAPPDATA: '' } });
    env.browser = await launchBrowser();
    Object.assign(env, await openPage(env.browser, env.server.url));
    page = env.page;
    await page.setViewportSize({ width: 1360, height: 820 });
    await page.locator('[data-testid=app-version]').waitFor();
  });

  after(async () => {
    await shutDown(env);
    await removeDir(home);
  });

  test('the wizard finds the OpenSSH hosts and imports them into a new folder', async () => {
    await page.getByTestId('cc-more').click();
    await page.getByTestId('menu-import').click();
    const wizard = page.getByTestId('import-wizard');
    await wizard.getByTestId('import-source-sshconfig').check();
    await page.screenshot({ path: path.join(SHOTS, 'import-wizard-source.png') });
    await wizard.getByTestId('import-inspect').click();

    const items = wizard.getByTestId('import-items');
    await items.waitFor();
    const rows = await items.locator('tbody tr').allInnerTexts();
    assert.deepEqual(
      rows.map((r) => r.split('\t').map((c) => c.trim()).slice(1, 4)),
      [
        ['web', 'deploy@10.20.0.5:2222', 'SSH Config'],
        ['db', 'db.internal:22', 'SSH Config'],
        ['behind', '10.30.0.9:22', 'SSH Config'],
      ],
    );
    assert.match(await wizard.getByTestId('import-notes').innerText(), /主机 behind 使用了 ProxyJump web/);
    await wizard.getByTestId('import-new-folder').fill('从 OpenSSH 导入');
    await page.screenshot({ path: path.join(SHOTS, 'import-wizard.png') });

    await wizard.getByTestId('import-apply').click();
    const outcome = wizard.getByTestId('import-outcome');
    await outcome.waitFor();
    assert.match(await outcome.innerText(), /已添加 3 个连接，跳过 0 个已存在的连接/);
    await page.screenshot({ path: path.join(SHOTS, 'import-wizard-done.png') });
    await wizard.getByTestId('import-finish').click();
    await wizard.waitFor({ state: 'detached' });

    // The source's group became a folder below the new one.
    await page.getByTestId('folder-从 OpenSSH 导入').waitFor();
    await page.getByTestId('folder-SSH Config').click();
    for (const name of ['web', 'db', 'behind']) await page.getByTestId(`session-${name}`).waitFor();

    // A second run skips them all.
    await page.getByTestId('cc-more').click();
    await page.getByTestId('menu-import').click();
    await wizard.getByTestId('import-source-sshconfig').check();
    await wizard.getByTestId('import-inspect').click();
    await wizard.getByTestId('import-new-folder').fill('从 OpenSSH 导入');
    await wizard.getByTestId('import-apply').click();
    assert.match(await wizard.getByTestId('import-outcome').innerText(), /已添加 0 个连接，跳过 3 个已存在的连接/);
    await wizard.getByTestId('import-finish').click();
  });

  test('batch import previews rows with their errors and adds the good ones', async () => {
    await page.getByTestId('cc-more').click();
    await page.getByTestId('menu-batch').click();
    const wizard = page.getByTestId('batch-import');
    await wizard.getByTestId('batch-text').fill(
      ['# 名单', '10.9.0.1,22,root,pw1,甲', 'ops@10.9.0.2:2200 pw2 乙', 'bad.example:99999', ',22,nobody'].join('\n'),
    );
    const preview = wizard.getByTestId('batch-preview');
    await preview.waitFor();
    const text = await preview.innerText();
    assert.match(text, /端口无效: 99999/);
    assert.match(text, /缺少主机/);
    assert.match(await wizard.getByTestId('batch-summary').innerText(), /可导入 2 行，2 行有错误将被跳过/);
    await page.screenshot({ path: path.join(SHOTS, 'import-batch.png') });

    await wizard.getByTestId('batch-apply').click();
    assert.match(await wizard.getByTestId('batch-outcome').innerText(), /已添加 2 个连接，跳过 0 个已存在的连接/);
  });
});
