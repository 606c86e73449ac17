import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { bridgeKey } from '../../bridge';
import { FakeBridge } from '../../bridge/fake';
import type { FileEntry } from '../../bridge/records';
import { useNotifications } from '../../stores/notifications';
import FileChooser from './FileChooser.vue';
import { usePicks } from './picks';

const fe = (dir: string, name: string, isDir = false): FileEntry => ({
  name,
  path: `${dir === '/' ? '' : dir}/${name}`,
  size: 3,
  mode: '',
  modeRaw: 0,
  modTime: 0,
  isDir,
  isLink: false,
  uid: 0,
  gid: 0,
});

const TREE: Record<string, FileEntry[]> = {
  '/home/u': [fe('/home/u', 'docs', true), fe('/home/u', 'a.md'), fe('/home/u', 'b.txt')],
  '/home/u/docs': [fe('/home/u/docs', 'c.md')],
};

async function chooser(request: object) {
  const bridge = new FakeBridge()
    .handle('LocalHome', () => '/home/u')
    .handle('LocalList', (dir) => {
      const list = TREE[dir as string];
      if (!list) throw new Error('no such folder');
      return list;
    })
    .handle('AnswerPick', () => undefined);
  const pinia = createPinia();
  const w = mount(FileChooser, { global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
  usePicks(pinia).onPick({ reqId: 'r', title: '', defaultPath: '', ...request });
  await flushPromises();
  const answers = () => bridge.calls.filter((c) => c.method === 'AnswerPick').map((c) => c.args[1]);
  return { w, answers, notes: useNotifications(pinia) };
}

const names = (w: Awaited<ReturnType<typeof chooser>>['w']) => w.findAll('[role=option] .name').map((n) => n.text());

describe('file chooser', () => {
  it('picks several files across a folder walk, showing only what the filter allows', async () => {
    const { w, answers } = await chooser({ kind: 'openMany', filters: [{ name: 'Markdown 文件 (*.md)', pattern: '*.md' }] });
    expect(names(w)).toEqual(['docs', 'a.md']);
    await w.get('[data-testid="chooser-entry-a.md"]').trigger('click');
    await w.get('[data-testid="chooser-entry-docs"]').trigger('dblclick');
    await flushPromises();
    expect(names(w)).toEqual(['c.md']);
    await w.get('[data-testid="chooser-entry-c.md"]').trigger('click');
    await w.get('[data-testid=chooser-ok]').trigger('click');
    await flushPromises();
    // Entering a folder starts a new selection there.
    expect(answers()).toEqual([['/home/u/docs/c.md']]);
    w.unmount();
  });

  it('Ctrl+click adds files; a folder in the selection is not a file', async () => {
    const { w, answers } = await chooser({ kind: 'openMany' });
    await w.get('[data-testid="chooser-entry-a.md"]').trigger('click');
    await w.get('[data-testid="chooser-entry-b.txt"]').trigger('click', { ctrlKey: true });
    await w.get('[data-testid="chooser-entry-docs"]').trigger('click', { ctrlKey: true });
    await w.get('[data-testid=chooser-ok]').trigger('click');
    await flushPromises();
    expect(answers()).toEqual([['/home/u/a.md', '/home/u/b.txt']]);
    w.unmount();
  });

  it('a folder pick answers the selected folder, or the one shown', async () => {
    const { w, answers } = await chooser({ kind: 'folder', defaultPath: '/home/u' });
    expect(names(w)).toEqual(['docs']);
    await w.get('[data-testid=chooser-ok]').trigger('click');
    await flushPromises();
    expect(answers()).toEqual([['/home/u']]);
    w.unmount();
  });

  it('a save joins the typed name to the folder and asks before replacing a file', async () => {
    const { w, answers, notes } = await chooser({ kind: 'save', title: '导出文件', defaultPath: 'export.txt' });
    expect((w.get('[data-testid=chooser-name]').element as HTMLInputElement).value).toBe('export.txt');
    await w.get('[data-testid=chooser-name]').setValue('b.txt');
    await w.get('[data-testid=chooser-ok]').trigger('click');
    await flushPromises();
    expect(notes.dialog).toMatchObject({ title: '导出文件', message: '「b.txt」已存在，要替换它吗？' });
    notes.dialog!.resolve(false);
    await flushPromises();
    expect(answers()).toEqual([]);
    await w.get('[data-testid=chooser-name]').setValue('new.txt');
    await w.get('[data-testid=chooser-ok]').trigger('click');
    await flushPromises();
    expect(answers()).toEqual([['/home/u/new.txt']]);
    w.unmount();
  });

  it('cancelling answers no paths; a folder that cannot be read keeps the one shown', async () => {
    const { w, answers } = await chooser({ kind: 'open' });
    await w.get('[data-testid=chooser-dir]').setValue('/gone');
    await w.get('[data-testid=chooser-dir]').trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(w.text()).toContain('读取本地目录失败：no such folder');
    expect(names(w)).toEqual(['docs', 'a.md', 'b.txt']);
    await w.get('[data-testid=chooser-cancel]').trigger('click');
    await flushPromises();
    expect(answers()).toEqual([[]]);
    w.unmount();
  });
});
