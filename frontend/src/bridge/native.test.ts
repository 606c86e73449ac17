import { describe, expect, it } from 'vitest';
import { NativeBridge, type NativeHandler } from './native';
import { BridgeError } from './types';

function fakeHandler(answer: (frame: { id: number; method: string; args: unknown[] }) => object): NativeHandler {
  return {
    postMessage: async (text: string) => JSON.stringify(answer(JSON.parse(text))),
  };
}

describe('NativeBridge', () => {
  it('resolves results, resolves empty answers and rejects with the exact error text', async () => {
    const win: Record<string, unknown> = {};
    const bridge = new NativeBridge(
      fakeHandler(({ id, method, args }) => {
        if (method === 'Echo') return { id, result: args };
        if (method === 'Fail') return { id, error: '读取目录失败: 权限不足' };
        return { id };
      }),
      win,
    );
    await expect(bridge.call('Echo', 'a', 2)).resolves.toEqual(['a', 2]);
    await expect(bridge.call('Nothing')).resolves.toBeUndefined();
    await expect(bridge.call('Fail')).rejects.toThrow(/^读取目录失败: 权限不足$/);
  });

  it.each([
    ['with a code', { error: '保存失败: 远端文件已被修改', code: 'changed_on_server' }, 'changed_on_server'],
    ['without a code', { error: '记录不存在' }, undefined],
    ['with an empty code', { error: '记录不存在', code: '' }, undefined],
    ['with a code that is not text', { error: '记录不存在', code: 7 }, undefined],
  ])('rejects an error answer %s with the text and its code', async (_name, answer, code) => {
    const bridge = new NativeBridge(
      fakeHandler(({ id }) => ({ id, ...answer })),
      {},
    );
    const err = await bridge.call('M').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeError);
    expect((err as BridgeError).message).toBe(answer.error);
    expect((err as BridgeError).code).toBe(code);
  });

  it('delivers events pushed through the window hook, with and without payload', () => {
    const win: { __kelvaneEvent?: (f: object) => void } = {};
    const bridge = new NativeBridge(fakeHandler(({ id }) => ({ id })), win);
    const seen: unknown[] = [];
    const off = bridge.on('app:settings-modal', (p) => seen.push(p));
    bridge.on('app:close-request', (...p) => seen.push(p.length));
    win.__kelvaneEvent?.({ event: 'app:settings-modal', payload: false });
    win.__kelvaneEvent?.({ event: 'app:close-request' });
    off();
    win.__kelvaneEvent?.({ event: 'app:settings-modal', payload: true });
    expect(seen).toEqual([false, 0]);
  });
});
