// Formatting a note: the fenced code block under the cursor by its language, or else the whole note
// as Markdown. The formatter libraries are loaded on first use; they are megabytes the page does not
// need until then.
import type { SqlLanguage } from 'sql-formatter';
import { codeBlocks } from './markdown';

export type Formatter =
  | { kind: 'sql'; lang: string; dialect: SqlLanguage }
  | { kind: 'prettier'; lang: string; parser: PrettierParser }
  | { kind: 'indent'; lang: string; braces: boolean; lineComment: string };

type PrettierParser = 'babel' | 'typescript' | 'json' | 'css' | 'scss' | 'less' | 'html' | 'vue' | 'yaml' | 'markdown' | 'graphql';

const SQL: Record<string, SqlLanguage> = {
  sql: 'sql',
  mysql: 'mysql',
  mariadb: 'mariadb',
  postgresql: 'postgresql',
  postgres: 'postgresql',
  pgsql: 'postgresql',
  psql: 'postgresql',
  sqlite: 'sqlite',
  sqlite3: 'sqlite',
  plsql: 'plsql',
  oracle: 'plsql',
  tsql: 'transactsql',
  mssql: 'transactsql',
  sqlserver: 'transactsql',
  transactsql: 'transactsql',
  bigquery: 'bigquery',
  db2: 'db2',
  hive: 'hive',
  redshift: 'redshift',
  snowflake: 'snowflake',
  spark: 'spark',
  sparksql: 'spark',
  trino: 'trino',
  presto: 'trino',
  duckdb: 'duckdb',
  clickhouse: 'clickhouse',
  tidb: 'tidb',
  singlestoredb: 'singlestoredb',
  n1ql: 'n1ql',
};

/** Label → [shown name, parser]. */
const PRETTIER: Record<string, [string, PrettierParser]> = {
  js: ['javascript', 'babel'],
  javascript: ['javascript', 'babel'],
  jsx: ['javascript', 'babel'],
  mjs: ['javascript', 'babel'],
  cjs: ['javascript', 'babel'],
  node: ['javascript', 'babel'],
  ts: ['typescript', 'typescript'],
  typescript: ['typescript', 'typescript'],
  tsx: ['typescript', 'typescript'],
  json: ['json', 'json'],
  json5: ['json', 'json'],
  jsonc: ['json', 'json'],
  css: ['css', 'css'],
  scss: ['scss', 'scss'],
  less: ['less', 'less'],
  html: ['html', 'html'],
  htm: ['html', 'html'],
  vue: ['vue', 'vue'],
  yaml: ['yaml', 'yaml'],
  yml: ['yaml', 'yaml'],
  md: ['markdown', 'markdown'],
  markdown: ['markdown', 'markdown'],
  graphql: ['graphql', 'graphql'],
  gql: ['graphql', 'graphql'],
};

/** Label → [shown name, brace language, line comment]: these only get their indentation tidied. */
const INDENT: Record<string, [string, boolean, string]> = {
  py: ['python', false, '#'],
  python: ['python', false, '#'],
  sh: ['shell', false, '#'],
  bash: ['shell', false, '#'],
  zsh: ['shell', false, '#'],
  shell: ['shell', false, '#'],
  console: ['shell', false, '#'],
  ps1: ['powershell', false, '#'],
  powershell: ['powershell', false, '#'],
  ini: ['ini', false, ';'],
  conf: ['conf', false, '#'],
  toml: ['toml', false, '#'],
  properties: ['properties', false, '#'],
  xml: ['xml', false, ''],
  dockerfile: ['dockerfile', false, '#'],
  docker: ['dockerfile', false, '#'],
  ruby: ['ruby', false, '#'],
  rb: ['ruby', false, '#'],
  lua: ['lua', false, '--'],
  go: ['go', true, '//'],
  golang: ['go', true, '//'],
  java: ['java', true, '//'],
  kotlin: ['kotlin', true, '//'],
  kt: ['kotlin', true, '//'],
  c: ['c', true, '//'],
  h: ['c', true, '//'],
  cpp: ['c++', true, '//'],
  'c++': ['c++', true, '//'],
  cc: ['c++', true, '//'],
  cxx: ['c++', true, '//'],
  hpp: ['c++', true, '//'],
  cs: ['c#', true, '//'],
  csharp: ['c#', true, '//'],
  rust: ['rust', true, '//'],
  rs: ['rust', true, '//'],
  php: ['php', true, '//'],
  swift: ['swift', true, '//'],
  scala: ['scala', true, '//'],
  dart: ['dart', true, '//'],
  nginx: ['nginx', true, '#'],
};

/** The formatter for a fence's language label, or null when there is none. */
export function formatterFor(label: string): Formatter | null {
  const key = label.trim().toLowerCase();
  if (SQL[key]) return { kind: 'sql', lang: key, dialect: SQL[key] };
  const p = PRETTIER[key];
  if (p) return { kind: 'prettier', lang: p[0], parser: p[1] };
  const i = INDENT[key];
  if (i) return { kind: 'indent', lang: i[0], braces: i[1], lineComment: i[2] };
  return null;
}

export interface BlockAt {
  lang: string;
  /** Markdown-it's content of the block: container indentation removed, ends in a newline unless empty. */
  code: string;
  /** Offsets in the note of the raw content lines (without the fence lines; empty range when none). */
  from: number;
  to: number;
  /** What each content line starts with because of the container (list item, quote). */
  prefix: string;
}

/** The fenced code block whose lines (fence lines included) hold `pos`, or null. */
export function blockAt(text: string, pos: number): BlockAt | null {
  const lines = text.split('\n');
  const starts: number[] = [];
  let at = 0;
  for (const l of lines) {
    starts.push(at);
    at += l.length + 1;
  }
  const lineEnd = (n: number) => starts[n]! + lines[n]!.length;
  let line = 0;
  while (line + 1 < starts.length && starts[line + 1]! <= pos) line++;
  for (const b of codeBlocks(text)) {
    if (line < b.from || line > b.to) continue;
    // The content's own line count says where it ends: a block left open has no closing line.
    const first = b.from + 1;
    const last = b.from + (b.code.match(/\n/g)?.length ?? 0) + (b.code && !b.code.endsWith('\n') ? 1 : 0);
    const open = lines[b.from]!;
    const prefix = open.slice(0, open.search(/[`~]/)).replace(/[^>\s]/g, ' ');
    if (first > last) {
      const p = lineEnd(b.from) + 1;
      return { lang: b.lang, code: '', from: Math.min(p, text.length), to: Math.min(p, text.length), prefix };
    }
    const code = b.code.endsWith('\n') ? b.code : `${b.code}\n`;
    return { lang: b.lang, code, from: starts[first]!, to: lineEnd(last), prefix };
  }
  return null;
}

export interface Outcome {
  message: string;
  tone: 'info' | 'success' | 'warning' | 'error';
  /** The replacement, when anything changed. */
  edit?: { from: number; to: number; insert: string };
}

/** The failure toast: the message cut to 200 characters. */
export function failure(err: unknown): Outcome {
  const msg = err instanceof Error ? err.message : String(err);
  return { message: `格式化失败：${msg.slice(0, 200)}`, tone: 'error' };
}

/** Formats the block under `pos`, or the whole note when the cursor is in no block. */
export async function formatNote(text: string, pos: number, tabSize: number): Promise<Outcome> {
  const block = blockAt(text, pos);
  try {
    if (!block) {
      // Whether the note ends in a newline is the writer's choice, not a formatting fault.
      const formatted = await runPrettier(text, 'markdown', tabSize);
      const out = text.endsWith('\n') ? formatted : formatted.replace(/\n$/, '');
      if (out === text) return { message: '已是最佳格式', tone: 'info' };
      return { message: '已格式化（markdown）', tone: 'success', edit: { from: 0, to: text.length, insert: out } };
    }
    if (!block.code.trim()) return { message: '代码块是空的', tone: 'info' };
    const f = formatterFor(block.lang);
    if (!f) return { message: `该语言暂不支持格式化（${block.lang || '未标注'}）`, tone: 'warning' };
    const out = withNewline(await formatCode(f, block.code, tabSize));
    if (out === block.code) return { message: f.kind === 'indent' ? '已是最佳缩进' : '已是最佳格式', tone: 'info' };
    const insert = out
      .slice(0, -1)
      .split('\n')
      .map((l) => (l ? block.prefix + l : block.prefix.trimEnd()))
      .join('\n');
    return { message: `已格式化（${f.lang}）`, tone: 'success', edit: { from: block.from, to: block.to, insert } };
  } catch (err) {
    return failure(err);
  }
}

function withNewline(s: string): string {
  return s.replace(/\s+$/, '') + '\n';
}

export async function formatCode(f: Formatter, code: string, tabSize: number): Promise<string> {
  switch (f.kind) {
    case 'sql': {
      const { format } = await import('sql-formatter');
      return format(code, { language: f.dialect, tabWidth: tabSize });
    }
    case 'prettier':
      return runPrettier(code, f.parser, tabSize);
    case 'indent':
      return reindent(code, tabSize, f.braces, f.lineComment);
  }
}

async function runPrettier(code: string, parser: PrettierParser, tabSize: number): Promise<string> {
  const [{ format }, plugins] = await Promise.all([import('prettier/standalone'), pluginsFor(parser)]);
  return format(code, { parser, plugins, tabWidth: tabSize, useTabs: false });
}

async function pluginsFor(parser: PrettierParser) {
  switch (parser) {
    case 'babel':
    case 'json':
      return Promise.all([import('prettier/plugins/babel'), import('prettier/plugins/estree')]);
    case 'typescript':
      return Promise.all([import('prettier/plugins/typescript'), import('prettier/plugins/estree')]);
    case 'css':
    case 'scss':
    case 'less':
      return [await import('prettier/plugins/postcss')];
    case 'html':
    case 'vue':
      return [await import('prettier/plugins/html')];
    case 'yaml':
      return [await import('prettier/plugins/yaml')];
    case 'markdown':
      return [await import('prettier/plugins/markdown')];
    case 'graphql':
      return [await import('prettier/plugins/graphql')];
  }
}

/**
 * The indentation a language without a formatter here can honestly get: tabs at the start of a line
 * become spaces and trailing blanks go. For brace languages each line is then indented by its depth
 * in (), [] and {}, counted outside strings and comments; lines inside a block comment or a string
 * that spans lines are left as they are.
 */
export function reindent(code: string, tabSize: number, braces: boolean, lineComment: string): string {
  const unit = ' '.repeat(tabSize);
  const lines = code.replace(/\n$/, '').split('\n');
  if (!braces) {
    return lines.map((l) => l.replace(/^[ \t]+/, (ws) => ws.replace(/\t/g, unit)).trimEnd()).join('\n') + '\n';
  }
  let depth = 0;
  let inside: '' | '*/' | '`' = '';
  const out: string[] = [];
  for (const raw of lines) {
    const line = raw.trimEnd();
    const body = line.trimStart();
    if (inside || !body) {
      out.push(inside ? line : '');
    } else {
      const closers = /^[)\]}]*/.exec(body)![0].length;
      out.push(unit.repeat(Math.max(0, depth - closers)) + body);
    }
    // Walk the line for brackets, skipping strings and comments.
    for (let i = 0; i < line.length; i++) {
      const c = line[i]!;
      if (inside === '*/') {
        if (line.startsWith('*/', i)) (inside = ''), i++;
        continue;
      }
      if (inside === '`') {
        if (c === '\\') i++;
        else if (c === '`') inside = '';
        continue;
      }
      if (lineComment && line.startsWith(lineComment, i)) break;
      if (lineComment === '//' && line.startsWith('/*', i)) {
        inside = '*/';
        i++;
      } else if (c === '`') {
        inside = '`';
      } else if (c === '"' || c === "'") {
        // A quote without its pair on the line (a Rust lifetime, an apostrophe) is no string.
        const end = closingQuote(line, i);
        if (end > 0) i = end;
      } else if ('([{'.includes(c)) {
        depth++;
      } else if (')]}'.includes(c)) {
        depth = Math.max(0, depth - 1);
      }
    }
  }
  return out.join('\n') + '\n';
}

function closingQuote(line: string, open: number): number {
  for (let i = open + 1; i < line.length; i++) {
    if (line[i] === '\\') i++;
    else if (line[i] === line[open]) return i;
  }
  return -1;
}

/** Where the cursor goes after `edit`: the same line and column of the replaced text, as near as it still exists. */
export function cursorAfter(text: string, pos: number, edit: { from: number; to: number; insert: string }): number {
  if (pos < edit.from) return pos;
  if (pos > edit.to) return pos + edit.insert.length - (edit.to - edit.from);
  const before = text.slice(edit.from, pos).split('\n');
  const lines = edit.insert.split('\n');
  const row = Math.min(before.length - 1, lines.length - 1);
  const col = Math.min(before[before.length - 1]!.length, lines[row]!.length);
  return edit.from + lines.slice(0, row).reduce((n, l) => n + l.length + 1, 0) + col;
}
