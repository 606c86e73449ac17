// Drives the native window under Xvfb through WebKitWebDriver, speaking plain WebDriver over HTTP.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { makeDataDir, removeDir, repoRoot } from './harness.mjs';

export function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms).unref());
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitFor(check, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(100);
  }
}

/** An X server of our own, so tests run the same with or without a desktop. */
export async function startXvfb() {
  for (let display = 90; display < 130; display++) {
    const socket = `/tmp/.X11-unix/X${display}`;
    const lock = `/tmp/.X${display}-lock`;
    if (existsSync(socket) || existsSync(lock)) continue;
    const child = spawn('Xvfb', [`:${display}`, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
      stdio: 'ignore',
    });
    // Another test may have taken the same display a moment ago: the lock names the server that won.
    const ours = () => {
      try {
        return Number(readFileSync(lock, 'utf8').trim()) === child.pid && existsSync(socket);
      } catch {
        return false;
      }
    };
    await waitFor(() => ours() || child.exitCode !== null, 'Xvfb', 20_000);
    if (child.exitCode === null && ours()) return { display: `:${display}`, stop: () => child.kill('SIGTERM') };
    child.kill('SIGTERM');
  }
  throw new Error('no free X display for Xvfb');
}

export async function startDriver(env) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.setEncoding('utf8').on('data', (t) => (log = (log + t).slice(-4000)));
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    try {
      return (await fetch(`${base}/status`, { signal: AbortSignal.timeout(1000) })).ok;
    } catch {
      return false;
    }
  }, 'WebKitWebDriver');
  return {
    pid: child.pid,
    base,
    output: () => log,
    stop: () => child.kill('SIGTERM'),
  };
}

async function request(method, url, body, timeoutMs = 60_000) {
  const res = await fetch(url, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

const KEEP_PAINTING = `
  const dot = document.createElement('div');
  dot.id = '__kelvanePaint';
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
  document.body.append(dot);
  let on = false;
  const step = () => {
    if (!dot.isConnected) return;
    on = !on;
    dot.style.background = on ? 'rgba(0,0,0,0.01)' : 'transparent';
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);`;
const STOP_PAINTING = `document.getElementById('__kelvanePaint')?.remove();`;

/** Starts the program with automation on and answers a session to drive its window. */
export async function openSession(driver, extraArgs = []) {
  const bin = process.env.KELVANE_BIN ? path.resolve(process.env.KELVANE_BIN) : path.join(repoRoot, 'build', 'kelvane');
  let value;
  try {
    value = await request('POST', `${driver.base}/session`, {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: bin, args: ['--automation', ...extraArgs] } },
      },
    });
  } catch (err) {
    // What the driver and the program said is the only clue to a window that never came.
    const programs = childPids(driver.pid).map((pid) => `${pid}: ${commandLine(pid).join(' ')}`);
    throw new Error(`${err.message}\nprocesses under the driver: ${programs.join('; ') || 'none'}\ndriver output:\n${driver.output()}`);
  }
  const url = `${driver.base}/session/${value.sessionId}`;
  const session = {
    /** Runs a script in the page; `args` become `arguments`. */
    run: (script, ...args) => request('POST', `${url}/execute/sync`, { script, args }),
    /** Runs an async script; the page calls `arguments[arguments.length - 1]` with the result. */
    runAsync: (script, ...args) => request('POST', `${url}/execute/async`, { script, args }),
    end: () => request('DELETE', url, undefined, 10_000).catch(() => {}),
    /** The window's page as PNG bytes. */
    screenshot: async () => {
      // Drawn without compositing (no GPU), WebKit takes a screenshot at the page's next paint, and
      // an idle page never paints again: a pixel nobody can see changes every frame meanwhile.
      await request('POST', `${url}/execute/sync`, { script: KEEP_PAINTING, args: [] });
      try {
        return Buffer.from(await request('GET', `${url}/screenshot`), 'base64');
      } finally {
        await request('POST', `${url}/execute/sync`, { script: STOP_PAINTING, args: [] }).catch(() => {});
      }
    },
    waitFor,
    /** The program process: the driver's child running our binary. */
    appPid: () => childPids(driver.pid).find((pid) => commandLine(pid)[0] === bin),
  };
  return session;
}

export function childPids(parent) {
  try {
    return execFileSync('pgrep', ['-P', String(parent)], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

export function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return commandLine(pid).length > 0 && !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
  } catch {
    return false;
  }
}

/** Runs an X client on `display` and answers what it printed. */
export function xrun(display, program, args) {
  return execFileSync(program, args, { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
}

/** A window manager of our own on `display`, up once it has claimed the screen. */
export async function startWindowManager(display, home) {
  const child = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display, HOME: home }, stdio: 'ignore' });
  const claimed = () => {
    try {
      return xrun(display, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id');
    } catch {
      return false;
    }
  };
  await waitFor(() => claimed() || child.exitCode !== null, 'openbox', 20_000);
  if (child.exitCode !== null) throw new Error(`openbox ended with status ${child.exitCode}`);
  return { pid: child.pid, stop: () => child.kill('SIGTERM') };
}

/**
 * Xvfb, a fresh HOME with its data folder, and WebKitWebDriver on that display; with
 * `windowManager`, openbox on it too. `stop()` ends them all, whatever was started.
 */
export async function startNative({ windowManager = false } = {}) {
  const native = { xvfb: null, driver: null, home: null, wm: null };
  native.stop = async () => {
    native.driver?.stop();
    native.wm?.stop();
    native.xvfb?.stop();
    await removeDir(native.home);
  };
  try {
    native.xvfb = await startXvfb();
    native.home = await makeDataDir();
    if (windowManager) native.wm = await startWindowManager(native.xvfb.display, native.home);
    native.driver = await startDriver({
      ...process.env,
      DISPLAY: native.xvfb.display,
      HOME: native.home,
      KELVANE_DATA_DIR: `${native.home}/data`,
      NO_AT_BRIDGE: '1',
      WAYLAND_DISPLAY: '',
    });
    return native;
  } catch (err) {
    await native.stop();
    throw err;
  }
}

/** Script for session.runAsync(CALL, method, args): one bridge call from inside the native window. */
export const CALL = `
  const [method, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
  window.webkit.messageHandlers.kelvane.postMessage(JSON.stringify({ id: 800000 + Math.floor(Math.random() * 4e5), method, args }))
    .then((text) => done(JSON.parse(text)), (err) => done({ error: String(err) }));`;

/** Script for session.run(FILL, selector, value): types a value into an input as the user would. */
export const FILL = `
  const el = document.querySelector(arguments[0]);
  el.value = arguments[1];
  el.dispatchEvent(new Event('input', { bubbles: true }));`;

/** Waits for an element of the native window's page. */
export function present(session, selector) {
  return session.waitFor(() => session.run(`return !!document.querySelector('${selector}')`), selector);
}

/** Clicks an element of the native window's page once it is there. */
export async function click(session, selector) {
  await present(session, selector);
  await session.run(`document.querySelector('${selector}').click()`);
}

/** Opens a quick connection to the fixture sshd from the native window's page. */
export async function quickConnect(session, { port, user, password }) {
  await click(session, '[data-testid=quick-connect]');
  await present(session, '[data-testid=qc-host]');
  await session.run(FILL, '[data-testid=qc-host]', '127.0.0.1');
  await session.run(FILL, '[data-testid=qc-port]', String(port));
  await session.run(FILL, '[data-testid=qc-user]', user);
  await session.run(FILL, '[data-testid=qc-password]', password);
  await click(session, '[data-testid=qc-connect]');
}
