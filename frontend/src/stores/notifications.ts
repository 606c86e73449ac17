// Toasts and the confirm, prompt and choice dialogs: every feature store and view reports through here.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';

export interface Toast {
  id: number;
  type: 'info' | 'success' | 'warning' | 'error';
  message: string;
  actions: { label: string; run: () => void }[];
  placement: 'top' | 'bottom-right';
}

export interface DialogChoice {
  value: string;
  label: string;
  danger?: boolean;
}

export interface DialogRequest {
  id: number;
  kind: 'confirm' | 'prompt' | 'choose';
  title: string;
  message: string;
  okText: string;
  danger: boolean;
  password: boolean;
  /** A prompt's initial text. */
  value: string;
  /** A choice's buttons, besides 取消. */
  choices: DialogChoice[];
  resolve: (answer: string | boolean | null) => void;
}

export const useNotifications = defineStore('notifications', () => {
  const toasts = ref<Toast[]>([]);
  const dialogs = ref<DialogRequest[]>([]);
  const dialog = computed(() => dialogs.value[0] ?? null);
  let nextToast = 1;
  let nextDialog = 1;

  function toast(
    message: string,
    type: Toast['type'] = 'info',
    opts: { duration?: number; actions?: Toast['actions']; placement?: Toast['placement'] } = {},
  ): void {
    const id = nextToast++;
    toasts.value.push({ id, type, message, actions: opts.actions ?? [], placement: opts.placement ?? 'top' });
    setTimeout(() => dismissToast(id), opts.duration ?? 3600);
  }

  function dismissToast(id: number): void {
    toasts.value = toasts.value.filter((t) => t.id !== id);
  }

  function ask(kind: DialogRequest['kind'], opts: Partial<DialogRequest> & { title: string; message: string }) {
    return new Promise<string | boolean | null>((resolve) => {
      const id = nextDialog++;
      dialogs.value.push({
        kind,
        okText: '确定',
        danger: false,
        password: false,
        value: '',
        choices: [],
        ...opts,
        id,
        resolve: (answer) => {
          dialogs.value = dialogs.value.filter((d) => d.id !== id);
          resolve(answer);
        },
      });
    });
  }

  async function confirm(opts: { title: string; message: string; okText?: string; danger?: boolean }): Promise<boolean> {
    return (await ask('confirm', opts)) === true;
  }

  async function prompt(opts: { title: string; message: string; okText?: string; password?: boolean; value?: string }): Promise<string | null> {
    const answer = await ask('prompt', opts);
    return typeof answer === 'string' ? answer : null;
  }

  /** One of several answers; null when cancelled. */
  async function choose<T extends string>(opts: { title: string; message: string; choices: (DialogChoice & { value: T })[] }): Promise<T | null> {
    const answer = await ask('choose', opts);
    return typeof answer === 'string' ? (answer as T) : null;
  }

  /** For entries whose back-end part comes later: say so instead of failing. */
  function notYet(what: string): void {
    toast(`${what}暂不可用：此版本尚未提供该功能`, 'warning');
  }

  return { toasts, dialogs, dialog, toast, dismissToast, confirm, prompt, choose, notYet };
});
