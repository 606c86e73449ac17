import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { bridgeKey } from '../../bridge';
import { FakeBridge } from '../../bridge/fake';
import type { ImportSession } from '../../bridge/importRecords';
import { useWorkbench } from '../../stores/workbench';
import ImportWizard from './ImportWizard.vue';

const found: ImportSession[] = [
  { name: 'web', host: 'web.example', port: 22, username: 'ops', keyPath: '', group: 'Xshell/生产', source: 'xshell' },
  { name: 'db', host: 'db.example', port: 2222, username: '', keyPath: '/k/id', group: 'Xshell', source: 'xshell' },
  { name: 'tel', host: 'tel.example', port: 23, username: '', keyPath: '', group: 'Xshell', source: 'xshell', protocol: 'telnet' },
];

async function wizard() {
  const bridge = new FakeBridge()
    .handle('ImportInspect', () => ({ source: 'xshell', items: found, notes: ['有 1 个会话的密码为 Xshell 加密存储，未导入：请在首次连接时输入并保存密码。'] }))
    .handle('ImportApply', () => ({ added: 2, skipped: 0, errors: [] }))
    .handle('ListSessions', () => ({ folders: [], sessions: [] }));
  const pinia = createPinia();
  const w = mount(ImportWizard, { global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
  useWorkbench(pinia).folders = [{ id: 'f1', name: '机房', parentId: '', sort: 0, color: 0, defaults: { protocol: '', port: 0, username: '', authType: '', keyId: '', termType: '', encoding: '' } }];
  await flushPromises();
  return { w, bridge };
}

describe('import wizard', () => {
  it.each([
    ['a new folder', '__new__', '新的', ['', '新的']],
    ['the top level', '__top__', '', ['', '']],
    ['an existing folder', 'f1', '', ['f1', '']],
  ])('applies the ticked items into %s', async (_what, target, name, [folderId, newName]) => {
    const { w, bridge } = await wizard();
    await w.get('[data-testid=import-source-xshell]').setValue(true);
    await w.get('[data-testid=import-path]').setValue('  /mnt/c/Users/me/Documents/NetSarang Computer  ');
    await w.get('[data-testid=import-inspect]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.method === 'ImportInspect')?.args).toEqual(['xshell', '/mnt/c/Users/me/Documents/NetSarang Computer']);
    expect(w.get('[data-testid=import-notes]').text()).toContain('Xshell 加密存储');

    // Untick the second row.
    await w.findAll('[data-testid=import-items] tbody tr')[1]!.trigger('click');
    await w.get('[data-testid=import-target]').setValue(target);
    if (target === '__new__') await w.get('[data-testid=import-new-folder]').setValue(name);
    await w.get('[data-testid=import-apply]').trigger('click');
    await flushPromises();
    const apply = bridge.calls.find((c) => c.method === 'ImportApply');
    expect(apply?.args).toEqual(['xshell', [found[0], found[2]], folderId, newName, true]);
    expect(w.get('[data-testid=import-outcome]').text()).toContain('已添加 2 个连接，跳过 0 个已存在的连接');
    w.unmount();
  });

  it('scans every source without a path', async () => {
    const { w, bridge } = await wizard();
    await w.get('[data-testid=import-inspect]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.method === 'ImportInspect')?.args).toEqual(['all', '']);
    w.unmount();
  });
});
