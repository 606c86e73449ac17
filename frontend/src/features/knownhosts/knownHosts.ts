// The host keys confirmed so far, as the back end keeps them.
import { ref } from 'vue';
import { useBridge } from '../../bridge';
import { errorText, invoke } from '../../bridge/methods';
import type { KnownHost } from '../../bridge/records';
import { useNotifications } from '../../stores/notifications';

export function useKnownHosts() {
  const bridge = useBridge();
  const notes = useNotifications();
  const hosts = ref<KnownHost[]>([]);
  const error = ref('');

  async function load(): Promise<void> {
    try {
      hosts.value = (await invoke(bridge, 'ListKnownHosts')) ?? [];
      error.value = '';
    } catch (err) {
      error.value = `读取可信主机失败：${errorText(err)}`;
    }
  }

  /** Asks first; the list is read again whatever the answer of the back end. */
  async function remove(h: KnownHost): Promise<void> {
    const ok = await notes.confirm({
      title: '删除可信主机',
      message: `删除 ${h.host}:${h.port} 的 ${h.keyType} 主机密钥？下次连接时将重新确认该主机的指纹。`,
      okText: '删除',
      danger: true,
    });
    if (!ok) return;
    try {
      await invoke(bridge, 'DeleteKnownHost', h.host, h.port, h.keyType);
      notes.toast('已删除可信主机', 'success');
    } catch (err) {
      notes.toast(`删除失败：${errorText(err)}`, 'error');
    }
    await load();
  }

  return { hosts, error, load, remove };
}

/** When a key was added, as local "YYYY-MM-DD HH:MM"; '' when unknown. */
export function addedText(seconds: number): string {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}
