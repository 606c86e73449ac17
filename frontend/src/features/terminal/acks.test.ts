import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../../bridge/fake';
import { ACK_DELAY_MS, ACK_STEP, OutputAcks, termAcks } from './acks';

describe('terminal output acknowledgements', () => {
  let sent: number[];
  let acks: OutputAcks;
  beforeEach(() => {
    vi.useFakeTimers();
    sent = [];
    acks = new OutputAcks((n) => sent.push(n));
  });
  afterEach(() => vi.useRealTimers());

  it('acknowledges only what xterm.js has parsed, a batch per step, not a call per chunk', () => {
    const chunk = 16 * 1024;
    const callbacks = Array.from({ length: 20 }, () => acks.written(chunk));
    expect(sent).toEqual([]); // handed over, not yet shown
    for (const cb of callbacks.slice(0, 7)) cb();
    expect(sent).toEqual([]); // 112 KiB: below one step
    callbacks[7]!();
    expect(sent).toEqual([ACK_STEP]);
    for (const cb of callbacks.slice(8)) cb();
    expect(sent).toEqual([ACK_STEP, ACK_STEP]);
    vi.advanceTimersByTime(ACK_DELAY_MS);
    expect(sent).toEqual([ACK_STEP, ACK_STEP, 4 * chunk]);
    expect(sent.reduce((a, b) => a + b)).toBe(20 * chunk);
  });

  it('acknowledges a small remainder after a short delay, so a quiet terminal owes nothing', () => {
    acks.written(5)();
    acks.written(7)();
    vi.advanceTimersByTime(ACK_DELAY_MS - 1);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([12]);
    vi.advanceTimersByTime(10 * ACK_DELAY_MS);
    expect(sent).toEqual([12]);
  });

  it('runs the caller’s own callback after counting', () => {
    const then = vi.fn();
    acks.written(3, then)();
    expect(then).toHaveBeenCalledOnce();
  });

  it('on dispose acknowledges what xterm.js will never parse, once, and ignores late callbacks', () => {
    const first = acks.written(100);
    acks.written(50)();
    const late = acks.written(25);
    first();
    acks.dispose();
    expect(sent).toEqual([175]);
    late();
    acks.dispose();
    vi.advanceTimersByTime(10 * ACK_DELAY_MS);
    expect(sent).toEqual([175]);
  });

  it('sends TermAck for its terminal over the bridge, and a failed call is harmless', async () => {
    const bridge = new FakeBridge().handle('TermAck', () => {
      throw new Error('终端不存在');
    });
    const a = termAcks(bridge, 't1');
    a.written(ACK_STEP)();
    await vi.runAllTimersAsync();
    expect(bridge.calls).toEqual([{ method: 'TermAck', args: ['t1', ACK_STEP] }]);
  });
});
