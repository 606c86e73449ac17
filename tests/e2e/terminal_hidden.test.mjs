// A terminal hidden behind another tab for a while lets its emulator go; shown again it has the
// whole scrollback, the output that came while it was hidden in order, search and selection.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, openWorkbench, saveSession, shutDown, waitForTerminalText, waitUntil } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const SCREENSHOT = process.env.KELVANE_SCREENSHOT ?? '/tmp/kelvane-terminal-hidden.png';
const EARLY = 3000;
const LATE = 500;

// Dormancy and rebuilding take seconds on a busy machine.
const waitLong = (check, message, timeout = 60_000) => waitUntil(check, message, timeout);

const paneText = (page, key) => page.evaluate((k) => window.__kelvaneTermText?.get(k)?.() ?? '', key);
const hasEmulator = (page, key) => page.evaluate((k) => document.querySelector(`[data-pane="${k}"] .xterm`) !== null, key);

describe('a terminal hidden behind another tab', { timeout: 240_000 }, () => {
  let env = {};
  let page;

  before(async () => {
    env = await openWorkbench(startSshd);
    page = env.page;
  });

  after(() => shutDown(env));

  test('shows its whole scrollback and what came while hidden, in order, and search finds an early line', async () => {
    // The DOM renderer lets the test read the rows the view shows.
    await page.evaluate(() => window.__kelvaneTest.saveSettings({ termRenderer: 'dom' }));
    await saveSession(page, { name: 'hidden', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });
    const row = page.getByTestId('session-hidden');
    await row.getByTestId('connect').click();
    await page.getByTestId('hostkey-accept').click();
    await waitForTerminalText(page, `${TEST_USER}@`);
    const [key] = await page.locator('[data-testid=terminal]').evaluateAll((els) => els.map((el) => el.dataset.pane));

    // The late lines come once the terminal has been hidden long enough to let its emulator go.
    await page.locator(`[data-pane="${key}"] .xterm-helper-textarea`).focus();
    // The server is this machine: the late lines wait for a file the test makes once the terminal is dormant.
    const go = path.join(os.tmpdir(), `kv-late-${process.pid}-${Date.now()}`);
    await page.keyboard.type(`seq -f 'early %g' 1 ${EARLY}; while [ ! -e ${go} ]; do sleep 0.2; done; printf '\\033[32m'; seq -f 'late %g' 1 ${LATE}; printf '\\033[0m'; echo LATE-''END`);
    await page.keyboard.press('Enter');
    await waitForTerminalText(page, `early ${EARLY}`);

    await page.getByTestId('nav-connections').click();
    await row.getByTestId('connect').click();
    await waitLong(async () => (await page.locator('[role=tab]').filter({ hasText: 'hidden' }).count()) === 2, 'the second terminal tab');
    await waitLong(async () => !(await hasEmulator(page, key)), 'the hidden terminal never let its emulator go');
    writeFileSync(go, '');
    await waitLong(async () => (await paneText(page, key)).includes('LATE-END'), 'the late output never reached the hidden terminal');
    assert.equal(await hasEmulator(page, key), false, 'the output woke the hidden terminal');

    await page.locator('[role=tab]').filter({ hasText: 'hidden' }).first().click();
    await waitForTerminalText(page, 'LATE-END');
    rmSync(go, { force: true });
    const numbered = (await paneText(page, key)).split('\n').filter((l) => /^(early|late) \d+$/.test(l));
    const expected = [...Array.from({ length: EARLY }, (_, i) => `early ${i + 1}`), ...Array.from({ length: LATE }, (_, i) => `late ${i + 1}`)];
    assert.deepEqual(numbered, expected);

    const pane = page.locator(`[data-pane="${key}"]`);
    const rows = () => pane.locator('.xterm-rows').innerText();
    // The colours of the late lines came through, once the rows are drawn.
    const lastLate = pane.locator('.xterm-rows span', { hasText: `late ${LATE}` }).first();
    await lastLate.waitFor();
    await page.screenshot({ path: SCREENSHOT });
    const lateColour = await lastLate.getAttribute('class');
    assert.match(lateColour ?? '', /xterm-fg-2\b/);

    await pane.getByRole('button', { name: '查找' }).click();
    await pane.getByPlaceholder('查找').fill('early 17');
    await waitLong(async () => /^early 17$/m.test((await rows()).replace(/\u00a0/g, ' ')), 'search did not bring the early line into view', 10_000);

    // A selection in the rebuilt emulator.
    await pane.getByPlaceholder('查找').press('Escape');
    // A drag made while the page is still busy redrawing can be lost on a loaded machine: a few tries.
    const box = await pane.locator('.xterm-screen').boundingBox();
    const selected = () => pane.locator('.xterm-selection div').count();
    for (let attempt = 0; attempt < 5; attempt++) {
      await page.mouse.move(box.x + 5, box.y + 5);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2, box.y + 60, { steps: 5 });
      await page.mouse.up();
      if (await eventually(async () => (await selected()) > 0, 5000)) break;
    }
    assert.ok((await selected()) > 0, 'no selection in the rebuilt emulator');
    assert.deepEqual(env.problems, []);
  });
});
