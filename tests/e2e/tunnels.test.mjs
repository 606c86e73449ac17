// The tunnels page against the real back end and sshd: a dynamic (SOCKS5) tunnel defined on a
// saved session, started from the page, used by a real curl to reach a page served on this
// machine, and stopped again.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { eventually, openWorkbench, saveSession, shutDown } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const run = promisify(execFile);
const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

describe('tunnels page against a real sshd', { timeout: 180_000 }, () => {
  let env = {};
  let web;
  let webDir;
  let webPort;

  before(async () => {
    env = await openWorkbench(startSshd);
    webDir = await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-web-'));
    await writeFile(path.join(webDir, 'hello.txt'), '隧道另一端的页面\n');
    webPort = await freePort();
    web = spawn('python3', ['-m', 'http.server', String(webPort), '--bind', '127.0.0.1', '--directory', webDir], { stdio: 'ignore' });
    await saveSession(env.page, { name: '隧道 sshd', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });
  });

  after(async () => {
    web?.kill();
    await shutDown(env);
    await rm(webDir, { recursive: true, force: true });
  });

  test('a dynamic tunnel is defined, started, used by curl and stopped from the page', async () => {
    const { page, problems } = env;
    const socksPort = await freePort();
    await page.getByTestId('nav-tunnels').click();
    const pageEl = page.getByTestId('tunnels-page');
    await pageEl.getByTestId('tunnel-new').click();
    const editor = page.getByTestId('tunnel-editor');
    await editor.getByTestId('t-type').selectOption('dynamic');
    await editor.getByTestId('t-name').fill('socks');
    // A missing port is refused before anything is saved.
    await editor.getByTestId('t-save').click();
    await page.getByTestId('toast').filter({ hasText: '请填写本地端口' }).waitFor();
    await editor.getByTestId('t-local-port').fill(String(socksPort));
    await editor.getByTestId('t-save').click();
    await editor.waitFor({ state: 'detached' });

    const row = pageEl.getByTestId('tunnel-socks');
    await row.waitFor();
    assert.match(await row.textContent(), new RegExp(`SOCKS5 监听 127\\.0\\.0\\.1:${socksPort}`));
    assert.equal(await row.getByTestId('tunnel-state').textContent(), '已停止');
    await row.getByTestId('tunnel-toggle').click();
    await page.getByTestId('hostkey-dialog').getByTestId('hostkey-accept').click();
    await page.getByTestId('toast').filter({ hasText: '已启动 socks' }).waitFor();
    await row.getByTestId('tunnel-state').filter({ hasText: '运行中' }).waitFor();
    await page.screenshot({ path: `${SHOTS}/kelvane-tunnels.png` });

    // The name is resolved on the server's side of the tunnel.
    const { stdout } = await run('curl', ['-sS', '--max-time', '20', '--socks5-hostname', `127.0.0.1:${socksPort}`, `http://localhost:${webPort}/hello.txt`]);
    assert.equal(stdout, '隧道另一端的页面\n');

    await row.getByTestId('tunnel-toggle').click();
    await page.getByTestId('toast').filter({ hasText: '已停止 socks' }).waitFor();
    await row.getByTestId('tunnel-state').filter({ hasText: '已停止' }).waitFor();
    await assert.rejects(run('curl', ['-sS', '--max-time', '5', '--socks5-hostname', `127.0.0.1:${socksPort}`, `http://localhost:${webPort}/hello.txt`]));
    assert.deepEqual(problems, []);
  });

  test('the row menu copies the rule and the name, and offers no error to copy while there is none', async () => {
    const { page, problems } = env;
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    const row = page.getByTestId('tunnels-page').getByTestId('tunnel-socks');
    const menu = page.getByTestId('tunnel-menu');
    const rule = (await row.textContent()).match(/SOCKS5 监听 127\.0\.0\.1:\d+/)[0];
    let last = '';
    const copied = async (entry) => {
      await row.click({ button: 'right' });
      await menu.getByRole('menuitem', { name: entry, exact: true }).click();
      await menu.waitFor({ state: 'detached' });
      let text = '';
      await eventually(async () => (text = await page.evaluate(() => navigator.clipboard.readText())) !== last);
      last = text;
      return text;
    };
    assert.equal(await copied('复制规则'), rule);
    assert.equal(await copied('复制名称'), 'socks');
    await row.click({ button: 'right' });
    assert.equal(await menu.getByRole('button', { name: '复制错误信息' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
  });
});
