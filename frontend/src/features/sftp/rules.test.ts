import { describe, expect, it } from 'vitest';
import {
  MODE_BOXES,
  archiveExt,
  archiveName,
  loadText,
  octalText,
  parseId,
  parseOctal,
  presetMode,
  proposedArchive,
  remoteDir,
  toggleBit,
} from './rules';

const utf8 = (s: string) => new TextEncoder().encode(s);

describe('loadText: what may be saved back', () => {
  const cases: { name: string; bytes: Uint8Array; truncated: boolean; text: string; readOnly: RegExp | '' }[] = [
    { name: 'plain UTF-8', bytes: utf8('a=1\n中文\n'), truncated: false, text: 'a=1\n中文\n', readOnly: '' },
    { name: 'empty file', bytes: new Uint8Array(), truncated: false, text: '', readOnly: '' },
    { name: 'cut at the limit', bytes: utf8('abc'), truncated: true, text: 'abc', readOnly: /^文件超过 512 KiB，只显示开头部分/ },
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
    expect(loadText(utf8('a'), true, 8 * 1024 * 1024).readOnly).toMatch(/^文件超过 8 MiB/);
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
    for (const [paths, want] of cases) expect(proposedArchive(paths)).toBe(want);
  });
  it('appends .tar.gz unless the typed name has it', () => {
    expect(archiveName('backup')).toBe('backup.tar.gz');
    expect(archiveName('backup.tar.gz')).toBe('backup.tar.gz');
    expect(archiveName('backup.tgz')).toBe('backup.tgz.tar.gz');
  });
  it('knows the endings it can unpack', () => {
    expect(['a.tar.gz', 'a.TGZ', 'a.tar', 'a.zip', 'a.gz', '.zip'].map(archiveExt)).toEqual(['.tar.gz', '.tgz', '.tar', '.zip', '', '']);
  });
  it('takes the directory of a remote path', () => {
    expect(['/a/b/c.txt', '/c.txt', '/a/b/', 'x'].map(remoteDir)).toEqual(['/a/b', '/', '/a', '/']);
  });
});
