import { onBeforeUnmount, shallowRef, watch } from 'vue';
import type { Terminal } from '@xterm/xterm';
import { parseRules } from './highlight';
import { CommandBlocks, Highlighter, type Block, type HighlightsSaved, type SavedBlock } from './marks';

/** Highlights and blocks of an emulator that is being rebuilt, by absolute buffer line. */
export interface MarksSaved {
  highlights: HighlightsSaved;
  blocks: SavedBlock[];
}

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

  function detach(): void {
    highlighter?.dispose();
    cmdBlocks?.dispose();
    highlighter = null;
    cmdBlocks = null;
  }

  function save(): MarksSaved {
    return { highlights: highlighter?.save() ?? { spots: [], scanned: null }, blocks: cmdBlocks?.save() ?? [] };
  }

  /** After `attach` to a rebuilt emulator, once it holds the lines `saved` was taken from. */
  function restore(saved: MarksSaved): void {
    highlighter?.restore(saved.highlights);
    if (!cmdBlocks) return;
    cmdBlocks.restore(saved.blocks);
    blocks.value = [...cmdBlocks.list];
  }

  function markedTexts(): string[] {
    return highlighter?.markedTexts() ?? [];
  }

  watch(highlightRules, (rules) => highlighter?.setRules(parseRules(rules)));

  onBeforeUnmount(detach);

  return { blocks, attach, detach, save, restore, scan, openBlock, endBlock, blockOutput, markedTexts };
}
