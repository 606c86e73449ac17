// Notes arrive from imports and other computers while this page holds the bridge: whatever the
// Markdown turns into is cleaned before it reaches the DOM.
import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';
import taskLists from 'markdown-it-task-lists';

const md = new MarkdownIt({ html: true, linkify: true, breaks: false }).use(taskLists, { label: true });

// Each code block carries its number, so that the preview can send it to a terminal.
const fence = md.renderer.rules.fence!;
md.renderer.rules.fence = (tokens, idx, options, env, self) => {
  const counter = env as { blocks?: number };
  const n = counter.blocks ?? 0;
  counter.blocks = n + 1;
  return `<div class="code-block"><button type="button" class="send-block" data-block="${n}">发送到终端</button>${fence(tokens, idx, options, env, self)}</div>`;
};

export function renderMarkdown(text: string): string {
  return DOMPurify.sanitize(md.render(text, {}), { FORBID_TAGS: ['style', 'form'], FORBID_ATTR: ['style'] });
}

export interface CodeBlock {
  lang: string;
  code: string;
  /** Lines of the fence markers, 0-based, in the source. */
  from: number;
  to: number;
}

/** The fenced code blocks of a note, in order. */
export function codeBlocks(text: string): CodeBlock[] {
  return md
    .parse(text, {})
    .filter((t) => t.type === 'fence' && t.map)
    .map((t) => ({ lang: t.info.trim().split(/\s+/)[0] ?? '', code: t.content, from: t.map![0], to: t.map![1] - 1 }));
}
