// ZMODEM in browser mode: `sz` in a terminal asks for a folder in the page's own chooser and the
// file arrives identical with progress shown; `rz` takes a file picked the same way.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openWorkbench, shutDown, typeInTerminal, waitForTerminalText } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const REMOTE = `/home/${TEST_USER}/zm-e2e-${process.pid}`;
const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';

describe('ZMODEM in a terminal, browser mode', { timeout: 300_000 }, () => {
  let env = {};
  let page;
  let localDir;

  before(async () => {
    env = await openWorkbench(startSshd);
    ({ page } = env);
    localDir = await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-zm-'));
    await rm(REMOTE, { recursive: true, force: true });
    await mkdir(REMOTE);
    await chmod(REMOTE, 0o777);
    await page.getByTestId('quick-connect').click();
    const qc = page.getByTestId('quick-connect');
    await qc.getByTestId('qc-host').fill('127.0.0.1');
    await qc.getByTestId('qc-port').fill(String(env.sshd.port));
    await qc.getByTestId('qc-user').fill(TEST_USER);
    await qc.getByTestId('qc-password').fill(TEST_PASSWORD);
    await qc.getByTestId('qc-connect').click();
    await page.getByTestId('hostkey-dialog').getByTestId('hostkey-accept').click();
    await waitForTerminalText(page, `${TEST_USER}@`, 30_000);
  });

  after(async () => {
    await rm(localDir, { recursive: true, force: true });
    await rm(REMOTE, { recursive: true, force: true });
    await shutDown(env);
  });

  test('sz: the folder picked in the chooser receives the file, with progress on the way', async () => {
    const data = randomBytes(8 * 1024 * 1024);
    await writeFile(`${REMOTE}/down.bin`, data, { mode: 0o644 });
    await typeInTerminal(page, `cd ${REMOTE} && sz down.bin`);
    const chooser = page.getByTestId('file-chooser');
    await chooser.waitFor();
    assert.match(await chooser.innerText(), /Zmodem 下载：选择保存位置（文件名沿用远端名称：down\.bin）/);
    // The remote announced the file: the bar is up while the dialog waits.
    const bar = page.getByTestId('zmodem-bar');
    await bar.waitFor();
    assert.match(await bar.innerText(), /down\.bin/);
    await chooser.getByTestId('chooser-dir').fill(localDir);
    await chooser.getByTestId('chooser-dir').press('Enter');
    await page.screenshot({ path: `${SHOTS}/kelvane-zmodem-chooser.png` });
    await chooser.getByTestId('chooser-ok').click();
    const done = page.getByTestId('toast').filter({ hasText: `下载完成：down.bin → ${localDir}/down.bin` }).first();
    await done.waitFor({ timeout: 60_000 });
    await page.screenshot({ path: `${SHOTS}/kelvane-zmodem-done.png` });
    // A long message wraps; its action buttons keep their labels on one line.
    for (const name of ['打开', '打开所在文件夹']) {
      const fit = await done.getByRole('button', { name, exact: true }).evaluate((b) => ({ high: b.offsetHeight, line: b.scrollWidth <= b.clientWidth, close: b.parentElement.querySelector('.x').offsetHeight }));
      assert.ok(fit.line && fit.high <= fit.close + 4, `${name} wraps: ${JSON.stringify(fit)}`);
    }
    assert.ok((await readFile(path.join(localDir, 'down.bin'))).equals(data));
    await bar.waitFor({ state: 'detached' });
    await typeInTerminal(page, 'echo after-sz-$((40+2))');
    await waitForTerminalText(page, 'after-sz-42');
  });

  test('rz: the file picked in the chooser reaches the server', async () => {
    const data = randomBytes(3 * 1024 * 1024);
    await writeFile(path.join(localDir, 'up.bin'), data);
    await typeInTerminal(page, `cd ${REMOTE} && rz`);
    const chooser = page.getByTestId('file-chooser');
    await chooser.waitFor();
    assert.match(await chooser.innerText(), /Zmodem 上传：选择要发送到远端的文件/);
    await chooser.getByTestId('chooser-dir').fill(localDir);
    await chooser.getByTestId('chooser-dir').press('Enter');
    await chooser.getByTestId('chooser-entry-up.bin').click();
    await chooser.getByTestId('chooser-ok').click();
    await page.getByTestId('toast').filter({ hasText: '上传完成：up.bin（终端内 rz）' }).first().waitFor({ timeout: 60_000 });
    await typeInTerminal(page, 'echo after-rz-$((40+2))');
    await waitForTerminalText(page, 'after-rz-42', 30_000);
    assert.ok((await readFile(`${REMOTE}/up.bin`)).equals(data));
  });
});
