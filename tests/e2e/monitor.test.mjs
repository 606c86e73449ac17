// The monitor dock in headless Chromium against the real back end and a real sshd: consent, the
// agent's installation, live cards, ending a process from the process table, and uninstalling.
// The server is this machine, so the remote side is checked in /proc and under the test account's home.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, readFileSync, rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { openWorkbench, shutDown, terminalText, typeInTerminal, waitForTerminalText, waitUntil, saveAndConnect } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const REMOTE_HOME = `/home/${TEST_USER}`;
const AGENT_DIR = `${REMOTE_HOME}/.sterrow/monitor`;
const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';
// A copy of the shell under a name of its own (the process list shows command names, at most 15
// characters), kept busy so that it is among the busiest processes.
const VICTIM = `kvmon${process.pid % 100000}`;
const VICTIM_PATH = `${REMOTE_HOME}/${VICTIM}`;
// An idle process under a name of its own: never among the busiest, so only the whole list has it.
const IDLE = `kvidle${process.pid % 100000}`;
const IDLE_PATH = `${REMOTE_HOME}/${IDLE}`;

// Samples come every few seconds; a loaded machine is slower still.
const waitLong = (check, message, timeout = 30_000) => waitUntil(check, message, timeout);

function meminfo() {
  const out = {};
  for (const line of readFileSync('/proc/meminfo', 'utf8').split('\n')) {
    const m = /^(\w+):\s+(\d+)/.exec(line);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

// The agent's folder in the test account's home is shared with the back end's monitor tests, which
// take turns by this lock (tests/integration/monitor_test.cpp). Answers how to let it go.
async function lockHome() {
  const holder = spawn('flock', ['/tmp/kelvane-monitor-tests.lock', 'sh', '-c', 'echo locked; exec cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', (code) => reject(new Error(`flock ended with ${code}`)));
  });
  return () => holder.stdin.end();
}

describe('monitor dock against a real sshd', { timeout: 300_000 }, () => {
  let env = {};
  let page;
  let problems;
  let victimPid = 0;
  let idlePid = 0;
  let unlockHome = () => {};

  const toast = (text) => page.getByTestId('toast').filter({ hasText: text });
  const dock = () => page.getByTestId('monitor-dock');

  before(async () => {
    unlockHome = await lockHome();
    env = await openWorkbench(startSshd);
    ({ page, problems } = env);
    // The test account exists once the sshd is up.
    rmSync(`${REMOTE_HOME}/.sterrow`, { recursive: true, force: true });
    copyFileSync('/bin/dash', VICTIM_PATH);
    await saveAndConnect(page, { name: '监控 sshd', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });
  });

  after(async () => {
    try {
      if (victimPid && existsSync(`/proc/${victimPid}`)) process.kill(victimPid, 'SIGKILL');
      if (idlePid && existsSync(`/proc/${idlePid}`)) process.kill(idlePid, 'SIGKILL');
    } catch {
      // Already gone.
    }
    try {
      await shutDown(env);
    } finally {
      rmSync(VICTIM_PATH, { force: true });
      rmSync(IDLE_PATH, { force: true });
      rmSync(`${REMOTE_HOME}/.sterrow`, { recursive: true, force: true });
      unlockHome();
    }
  });

  test('the folded dock opens on the consent question; nothing is installed before the answer', async () => {
    await page.getByTestId('monitor-unfold').click();
    const consent = dock().getByTestId('monitor-consent');
    await consent.waitFor();
    const text = await consent.textContent();
    for (const want of ['在服务器安装监控采集', '~/.sterrow/', '安装并启用', '不安装', '卸载采集脚本', '设置 → 监控 → 远程采集脚本，可改回每次询问'])
      assert.ok(text.includes(want), `consent view lacks ${want}: ${text}`);
    assert.equal(existsSync(AGENT_DIR), false);
    await page.screenshot({ path: `${SHOTS}/monfe-consent.png` });
  });

  test('"安装并启用" installs the agent and live cards appear with the server\'s figures', async () => {
    await dock().getByTestId('monitor-enable').click();
    await dock().getByTestId('monitor-cards').waitFor({ timeout: 60_000 });
    // A digest of the scripts, so that a changed agent replaces an older one.
    assert.match(readFileSync(`${AGENT_DIR}/version`, 'utf8'), /^[0-9a-f]{16}\n$/);

    const cores = readFileSync('/proc/stat', 'utf8')
      .split('\n')
      .filter((l) => /^cpu\d+ /.test(l))
      .map((l) => `核 ${l.slice(3, l.indexOf(' '))}`);
    const labels = await page.locator('[data-testid=cpu-core] .label').allTextContents();
    assert.deepEqual(labels, cores);
    // Usage figures come from the second poll on; wait for one that is not the zero of a first frame.
    await waitLong(
      async () => (await page.getByTestId('cpu-usage').textContent()) !== '0.0%',
      async () => `CPU usage stayed at ${await page.getByTestId('cpu-usage').textContent()}`,
    );
    assert.match(await page.getByTestId('cpu-usage').textContent(), /^\d{1,3}\.\d%$/);

    const m = meminfo();
    const used = ((m.MemTotal - m.MemFree - m.Buffers - m.Cached) / m.MemTotal) * 100;
    const shown = Number((await page.getByTestId('mem-used').textContent()).replace('%', ''));
    assert.ok(Math.abs(shown - used) < 10, `memory ring shows ${shown}%, /proc/meminfo says ${used.toFixed(1)}%`);

    await page.locator('[data-testid=disk][data-mount="/"]').waitFor();
    assert.match(await page.getByTestId('status-uptime').textContent(), /^运行 \d/);
    assert.match(await page.getByTestId('status-net').textContent(), /↓ \d+\.\d+ [KMG]B\/s ↑ \d+\.\d+ [KMG]B\/s/);
    // Two polls at least, so the chart has a line.
    await page.locator('[data-testid=net-chart] polyline').first().waitFor();
    await page.screenshot({ path: `${SHOTS}/monfe-running.png` });
  });

  test('a process started in the terminal is ended from its menu in the process table', async () => {
    await page.locator('[data-testid=terminal]:visible .xterm-helper-textarea').focus();
    await page.keyboard.type(`nice -n 19 ${VICTIM_PATH} -c 'while :; do :; done' & echo "victim=$!="`);
    await page.keyboard.press('Enter');
    let out = '';
    await waitLong(
      async () => /victim=(\d+)=/.test((out = await terminalText(page))),
      () => `the terminal never told the pid: ${out.slice(-300)}`,
    );
    victimPid = Number(/victim=(\d+)=/.exec(out)[1]);
    assert.ok(existsSync(`/proc/${victimPid}`), `process ${victimPid} is not running`);

    await dock().getByTestId('open-procs').click();
    const table = page.getByTestId('proc-table');
    await table.waitFor();
    await table.getByTestId('proc-filter').fill(VICTIM);
    const row = table.locator(`[data-testid=proc-row][data-pid="${victimPid}"]`);
    await row.waitFor({ timeout: 30_000 });
    assert.equal(await row.getAttribute('data-comm'), VICTIM);
    assert.equal(await table.getByTestId('proc-count').textContent(), '共 1 个进程');
    await page.screenshot({ path: `${SHOTS}/monfe-proctable.png` });

    await row.click({ button: 'right' });
    const menu = page.getByTestId('proc-menu');
    await menu.waitFor();
    // A running process can be paused, not continued.
    assert.equal(await menu.getByRole('menuitem', { name: '暂停进程（SIGSTOP）' }).isEnabled(), true);
    assert.equal(await menu.locator('button', { hasText: '继续进程（SIGCONT）' }).isDisabled(), true);
    await page.screenshot({ path: `${SHOTS}/monfe-procmenu.png` });
    await menu.getByText('结束进程（SIGTERM）').click();

    const dialog = page.getByTestId('dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), new RegExp(`向 PID ${victimPid} 发送 SIGTERM（优雅退出）？`));
    await dialog.getByTestId('dialog-ok').click();
    await toast(`已发送 SIGTERM → ${victimPid}`).waitFor();

    await waitLong(() => !existsSync(`/proc/${victimPid}`), `process ${victimPid} is still running`);
    await row.waitFor({ state: 'detached', timeout: 30_000 });
    assert.equal(await table.getByTestId('proc-count').textContent(), '共 0 个进程');
    await table.locator('.close').click();
    await table.waitFor({ state: 'detached' });
  });

  test('the whole process table finds an idle process; a disk shows the use that df shows', async () => {
    const df = Number(execFileSync('df', ['-kP', '/'], { encoding: 'utf8' }).trim().split('\n').pop().split(/\s+/)[4].replace('%', ''));
    const shown = Number((await page.locator('[data-testid=disk][data-mount="/"] [data-testid=disk-usage]').textContent()).replace('%', ''));
    // Other runs write to the same disk meanwhile: a percent either way at most.
    assert.ok(Math.abs(shown - df) <= 1, `the disk card shows ${shown}%, df shows ${df}%`);

    copyFileSync('/bin/sleep', IDLE_PATH);
    await page.locator('[data-testid=terminal]:visible .xterm-helper-textarea').focus();
    await page.keyboard.type(`${IDLE_PATH} 600 & echo "idle=$!="`);
    await page.keyboard.press('Enter');
    let out = '';
    await waitLong(
      async () => /idle=(\d+)=/.test((out = await terminalText(page))),
      () => `the terminal never told the pid: ${out.slice(-300)}`,
    );
    idlePid = Number(/idle=(\d+)=/.exec(out)[1]);

    await dock().getByTestId('open-procs').click();
    const table = page.getByTestId('proc-table');
    await table.waitFor();
    await table.getByTestId('proc-filter').fill(IDLE);
    const row = table.locator(`[data-testid=proc-row][data-pid="${idlePid}"]`);
    await row.waitFor({ timeout: 30_000 });
    assert.equal(await row.getAttribute('data-comm'), IDLE);
    await table.getByTestId('proc-filter').fill('');
    const all = Number(execFileSync('sh', ['-c', 'ps -e -o pid= | wc -l'], { encoding: 'utf8' }).trim());
    const listed = await table.locator('[data-testid=proc-row]').count();
    // More than the 60 busiest an agent sends otherwise; the count itself is checked against ps by the back end's tests.
    assert.ok(listed > 60, `the table lists ${listed} processes, ps shows ${all}`);
    await page.screenshot({ path: `${SHOTS}/monfe-allprocs.png` });
    await table.locator('.close').click();
    await table.waitFor({ state: 'detached' });
    process.kill(idlePid, 'SIGKILL');
  });

  test('"卸载" asks first, then removes the agent from the server', async () => {
    await dock().getByTestId('monitor-uninstall').click();
    const dialog = page.getByTestId('dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /卸载远端采集脚本？将停止本连接的监控，并删除服务器上的 ~\/\.sterrow\/monitor。/);
    await dialog.getByTestId('dialog-ok').click();
    await toast('已卸载远端采集脚本').waitFor();
    await dock().getByTestId('monitor-denied').waitFor();

    await typeInTerminal(page, 'echo "agent-$(test -e ~/.sterrow/monitor && echo present || echo gone)X"');
    await waitForTerminalText(page, 'agent-goneX');
    assert.equal(existsSync(AGENT_DIR), false);
    assert.deepEqual(problems, []);
  });
});
