import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { bridgeKey } from '../../bridge';
import { FakeBridge } from '../../bridge/fake';
import { fallbackSettings } from '../../bridge/records';
import { useWorkbench } from '../../stores/workbench';
import QuickConnect from './QuickConnect.vue';

describe('quick connect', () => {
  it('a failed connection keeps the form open with what was typed and the error', async () => {
    const bridge = new FakeBridge()
      .handle('ListKeys', () => [])
      .handle('TermOpenAdhoc', () => {
        throw new Error('认证失败: 密码错误');
      });
    const pinia = createPinia();
    const w = mount(QuickConnect, { global: { plugins: [pinia], provide: { [bridgeKey]: bridge } }, attachTo: document.body });
    const wb = useWorkbench(pinia);
    wb.settings = { ...fallbackSettings(), showConnLog: false };
    wb.quickConnectOpen = true;
    await w.get('[data-testid=qc-host]').setValue('10.0.0.9');
    await w.get('[data-testid=qc-password]').setValue('secret');
    await w.get('[data-testid=qc-connect]').trigger('click');
    await flushPromises();
    expect(wb.quickConnectOpen).toBe(true);
    expect((w.get('[data-testid=qc-host]').element as HTMLInputElement).value).toBe('10.0.0.9');
    expect((w.get('[data-testid=qc-password]').element as HTMLInputElement).value).toBe('secret');
    expect(w.get('[data-testid=qc-error]').text()).toBe('连接失败：认证失败: 密码错误');
    w.unmount();
  });
});
