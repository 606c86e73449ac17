import { describe, expect, it } from 'vitest';
import type { FileEntry } from '../../bridge/records';
import {
  clampSplit,
  clickSelect,
  compressName,
  downloadTarget,
  isArchiveName,
  joinPath,
  lastName,
  moveFocus,
  moveWarnings,
  parentDir,
  planMove,
  refreshConcerns,
  renamedPath,
  sortEntries,
  storedSplit,
  visibleRows,
  withTarGz,
  type Expanded,
  MODE_BOXES,
  loadText,
  octalText,
  parseId,
  parseOctal,
  presetMode,
  toggleBit,
} from './rules';

function entry(path: string, isDir = false): FileEntry {
  return { name: lastName(path), path, size: 0, mode: '', modeRaw: 0, modTime: 0, isDir, isLink: false, uid: 0, gid: 0 };
}

describe('split ratio', () => {
  it.each([
    [undefined, 0.7],
    ['', 0.7],
    ['0.9', 0.7],
    ['0.1', 0.7],
    ['abc', 0.7],
    ['0.2', 0.2],
    ['0.8', 0.8],
    ['0.55', 0.55],
  ])('stored %j is used as %d', (text, want) => {
    expect(storedSplit(text)).toBe(want);
  });

  it.each([
    [0.05, 0.2],
    [0.95, 0.8],
    [0.5, 0.5],
    [NaN, 0.7],
  ])('dragged %d is kept at %d', (n, want) => {
    expect(clampSplit(n)).toBe(want);
  });
});

describe('paths', () => {
  it.each([
    ['/home/u', 'a', '/home/u/a'],
    ['/home/u/', 'a', '/home/u/a'],
    ['/', 'etc', '/etc'],
    ['C:\\Users\\u', 'a.txt', 'C:\\Users\\u\\a.txt'],
    ['C:\\', 'a', 'C:\\a'],
  ])('join %j + %j', (dir, name, want) => {
    expect(joinPath(dir, name)).toBe(want);
  });

  it.each([
    ['/home/u/a', '/home/u'],
    ['/home', '/'],
    ['/', '/'],
    ['/home/u/', '/home'],
    ['C:\\x\\y', 'C:\\x'],
    ['C:\\x', 'C:\\'],
  ])('parent of %j', (path, want) => {
    expect(parentDir(path)).toBe(want);
  });

  it.each([
    ['/a/b/old.txt', 'new.txt', '/a/b/new.txt'],
    ['/top', 'x', '/x'],
    ['C:\\d\\old', 'new', 'C:\\d\\new'],
  ])('renaming %j to %j', (path, name, want) => {
    expect(renamedPath(path, name)).toBe(want);
  });
});

describe('tree rows and refreshes', () => {
  const top = [entry('/r/a', true), entry('/r/b', true), entry('/r/f.txt')];
  const expanded: Record<string, Expanded> = {
    '/r/a': { entries: [entry('/r/a/x', true), entry('/r/a/y.txt')], loading: false },
    '/r/a/x': { entries: [entry('/r/a/x/deep.txt')], loading: false },
  };

  it('puts the children of expanded directories right below them, indented', () => {
    expect(visibleRows(top, expanded).map((r) => `${r.depth}:${r.entry.path}`)).toEqual([
      '0:/r/a',
      '1:/r/a/x',
      '2:/r/a/x/deep.txt',
      '1:/r/a/y.txt',
      '0:/r/b',
      '0:/r/f.txt',
    ]);
  });

  it.each([
    ['/r', true],
    ['/r/', true],
    ['/r/a', true],
    ['/r/a/x', true],
    ['/r/b', false],
    ['/other', false],
    ['/', false],
  ])('a refresh of %j concerns the pane at /r: %s', (path, want) => {
    expect(refreshConcerns(path, '/r', expanded)).toBe(want);
  });

  it('sorts directories first, then by name regardless of case', () => {
    const list = [entry('/d/B.txt'), entry('/d/a.txt'), entry('/d/Zdir', true), entry('/d/adir', true)];
    expect(sortEntries(list).map((e) => e.name)).toEqual(['adir', 'Zdir', 'a.txt', 'B.txt']);
  });
});

describe('selection', () => {
  const order = ['/a', '/a/1', '/a/2', '/b', '/c'];

  it.each([
    ['a click selects one', { selected: ['/b', '/c'], anchor: '/b' }, '/a/1', {}, ['/a/1'], '/a/1'],
    ['Ctrl adds', { selected: ['/a'], anchor: '/a' }, '/c', { ctrl: true }, ['/a', '/c'], '/c'],
    ['Ctrl removes', { selected: ['/a', '/c'], anchor: '/a' }, '/a', { ctrl: true }, ['/c'], '/a'],
    ['Shift selects down to the click in display order', { selected: ['/a/1'], anchor: '/a/1' }, '/b', { shift: true }, ['/a/1', '/a/2', '/b'], '/a/1'],
    ['Shift selects up from the anchor', { selected: ['/c'], anchor: '/c' }, '/a/2', { shift: true }, ['/a/2', '/b', '/c'], '/c'],
    ['Shift without an anchor selects one', { selected: [], anchor: '' }, '/b', { shift: true }, ['/b'], '/b'],
    ['Shift after the anchor vanished selects one', { selected: [], anchor: '/gone' }, '/b', { shift: true }, ['/b'], '/b'],
  ])('%s', (_name, sel, path, mods, selected, anchor) => {
    expect(clickSelect(sel, order, path, mods)).toEqual({ selected, anchor });
  });

  it.each([
    ['ArrowDown', '/a', '/a/1'],
    ['ArrowDown', '/c', '/c'],
    ['ArrowUp', '/a', '/a'],
    ['ArrowUp', '/b', '/a/2'],
    ['ArrowDown', '', '/a'],
    ['Home', '/b', '/a'],
    ['End', '/a', '/c'],
    ['x', '/a', null],
  ])('%s from %j goes to %j', (key, focus, want) => {
    expect(moveFocus(order, focus, key)).toBe(want);
  });
});

describe('download target', () => {
  const now = new Date(2026, 2, 7, 9, 5, 3);
  it.each([
    ['plain into the local directory', '', 'plain', '/home/me', 'srv.example', '/home/me'],
    ['plain into the set folder, trimmed', '  /data/dl  ', 'plain', '/home/me', 'srv.example', '/data/dl'],
    ['hostdir', '', 'hostdir', '/home/me', 'srv.example', '/home/me/srv.example'],
    ['hostdir_ts with an empty setting', '', 'hostdir_ts', '/home/me', 'srv.example', '/home/me/srv.example/20260307_090503'],
    ['forbidden characters become one dash each run', '', 'hostdir', '/home/me', 'fe80::1', '/home/me/fe80-1'],
    ['a Windows base keeps backslashes', 'D:\\dl', 'hostdir_ts', '/home/me', 'a|b', 'D:\\dl\\a-b\\20260307_090503'],
    ['a blank host name falls back', '', 'hostdir', '/home/me', '   ', '/home/me/临时会话'],
  ])('%s', (_name, downloadDir, rule, localDir, host, want) => {
    expect(downloadTarget({ downloadDir, rule, localDir, host, name: '', now })).toBe(want);
  });

  it('uses the session name when the host is empty', () => {
    expect(downloadTarget({ downloadDir: '', rule: 'hostdir', localDir: '/l', host: '', name: 'web/01', now })).toBe('/l/web-01');
  });
});

describe('moves on the server', () => {
  it.each([
    ['a folder onto its own child', ['/p/dir'], '/p/dir/sub', { moving: [], intoSelf: ['/p/dir'], alreadyThere: [] }, ['不能移入目录自身或其子目录']],
    ['a folder onto itself', ['/p/dir'], '/p/dir', { moving: [], intoSelf: ['/p/dir'], alreadyThere: [] }, ['不能移入目录自身或其子目录']],
    ['a sibling with a common prefix is fine', ['/p/dir'], '/p/dir2', { moving: ['/p/dir'], intoSelf: [], alreadyThere: [] }, []],
    ['one of two into itself', ['/p/dir', '/p/f'], '/p/dir/sub', { moving: ['/p/f'], intoSelf: ['/p/dir'], alreadyThere: [] }, ['已跳过 1 个不能移入自身的项']],
    ['one entry already there', ['/p/f'], '/p', { moving: [], intoSelf: [], alreadyThere: ['/p/f'] }, ['该项已在目标目录']],
    ['several already there', ['/p/f', '/p/g', '/q/h'], '/p', { moving: ['/q/h'], intoSelf: [], alreadyThere: ['/p/f', '/p/g'] }, ['2 个项已在目标目录']],
    ['anything may move to the root', ['/p/f'], '/', { moving: ['/p/f'], intoSelf: [], alreadyThere: [] }, []],
  ])('%s', (_name, paths, target, plan, warnings) => {
    const got = planMove(paths, target);
    expect(got).toEqual(plan);
    expect(moveWarnings(got, paths.length)).toEqual(warnings);
  });
});

describe('archives', () => {
  it.each([
    [['/d/site'], 'site.tar.gz'],
    [['/d/site.tar.gz'], 'site.tar.gz'],
    [['/d/logs.TGZ'], 'logs.tar.gz'],
    [['/d/data.zip'], 'data.tar.gz'],
    [['/d/a.txt'], 'a.txt.tar.gz'],
    [['/d/a', '/d/b'], 'archive.tar.gz'],
  ])('compressing %j proposes %j', (paths, want) => {
    expect(compressName(paths)).toBe(want);
  });

  it.each([
    ['backup', 'backup.tar.gz'],
    [' backup.tar.gz ', 'backup.tar.gz'],
    ['x.TAR.GZ', 'x.TAR.GZ'],
  ])('the typed name %j becomes %j', (typed, want) => {
    expect(withTarGz(typed)).toBe(want);
  });

  it.each([
    ['a.tar.gz', true],
    ['A.TGZ', true],
    ['a.tar', true],
    ['a.zip', true],
    ['a.tar.bz2', false],
    ['.zip', false],
    ['notes.txt', false],
  ])('%j can be unpacked: %s', (name, want) => {
    expect(isArchiveName(name)).toBe(want);
  });
});


const utf8 = (s: string) => new TextEncoder().encode(s);

describe('loadText: what may be saved back', () => {
  const cases: { name: string; bytes: Uint8Array; truncated: boolean; text: string; readOnly: RegExp | '' }[] = [
    { name: 'plain UTF-8', bytes: utf8('a=1\n中文\n'), truncated: false, text: 'a=1\n中文\n', readOnly: '' },
    { name: 'empty file', bytes: new Uint8Array(), truncated: false, text: '', readOnly: '' },
    { name: 'cut at the limit', bytes: utf8('abc'), truncated: true, text: 'abc', readOnly: /^文件超过 512 KB，只显示开头部分/ },
    // A cut inside a multi-byte character is still a cut file, not a bad one.
    { name: 'cut mid-character', bytes: utf8('中').slice(0, 2), truncated: true, text: '\uFFFD', readOnly: /^文件超过/ },
    { name: 'Latin-1 bytes', bytes: new Uint8Array([0x63, 0x61, 0x66, 0xe9]), truncated: false, text: 'caf\uFFFD', readOnly: /UTF-8/ },
    { name: 'NUL early', bytes: utf8('ab\0cd'), truncated: false, text: 'ab\0cd', readOnly: /二进制/ },
    { name: 'NUL past 4000 chars', bytes: utf8('x'.repeat(4000) + '\0'), truncated: false, text: 'x'.repeat(4000) + '\0', readOnly: '' },
    { name: 'NUL within 4000 wide chars', bytes: utf8('中'.repeat(3999) + '\0'), truncated: false, text: '中'.repeat(3999) + '\0', readOnly: /二进制/ },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = loadText(c.bytes, c.truncated, 524288);
      expect(got.text).toBe(c.text);
      if (c.readOnly === '') expect(got.readOnly).toBe('');
      else expect(got.readOnly).toMatch(c.readOnly);
    });
  }
  it('names the editor limit in MiB', () => {
    expect(loadText(utf8('a'), true, 8 * 1024 * 1024).readOnly).toMatch(/^文件超过 8\.0 MB/);
  });
});

describe('permissions', () => {
  it('round-trips the lowest twelve bits through four octal digits', () => {
    const cases: [number, string][] = [
      [0o644, '0644'],
      [0o100755, '0755'], // a regular file's type bits are not part of it
      [0o4755, '4755'],
      [0o7777, '7777'],
      [0, '0000'],
    ];
    for (const [mode, text] of cases) {
      expect(octalText(mode)).toBe(text);
      expect(parseOctal(text)).toBe(mode & 0o7777);
    }
  });
  it('refuses what is not one to four octal digits', () => {
    for (const bad of ['', '8', '0x1', '17777', '-1', '6 44', 'rw-']) expect(parseOctal(bad)).toBeNull();
    expect(parseOctal(' 755 ')).toBe(0o755);
  });
  it('presets from the entry, 0644 when it has no bits', () => {
    expect(presetMode(0o100600)).toBe(0o600);
    expect(presetMode(0)).toBe(0o644);
    expect(presetMode(undefined)).toBe(0o644);
  });
  it('the nine boxes set and clear their own bit and keep the special bits', () => {
    let mode = 0o4000;
    for (const bit of MODE_BOXES) mode = toggleBit(mode, bit, true);
    expect(octalText(mode)).toBe('4777');
    mode = toggleBit(mode, MODE_BOXES[1]!, false); // owner write
    mode = toggleBit(mode, MODE_BOXES[8]!, false); // others execute
    expect(octalText(mode)).toBe('4576');
  });
});

describe('owner ids', () => {
  const cases: [string, number | null][] = [
    ['', -1],
    ['  ', -1],
    ['-1', -1],
    ['0', 0],
    ['1000', 1000],
    [' 42 ', 42],
    ['-2', null],
    ['1.5', null],
    ['root', null],
    ['1e3', null],
    ['99999999999999999999', null],
  ];
  for (const [text, want] of cases) it(JSON.stringify(text), () => expect(parseId(text)).toBe(want));
});

describe('archive names', () => {
  it('proposes the single entry without its archive ending, else archive', () => {
    const cases: [string[], string][] = [
      [['/srv/logs'], 'logs.tar.gz'],
      [['/srv/a.tar.gz'], 'a.tar.gz'],
      [['/srv/b.TGZ'], 'b.tar.gz'],
      [['/srv/c.zip'], 'c.tar.gz'],
      [['/srv/d.txt'], 'd.txt.tar.gz'],
      [['/srv/x', '/srv/y'], 'archive.tar.gz'],
    ];
    for (const [paths, want] of cases) expect(compressName(paths)).toBe(want);
  });
  it('appends .tar.gz unless the typed name has it', () => {
    expect(withTarGz('backup')).toBe('backup.tar.gz');
    expect(withTarGz('backup.tar.gz')).toBe('backup.tar.gz');
    expect(withTarGz('backup.tgz')).toBe('backup.tgz.tar.gz');
  });
});
