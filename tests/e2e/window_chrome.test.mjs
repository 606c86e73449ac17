// The native windows' own title bar, driven with the real pointer and keyboard under a real window
// manager: moving, resizing, maximising, minimising and closing the main window, and closing the
// settings window. In browser mode the page is a tab and its title bar has no window buttons.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, makeDataDir, openPage, shutDown, startServer } from './harness.mjs';
import { alive, childPids, commandLine, openSession, startNative, xrun } from './webdriver.mjs';

const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';

describe('native window title bar', { timeout: 300_000 }, () => {
  let native;
  let display;

  before(async () => {
    native = await startNative({ windowManager: true });
    display = native.xvfb.display;
  });

  after(() => native?.stop());

  const xdotool = (...args) => xrun(display, 'xdotool', args.map(String));

  /** The program's top-level window: the X window that carries its pid. */
  function windowOf(pid) {
    const ids = xdotool('search', '--onlyvisible', '--pid', pid).trim().split('\n').filter(Boolean);
    assert.equal(ids.length, 1, `visible windows of ${pid}: ${ids.join(', ')}`);
    return ids[0];
  }

  function geometry(win) {
    const shell = Object.fromEntries(
      xdotool('getwindowgeometry', '--shell', win)
        .trim()
        .split('\n')
        .map((line) => line.split('=')),
    );
    return { x: Number(shell.X), y: Number(shell.Y), width: Number(shell.WIDTH), height: Number(shell.HEIGHT) };
  }

  function wmState(win) {
    return xrun(display, 'xprop', ['-id', win, 'WM_STATE', '_NET_WM_STATE']);
  }

  async function start(args = [], ready = '[data-testid=win-close]') {
    const session = await openSession(native.driver, args);
    await session.waitFor(() => session.run(`return !!document.querySelector('${ready}')`), ready);
    const pid = session.appPid();
    const win = await session.waitFor(() => {
      try {
        return windowOf(pid);
      } catch {
        return null;
      }
    }, 'the program window');
    return { session, pid, win };
  }

  /** Where an element of the page is on the screen: the page fills its window. */
  async function onScreen(session, win, selector, at = 'centre') {
    const r = await session.run(`return document.querySelector('${selector}').getBoundingClientRect().toJSON()`);
    const g = geometry(win);
    const x = at === 'right' ? r.right - 1 : r.left + r.width / 2;
    return { x: Math.round(g.x + x), y: Math.round(g.y + r.top + r.height / 2) };
  }

  async function clickAt(point) {
    xdotool('mousemove', point.x, point.y, 'click', 1);
  }

  /**
   * Presses at `from`, travels to `to` and releases. The window manager takes the pointer only
   * after the page has asked for the drag, so the pointer keeps arriving at `to` until `moved` holds.
   */
  async function drag(session, from, to, moved) {
    xdotool('mousemove', from.x, from.y, 'mousedown', 1);
    try {
      xdotool('mousemove', from.x + Math.sign(to.x - from.x) * 8, from.y + Math.sign(to.y - from.y) * 8);
      let wiggle = 0;
      await session.waitFor(() => {
        wiggle ^= 1;
        xdotool('mousemove', to.x + wiggle, to.y);
        return moved();
      }, 'the window to follow the pointer', 15_000);
      xdotool('mousemove', to.x, to.y);
    } finally {
      xdotool('mouseup', 1);
    }
  }

  test('dragging the title bar moves the window and dragging an edge resizes it', async () => {
    const { session, pid, win } = await start();
    try {
      const before = geometry(win);
      const from = await onScreen(session, win, '[data-testid=titlebar] .brand');
      const to = { x: from.x + 60, y: from.y + 40 };
      await drag(session, from, to, () => geometry(win).x !== before.x);
      await session.waitFor(() => {
        const g = geometry(win);
        return Math.abs(g.x - (before.x + 60)) <= 2 && Math.abs(g.y - (before.y + 40)) <= 2;
      }, 'the window 60 px right and 40 px down', 10_000);
      assert.equal(geometry(win).width, before.width);

      const moved = geometry(win);
      const edge = await onScreen(session, win, '[data-edge=e]', 'right');
      await drag(session, edge, { x: edge.x - 120, y: edge.y }, () => geometry(win).width !== moved.width);
      await session.waitFor(() => Math.abs(geometry(win).width - (moved.width - 120)) <= 2, 'the window 120 px narrower', 10_000);
      assert.equal(geometry(win).x, moved.x, 'the left edge stayed');
      assert.ok(alive(pid));
    } finally {
      await session.end();
    }
  });

  test('double-clicking the title bar and the maximise button maximise and restore', async () => {
    const { session, win } = await start();
    try {
      const normal = geometry(win);
      const screen = xdotool('getdisplaygeometry').trim().split(' ').map(Number);
      const maximised = () => {
        const g = geometry(win);
        return g.width === screen[0] && g.height === screen[1] && wmState(win).includes('_NET_WM_STATE_MAXIMIZED_HORZ');
      };
      const restored = () => {
        const g = geometry(win);
        return g.width === normal.width && g.height === normal.height && !wmState(win).includes('MAXIMIZED');
      };

      const doubleClickBar = async () => {
        const bar = await onScreen(session, win, '[data-testid=titlebar] .fill');
        xdotool('mousemove', bar.x, bar.y, 'click', '--repeat', 2, '--delay', 80, 1);
      };
      await doubleClickBar();
      await session.waitFor(maximised, 'the window to fill the screen', 10_000);
      await session.waitFor(
        () => session.run("return document.querySelector('[data-testid=win-maximise]').title === '还原' && !document.querySelector('[data-edge]')"),
        'the restore button, without resize edges',
      );
      await writeFile(`${SHOTS}/chrome-native-maximised.png`, await session.screenshot());

      await clickAt(await onScreen(session, win, '[data-testid=win-maximise]'));
      await session.waitFor(restored, 'the window back to its size', 10_000);
      await clickAt(await onScreen(session, win, '[data-testid=win-maximise]'));
      await session.waitFor(maximised, 'the maximise button to fill the screen', 10_000);
      await doubleClickBar();
      await session.waitFor(restored, 'a double click to restore the window', 10_000);
      assert.equal(await session.run("return document.querySelector('[data-testid=win-maximise]').title"), '最大化');
    } finally {
      await session.end();
    }
  });

  test('the minimise button iconifies the window', async () => {
    const { session, win } = await start();
    try {
      await writeFile(`${SHOTS}/chrome-native-main.png`, await session.screenshot());
      assert.match(wmState(win), /window state: Normal/);
      await clickAt(await onScreen(session, win, '[data-testid=win-minimise]'));
      await session.waitFor(() => /window state: Iconic/.test(wmState(win)), 'the window to be iconified', 10_000);
      assert.match(wmState(win), /_NET_WM_STATE_HIDDEN/);
    } finally {
      await session.end();
    }
  });

  test('the close button runs the close protocol: it asks, and exiting ends the program', async () => {
    const { session, pid, win } = await start();
    try {
      await clickAt(await onScreen(session, win, '[data-testid=win-close]'));
      await session.waitFor(() => session.run("return !!document.querySelector('[data-testid=close-question]')"), 'the close question');
      assert.ok(alive(pid), 'the window closed before the user answered');
      await clickAt(await onScreen(session, win, '[data-testid=close-question] button.danger'));
      await session.waitFor(() => !alive(pid), 'the program to end', 15_000);
    } finally {
      await session.end();
    }
  });

  test('the settings window is not kept above others, and its close button and Escape close it', async () => {
    for (const how of ['button', 'Escape']) {
      const { session, pid, win } = await start(['--settings'], '[data-testid=settings-centre]');
      try {
        assert.doesNotMatch(wmState(win), /_NET_WM_STATE_ABOVE/);
        if (how === 'button') {
          await writeFile(`${SHOTS}/chrome-native-settings.png`, await session.screenshot());
          await clickAt(await onScreen(session, win, '[data-testid=win-close]'));
        } else {
          await clickAt(await onScreen(session, win, '[data-testid=settings-centre] .head h2'));
          xdotool('key', 'Escape');
        }
        await session.waitFor(() => !alive(pid), `the settings window to close by ${how}`, 15_000);
      } finally {
        await session.end();
      }
    }
  });

  test('the settings window can go behind the main window, and asking for it again brings it back', async () => {
    const { session, pid, win } = await start();
    try {
      const topmost = () => {
        const ids = xrun(display, 'xprop', ['-root', '_NET_CLIENT_LIST_STACKING']).match(/0x[0-9a-f]+/g) ?? [];
        return String(Number(ids.at(-1)));
      };
      await clickAt(await onScreen(session, win, '[data-testid=open-settings]'));
      const child = await session.waitFor(() => childPids(pid).find((c) => commandLine(c).includes('--settings')), 'the settings process');
      const settings = await session.waitFor(() => {
        try {
          return windowOf(child);
        } catch {
          return null;
        }
      }, 'the settings window');
      await session.waitFor(() => topmost() === settings, 'the settings window in front');

      // A click on a part of the main window that the settings window does not cover.
      const m = geometry(win);
      const o = geometry(settings);
      const free = [
        [m.x + m.width - 30, m.y + m.height - 8],
        [m.x + 30, m.y + m.height - 8],
        [m.x + m.width - 30, m.y + 60],
        [m.x + 30, m.y + 60],
      ].find(([x, y]) => x < o.x || x >= o.x + o.width || y < o.y || y >= o.y + o.height);
      assert.ok(free, 'the settings window covers the whole main window');
      await clickAt({ x: free[0], y: free[1] });
      await session.waitFor(() => topmost() === win, 'the main window over the settings window');
      await clickAt(await onScreen(session, win, '[data-testid=open-settings]'));
      await session.waitFor(() => topmost() === settings && xdotool('getactivewindow').trim() === settings, 'the settings window back in front');
      assert.deepEqual(childPids(pid).filter((c) => commandLine(c).includes('--settings')), [child]);
    } finally {
      await session.end();
    }
  });

  test('a session window has the same title bar, and its close button ends that window at once', async () => {
    const { session, pid, win } = await start(['--open-session', 'deleted-session-id'], '[data-testid=session-problem]');
    try {
      await writeFile(`${SHOTS}/chrome-native-session.png`, await session.screenshot());
      await clickAt(await onScreen(session, win, '[data-testid=win-close]'));
      await session.waitFor(() => !alive(pid), 'the session window to close', 15_000);
    } finally {
      await session.end();
    }
  });
});

test('in browser mode the title bar has no window buttons or resize edges', { timeout: 120_000 }, async () => {
  const env = { dataDir: await makeDataDir() };
  try {
    env.server = await startServer({ dataDir: env.dataDir });
    env.browser = await launchBrowser();
    const { page } = await openPage(env.browser, env.server.url);
    for (const [width, height] of [
      [1440, 900],
      [1080, 680],
    ]) {
      await page.setViewportSize({ width, height });
      await page.locator('[data-testid=app-version]').waitFor();
      await page.screenshot({ path: `${SHOTS}/chrome-browser-${width}x${height}.png` });
    }
    assert.equal(await page.locator('[data-testid=titlebar]').count(), 1);
    assert.equal(await page.locator('[data-testid=win-close], [data-testid=win-minimise], [data-testid=win-maximise], [data-edge]').count(), 0);
    // The bar's own buttons still work: the settings open in the page.
    await page.locator('[data-testid=open-settings]').click();
    await page.locator('[data-testid=settings-centre]').waitFor();
  } finally {
    await shutDown(env);
  }
});
