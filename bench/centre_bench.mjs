// Connection centre at catalogue scale: 5,000 saved sessions in 50 folders, real back end, headless
// Chromium. Prints the time from page load to the rows drawn, the time a search keystroke takes to
// reach the screen, and the ListSessions round trip with its size. Run: node bench/centre_bench.mjs
// (after ./dev build). Targets: drawn < 1000 ms, keystroke < 50 ms, ListSessions < 100 ms.
import { launchBrowser, makeDataDir, openPage, shutDown, startServer } from '../tests/e2e/harness.mjs';
import { tableRow } from './table.mjs';

const FOLDERS = 50;
const SESSIONS = 5000;

/** Raw bridge calls from inside the page, on a socket of their own. */
async function bridgeCalls(page, calls, batchSize = 200) {
  return page.evaluate(async ([list, size]) => {
    const token = new URLSearchParams(location.hash.slice(1)).get('token');
    const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
    await new Promise((resolve, reject) => ((ws.onopen = resolve), (ws.onerror = reject)));
    const pending = new Map();
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (typeof m.id !== 'number') return;
      pending.get(m.id)?.({ m, bytes: ev.data.length, at: performance.now() });
      pending.delete(m.id);
    };
    let id = 0;
    const call = (method, args) =>
      new Promise((resolve) => {
        const n = ++id;
        const start = performance.now();
        pending.set(n, ({ m, bytes, at }) => resolve({ ok: !('error' in m), error: m.error, result: m.result, bytes, ms: at - start }));
        ws.send(JSON.stringify({ id: n, method, args }));
      });
    const out = [];
    // In batches, so the seeding does not queue thousands of calls at once.
    for (let i = 0; i < list.length; i += size) {
      const batch = await Promise.all(list.slice(i, i + size).map(([method, args]) => call(method, args)));
      for (const r of batch) out.push({ ok: r.ok, error: r.error, bytes: r.bytes, ms: r.ms, count: r.result?.sessions?.length });
    }
    ws.close();
    return out;
  }, [calls, batchSize]);
}

function session(i) {
  return {
    id: '',
    folderId: `f${i % FOLDERS}`,
    name: `host-${String(i).padStart(4, '0')}`,
    protocol: 'ssh',
    host: `10.${(i >> 8) & 255}.${i & 255}.${(i * 7) & 255}`,
    port: 22,
    username: i % 3 ? 'root' : 'deploy',
    encoding: 'utf-8',
    authType: 'password',
    password: '',
    keyId: '',
    keyPath: '',
    keyPassphrase: '',
    hasPassword: false,
    hasKeyPassphrase: false,
    favorite: i % 97 === 0,
    lastConnectedAt: 0,
    jumpSessionId: '',
    proxyType: 'none',
    proxyHost: '',
    proxyPort: 1080,
    proxyUser: '',
    proxyPass: '',
    termType: 'xterm-256color',
    keepalive: 0,
    legacy: false,
    defaultDir: '',
    initCommand: '',
    remark: i % 5 ? '' : `机房 ${i % 11} 号机柜`,
    sort: i * 10,
    createdAt: 0,
    updatedAt: 0,
  };
}

/**
 * The same call from a client without a page: the back end and the socket alone, then the parse of
 * the answer apart, so the page's share of the round trip shows.
 */
async function plainListSessions(pageUrl, times) {
  const url = new URL(pageUrl);
  const token = new URLSearchParams(url.hash.slice(1)).get('token');
  // The bridge admits its own page's origin only; Node's WebSocket takes the header as an option.
  const ws = new WebSocket(`ws://${url.host}/bridge?token=${encodeURIComponent(token)}`, { headers: { Origin: url.origin } });
  await new Promise((resolve, reject) => ((ws.onopen = resolve), (ws.onerror = reject)));
  const out = { wire: [], parse: [] };
  for (let id = 1; id <= times; id++) {
    const start = performance.now();
    const text = await new Promise((resolve) => {
      ws.onmessage = (ev) => {
        if (String(ev.data).startsWith(`{"id":${id},`)) resolve(String(ev.data));
      };
      ws.send(JSON.stringify({ id, method: 'ListSessions', args: [] }));
    });
    out.wire.push(performance.now() - start);
    const parseStart = performance.now();
    JSON.parse(text);
    out.parse.push(performance.now() - parseStart);
  }
  ws.close();
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const dataDir = await makeDataDir();
  let server;
  let browser;
  try {
    server = await startServer({ dataDir });
    browser = await launchBrowser();
    const { page } = await openPage(browser, server.url);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.locator('[data-testid=app-version]').waitFor();

    const folders = Array.from({ length: FOLDERS }, (_, i) => ['SaveFolder', [{ id: `f${i}`, name: `机房 ${i}`, parentId: i < 10 ? '' : `f${i % 10}`, sort: i * 10, color: 0, defaults: { protocol: '', port: 0, username: '', authType: '', keyId: '', termType: '', encoding: '' } }]]);
    const seeded = await bridgeCalls(page, [...folders, ...Array.from({ length: SESSIONS }, (_, i) => ['SaveSession', [session(i)]])]);
    const failed = seeded.find((r) => !r.ok);
    if (failed) throw new Error(`seeding failed: ${failed.error}`);

    const lists = await bridgeCalls(page, Array.from({ length: 5 }, () => ['ListSessions', []]), 1);
    if (lists[0].count !== SESSIONS) throw new Error(`ListSessions returned ${lists[0].count} sessions`);
    const plain = await plainListSessions(server.url, 5);

    // Page load to the rows drawn, over three loads.
    const drawn = [];
    for (let i = 0; i < 3; i++) {
      await page.reload();
      await page.waitForFunction(
        (n) => document.querySelector('[data-testid=node-all] .count')?.textContent === String(n) && document.querySelector('.row[data-id]'),
        SESSIONS,
        { polling: 'raf', timeout: 60_000 },
      );
      drawn.push(await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())))));
    }

    // A search keystroke: from the input event to the frame that shows the new list.
    const keys = await page.evaluate(async () => {
      const input = document.querySelector('[data-testid=cc-search]');
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
      const times = [];
      for (const text of ['h', 'ho', 'hos', 'host', 'host-', 'host-1', 'host-12', 'host-1', 'host-', '10.3', '机房', '']) {
        const start = performance.now();
        input.value = text;
        input.dispatchEvent(new Event('input'));
        await frame();
        times.push(performance.now() - start);
      }
      return times;
    });

    const ms = (x) => `${x.toFixed(0)} ms`;
    console.log(`sessions ${SESSIONS} in ${FOLDERS} folders`);
    console.log(`ListSessions: median ${ms(median(lists.map((r) => r.ms)))}, ${(lists[0].bytes / 1e6).toFixed(2)} MB  (target < 100 ms; ratio ${(median(lists.map((r) => r.ms)) / 100).toFixed(2)})`);
    console.log(`  from a client without a page: answer received ${ms(median(plain.wire))}, parsed in ${ms(median(plain.parse))} more (medians)`);
    console.log(`centre drawn after load: median ${ms(median(drawn))}  (target < 1000 ms; ratio ${(median(drawn) / 1000).toFixed(2)})`);
    console.log(`search keystroke to frame: median ${ms(median(keys))}, worst ${ms(Math.max(...keys))}  (target < 50 ms; ratio ${(median(keys) / 50).toFixed(2)})`);
    const row = (figure, value, target) =>
      tableRow(`centre, ${SESSIONS} sessions`, figure, ms(value), '', `${(value / target).toFixed(2)}x the target`, `< ${target} ms`, value < target);
    row('ListSessions round trip (median)', median(lists.map((r) => r.ms)), 100);
    tableRow(`centre, ${SESSIONS} sessions`, 'ListSessions answer to a client without a page (median)', ms(median(plain.wire)), '', '', '', false);
    row('page load to the rows drawn (median)', median(drawn), 1000);
    row('search keystroke to frame (median)', median(keys), 50);
  } finally {
    await shutDown({ browser, server, dataDir });
  }
}

await main();
