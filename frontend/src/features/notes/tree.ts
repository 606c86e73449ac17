// The notes page's tree and lists.
import type { Note, NoteFolder } from '../../bridge/methods';

export const ALL_NOTES = '__all__';
export const TOP_LEVEL = '__top__';

const collator = new Intl.Collator('zh-CN');

export function byFolderOrder(a: NoteFolder, b: NoteFolder): number {
  return a.sort - b.sort || collator.compare(a.name, b.name);
}

export function byNoteOrder(a: Note, b: Note): number {
  return a.sort - b.sort || b.updatedAt - a.updatedAt;
}

export interface FolderRow {
  folder: NoteFolder;
  depth: number;
  hasChildren: boolean;
}

/** Folders in tree order, leaving out the insides of collapsed ones; orphans and cycles at the top. */
export function folderRows(folders: NoteFolder[], collapsed: Set<string>): FolderRow[] {
  const known = new Set(folders.map((f) => f.id));
  const rows: FolderRow[] = [];
  const seen = new Set<string>();
  const walk = (parent: string, depth: number) => {
    for (const f of folders.filter((x) => x.parentId === parent).sort(byFolderOrder)) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      const hasChildren = folders.some((x) => x.parentId === f.id);
      rows.push({ folder: f, depth, hasChildren });
      if (!collapsed.has(f.id)) walk(f.id, depth + 1);
      else markAll(f.id);
    }
  };
  const markAll = (parent: string) => {
    for (const f of folders.filter((x) => x.parentId === parent && !seen.has(x.id))) {
      seen.add(f.id);
      markAll(f.id);
    }
  };
  walk('', 0);
  const rest = (f: NoteFolder) => !seen.has(f.id);
  const orphansFirst = (a: NoteFolder, b: NoteFolder) => Number(known.has(a.parentId)) - Number(known.has(b.parentId)) || byFolderOrder(a, b);
  for (const f of folders.filter(rest).sort(orphansFirst)) {
    if (seen.has(f.id)) continue;
    seen.add(f.id);
    rows.push({ folder: f, depth: 0, hasChildren: folders.some((x) => x.parentId === f.id) });
    if (!collapsed.has(f.id)) walk(f.id, 1);
    else markAll(f.id);
  }
  return rows;
}

/** The notes a tree node lists: all of them, those without a (known) folder, or one folder's. */
export function notesOf(node: string, notes: Note[], folders: NoteFolder[]): Note[] {
  const known = new Set(folders.map((f) => f.id));
  const keep =
    node === ALL_NOTES ? () => true : node === TOP_LEVEL ? (n: Note) => !n.folderId || !known.has(n.folderId) : (n: Note) => n.folderId === node;
  return notes.filter(keep).sort(byNoteOrder);
}

export function noteTitle(title: string): string {
  return title.trim() || '无标题';
}

/** A code block's text as typed lines, each ended by CR. */
export function asTypedLines(code: string): string {
  return code
    .replace(/\r\n?/g, '\n')
    .replace(/\n+$/, '')
    .split('\n')
    .map((l) => `${l}\r`)
    .join('');
}
