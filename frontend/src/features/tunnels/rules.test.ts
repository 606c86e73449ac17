import { describe, expect, it } from 'vitest';
import type { TunnelState } from '../../bridge/records';
import { applyState, checkTunnel, emptyTunnel, ruleText, stateText } from './rules';

const t = (over: Partial<TunnelState>): TunnelState => ({ ...emptyTunnel('s1'), running: false, err: '', binds: '', ...over });

describe('tunnel rules', () => {
  it.each([
    [t({ type: 'dynamic', localPort: 1080 }), 'SOCKS5 监听 127.0.0.1:1080'],
    [t({ type: 'local', localPort: 8080, remoteHost: 'db', remotePort: 5432 }), '127.0.0.1:8080 → db:5432'],
    // The server listens on the remote fields, the target is the local ones.
    [t({ type: 'remote', localHost: '10.0.0.5', localPort: 80, remotePort: 9000 }), '远端 9000 → 本地 10.0.0.5:80'],
    [t({ type: 'remote', localHost: '', localPort: 80, remoteHost: '0.0.0.0', remotePort: 9000 }), '远端 0.0.0.0:9000 → 本地 127.0.0.1:80'],
  ])('rule of %o', (tunnel, text) => {
    expect(ruleText(tunnel)).toBe(text);
  });

  it.each([
    [t({ sessionId: '' }), '请选择承载隧道的服务器会话'],
    [t({ localPort: 0 }), '请填写本地端口'],
    [t({ type: 'local', localPort: 1, remoteHost: ' ', remotePort: 22 }), '本地转发需要填写远端目标主机与端口'],
    [t({ type: 'local', localPort: 1, remoteHost: 'h', remotePort: 0 }), '本地转发需要填写远端目标主机与端口'],
    [t({ type: 'remote', localPort: 1 }), '远程转发需要填写远端监听端口'],
    [t({ type: 'dynamic', localPort: 1 }), null],
  ])('check %#', (tunnel, problem) => {
    expect(checkTunnel(tunnel)).toBe(problem);
  });

  it('states replace their row or are appended', () => {
    const list = [t({ id: 'a' }), t({ id: 'b' })];
    expect(applyState(list, t({ id: 'b', running: true })).map((x) => [x.id, stateText(x)])).toEqual([
      ['a', '已停止'],
      ['b', '运行中'],
    ]);
    expect(applyState(list, t({ id: 'c', err: '端口被占用' })).map((x) => stateText(x))).toEqual(['已停止', '已停止', '错误']);
  });
});
