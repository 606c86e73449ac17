// Every entry of the connection centre's session and folder menus and of the terminal tab menu,
// clicked as a user would against the real back end and sshd, each checked by what it should do:
// in the page, in the catalogue the back end holds, or on the clipboard.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, openWorkbench, saveSession, shutDown, waitForTerminalText, waitUntil } from './harness.mjs';
import { TEST_PASSWORD, TEST_USER, startSshd } from './sshd.mjs';

const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';

describe('context menus against a real sshd', { timeout: 300_000 }, () => {
  let env = {};
  let page;

  /** Right-clicks `target` and clicks `entry` in `menuId`, opening the submenu `sub` first when given. */
  async function choose(target, menuId, entry, sub) {
    await target.click({ button: 'right' });
    const menu = page.getByTestId(menuId);
    if (sub) await menu.getByRole('menuitem', { name: sub }).click();
    await menu.getByRole('menuitem', { name: entry, exact: true }).click();
    await menu.waitFor({ state: 'detached' });
  }
  const catalogue = () => page.evaluate(() => window.__kelvaneTest.call('ListSessions'));
  const sessionNamed = async (name) => (await catalogue()).sessions.find((s) => s.name === name);
  const folderNamed = async (name) => (await catalogue()).folders.find((f) => f.name === name);
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text }).first().waitFor();
  const row = (name) => page.getByTestId(`session-${name}`);
  const folder = (name) => page.getByTestId(`folder-${name}`);

  async function newFolder(name) {
    await page.getByTestId('node-all').click();
    await page.getByTestId('new-folder').click();
    await page.getByTestId('folder-name').fill(name);
    await page.getByTestId('save-folder').click();
    await page.getByTestId('folder-editor').waitFor({ state: 'detached' });
  }

  before(async () => {
    env = await openWorkbench(startSshd);
    page = env.page;
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await newFolder('甲组');
    await newFolder('乙组');
    await page.getByTestId('node-all').click();
    await saveSession(page, { name: 'm1', port: env.sshd.port, user: TEST_USER, password: TEST_PASSWORD });
  });

  after(() => shutDown(env));

  test('the session menu: copy entries, edit, duplicate, favourite, order, move, latency, logs, delete', async () => {
    let last = '';
    const clipboardAfter = async (entry) => {
      await choose(row('m1'), 'cc-menu', entry, '复制 ▸');
      let text = '';
      await eventually(async () => (text = await page.evaluate(() => navigator.clipboard.readText())) !== last);
      last = text;
      return text;
    };
    assert.equal(await clipboardAfter('连接信息'), `${TEST_USER}@127.0.0.1:${env.sshd.port}`);
    assert.equal(await clipboardAfter('主机地址'), '127.0.0.1');
    assert.equal(await clipboardAfter('用户名'), TEST_USER);
    assert.equal(await clipboardAfter('端口'), String(env.sshd.port));
    assert.equal(await clipboardAfter('密码'), TEST_PASSWORD);

    await choose(row('m1'), 'cc-menu', '编辑连接');
    const editor = page.getByTestId('session-editor');
    await waitUntil(async () => (await editor.getByTestId('f-name').inputValue()) === 'm1', 'the editor did not show m1');
    await page.keyboard.press('Escape');
    await editor.waitFor({ state: 'detached' });

    await choose(row('m1'), 'cc-menu', '复制为新连接');
    await row('m1 副本').waitFor();

    await choose(row('m1'), 'cc-menu', '收藏连接');
    await waitUntil(async () => (await sessionNamed('m1'))?.favorite === true, 'm1 was not made a favourite');
    await row('m1').locator('.fav').waitFor();

    const order = () => page.locator('[data-testid^="session-m1"]').evaluateAll((rows) => rows.map((r) => r.dataset.testid));
    const before = await order();
    await choose(row('m1'), 'cc-menu', before[0] === 'session-m1' ? '下移' : '上移');
    await waitUntil(async () => (await order())[0] !== before[0], 'moving m1 did not change the order');
    const moved = await order();
    await choose(row('m1'), 'cc-menu', moved[0] === 'session-m1' ? '下移' : '上移');
    await waitUntil(async () => (await order())[0] === before[0], 'moving m1 back did not restore the order');

    await choose(row('m1 副本'), 'cc-menu', '乙组', '移动到分组 ▸');
    const second = await folderNamed('乙组');
    await waitUntil(async () => (await sessionNamed('m1 副本'))?.folderId === second.id, 'the copy did not move into 乙组');

    await choose(row('m1'), 'cc-menu', '测试延迟');
    await toast('「m1」延迟');

    await choose(row('m1'), 'cc-menu', '查看会话日志…');
    await page.getByTestId('session-logs').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('session-logs').waitFor({ state: 'detached' });

    await page.getByTestId('folder-乙组').click();
    await choose(row('m1 副本'), 'cc-menu', '删除');
    await page.getByTestId('dialog-ok').click();
    await waitUntil(async () => !(await sessionNamed('m1 副本')), 'the copy was not deleted');
    await page.getByTestId('node-all').click();
    assert.deepEqual(env.problems, []);
  });

  test('the session menu opens a terminal, the file panel and the monitor, and refreshes the server facts', async () => {
    await choose(row('m1'), 'cc-menu', '连接');
    await page.getByTestId('hostkey-dialog').getByTestId('hostkey-accept').click();
    await waitForTerminalText(page, `${TEST_USER}@`);
    const sessionId = (await sessionNamed('m1')).id;

    await page.getByTestId('nav-connections').click();
    await choose(row('m1'), 'cc-menu', '打开 SFTP');
    await waitUntil(() => page.evaluate(() => window.__kelvaneTest.sftpTabId() !== ''), 'no file panel opened');

    await page.getByTestId('nav-connections').click();
    await choose(row('m1'), 'cc-menu', '刷新服务器信息');
    await toast('已更新「m1」服务器信息');

    await choose(row('m1'), 'cc-menu', '打开监控');
    await page.getByTestId(`tab-${sessionId}`).waitFor();
    assert.deepEqual(env.problems, []);
  });

  test('the folder menu: new session and sub-folder, rename, edit, order, move out and in, colour, batch, delete', async () => {
    await page.getByTestId('nav-connections').click();
    await choose(folder('甲组'), 'cc-menu', '新建连接');
    await page.getByTestId('session-editor').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('session-editor').waitFor({ state: 'detached' });

    await choose(folder('甲组'), 'cc-menu', '新建子分组');
    await page.getByTestId('folder-name').fill('甲一');
    await page.getByTestId('save-folder').click();
    const first = await folderNamed('甲组');
    await waitUntil(async () => (await folderNamed('甲一'))?.parentId === first.id, '甲一 was not made inside 甲组');

    await choose(folder('乙组'), 'cc-menu', '重命名');
    await page.getByTestId('dialog-input').fill('丙组');
    await page.getByTestId('dialog-ok').click();
    await folder('丙组').waitFor();

    await choose(folder('丙组'), 'cc-menu', '编辑分组');
    await waitUntil(async () => (await page.getByTestId('folder-name').inputValue()) === '丙组', 'the editor did not show 丙组');
    await page.keyboard.press('Escape');
    await page.getByTestId('folder-editor').waitFor({ state: 'detached' });

    const roots = async () =>
      (await catalogue()).folders.filter((f) => !f.parentId).sort((a, b) => a.sort - b.sort).map((f) => f.name);
    const before = await roots();
    await choose(folder('丙组'), 'cc-menu', before.indexOf('丙组') === 0 ? '下移' : '上移');
    await waitUntil(async () => (await roots()).join() !== before.join(), 'moving 丙组 did not change the order');

    await choose(folder('甲一'), 'cc-menu', '移到上一级');
    await waitUntil(async () => (await folderNamed('甲一'))?.parentId === '', '甲一 did not move to the top');
    const third = await folderNamed('丙组');
    await choose(folder('甲一'), 'cc-menu', '丙组', '移到分组 ▸');
    await waitUntil(async () => (await folderNamed('甲一'))?.parentId === third.id, '甲一 did not move into 丙组');

    await choose(folder('丙组'), 'cc-menu', '2', '颜色 ▸');
    await waitUntil(async () => {
      const f = await folderNamed('丙组');
      return f?.color === 2 && f.id === third.id && f.parentId === '';
    }, '丙组 did not keep itself and take colour 2');

    await choose(folder('丙组'), 'cc-menu', '批量导入到此分组…');
    await page.getByRole('dialog').first().waitFor();
    await page.keyboard.press('Escape');

    await choose(folder('丙组'), 'cc-menu', '删除分组');
    await page.getByTestId('dialog-ok').click();
    await waitUntil(async () => !(await folderNamed('丙组')), '丙组 was not deleted');
    assert.deepEqual(env.problems, []);
  });

  test('the folder menu opens every session of the folder', async () => {
    await choose(row('m1'), 'cc-menu', '甲组', '移动到分组 ▸');
    const sessionId = (await sessionNamed('m1')).id;
    await page.evaluate(() => window.__kelvaneTest.call('ListSessions'));
    await page.getByTestId('nav-workbench').click();
    await choose(page.getByTestId(`tab-${sessionId}`), 'tab-menu', '全部关闭');
    await page.getByTestId('nav-connections').click();
    await choose(folder('甲组'), 'cc-menu', '打开分组内全部连接');
    await waitForTerminalText(page, `${TEST_USER}@`);
    assert.deepEqual(env.problems, []);
  });

  test('the terminal tab menu: pin, split both ways, sync input, file panel, reconnect, close others and reopen', async () => {
    const sessionId = (await sessionNamed('m1')).id;
    const tab = page.getByTestId(`tab-${sessionId}`);
    const terminals = () => page.locator('[data-testid=terminal]:visible').count();

    await choose(tab, 'tab-menu', '固定标签');
    await waitUntil(async () => (await tab.getByTestId('tab-close').count()) === 0, 'a pinned tab still offers ×');
    await choose(tab, 'tab-menu', '取消固定');
    await tab.getByTestId('tab-close').waitFor();

    await choose(tab, 'tab-menu', '左右分屏');
    await waitUntil(async () => (await terminals()) === 2, 'no second terminal beside the first');
    await choose(tab, 'tab-menu', '关闭分屏');
    await waitUntil(async () => (await terminals()) === 1, 'the split did not close');
    await choose(tab, 'tab-menu', '上下分屏');
    await waitUntil(async () => (await terminals()) === 2, 'no second terminal below the first');
    await choose(tab, 'tab-menu', '关闭分屏');
    await waitUntil(async () => (await terminals()) === 1, 'the split did not close');

    await choose(tab, 'tab-menu', '不参与同步输入');
    await tab.click({ button: 'right' });
    await page.getByTestId('tab-menu').getByRole('menuitem', { name: '参与同步输入', exact: true }).click();

    await choose(tab, 'tab-menu', '打开 SFTP');
    await waitUntil(() => page.evaluate(() => window.__kelvaneTest.sftpTabId() !== ''), 'no file panel opened');
    const sftpTab = page.getByTestId(`tab-${await page.evaluate(() => window.__kelvaneTest.sftpTabId())}`);

    await choose(tab, 'tab-menu', '重新连接');
    await waitForTerminalText(page, `${TEST_USER}@`);

    // A second main tab to close and bring back.
    const tunnelsTab = page.getByTestId('tab-tunnels');
    await page.getByTestId('nav-tunnels').click();
    await tunnelsTab.waitFor();
    await choose(tab, 'tab-menu', '关闭其他');
    await tunnelsTab.waitFor({ state: 'detached' });
    await sftpTab.waitFor({ state: 'detached' });
    await choose(tab, 'tab-menu', '恢复关闭的标签');
    await tunnelsTab.waitFor();
    await choose(tab, 'tab-menu', '关闭右侧');
    await tunnelsTab.waitFor({ state: 'detached' });

    // Browser mode's session window is another tab on the same back end, with that session's terminal.
    const opened = page.context().waitForEvent('page');
    await choose(tab, 'tab-menu', '在新窗口打开');
    const other = await opened;
    const otherErrors = [];
    other.on('pageerror', (err) => otherErrors.push(err.message));
    await waitForTerminalText(other, `${TEST_USER}@`);
    assert.equal(await other.getByTestId('nav-connections').count(), 0, 'the session window shows the main navigation');
    // The terminal alone: no monitor, no side panel with files.
    assert.equal(await other.locator('[data-testid=monitor-unfold], [data-testid=monitor-dock], aside.side').count(), 0);
    await other.screenshot({ path: `${SHOTS}/kelvane-session-window.png` });
    await other.close();
    assert.deepEqual(otherErrors, []);

    await choose(tab, 'tab-menu', '关闭');
    await tab.waitFor({ state: 'detached' });
    assert.deepEqual(env.problems, []);
  });
});
