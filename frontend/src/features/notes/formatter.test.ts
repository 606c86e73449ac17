import { describe, expect, test } from 'vitest';
import { blockAt, cursorAfter, failure, formatNote, formatterFor, reindent } from './formatter';

/** A note with the cursor written as "‸": the text without it and the cursor's offset. */
function at(src: string): [string, number] {
  const pos = src.indexOf('‸');
  return [src.replace('‸', ''), pos];
}

function apply(text: string, edit?: { from: number; to: number; insert: string }): string {
  return edit ? text.slice(0, edit.from) + edit.insert + text.slice(edit.to) : text;
}

describe('the code block at the cursor', () => {
  test.each([
    ['inside the code', 'intro\n```sql\nselect ‸1\n```\n', { lang: 'sql', code: 'select 1\n', raw: 'select 1', prefix: '' }],
    ['on the opening fence', '```sh‸\nls\n```\n', { lang: 'sh', code: 'ls\n', raw: 'ls', prefix: '' }],
    ['on the closing fence', '```sh\nls\n``‸`\n', { lang: 'sh', code: 'ls\n', raw: 'ls', prefix: '' }],
    ['in the second of two', '```a\nx\n```\n\n~~~py extra\n‸y\nz\n~~~\n', { lang: 'py', code: 'y\nz\n', raw: 'y\nz', prefix: '' }],
    ['in a block left open at the end', 'text\n```js\nlet a\n‸let b', { lang: 'js', code: 'let a\nlet b\n', raw: 'let a\nlet b', prefix: '' }],
    ['in a long fence left open over a shorter one', '````md\n‸a\n```', { lang: 'md', code: 'a\n```\n', raw: 'a\n```', prefix: '' }],
    ['in a block left open with a blank last line', '```js\nlet ‸a\n', { lang: 'js', code: 'let a\n', raw: 'let a', prefix: '' }],
    ['in an empty block', '```sql\n‸```\n', { lang: 'sql', code: '', raw: '', prefix: '' }],
    ['in a quote', '> ```sql\n> select ‸1\n> ```\n', { lang: 'sql', code: 'select 1\n', raw: '> select 1', prefix: '> ' }],
    ['in a list item', '- step\n\n  ```sh\n  ls‸\n  ```\n', { lang: 'sh', code: 'ls\n', raw: '  ls', prefix: '  ' }],
  ])('%s', (_, src, want) => {
    const [text, pos] = at(src);
    const b = blockAt(text, pos);
    expect(b).not.toBeNull();
    expect({ lang: b!.lang, code: b!.code, raw: text.slice(b!.from, b!.to), prefix: b!.prefix }).toEqual(want);
  });

  test.each([
    ['before any block', '‸intro\n```sh\nls\n```\n'],
    ['between blocks', '```sh\nls\n```\n‸\n```sh\npwd\n```\n'],
    ['after the last block', '```sh\nls\n```\nend‸'],
    ['in inline code', 'run `ls‸` here'],
  ])('none %s', (_, src) => {
    const [text, pos] = at(src);
    expect(blockAt(text, pos)).toBeNull();
  });
});

describe('language labels', () => {
  test.each([
    ['js', { kind: 'prettier', lang: 'javascript', parser: 'babel' }],
    ['JS', { kind: 'prettier', lang: 'javascript', parser: 'babel' }],
    ['ts', { kind: 'prettier', lang: 'typescript', parser: 'typescript' }],
    ['json', { kind: 'prettier', lang: 'json', parser: 'json' }],
    ['scss', { kind: 'prettier', lang: 'scss', parser: 'scss' }],
    ['vue', { kind: 'prettier', lang: 'vue', parser: 'vue' }],
    ['yml', { kind: 'prettier', lang: 'yaml', parser: 'yaml' }],
    ['md', { kind: 'prettier', lang: 'markdown', parser: 'markdown' }],
    ['gql', { kind: 'prettier', lang: 'graphql', parser: 'graphql' }],
    ['sql', { kind: 'sql', lang: 'sql', dialect: 'sql' }],
    ['mysql', { kind: 'sql', lang: 'mysql', dialect: 'mysql' }],
    ['mariadb', { kind: 'sql', lang: 'mariadb', dialect: 'mariadb' }],
    ['postgresql', { kind: 'sql', lang: 'postgresql', dialect: 'postgresql' }],
    ['pgsql', { kind: 'sql', lang: 'pgsql', dialect: 'postgresql' }],
    ['postgres', { kind: 'sql', lang: 'postgres', dialect: 'postgresql' }],
    ['sqlite', { kind: 'sql', lang: 'sqlite', dialect: 'sqlite' }],
    ['plsql', { kind: 'sql', lang: 'plsql', dialect: 'plsql' }],
    ['tsql', { kind: 'sql', lang: 'tsql', dialect: 'transactsql' }],
    ['mssql', { kind: 'sql', lang: 'mssql', dialect: 'transactsql' }],
    ['py', { kind: 'indent', lang: 'python', braces: false, lineComment: '#' }],
    ['sh', { kind: 'indent', lang: 'shell', braces: false, lineComment: '#' }],
    ['ini', { kind: 'indent', lang: 'ini', braces: false, lineComment: ';' }],
    ['go', { kind: 'indent', lang: 'go', braces: true, lineComment: '//' }],
    ['c++', { kind: 'indent', lang: 'c++', braces: true, lineComment: '//' }],
    ['rs', { kind: 'indent', lang: 'rust', braces: true, lineComment: '//' }],
    ['nginx', { kind: 'indent', lang: 'nginx', braces: true, lineComment: '#' }],
    ['brainfuck', null],
    ['', null],
  ])('%j', (label, want) => {
    expect(formatterFor(label)).toEqual(want);
  });
});

describe('formatting a note', () => {
  test.each([
    [
      'a messy sql block',
      'q\n```sql\nselect id,name from users where id=1‸\n```\nafter\n',
      'q\n```sql\nselect\n  id,\n  name\nfrom\n  users\nwhere\n  id = 1\n```\nafter\n',
      '已格式化（sql）',
    ],
    ['sql already formatted', '```sql\nselect\n  ‸1\n```\n', null, '已是最佳格式'],
    ['a postgres dialect block', '```pgsql\nselect a::int from t‸\n```\n', '```pgsql\nselect\n  a::int\nfrom\n  t\n```\n', '已格式化（pgsql）'],
    ['an empty block', '```sql\n‸```\n', null, '代码块是空的'],
    ['a block of blanks', '```js\n  ‸\n\n```\n', null, '代码块是空的'],
    ['an unsupported language', '```brainfuck\n+‸+\n```\n', null, '该语言暂不支持格式化（brainfuck）'],
    ['an unlabelled block', '```\nselect ‸1\n```\n', null, '该语言暂不支持格式化（未标注）'],
    ['javascript', '```js\nconst a={b:1}‸\n```\n', '```js\nconst a = { b: 1 };\n```\n', '已格式化（javascript）'],
    ['javascript already formatted', '```js\nconst a = { b: 1 };‸\n```\n', null, '已是最佳格式'],
    ['yaml', '```yml\na:   1\nb:\n    - x‸\n```\n', '```yml\na: 1\nb:\n  - x\n```\n', '已格式化（yaml）'],
    ['python with tabs and trailing blanks', '```py\ndef f():\n\treturn 1   ‸\n```\n', '```py\ndef f():\n  return 1\n```\n', '已格式化（python）'],
    ['python already indented', '```python\ndef f():\n  return 1‸\n```\n', null, '已是最佳缩进'],
    ['go by bracket depth', '```go\nfunc f() {\nif x {\nreturn‸\n}\n}\n```\n', '```go\nfunc f() {\n  if x {\n    return\n  }\n}\n```\n', '已格式化（go）'],
    ['a block in a quote', '> ```sql\n> select a,b from t‸\n> ```\n', '> ```sql\n> select\n>   a,\n>   b\n> from\n>   t\n> ```\n', '已格式化（sql）'],
    [
      'the note outside any block, code left alone',
      '#  Title‸\n* a\n* b\n\n```js\nx={}\n```\n',
      '# Title\n\n- a\n- b\n\n```js\nx={}\n```\n',
      '已格式化（markdown）',
    ],
    ['a tidy note', '# Title‸\n\n- a\n', null, '已是最佳格式'],
    ['a tidy note without a final newline', '# Title‸\n\n- a', null, '已是最佳格式'],
  ])('%s', async (_, src, want, message) => {
    const [text, pos] = at(src);
    const r = await formatNote(text, pos, 2);
    expect(r.message).toBe(message);
    expect(apply(text, r.edit)).toBe(want ?? text);
    if (want === null) expect(r.edit).toBeUndefined();
  });

  test('the tab size is the editor’s', async () => {
    const [text, pos] = at('```ts\nfunction f(){return 1}‸\n```\n');
    const r = await formatNote(text, pos, 4);
    expect(apply(text, r.edit)).toBe('```ts\nfunction f() {\n    return 1;\n}\n```\n');
  });

  test.each([
    ['javascript', '```js\nconst a = {b:1‸\n```\n', '格式化失败：Unexpected token'],
    ['json', '```json\n{"a":1,‸\n```\n', '格式化失败：Unexpected token'],
    ['sql', '```mysql\nSELECT * FROM (a‸\n```\n', '格式化失败：Parse error'],
  ])('a %s syntax error fails with the message cut to 200 characters', async (_, src, start) => {
    const [text, pos] = at(src);
    const r = await formatNote(text, pos, 2);
    expect(r.tone).toBe('error');
    expect(r.message.startsWith(start)).toBe(true);
    expect(r.message.length).toBeLessThanOrEqual('格式化失败：'.length + 200);
    expect(r.edit).toBeUndefined();
  });

  test('a long failure keeps its first 200 characters', () => {
    expect(failure(new Error('x'.repeat(199) + 'yz')).message).toBe(`格式化失败：${'x'.repeat(199)}y`);
    expect(failure('plain').message).toBe('格式化失败：plain');
  });
});

describe('re-indenting by bracket depth', () => {
  test.each([
    ['closing brackets on their own line', 'f(\na,\nb\n)\n', 'f(\n  a,\n  b\n)\n'],
    ['brackets in strings', 'if x {\ns := "}{"\nc := \'{\'\n}\n', 'if x {\n  s := "}{"\n  c := \'{\'\n}\n'],
    ['brackets in comments', 'void f() { // }\nx();\n/* {\n  ( */\n}\n', 'void f() { // }\n  x();\n  /* {\n  ( */\n}\n'],
    ['a lifetime is no quote', "fn f<'a>(x: &'a str) {\nx\n}\n", "fn f<'a>(x: &'a str) {\n  x\n}\n"],
    ['a raw string across lines', 'x := `{\n  keep\n`\ny\n', 'x := `{\n  keep\n`\ny\n'],
    ['more closers than openers', '}\n}\nx\n', '}\n}\nx\n'],
    ['blank lines lose their blanks', 'a {\n   \nb\n}\n', 'a {\n\n  b\n}\n'],
  ])('%s', (_, code, want) => {
    expect(reindent(code, 2, true, '//')).toBe(want);
  });

  test('nginx comments use #', () => {
    expect(reindent('server {\n# }\nlisten 80;\n}\n', 4, true, '#')).toBe('server {\n    # }\n    listen 80;\n}\n');
  });
});

describe('the cursor after formatting', () => {
  const text = 'ab\nselect a,b\nzz';
  const edit = { from: 3, to: 13, insert: 'select\n  a,\n  b' };
  test.each([
    ['before the change stays', 1, 1],
    ['on a line that still exists keeps its column', 3 + 'select'.length, 3 + 'select'.length],
    ['past the end of a shorter line stops at its end', 3 + 'select a,'.length, 3 + 'select'.length],
    ['after the change moves with the text', 15, 15 + edit.insert.length - 10],
  ])('%s', (_, pos, want) => {
    expect(cursorAfter(text, pos, edit)).toBe(want);
  });
});
