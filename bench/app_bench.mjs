// The whole program, native window and browser mode:
//   startup [RUNS]  exec to the connection centre drawn in the native window under Xvfb (driven by
//                   WebKitWebDriver), and exec of `kelvane --serve` to its first answered bridge call;
//                   medians of RUNS runs. Target under 1 s.
//   memory          proportional set size (Pss) of the process tree, idle and with 10 terminals (each
//                   holding 10,000 lines of scrollback) and 2 SFTP panels open through the page: the
//                   native window (back end plus every web view process; target under 450 MB), then
//                   browser mode (the back end alone, Chromium beside it). Taken 45 s after the
//                   workload is open, and 5 s after for the native window too. For profiling:
//                   KELVANE_BENCH_TERMINALS, KELVANE_BENCH_LINES (scrollback fill), KELVANE_BENCH_SFTP=0,
//                   KELVANE_BENCH_RENDERER=dom|webgl, KELVANE_BENCH_MODE=native|browser, and
//                   KELVANE_BENCH_MAPPINGS=1 (the biggest process's Pss by kind of mapping),
//                   KELVANE_BENCH_TRACE=1 (while the native window settles, its Pss and how many
//                   terminals still hold an emulator, every 5 s).
// Run through `./dev bench startup|memory` (after ./dev build).
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { launchBrowser, makeDataDir, openPage, removeDir, repoRoot, startServer, stopServer } from '../tests/e2e/harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from '../tests/e2e/sshd.mjs';
import { tableRow } from './table.mjs';
import { alive, delay, openSession, startNative } from '../tests/e2e/webdriver.mjs';

const BIN = process.env.KELVANE_BIN ? path.resolve(process.env.KELVANE_BIN) : path.join(repoRoot, 'build', 'kelvane');
const STARTUP_TARGET_MS = 1000;
const MEMORY_TARGET_MB = 450;
// Terminals hidden for 15 s let their emulators go, one every 3 s (frontend/src/features/terminal/
// dormant.ts): the memory figure is taken once that has happened and the page has freed the memory.
const SETTLE_MS = 45_000;
// Switches for profiling runs; the defaults are the measured workload.
const env = process.env;
const TERMINALS = Number(env.KELVANE_BENCH_TERMINALS ?? 10);
const SCROLLBACK_LINES = Number(env.KELVANE_BENCH_LINES ?? 10_000);
const SFTP_PANELS = env.KELVANE_BENCH_SFTP !== '0';
/** 'dom' or 'webgl' forces the terminals' renderer; unset leaves the program's own choice. */
const RENDERER = env.KELVANE_BENCH_RENDERER ?? '';
/** 'native' or 'browser' runs one mode only. */
const MODES = env.KELVANE_BENCH_MODE ?? 'native,browser';
/** Set: the biggest process's Pss by kind of mapping. */
const MAPPINGS = Boolean(env.KELVANE_BENCH_MAPPINGS);
/** Set: while the native window settles, its Pss and how many terminals still hold an emulator, every 5 s. */
const TRACE = Boolean(env.KELVANE_BENCH_TRACE);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function until(check, what, timeoutMs = 60_000, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(everyMs);
  }
}

// ---- the page, the same scripts in the native window and in Chromium ----

// The centre is drawn once its "all sessions" count shows; `done` gets the page's clock (ms since the
// epoch) at the second frame after that, when the first one has been painted, with the page's start
// and its DOMContentLoaded on the same clock.
const CENTRE_DRAWN_BODY = `
  const drawn = () => document.querySelector('[data-testid=node-all] .count');
  const at = (ms) => performance.timeOrigin + ms;
  const loaded = () => performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd ?? 0;
  const report = () => done({ drawn: at(performance.now()), start: at(0), loaded: at(loaded()) });
  const after = () => requestAnimationFrame(() => requestAnimationFrame(report));
  if (drawn()) return after();
  new MutationObserver((_, observer) => {
    if (!drawn()) return;
    observer.disconnect();
    after();
  }).observe(document, { childList: true, subtree: true, characterData: true });`;
const CENTRE_DRAWN = `const done = arguments[arguments.length - 1];${CENTRE_DRAWN_BODY}`;

/** Runs `script` (a function body reading `arguments`) in the page; `page` is a WebDriver session or a Playwright page. */
function inPage(page, script, ...args) {
  if (page.run) return page.run(script, ...args);
  return page.evaluate(`(function () { ${script} }).apply(null, ${JSON.stringify(args)})`);
}

// Fills the session editor's basic tab as typing would, then opens its advanced tab.
const FILL_SESSION = `
  const [name, port, user, password] = arguments;
  const editor = document.querySelector('[data-testid=session-editor]');
  if (!editor) return false;
  const fill = (id, value) => {
    const input = editor.querySelector('[data-testid=' + id + ']');
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  fill('f-name', name);
  fill('f-host', '127.0.0.1');
  fill('f-port', String(port));
  fill('f-user', user);
  fill('f-password', password);
  editor.querySelector('[data-testid=advanced-tab]').click();
  return true;`;

// Fills the init command on the advanced tab and saves.
const SAVE_WITH_INIT = `
  const editor = document.querySelector('[data-testid=session-editor]');
  const label = [...(editor?.querySelectorAll('label') ?? [])].find((l) => l.textContent.includes('初始命令'));
  if (!label) return false;
  const input = label.querySelector('input');
  input.value = arguments[0];
  input.dispatchEvent(new Event('input', { bubbles: true }));
  editor.querySelector('[data-testid=save-session]').click();
  return true;`;

const CLICK = `
  const el = document.querySelector(arguments[0]);
  if (!el || el.disabled) return false;
  el.click();
  return true;`;

const COUNT = `return document.querySelectorAll(arguments[0]).length;`;

// How many open terminals hold the fill's end marker.
const FILLED = `
  const texts = window.__kelvaneTermText;
  if (!texts) return 0;
  let n = 0;
  for (const text of texts.values()) if (text().includes(arguments[0])) n++;
  return n;`;

const SET_RENDERER = `
  return document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('workbench')
    .saveSettings({ termRenderer: arguments[0] }).then(() => true);`;

const SFTP_VIEW = `return document.querySelector('[data-testid=sftp-panel]')?.dataset.view ?? '';`;

// Clicks the first tab titled `name`.
const ACTIVATE_TAB = `
  const tab = [...document.querySelectorAll('.tabs [role=tab]')].find((t) => t.title === arguments[0]);
  if (!tab) return false;
  tab.click();
  return true;`;

/**
 * Two saved sessions for the fixture sshd, five terminals on each (a terminal's init command fills
 * its scrollback), so both get an SFTP panel; returns once every terminal holds the whole fill and
 * both panels have listed the remote home.
 */
async function openWorkload(page, sshd) {
  const marker = 'FILL-DONE';
  const init = `seq -f 'line %g: the quick brown fox jumps over the lazy dog 0123456789' 1 ${SCROLLBACK_LINES}; echo FILL-''DONE`;
  const names = ['bench-a', 'bench-b'];
  if (RENDERER) await inPage(page, SET_RENDERER, RENDERER);
  for (const name of names) {
    await until(() => inPage(page, CLICK, '[data-testid=new-session]'), 'the new-session button');
    await until(() => inPage(page, FILL_SESSION, name, sshd.port, TEST_USER, TEST_PASSWORD), 'the session editor');
    await until(() => inPage(page, SAVE_WITH_INIT, init), "the editor's advanced tab");
    await until(async () => (await inPage(page, COUNT, `[data-testid="session-${name}"]`)) === 1, `the saved session ${name}`);
  }
  for (let i = 0; i < TERMINALS; i++) {
    const name = names[i % names.length];
    await until(() => inPage(page, CLICK, `[data-testid="session-${name}"] [data-testid=connect]`), `the connect button of ${name}`);
    await until(async () => {
      await inPage(page, CLICK, '[data-testid=hostkey-accept]');
      return (await inPage(page, COUNT, '[data-testid^=term-tab-]')) === i + 1;
    }, `terminal ${i + 1}`);
  }
  await until(async () => (await inPage(page, FILLED, marker)) === TERMINALS, 'every terminal to hold its fill', 120_000, 500);
  const views = new Set();
  for (const name of SFTP_PANELS ? names.slice(0, TERMINALS) : []) {
    await until(() => inPage(page, ACTIVATE_TAB, name), `a tab of ${name}`);
    await until(async () => {
      const view = await inPage(page, SFTP_VIEW);
      if (!view || views.has(view)) return false;
      return (await inPage(page, COUNT, '[data-testid=sftp-panel] [data-testid=remote-row]')) > 0 && views.add(view);
    }, `the SFTP panel of ${name}`);
  }
}

// ---- processes ----

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

/** `root` and every process below it. */
function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) if (/^\d+$/.test(name)) parents.set(Number(name), parentOf(Number(name)));
  const tree = [root];
  const inTree = (pid) => {
    for (let up = parents.get(pid); up > 1; up = parents.get(up)) if (up === root) return true;
    return false;
  };
  for (const pid of parents.keys()) if (inTree(pid)) tree.push(pid);
  return tree;
}

/** Pss of one process in MB, and its name; 0 when it is gone. */
function pss(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
    return { pid, name: readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), mb: kb / 1024 };
  } catch {
    return { pid, name: '?', mb: 0 };
  }
}

/** Pss of the tree under `root`, in all and by process name. */
function treePss(root) {
  const parts = processTree(root).map(pss).filter((p) => p.mb > 0);
  const byName = new Map();
  for (const p of parts) byName.set(p.name, (byName.get(p.name) ?? 0) + p.mb);
  const total = parts.reduce((sum, p) => sum + p.mb, 0);
  const detail = [...byName].map(([name, mb]) => `${name} ${mb.toFixed(0)}`).join(', ');
  return { total, detail, count: parts.length };
}

/** Pss of one process by kind of mapping, in MB, biggest first. */
function mappingKinds(pid) {
  const kinds = new Map();
  let kind = '';
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const name = head[2];
      if (!name) kind = `anonymous ${head[1]}`;
      else if (name.startsWith('/memfd:') || name.startsWith('/dev/shm') || name.includes('SYSV')) kind = `shared memory ${name.replace(/ \(deleted\)$/, '')}`;
      else if (name.startsWith('/dev/')) kind = name;
      else if (name.startsWith('[')) kind = name;
      else kind = 'files';
      continue;
    }
    const pss = /^Pss:\s+(\d+) kB/.exec(line);
    if (pss) kinds.set(kind, (kinds.get(kind) ?? 0) + Number(pss[1]) / 1024);
  }
  return [...kinds].sort((a, b) => b[1] - a[1]).filter(([, mb]) => mb >= 1).map(([k, mb]) => `${k} ${mb.toFixed(0)}`).join(', ');
}

function reportMappings(root) {
  if (!MAPPINGS) return;
  const biggest = processTree(root).map(pss).sort((a, b) => b.mb - a.mb)[0];
  if (biggest) console.log(`  ${biggest.name} (${biggest.mb.toFixed(0)} MB) by mapping: ${mappingKinds(biggest.pid)}`);
}

/** Ends the program a WebDriver session started, should its window not close. */
async function endProgram(session, pid) {
  await session.end();
  if (!pid || !alive(pid)) return;
  process.kill(pid, 'SIGTERM');
  await until(() => !alive(pid), 'the program to end', 10_000).catch(() => process.kill(pid, 'SIGKILL'));
}

function programPid(session) {
  const pid = session.appPid();
  if (!pid) throw new Error('the program process was not found under WebKitWebDriver');
  return pid;
}

// ---- start-up ----

/** When `pid` was exec'd, in ms since the epoch, to the kernel's 10 ms clock ticks. */
function execEpoch(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - (uptime - startTicks / 100) * 1000;
}

/** Native window: from the exec of the program (the driver starts it) to the centre drawn, in ms. */
async function nativeStartup(native) {
  const session = await openSession(native.driver);
  const pid = programPid(session);
  try {
    const execAt = execEpoch(pid);
    const page = await session.runAsync(CENTRE_DRAWN);
    return { total: page.drawn - execAt, toPage: page.start - execAt, toLoaded: page.loaded - page.start, toDrawn: page.drawn - page.loaded };
  } finally {
    await endProgram(session, pid);
  }
}

/** Browser mode: from the exec of `kelvane --serve` to the first answered bridge call, in ms. */
async function serveStartup(dataDir) {
  const start = performance.now();
  const child = spawn(BIN, ['--serve', '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: path.join(dataDir, 'xdg'), KELVANE_DATA_DIR: dataDir },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  child.stdin.on('error', () => {});
  try {
    const url = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      lines.on('line', (line) => {
        const m = /^KELVANE_URL=(http:\/\/[^/]+)\/#token=(\S+)$/.exec(line.trim());
        if (m) resolve({ origin: m[1], socket: `${m[1].replace('http:', 'ws:')}/bridge?token=${encodeURIComponent(m[2])}` });
      });
      child.once('exit', (code) => reject(new Error(`kelvane --serve ended (code ${code}) before its URL`)));
    });
    // The bridge admits its own page's origin only; Node's WebSocket takes the header as an option.
    const ws = new WebSocket(url.socket, { headers: { Origin: url.origin } });
    const answered = await new Promise((resolve, reject) => {
      ws.onopen = () => ws.send(JSON.stringify({ id: 1, method: 'GetLaunchInfo', args: [] }));
      ws.onmessage = (ev) => {
        if (JSON.parse(ev.data).id === 1) resolve(performance.now());
      };
      ws.onerror = () => reject(new Error('the bridge socket failed'));
    });
    ws.close();
    return answered - start;
  } finally {
    await stopServer({ child });
  }
}

async function startup(runs) {
  if (typeof WebSocket === 'undefined') throw new Error('this Node.js has no WebSocket: run it with --experimental-websocket');
  const native = await startNative();
  const nativeMs = [];
  try {
    for (let i = 0; i < runs; i++) nativeMs.push(await nativeStartup(native));
  } finally {
    await native.stop();
  }
  const dataDir = await makeDataDir();
  const serveMs = [];
  try {
    for (let i = 0; i < runs; i++) serveMs.push(await serveStartup(dataDir));
  } finally {
    await removeDir(dataDir);
  }
  const ms = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
  const report = (figure, xs) => {
    const m = median(xs);
    console.log(`${figure}: median ${m.toFixed(0)} ms of ${xs.length} (${ms(xs)} ms)  (target < ${STARTUP_TARGET_MS} ms)`);
    tableRow('start-up', figure, `${m.toFixed(0)} ms`, '', (m / STARTUP_TARGET_MS).toFixed(2) + 'x the target', `< ${STARTUP_TARGET_MS} ms`, m < STARTUP_TARGET_MS);
  };
  report('native window, exec to the connection centre drawn', nativeMs.map((r) => r.total));
  const part = (key) => median(nativeMs.map((r) => r[key])).toFixed(0);
  console.log(
    `  medians: exec to the page's start ${part('toPage')} ms, page start to DOMContentLoaded ${part('toLoaded')} ms,` +
      ` DOMContentLoaded to the centre drawn ${part('toDrawn')} ms`,
  );
  report('kelvane --serve, exec to the first bridge answer', serveMs);
}

// ---- memory ----

function reportMemory(figure, m, target) {
  console.log(`${figure}: ${m.total.toFixed(1)} MB Pss in ${m.count} processes (${m.detail})${target ? `  (target < ${target} MB)` : ''}`);
  tableRow('memory', figure, `${m.total.toFixed(0)} MB`, '', target ? (m.total / target).toFixed(2) + 'x the target' : '', target ? `< ${target} MB` : '', target && m.total < target);
}

const EMULATORS = `
  const panes = document.querySelectorAll('[data-testid=terminal]');
  const live = [...panes].filter((p) => p.querySelector('.xterm')).length;
  return { panes: panes.length, live, visibility: document.visibilityState };`;

async function traceSettling(session, pid, ms) {
  const start = Date.now();
  for (;;) {
    const page = await inPage(session, EMULATORS);
    const m = treePss(pid);
    const t = ((Date.now() - start) / 1000).toFixed(0);
    console.log(`  +${t} s: ${m.total.toFixed(0)} MB (${m.detail}); emulators ${page.live} of ${page.panes}, page ${page.visibility}`);
    if (Date.now() - start >= ms) return;
    await delay(Math.min(5000, ms - (Date.now() - start)));
  }
}

async function nativeMemory(sshd) {
  const native = await startNative();
  try {
    const session = await openSession(native.driver);
    const pid = programPid(session);
    try {
      await session.runAsync(CENTRE_DRAWN);
      await delay(5000);
      reportMemory('native window, idle', treePss(pid), MEMORY_TARGET_MB);
      await openWorkload(session, sshd);
      await delay(5000);
      reportMemory(`native window, ${workloadName()}, after 5 s`, treePss(pid), 0);
      if (TRACE) await traceSettling(session, pid, SETTLE_MS - 5000);
      else await delay(SETTLE_MS - 5000);
      reportMemory(`native window, ${workloadName()}`, treePss(pid), MEMORY_TARGET_MB);
      reportMappings(pid);
    } finally {
      await endProgram(session, pid);
    }
  } finally {
    await native.stop();
  }
}

async function browserMemory(sshd) {
  const dataDir = await makeDataDir();
  let server;
  let browser;
  try {
    server = await startServer({ dataDir });
    browser = await launchBrowser();
    const { page } = await openPage(browser, server.url);
    await page.setViewportSize({ width: 1600, height: 1000 });
    await page.evaluate(`new Promise((done) => { ${CENTRE_DRAWN_BODY} })`);
    await delay(5000);
    // Playwright starts Chromium as a child of this process.
    const chromium = processTree(process.pid).find((pid) => parentOf(pid) === process.pid && pss(pid).name.startsWith('chrom'));
    reportMemory('browser mode back end, idle', treePss(server.child.pid), 0);
    if (chromium) reportMemory('browser mode, Chromium (beside)', treePss(chromium), 0);
    await openWorkload(page, sshd);
    await delay(SETTLE_MS);
    reportMemory(`browser mode back end, ${workloadName()}`, treePss(server.child.pid), 0);
    if (chromium) reportMemory(`browser mode, Chromium (beside), ${workloadName()}`, treePss(chromium), 0);
    if (chromium) reportMappings(chromium);
    // The page's JavaScript heap, which the native window's web process holds much the same of.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await cdp.send('Runtime.getHeapUsage');
    console.log(`  browser mode page JavaScript heap: ${(heap.usedSize / 1048576).toFixed(0)} MB used of ${(heap.totalSize / 1048576).toFixed(0)} MB`);
  } finally {
    await browser?.close();
    if (server) await stopServer(server);
    await removeDir(dataDir);
  }
}

function workloadName() {
  const extras = [
    SCROLLBACK_LINES !== 10_000 && `${SCROLLBACK_LINES} lines each`,
    RENDERER && `${RENDERER} renderer`,
  ].filter(Boolean);
  return `${TERMINALS} terminals + ${SFTP_PANELS ? Math.min(2, TERMINALS) : 0} SFTP panels${extras.length ? ` (${extras.join(', ')})` : ''}`;
}

async function memory() {
  const sshd = await startSshd();
  try {
    if (MODES.includes('native')) await nativeMemory(sshd);
    if (MODES.includes('browser')) await browserMemory(sshd);
  } finally {
    await sshd.stop();
  }
}

const [what, arg] = process.argv.slice(2);
if (what === 'startup') await startup(Math.max(1, Number(arg ?? 5)));
else if (what === 'memory') await memory();
else {
  console.error('usage: node --experimental-websocket bench/app_bench.mjs startup [RUNS] | memory');
  process.exit(2);
}
// Playwright and the driver may leave handles open.
process.exit(0);
