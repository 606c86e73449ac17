// Commands that destroy data or stop a server, checked before Enter or a paste sends them.

// A command position: the line start or after ; & | and white space, optionally behind sudo.
const AT_COMMAND = String.raw`(?:^|[;&|]\s*)(?:sudo\s+)?`;
const BLOCK_DEVICE = String.raw`/dev/(?:sd|nvme|hd|vd)[a-z0-9]*`;

const COMMAND_PATTERNS: RegExp[] = [
  String.raw`rm\s+(?:[^;&|\s-][^;&|\s]*\s+)*-[a-zA-Z]*[rR][a-zA-Z]*f`,
  String.raw`rm\s+(?:[^;&|\s-][^;&|\s]*\s+)*-[a-zA-Z]*f[a-zA-Z]*[rR]`,
  String.raw`mkfs(?:\.[a-z0-9]+)?\b`,
  String.raw`dd\s[^;&|]*\bof=${BLOCK_DEVICE}`,
  String.raw`(?:shutdown|reboot|poweroff|halt)\b`,
  String.raw`init\s+[06]\b`,
  String.raw`chmod\s+-R\s+777\s+/(?=\s|$|[;&|])`,
].map((p) => new RegExp(AT_COMMAND + '(' + p + ')', 'g'));

const ANYWHERE_PATTERNS: RegExp[] = [
  new RegExp(String.raw`>\s*${BLOCK_DEVICE}`, 'g'),
  /:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:/g,
];

/** The dangerous commands in one input line, each as the part of the line that runs it. */
export function findDangerous(line: string): string[] {
  const text = line.trim();
  const found: string[] = [];
  const add = (s: string) => {
    const t = s.trim();
    if (t && !found.includes(t)) found.push(t);
  };
  for (const re of COMMAND_PATTERNS) {
    re.lastIndex = 0;
    for (let m = re.exec(text); m; m = re.exec(text)) {
      // From the command to the end of its segment, so the user sees what it would act on.
      const start = m.index + m[0].length - (m[1]?.length ?? 0);
      const sudo = /sudo\s+$/.exec(text.slice(0, start));
      const from = sudo ? start - sudo[0].length : start;
      const rest = text.slice(start);
      const end = rest.search(/[;&|]/);
      add(text.slice(from, end < 0 ? text.length : start + end));
      if (m[0].length === 0) re.lastIndex++;
    }
  }
  for (const re of ANYWHERE_PATTERNS) {
    re.lastIndex = 0;
    for (let m = re.exec(text); m; m = re.exec(text)) add(m[0]);
  }
  return found;
}

export const DANGER_TITLE = '高危命令确认';

export function dangerMessage(commands: string[]): string {
  const shown = commands
    .slice(0, 5)
    .map((c) => `「${c}」`)
    .join('、');
  const more = commands.length > 5 ? ` 等 ${commands.length} 条` : '';
  return `即将发送高危命令：${shown}${more}。该操作可能删除数据或中断服务，确认执行？`;
}

/** Pasted text as lines: CRLF and CR become LF, blank lines do not count. */
export function pasteLines(text: string): string[] {
  return text
    .replace(/\r\n?/g, '\n')
    .split('\n')
    .filter((l) => l.trim() !== '');
}

export type PasteCheck =
  | { kind: 'none' }
  | { kind: 'multi'; message: string }
  | { kind: 'danger'; message: string };

/** Which confirmation a paste needs under the settings. */
export function checkPaste(
  text: string,
  opts: { pasteConfirm: boolean; dangerConfirm: boolean },
): PasteCheck {
  const lines = pasteLines(text);
  if (lines.length > 1) {
    if (!opts.pasteConfirm) return { kind: 'none' };
    return { kind: 'multi', message: `粘贴内容包含 ${lines.length} 行文本，可能连续执行多条命令。确认粘贴？` };
  }
  if (lines.length === 1 && opts.dangerConfirm) {
    const found = findDangerous(lines[0] ?? '');
    if (found.length) return { kind: 'danger', message: dangerMessage(found) };
  }
  return { kind: 'none' };
}
