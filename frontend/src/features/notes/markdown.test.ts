import { describe, expect, test } from 'vitest';
import { codeBlocks, renderMarkdown } from './markdown';

describe('markdown preview', () => {
  test.each([
    ['an image with an error handler', '<img src=x onerror="window.hacked=1">', 'onerror'],
    ['a script tag', '<script>window.hacked=1</script>', '<script'],
    ['a javascript link', '[x](javascript:alert(1)) <a href="javascript:alert(1)">y</a>', 'href="javascript'],
    ['an inline handler on raw html', '<a href="#" onclick="alert(1)">a</a>', 'onclick'],
    ['an iframe', '<iframe src="https://example.com"></iframe>', '<iframe'],
  ])('drops %s', (_, text, bad) => {
    expect(renderMarkdown(text).toLowerCase()).not.toContain(bad);
  });

  test('keeps ordinary markdown', () => {
    const html = renderMarkdown('# 标题\n\n**粗** `code`\n\n```sh\nls -la\n```\n');
    expect(html).toContain('<h1>标题</h1>');
    expect(html).toContain('<strong>粗</strong>');
    expect(html).toContain('ls -la');
    expect(html).toContain('data-block="0"');
  });

  test('draws task list items as checkboxes, ticked where the item is done', () => {
    const box = document.createElement('div');
    box.innerHTML = renderMarkdown('- [ ] 备份\n- [x] 重启\n- 普通\n');
    const boxes = [...box.querySelectorAll<HTMLInputElement>('li input[type=checkbox]')];
    expect(boxes.map((b) => [b.closest('li')!.textContent!.trim(), b.checked, b.disabled])).toEqual([
      ['备份', false, true],
      ['重启', true, true],
    ]);
  });

  test('finds the fenced code blocks with their language', () => {
    const text = 'intro\n```sh\nuptime\n```\n\n~~~\na\nb\n~~~\n';
    expect(codeBlocks(text)).toEqual([
      { lang: 'sh', code: 'uptime\n', from: 1, to: 3 },
      { lang: '', code: 'a\nb\n', from: 5, to: 8 },
    ]);
  });
});
