import { computed, onBeforeUnmount, ref, type Ref } from 'vue';
import { invoke, isUnknownMethod } from '../../bridge/methods';
import type { Bridge } from '../../bridge/types';

/**
 * The latency badge of a connected pane: a probe 600 ms after `start` and every 10 s, skipped while
 * the window is hidden or `paused` says so. A failed probe reads "不可达" and the rounds go on; a back
 * end without the probe ends them.
 */
export function useLatencyBadge(bridge: Bridge, target: Ref<{ host: string; port: number } | null>, paused: () => boolean) {
  const latency = ref<{ ms: number; ok: boolean } | null>(null);
  let first: ReturnType<typeof setTimeout> | null = null;
  let every: ReturnType<typeof setInterval> | null = null;

  async function probe(): Promise<void> {
    const t = target.value;
    if (!t || paused() || document.hidden) return;
    try {
      const r = await invoke(bridge, 'ProbeLatency', t.host, t.port);
      latency.value = { ms: r.ms, ok: r.ok };
    } catch (err) {
      if (isUnknownMethod(err)) stop();
      else latency.value = { ms: 0, ok: false };
    }
  }

  function start(): void {
    stop();
    first = setTimeout(() => void probe(), 600);
    every = setInterval(() => void probe(), 10_000);
  }

  function stop(): void {
    if (first !== null) clearTimeout(first);
    if (every !== null) clearInterval(every);
    first = every = null;
  }

  const level = computed(() => {
    const l = latency.value;
    if (!l || !l.ok) return 'bad';
    return l.ms < 100 ? 'good' : l.ms < 300 ? 'warn' : 'bad';
  });

  onBeforeUnmount(stop);
  return { latency, level, start };
}
