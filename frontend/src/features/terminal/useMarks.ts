import { onBeforeUnmount, shallowRef, watch } from 'vue';
import type { Terminal } from '@xterm/xterm';
import { parseRules } from './highlight';
import { CommandBlocks, Highlighter, type Block } from './marks';

/**
 * Highlights and command blocks of one terminal view, both on xterm.js markers (marks.ts): made when
 * the emulator opens, the highlight rules follow the settings, and both go before the emulator does.
 */
export function useMarks(highlightRules: () => string) {
  let highlighter: Highlighter | null = null;
  let cmdBlocks: CommandBlocks | null = null;
  const blocks = shallowRef<Block[]>([]);

  function attach(term: Terminal): void {
    highlighter = new Highlighter(term);
    highlighter.setRules(parseRules(highlightRules()));
    cmdBlocks = new CommandBlocks(term);
  }

  /** Highlights what was written since the last scan. */
  function scan(): void {
    highlighter?.scan();
  }

  function openBlock(line: string): void {
    if (!cmdBlocks) return;
    cmdBlocks.open(line);
    blocks.value = [...cmdBlocks.list];
  }

  /** The shell's end-of-command mark; true when it closed a block. */
  function endBlock(data: string): boolean {
    if (!cmdBlocks?.end(data)) return false;
    blocks.value = [...cmdBlocks.list];
    return true;
  }

  function blockOutput(index: number): string[] {
    return cmdBlocks?.output(index) ?? [];
  }

  watch(highlightRules, (rules) => highlighter?.setRules(parseRules(rules)));

  onBeforeUnmount(() => {
    highlighter?.dispose();
    cmdBlocks?.dispose();
    highlighter = null;
    cmdBlocks = null;
  });

  return { blocks, attach, scan, openBlock, endBlock, blockOutput };
}
