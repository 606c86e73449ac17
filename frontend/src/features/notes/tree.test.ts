import { describe, expect, test } from 'vitest';
import type { Note, NoteFolder } from '../../bridge/methods';
import { ALL_NOTES, TOP_LEVEL, asTypedLines, folderRows, noteTitle, notesOf } from './tree';

const folder = (id: string, name: string, parentId = '', sort = 0): NoteFolder => ({ id, name, parentId, sort, color: 0 });
const note = (id: string, folderId: string, sort: number, updatedAt: number): Note => ({ id, folderId, title: id, sort, createdAt: 0, updatedAt });

describe('notes tree', () => {
  const folders = [folder('b', 'B'), folder('a', 'A'), folder('z', 'Z', '', -1), folder('a1', 'A1', 'a'), folder('x', 'X', 'gone')];

  test.each([
    ['expanded', [], ['z:0', 'a:0', 'a1:1', 'b:0', 'x:0']],
    ['with A collapsed', ['a'], ['z:0', 'a:0', 'b:0', 'x:0']],
  ])('folders by sort, then name, %s', (_, collapsed, want) => {
    expect(folderRows(folders, new Set(collapsed)).map((r) => `${r.folder.id}:${r.depth}`)).toEqual(want);
  });

  test('a folder cycle does not hang and every folder shows once', () => {
    const cyc = [folder('p', 'P', 'q'), folder('q', 'Q', 'p')];
    expect(folderRows(cyc, new Set()).map((r) => `${r.folder.id}:${r.depth}`)).toEqual(['p:0', 'q:1']);
  });

  test.each([
    [ALL_NOTES, ['n2', 'n1', 'n4', 'n3']],
    [TOP_LEVEL, ['n2', 'n1', 'n4']],
    ['a', ['n3']],
  ])('notes of %s by sort, then newest first', (node, want) => {
    const notes = [note('n1', '', 0, 10), note('n2', '', 0, 20), note('n3', 'a', 5, 30), note('n4', 'gone', 0, 5)];
    expect(notesOf(node, notes, folders).map((n) => n.id)).toEqual(want);
  });

  test('a blank title shows as 无标题', () => {
    expect([noteTitle('  '), noteTitle(' x ')]).toEqual(['无标题', 'x']);
  });

  test('a code block goes out as typed lines', () => {
    expect(asTypedLines('uptime\r\nwho\n\n')).toBe('uptime\rwho\r');
  });
});
