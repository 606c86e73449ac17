import { describe, expect, it } from 'vitest';
import { emptyFolderDefaults, type Folder, type Protocol } from '../bridge/records';
import { advancedChanges, newSession, nextSort, switchProtocol } from './sessionForm';

function folder(id: string, parentId: string, defaults: Partial<Folder['defaults']> = {}): Folder {
  return { id, name: id, parentId, sort: 0, color: 0, defaults: { ...emptyFolderDefaults(), ...defaults } };
}

const settings = { legacyDefault: true, defaultEncoding: 'utf-8' };

describe('new session in a folder', () => {
  const folders = [
    folder('root', '', { username: 'deploy', port: 2200 }),
    folder('mid', 'root'),
    folder('leaf', 'mid', { encoding: 'gbk' }),
    folder('telnet', '', { protocol: 'telnet' }),
    folder('loop-a', 'loop-b'),
    folder('loop-b', 'loop-a'),
  ];

  it.each([
    ['top level', '', { username: 'root', port: 22, encoding: 'utf-8', protocol: 'ssh' }],
    ['child of a folder whose parent says deploy', 'mid', { username: 'deploy', port: 2200, encoding: 'utf-8' }],
    ['nearest folder with any default wins whole', 'leaf', { username: 'root', port: 22, encoding: 'gbk' }],
    ['telnet folder gets port 23', 'telnet', { protocol: 'telnet', port: 23 }],
    ['a folder cycle ends without defaults', 'loop-a', { username: 'root', port: 22 }],
    ['a missing folder', 'gone', { username: 'root' }],
  ])('%s', (_name, folderId, expected) => {
    const s = newSession(folders, folderId, settings);
    expect(s).toMatchObject({ folderId, authType: 'password', termType: 'xterm-256color', proxyPort: 1080, ...expected });
    expect(s.legacy).toBe(true);
  });

  it('takes the default encoding from the settings', () => {
    expect(newSession([], '', { legacyDefault: false, defaultEncoding: 'gb18030' })).toMatchObject({
      encoding: 'gb18030',
      legacy: false,
    });
  });
});

describe('session editor rules', () => {
  it.each([
    ['ssh', 22, 'telnet', 23],
    ['ssh', 2222, 'telnet', 2222],
    ['telnet', 23, 'ssh', 22],
    ['telnet', 2323, 'ssh', 2323],
  ])('switching %s:%i to %s gives port %i', (from, port, to, expected) => {
    const s = { ...newSession([], '', settings), protocol: from as Protocol, port };
    expect(switchProtocol(s, to as Protocol).port).toBe(expected);
  });

  it('counts advanced values that differ from their defaults', () => {
    const s = newSession([], '', settings);
    expect(advancedChanges(s, settings)).toBe(0);
    expect(
      advancedChanges({ ...s, encoding: 'gbk', jumpSessionId: 'j', proxyType: 'socks5', legacy: false, initCommand: 'ls' }, settings),
    ).toBe(5);
  });

  it('puts a new session after the largest sort of its folder', () => {
    const base = newSession([], '', settings);
    const sessions = [
      { ...base, folderId: 'a', sort: 30 },
      { ...base, folderId: 'a', sort: 10 },
      { ...base, folderId: 'b', sort: 90 },
    ];
    expect(nextSort(sessions, 'a')).toBe(40);
    expect(nextSort(sessions, 'c')).toBe(0);
  });
});
