// The keyboard tools around the workbench: command bar requests, global search, command manual,
// and the pages for history and notes.
import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import { useWorkbench } from './workbench';

export const useTools = defineStore('tools', () => {
  const wb = useWorkbench();
  const searchOpen = ref(false);
  const manualOpen = ref(false);
  /** Text for the command bar to take, with a counter so the same text can come twice. */
  const barFill = ref<{ text: string; seq: number } | null>(null);
  /** A note the notes page should open. */
  const noteToOpen = ref('');
  /** Asks the command bar to open its quick-command list; counts so the same ask can come twice. */
  const quickListAsk = ref(0);
  /** The terminal last shown, for pages that send to "the active terminal" while they are shown themselves. */
  const lastTermId = ref('');

  watch(
    () => wb.currentTerm?.id,
    (id) => {
      if (id) lastTermId.value = id;
    },
    { immediate: true },
  );

  /** Hands `text` to the command bar of the last terminal; false, and says so, when no terminal is open to show it. */
  function fillBar(text: string): boolean {
    if (!wb.mainTabs.some((t) => t.kind === 'term')) {
      wb.toast('没有打开的终端：先打开一个会话，命令才能填入命令栏', 'info');
      return false;
    }
    barFill.value = { text, seq: (barFill.value?.seq ?? 0) + 1 };
    const term = wb.tabs.find((t) => t.id === lastTermId.value) ?? wb.tabs.find((t) => t.kind === 'term');
    if (term) wb.activate(term.id);
    return true;
  }

  /** The quick commands live in the command bar, which only a terminal has. */
  function openQuickCommands(): void {
    const term = wb.tabs.find((t) => t.id === lastTermId.value && t.kind === 'term') ?? wb.tabs.find((t) => t.kind === 'term');
    if (!term) {
      wb.toast('没有打开的终端：快捷命令在终端下方的命令栏中', 'info');
      return;
    }
    wb.activate(term.id);
    quickListAsk.value++;
  }

  function openHistory(): void {
    if (!wb.tabs.some((t) => t.id === 'history'))
      wb.addTab({ id: 'history', kind: 'history', title: '命令历史', sessionId: '', closable: true, pinned: false, state: 'open', data: {} });
    else wb.activate('history');
  }

  function openNote(id: string): void {
    noteToOpen.value = id;
    wb.page = 'notes';
  }

  /** The open terminal tab the history page sends to, if any. */
  function activeTerminal() {
    const t = wb.tabs.find((x) => x.id === lastTermId.value);
    return t && t.kind === 'term' && t.state === 'open' ? t : null;
  }

  return { searchOpen, manualOpen, barFill, quickListAsk, noteToOpen, lastTermId, fillBar, openQuickCommands, openHistory, openNote, activeTerminal };
});
