// The tunnels page: the saved tunnels with their live state, kept in step by "tunnel:state".
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { useBridge } from '../bridge';
import { errorText, invoke } from '../bridge/methods';
import type { Tunnel, TunnelState } from '../bridge/records';
import { applyState, checkTunnel } from '../features/tunnels/rules';
import { useNotifications } from './notifications';

const RELOAD_AFTER_MS = 300;

export const useTunnels = defineStore('tunnels', () => {
  const bridge = useBridge();
  const { toast, confirm } = useNotifications();
  const list = ref<TunnelState[]>([]);
  const loadError = ref('');

  async function load(): Promise<void> {
    try {
      list.value = (await invoke(bridge, 'TunnelList')) ?? [];
      loadError.value = '';
    } catch (err) {
      loadError.value = errorText(err);
    }
  }

  function onState(state: TunnelState): void {
    if (state && typeof state.id === 'string' && state.id) list.value = applyState(list.value, state);
  }

  /** True when saved. */
  async function save(t: Tunnel): Promise<boolean> {
    const problem = checkTunnel(t);
    if (problem) {
      toast(problem, 'error');
      return false;
    }
    try {
      await invoke(bridge, 'TunnelSave', t);
      toast('已保存', 'success');
      await load();
      return true;
    } catch (err) {
      toast(`保存失败：${errorText(err)}`, 'error');
      return false;
    }
  }

  /** `unlock` runs the password chain of the carrying session before a start. */
  async function toggle(t: TunnelState, unlock: () => Promise<boolean>): Promise<void> {
    try {
      if (t.running) {
        await invoke(bridge, 'TunnelStop', t.id);
        toast(`已停止 ${t.name}`, 'success');
      } else {
        if (!(await unlock())) return;
        await invoke(bridge, 'TunnelStart', t.id);
        toast(`已启动 ${t.name}`, 'success');
      }
    } catch (err) {
      toast(errorText(err), 'error');
    }
    setTimeout(() => void load(), RELOAD_AFTER_MS);
  }

  async function remove(t: TunnelState): Promise<void> {
    if (!(await confirm({ title: '删除隧道', message: `确定删除隧道「${t.name}」？`, okText: '删除', danger: true }))) return;
    try {
      await invoke(bridge, 'TunnelDelete', t.id);
      toast('已删除', 'success');
      await load();
    } catch (err) {
      toast(errorText(err), 'error');
    }
  }

  return { list, loadError, load, onState, save, toggle, remove };
});
