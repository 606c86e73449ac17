import { describe, expect, it, vi } from 'vitest';
import type { QuickCmd, QuickCmdFolder } from '../bridge/records';
import { expandQuickText, groupQuickCmds } from './quickcmds';

const cmd = (id: string, folderId: string, sort = 0): QuickCmd => ({ id, folderId, name: id, command: id, sort });
const qf = (id: string, parentId = '', sort = 0): QuickCmdFolder => ({ id, name: id, parentId, sort, color: 0 });

describe('quick commands in the terminal menu', () => {
  it('groups by folder in tree order, hides empty folders, keeps commands of lost folders at the top', () => {
    const folders = [qf('系统', '', 10), qf('文件', '', 0), qf('空'), qf('日志', '系统')];
    const cmds = [cmd('df', '系统', 10), cmd('free', '系统', 0), cmd('ls', '文件'), cmd('tail', '日志'), cmd('who', ''), cmd('old', 'gone')];
    expect(groupQuickCmds(cmds, folders).map((g) => [g.title, g.cmds.map((c) => c.id)])).toEqual([
      ['', ['old', 'who']],
      ['文件', ['ls']],
      ['系统', ['free', 'df']],
      ['系统 / 日志', ['tail']],
    ]);
  });

  it.each([
    ['plain text is sent as it is', 'df -h', 'df -h', false, false],
    ['the clipboard goes in without the back end', 'echo ${{clipboard}}', 'echo CLIP', true, false],
    ['other placeholders go to the back end', 'echo ${{date}} ${{clipboard}}', 'echo 2024-01-01 CLIP', true, true],
  ])('%s', async (_name, text, expected, readsClipboard, expands) => {
    const clip = vi.fn(async () => 'CLIP');
    const remote = vi.fn(async (t: string) => t.replace('${{date}}', '2024-01-01'));
    expect(await expandQuickText(text, clip, remote)).toBe(expected);
    expect(clip).toHaveBeenCalledTimes(readsClipboard ? 1 : 0);
    expect(remote).toHaveBeenCalledTimes(expands ? 1 : 0);
  });

  it('copied text that holds a placeholder is never expanded', async () => {
    const remote = vi.fn(async (t: string) => t.replace('${{password}}', 'hunter2'));
    expect(await expandQuickText('echo ${{clipboard}}', async () => '${{password}}', remote)).toBe('echo ${{password}}');
    expect(remote).not.toHaveBeenCalled();
  });
});
