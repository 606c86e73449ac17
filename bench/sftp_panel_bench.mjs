// The file panel on a folder of 100,000 entries on a real sshd, real back end, headless Chromium.
// Prints the time from Enter in the path field to the rows drawn, the time a click on a row and an
// arrow key take to reach the screen, and how many rows the page holds. Run:
// node bench/sftp_panel_bench.mjs [ENTRIES] (after ./dev build; as root, for the test account).
// Targets: click < 50 ms, arrow key < 50 ms.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { openWorkbench, saveAndConnect, shutDown } from '../tests/e2e/harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from '../tests/e2e/sshd.mjs';
import { tableRow } from './table.mjs';

const ENTRIES = Number(process.argv[2] ?? 100_000);
const BASE = `/home/${TEST_USER}/kv-panel-bench-${process.pid}`;
const BIG = `${BASE}/big`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

async function main() {
  rmSync(BASE, { recursive: true, force: true });
  mkdirSync(BIG, { recursive: true });
  for (let i = 0; i < ENTRIES; i++) {
    if (i % 100 === 0) mkdirSync(`${BIG}/d${String(i).padStart(6, '0')}`);
    else writeFileSync(`${BIG}/f${String(i).padStart(6, '0')}.txt`, '');
  }
  let env = {};
  try {
    env = await openWorkbench(startSshd);
    const { page } = env;
    await page.setViewportSize({ width: 1440, height: 900 });
    await saveAndConnect(page, { name: 'bench', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });
    await page.getByTestId('sftp-panel').waitFor();

    // Enter in the path field to the first rows of the folder on screen.
    const field = page.getByTestId('sftp-cwd');
    await field.fill(BIG);
    const listed = await page.evaluate(async (big) => {
      const input = document.querySelector('[data-testid=sftp-cwd]');
      const start = performance.now();
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        const first = document.querySelector('[data-testid=remote-row]');
        if (first?.dataset.path?.startsWith(`${big}/`)) return performance.now() - start;
        if (performance.now() - start > 120_000) throw new Error('the folder never showed');
      }
    }, BIG);

    const measured = await page.evaluate(async () => {
      const pane = document.querySelector('[data-testid=pane-remote]');
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
      const rows = () => [...pane.querySelectorAll('[data-testid=remote-row]')];
      const clicks = [];
      for (let i = 0; i < 15; i++) {
        const row = rows()[(i * 3) % 20];
        const start = performance.now();
        row.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: i % 5 === 4 }));
        await frame();
        clicks.push(performance.now() - start);
      }
      const keys = [];
      for (const key of ['End', ...Array(10).fill('ArrowUp'), 'Home', ...Array(10).fill('ArrowDown')]) {
        const start = performance.now();
        pane.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
        await frame();
        keys.push(performance.now() - start);
      }
      const list = pane.querySelector('.list');
      const side = document.querySelector('aside.side');
      return {
        clicks,
        keys,
        drawnRows: rows().length,
        scrollHeight: list.scrollHeight,
        panelHeight: document.querySelector('[data-testid=sftp-panel]').getBoundingClientRect().height,
        sideHeight: side.getBoundingClientRect().height,
      };
    });

    console.log(`folder of ${ENTRIES} entries (${ENTRIES / 100} folders), window 1440x900`);
    console.log(`Enter in the path field to the rows drawn: ${ms(listed)}`);
    console.log(`click on a row to frame: median ${ms(median(measured.clicks))}, worst ${ms(Math.max(...measured.clicks))}  (target < 50 ms)`);
    console.log(`arrow key to frame: median ${ms(median(measured.keys))}, worst ${ms(Math.max(...measured.keys))}  (target < 50 ms)`);
    console.log(`rows in the page: ${measured.drawnRows}; list scroll height ${measured.scrollHeight} px; panel ${measured.panelHeight.toFixed(0)} px of a ${measured.sideHeight.toFixed(0)} px side panel`);
    const area = `file panel, ${ENTRIES} entries`;
    tableRow(area, 'Enter in the path field to the rows drawn', ms(listed), '', '', '', false);
    const row = (figure, value, target) => tableRow(area, figure, ms(value), '', `${(value / target).toFixed(2)}x the target`, `< ${target} ms`, value < target);
    row('click on a row to frame (median)', median(measured.clicks), 50);
    row('arrow key to frame (median)', median(measured.keys), 50);
  } finally {
    await shutDown(env);
    rmSync(BASE, { recursive: true, force: true });
  }
}

await main();
