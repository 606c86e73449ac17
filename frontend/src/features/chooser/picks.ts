// Browser mode's file dialogs: the back end asks with "dialog:pick" and waits for AnswerPick. The
// requests queue here; the file chooser shows the first.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { useBridge } from '../../bridge';
import { errorText, invoke } from '../../bridge/methods';
import { useNotifications } from '../../stores/notifications';

export type PickKind = 'open' | 'openMany' | 'folder' | 'save';

export interface PickFilter {
  name: string;
  pattern: string;
}

export interface PickRequest {
  reqId: string;
  kind: PickKind;
  title: string;
  defaultPath: string;
  filters: PickFilter[];
}

const KINDS: PickKind[] = ['open', 'openMany', 'folder', 'save'];
const DEFAULT_TITLES: Record<PickKind, string> = { open: '选择文件', openMany: '选择文件', folder: '选择文件夹', save: '导出文件' };

/** A file name matches a pattern list such as "*.txt;*.log" ("*.*" and "*" match everything). */
export function matchesFilter(name: string, filter: PickFilter | undefined): boolean {
  if (!filter) return true;
  return filter.pattern.split(';').some((p) => {
    const pat = p.trim().toLowerCase();
    if (!pat || pat === '*' || pat === '*.*') return true;
    return pat.startsWith('*') ? name.toLowerCase().endsWith(pat.slice(1)) : name.toLowerCase() === pat;
  });
}

/** The payload as sent, or null when it is not a request this page can answer. */
export function parsePick(p: unknown): PickRequest | null {
  if (!p || typeof p !== 'object') return null;
  const r = p as Record<string, unknown>;
  if (typeof r.reqId !== 'string' || !r.reqId || !KINDS.includes(r.kind as PickKind)) return null;
  const kind = r.kind as PickKind;
  const filters = Array.isArray(r.filters)
    ? r.filters.filter((f): f is PickFilter => !!f && typeof f.name === 'string' && typeof f.pattern === 'string')
    : [];
  return {
    reqId: r.reqId,
    kind,
    title: typeof r.title === 'string' && r.title ? r.title : DEFAULT_TITLES[kind],
    defaultPath: typeof r.defaultPath === 'string' ? r.defaultPath : '',
    filters,
  };
}

export const usePicks = defineStore('picks', () => {
  const bridge = useBridge();
  const { toast } = useNotifications();
  const queue = ref<PickRequest[]>([]);
  const current = computed(() => queue.value[0] ?? null);

  function onPick(payload: unknown): void {
    const req = parsePick(payload);
    if (req) queue.value = [...queue.value, req];
  }

  /** Answers the shown request; no paths means cancelled. */
  async function answer(paths: string[]): Promise<void> {
    const req = queue.value[0];
    if (!req) return;
    queue.value = queue.value.slice(1);
    try {
      await invoke(bridge, 'AnswerPick', req.reqId, paths);
    } catch (err) {
      toast(`选择失败：${errorText(err)}`, 'error');
    }
  }

  return { queue, current, onPick, answer };
});
