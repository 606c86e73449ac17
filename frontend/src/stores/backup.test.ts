import { describe, expect, it } from 'vitest';
import { extrasText, jsonObject, listLength, passphraseProblem, ymd } from './backup';

describe('backup and package rules', () => {
  it.each([
    ['1234567', '1234567', '口令至少 8 位'],
    ['口令口令口令口', '口令口令口令口', '口令至少 8 位'],
    ['口令口令口令口令', '口令口令口令口令', null],
    ['12345678', '12345679', '两次输入的口令不一致'],
  ])('passphrase %s / %s', (first, second, problem) => {
    expect(passphraseProblem(first, second)).toBe(problem);
  });

  it('reads only JSON objects and counts their lists', () => {
    expect(jsonObject('not json')).toBeNull();
    expect(jsonObject('[1]')).toBeNull();
    expect(jsonObject('null')).toBeNull();
    const doc = jsonObject('{"sterrow":"sterrow-sessions","sessions":[{},{}],"folders":"x"}')!;
    expect(listLength(doc, 'sessions')).toBe(2);
    expect(listLength(doc, 'folders')).toBe(0);
    expect(listLength(doc, 'quickCmds')).toBe(0);
  });

  it.each([
    [{ tunnels: 0, knownHosts: 0, skipped: 0, skippedItems: [], secretsDropped: 0 }, ''],
    [{ tunnels: 2, knownHosts: 0, skipped: 0, skippedItems: [], secretsDropped: 0 }, '；隧道 2 条、主机指纹 0 条'],
    [
      { tunnels: 0, knownHosts: 0, skipped: 2, skippedItems: ['会话「a」: 主机地址不能为空', '会话「b」: 端口无效: -5'], secretsDropped: 1 },
      '；1 个连接的登录目标或登录命令已改变，未保留本机保存的密码；跳过 2 项：会话「a」: 主机地址不能为空；会话「b」: 端口无效: -5',
    ],
  ])('reports what an import brought, dropped and left out (%o)', (extras, text) => {
    expect(extrasText(extras)).toBe(text);
  });

  it('names files by the local date', () => {
    expect(ymd(new Date(2026, 0, 5))).toBe('20260105');
  });
});
