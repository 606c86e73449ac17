import { onBeforeUnmount, ref, watch, type Ref } from 'vue';
import { invoke, isUnknownMethod } from '../../bridge/methods';
import type { Bridge } from '../../bridge/types';
import type { Session } from '../../bridge/records';

export interface Latency {
  ms: number;
  ok: boolean;
}

const FIRST = 24;
const SETTLE_MS = 400;
const EVERY_MS = 30_000;

/**
 * Probes the first 24 listed sessions, all at once, 400 ms after the list changes and every 30 s;
 * skipped while the window is hidden or the previous round still runs. A back end without the probe
 * ends the rounds.
 */
export function useLatencyRounds(bridge: Bridge, listed: Ref<Session[]>) {
  const latency = ref<Record<string, Latency>>({});
  let running = false;
  let supported = true;
  let settle: ReturnType<typeof setTimeout> | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  async function round(): Promise<void> {
    if (running || !supported || document.hidden) return;
    const batch = listed.value.slice(0, FIRST).filter((s) => s.host);
    if (!batch.length) return;
    running = true;
    try {
      const results = await Promise.allSettled(
        batch.map((s) => invoke(bridge, 'ProbeLatency', s.host, s.port || (s.protocol === 'telnet' ? 23 : 22))),
      );
      if (results.some((r) => r.status === 'rejected' && isUnknownMethod(r.reason))) {
        supported = false;
        stop();
        return;
      }
      const next = { ...latency.value };
      results.forEach((r, i) => {
        next[batch[i]!.id] = r.status === 'fulfilled' ? { ms: r.value.ms, ok: r.value.ok } : { ms: 0, ok: false };
      });
      latency.value = next;
    } finally {
      running = false;
    }
  }

  function stop(): void {
    if (settle !== null) clearTimeout(settle);
    if (timer !== null) clearInterval(timer);
    settle = timer = null;
  }

  function restart(): void {
    stop();
    if (!supported) return;
    settle = setTimeout(() => void round(), SETTLE_MS);
    timer = setInterval(() => void round(), EVERY_MS);
  }

  // Only the ids matter: a reload that lists the same sessions does not restart the rounds.
  watch(() => listed.value.slice(0, FIRST).map((s) => `${s.id}@${s.host}:${s.port}`).join('|'), restart, { immediate: true });
  onBeforeUnmount(stop);
  return { latency };
}
