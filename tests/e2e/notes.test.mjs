// Formatting in the notes editor against the real back end: the block under the cursor is formatted
// in place, undoes in one step, and the result is what gets saved.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, makeDataDir, openPage, shutDown, startServer } from './harness.mjs';

const SHOTS = process.env.KELVANE_SCREENSHOT_DIR ?? '/tmp';

const MESSY = "select id,name from users where id=1 and name='a'";
const FORMATTED = ['select', '  id,', '  name', 'from', '  users', 'where', '  id = 1', "  and name = 'a'"].join('\n');

describe('notes formatting', { timeout: 180_000 }, () => {
  const env = {};
  let page;
  let problems;

  before(async () => {
    try {
      env.dataDir = await makeDataDir();
      env.server = await startServer({ dataDir: env.dataDir });
      env.browser = await launchBrowser();
      ({ page, problems } = await openPage(env.browser, env.server.url));
      await page.setViewportSize({ width: 1360, height: 820 });
      await page.locator('[data-testid=app-version]').waitFor();
    } catch (err) {
      await shutDown(env);
      throw err;
    }
  });

  after(() => shutDown(env));

  const editor = () => page.locator('[data-testid=note-editor] .cm-content');
  // One text per line: innerText doubles the breaks of blank lines.
  const editorText = async () => (await editor().locator('.cm-line').allTextContents()).join('\n');
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text }).first().waitFor();
  async function editorTextBecomes(want) {
    const deadline = Date.now() + 20_000;
    let got = '';
    while (Date.now() < deadline) {
      got = await editorText();
      if (got === want) return;
      await page.waitForTimeout(100);
    }
    assert.equal(got, want);
  }

  test('a messy sql block is formatted by the button and the key, undoes in one step, and is saved', async () => {
    await page.getByTestId('nav-notes').click();
    await page.getByTestId('note-new').click();
    await page.locator('[data-testid^=note-item-].on').waitFor();
    const noteId = (await page.locator('[data-testid^=note-item-].on').getAttribute('data-testid')).slice('note-item-'.length);
    await editor().click();
    await page.keyboard.insertText(`# 查询\n\n\`\`\`sql\n${MESSY}\n\`\`\`\n\n尾注`);
    const messyNote = `# 查询\n\n\`\`\`sql\n${MESSY}\n\`\`\`\n\n尾注`;
    const formattedNote = `# 查询\n\n\`\`\`sql\n${FORMATTED}\n\`\`\`\n\n尾注`;

    await page.locator('.cm-line', { hasText: 'from users' }).click();
    await page.getByTestId('note-format').click();
    await toast('已格式化（sql）');
    await editorTextBecomes(formattedNote);
    await page.screenshot({ path: `${SHOTS}/notes-format.png` });

    await page.keyboard.press('Control+z');
    await editorTextBecomes(messyNote);
    await page.keyboard.press('Shift+Alt+F');
    await editorTextBecomes(formattedNote);
    await page.keyboard.press('Shift+Alt+F');
    await toast('已是最佳格式');

    await page.getByTestId('note-state').filter({ hasText: '已保存' }).waitFor();
    await page.reload();
    await page.locator('[data-testid=app-version]').waitFor();
    await page.getByTestId('nav-notes').click();
    await page.getByTestId(`note-item-${noteId}`).click();
    await editorTextBecomes(formattedNote);
    assert.deepEqual(problems, []);
  });
});
