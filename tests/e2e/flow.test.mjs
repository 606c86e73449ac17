// Terminal output flow control in headless Chromium against the real back end and a real sshd: a
// flood of output does not bury Ctrl+C, and the page loses nothing on the way.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openWorkbench, shutDown, typeInTerminal, waitForTerminalText } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

describe('terminal flow control', { timeout: 180_000 }, () => {
  let env = {};
  let sshd;
  let page;
  let problems;

  before(async () => {
    env = await openWorkbench(startSshd);
    ({ sshd, page, problems } = env);
  });

  after(() => shutDown(env));

  test('Ctrl+C during `yes` brings the prompt back, and the page drops no output', async () => {
    await page.getByTestId('quick-connect').click();
    const dialog = page.getByTestId('quick-connect');
    await dialog.getByTestId('qc-host').fill('127.0.0.1');
    await dialog.getByTestId('qc-port').fill(String(sshd.port));
    await dialog.getByTestId('qc-user').fill(TEST_USER);
    await dialog.getByTestId('qc-password').fill(TEST_PASSWORD);
    await dialog.getByTestId('qc-connect').click();
    const hostKey = page.getByTestId('hostkey-dialog');
    await hostKey.waitFor();
    await hostKey.getByTestId('hostkey-accept').click();
    await waitForTerminalText(page, `${TEST_USER}@`, 30_000);

    // A slow machine's page: it shows output slower than the server makes it.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await typeInTerminal(page, 'yes');
    await waitForTerminalText(page, 'y\ny\ny\n', 30_000);
    // Let the flood run well past what the page can show.
    await page.waitForTimeout(10_000);
    await page.locator('[data-testid=terminal]:visible .xterm-helper-textarea').focus();
    await page.keyboard.press('Control+C');
    await typeInTerminal(page, 'echo flow-$((6*7))');
    // Generous: the target is under a second; without flow control it took minutes, or never came.
    await waitForTerminalText(page, 'flow-42\n', 20_000);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    // xterm.js reports output it had to throw away as an error.
    assert.deepEqual(problems, []);
  });
});
