// Quick commands in the terminal's menu: grouped by folder, placeholders expanded before sending.
import type { QuickCmd, QuickCmdFolder } from '../bridge/records';
import { bySortThenName } from './catalog';

export interface QuickGroup {
  /** Folder path such as "运维 / 日志"; empty for commands at the top level. */
  title: string;
  cmds: QuickCmd[];
}

/** Folders in tree order (sort, then name); folders without commands are left out. */
export function groupQuickCmds(cmds: QuickCmd[], folders: QuickCmdFolder[]): QuickGroup[] {
  const known = new Set(folders.map((f) => f.id));
  const groups: QuickGroup[] = [];
  const inFolder = (id: string) => cmds.filter((c) => c.folderId === id).sort(bySortThenName);
  const top = cmds.filter((c) => !c.folderId || !known.has(c.folderId)).sort(bySortThenName);
  if (top.length) groups.push({ title: '', cmds: top });
  const seen = new Set<string>();
  const walk = (parentId: string, path: string[]) => {
    for (const f of folders.filter((x) => x.parentId === parentId).sort(bySortThenName)) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      const title = [...path, f.name];
      const own = inFolder(f.id);
      if (own.length) groups.push({ title: title.join(' / '), cmds: own });
      walk(f.id, title);
    }
  };
  walk('', []);
  // Folders whose parent is gone (or that sit in a cycle) still show their commands.
  for (const f of folders.filter((x) => !seen.has(x.id)).sort(bySortThenName)) {
    seen.add(f.id);
    const own = inFolder(f.id);
    if (own.length) groups.push({ title: f.name, cmds: own });
  }
  return groups;
}

export const CLIPBOARD_PLACEHOLDER = '${{clipboard}}';

/**
 * The back end expands its placeholders first and the clipboard goes in last, as it is: copied text
 * that happens to hold "${{password}}" must never pull the stored password into a terminal.
 */
export async function expandQuickText(
  text: string,
  readClipboard: () => Promise<string>,
  expandRemote: (text: string) => Promise<string>,
): Promise<string> {
  let out = text;
  if (out.split(CLIPBOARD_PLACEHOLDER).join('').includes('${{')) out = await expandRemote(out);
  if (out.includes(CLIPBOARD_PLACEHOLDER)) {
    const clip = await readClipboard();
    out = out.split(CLIPBOARD_PLACEHOLDER).join(clip);
  }
  return out;
}
