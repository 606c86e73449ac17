// Starts the back end in --serve mode and a headless Chromium for end-to-end tests.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, realpath, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const repoRoot = fileURLToPath(new URL('../../', import.meta.url));
export const STEP_TIMEOUT_MS = 30_000;

// playwright-core is a dependency of the front end, not of the repository root.
const { chromium } = createRequire(new URL('../../frontend/package.json', import.meta.url))('playwright-core');

const URL_LINE = /^KELVANE_URL=(http:\/\/127\.0\.0\.1:\d+\/#token=\S+)$/;
const TAIL_CHARS = 4000;

function binPath() {
  const override = process.env.KELVANE_BIN;
  return override ? path.resolve(override) : path.join(repoRoot, 'build', 'kelvane');
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms).unref());
}

/** A fresh data directory; its real path, since the back end may report it resolved. */
export async function makeDataDir() {
  return realpath(await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-')));
}

export async function removeDir(dir) {
  if (dir) await rm(dir, { recursive: true, force: true });
}

/**
 * Spawns `kelvane --serve --port 0` (plus `args`) and waits for its KELVANE_URL line.
 * Returns { child, url, output() }; stop it with stopServer even if this throws.
 */
export function startServer({ dataDir, env = {}, args = [], timeoutMs = STEP_TIMEOUT_MS }) {
  const bin = binPath();
  const child = spawn(bin, ['--serve', '--port', '0', ...args], {
    cwd: repoRoot,
    // The vault's key store goes with the data directory, never into the real user's.
    env: { ...process.env, XDG_DATA_HOME: path.join(dataDir, 'xdg-data-home'), ...env, KELVANE_DATA_DIR: dataDir },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  // Closing stdin is how we ask it to stop; it may already be gone.
  child.stdin.on('error', () => {});

  let log = '';
  const keep = (text) => {
    log = (log + text).slice(-TAIL_CHARS);
  };
  // Both pipes are drained for the whole run, or a chatty back end would block on write.
  child.stderr.setEncoding('utf8').on('data', keep);
  const lines = createInterface({ input: child.stdout, crlfDelay: Infinity });

  const server = { child, url: '', output: () => log };
  return new Promise((resolve, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      reject(new Error(`${why}\n--- back end output (tail) ---\n${log}`));
    };
    const timer = setTimeout(() => fail(`no KELVANE_URL line within ${timeoutMs} ms`), timeoutMs);
    lines.on('line', (line) => {
      keep(line + '\n');
      const m = URL_LINE.exec(line.trimEnd());
      if (m && !server.url) {
        server.url = m[1];
        clearTimeout(timer);
        resolve(server);
      }
    });
    child.once('error', (err) => fail(`cannot start ${bin} (set KELVANE_BIN to override): ${err.message}`));
    // 'close' rather than 'exit': by then every line it printed has been read.
    child.once('close', (code, signal) => {
      if (!server.url) fail(`back end exited before printing its URL (code ${code}, signal ${signal})`);
    });
  }).then(
    (s) => s,
    async (err) => {
      await stopServer(server);
      throw err;
    },
  );
}

/**
 * Closes stdin, then SIGTERM, then SIGKILL, each after a grace period.
 * Returns how the process ended: 'stdin', 'SIGTERM', 'SIGKILL' or 'not running'.
 */
export async function stopServer(server, graceMs = 5000) {
  const child = server?.child;
  if (!child || child.pid === undefined || child.exitCode !== null || child.signalCode !== null) {
    return 'not running';
  }
  const exited = new Promise((resolve) => child.once('exit', () => resolve(true)));
  const within = (ms) => Promise.race([exited, delay(ms).then(() => false)]);

  child.stdin.end();
  if (await within(graceMs)) return 'stdin';
  child.kill('SIGTERM');
  if (await within(graceMs)) return 'SIGTERM';
  child.kill('SIGKILL');
  await exited;
  return 'SIGKILL';
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: STEP_TIMEOUT_MS,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** A page whose uncaught errors and console errors are collected for failure messages. */
export async function openPage(browser, url) {
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const problems = [];
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  // The page then offers `window.__kelvaneTest` (frontend/src/testHook.ts).
  await page.addInitScript(() => {
    window.__kelvaneTestHooks = true;
  });
  await page.goto(url, { timeout: STEP_TIMEOUT_MS });
  return { page, problems };
}

/** Ends what a test started, last started first; each step runs even when an earlier one fails. */
export async function shutDown({ browser, server, sshd, dataDir }) {
  try {
    await browser?.close();
  } finally {
    try {
      if (server) await stopServer(server);
    } finally {
      try {
        await sshd?.stop();
      } finally {
        if (dataDir) await removeDir(dataDir);
      }
    }
  }
}

/**
 * A workbench page on its own back end and data folder, beside a real sshd (`startSshd` from
 * sshd.mjs, passed in so this file needs no server of its own). End it with `shutDown(env)`.
 */
export async function openWorkbench(startSshd) {
  const env = {};
  try {
    env.sshd = await startSshd();
    env.dataDir = await makeDataDir();
    env.server = await startServer({ dataDir: env.dataDir });
    env.browser = await launchBrowser();
    Object.assign(env, await openPage(env.browser, env.server.url));
    await env.page.setViewportSize({ width: 1360, height: 820 });
    await env.page.locator('[data-testid=app-version]').waitFor();
    return env;
  } catch (err) {
    await shutDown(env);
    throw err;
  }
}

/** The text of the visible terminal, read from the emulator whatever renderer draws it. */
export async function terminalText(page) {
  return page.evaluate(() => {
    const visible = [...document.querySelectorAll('[data-testid=terminal]')].filter((el) => el.offsetParent !== null);
    const texts = window.__kelvaneTermText ?? new Map();
    return visible.map((el) => texts.get(el.dataset.pane)?.() ?? '').join('\n');
  });
}

export async function waitForTerminalText(page, text, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  let last = '';
  while (Date.now() < deadline) {
    last = await terminalText(page);
    if (last.includes(text)) return last;
    await page.waitForTimeout(150);
  }
  await page.screenshot({ path: '/tmp/kelvane-e2e-failure.png' });
  throw new Error(`terminal never showed ${JSON.stringify(text)} within ${timeout} ms; it shows:\n${last.slice(-2000)}`);
}

export async function typeInTerminal(page, text) {
  await page.locator('[data-testid=terminal]:visible .xterm-helper-textarea').focus();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

/**
 * Saves a password session for the fixture sshd through the session editor, connects it, accepts
 * the host key and waits for the shell prompt.
 */
export async function saveAndConnect(page, { name, port, user, password }) {
  await saveSession(page, { name, port, user, password });
  await page.getByTestId(`session-${name}`).getByTestId('connect').click();
  await page.getByTestId('hostkey-dialog').getByTestId('hostkey-accept').click();
  await waitForTerminalText(page, `${user}@`);
}

/** Saves a password session for the fixture sshd through the session editor. */
export async function saveSession(page, { name, port, user, password }) {
  await page.getByTestId('new-session').click();
  const editor = page.getByTestId('session-editor');
  await editor.getByTestId('f-name').fill(name);
  await editor.getByTestId('f-host').fill('127.0.0.1');
  await editor.getByTestId('f-port').fill(String(port));
  await editor.getByTestId('f-user').fill(user);
  await editor.getByTestId('f-password').fill(password);
  await editor.getByTestId('save-session').click();
  await editor.waitFor({ state: 'detached' });
}

/** Polls `check` until it holds or `timeout` ms have passed; answers whether it held. */
export async function eventually(check, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 150));
  }
  return Boolean(await check());
}

/** Polls `check` until it holds; fails with `message` (or what the function `message` answers) after `timeout` ms. */
export async function waitUntil(check, message, timeout = 20_000) {
  if (!(await eventually(check, timeout))) assert.fail(typeof message === 'function' ? await message() : message);
}
