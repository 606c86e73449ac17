import { describe, expect, it } from 'vitest';
import { OutputHub, PENDING_LIMIT, type TermSink } from './outputHub';

function recorder() {
  const seen: string[] = [];
  const sink: TermSink = {
    data: (bytes) => seen.push(`data:${bytes.length > 64 ? `${bytes.length} bytes` : new TextDecoder().decode(bytes)}`),
    exit: (e) => seen.push(`exit:${e.code}`),
    note: (text) => seen.push(`note:${text}`),
  };
  return { seen, sink };
}

const data = (text: string) => ({ kind: 'data' as const, bytes: new TextEncoder().encode(text) });

describe('output hub', () => {
  it('hands what waited to the view that attaches, in order, then delivers directly', () => {
    const hub = new OutputHub();
    hub.deliver('t1', data('login: '));
    hub.deliver('t1', { kind: 'note', text: '提示' });
    const { seen, sink } = recorder();
    hub.attach('t1', sink);
    hub.deliver('t1', data('$ '));
    hub.deliver('t2', data('other'));
    expect(seen).toEqual(['data:login: ', 'note:提示', 'data:$ ']);
  });

  it('keeps at most 4 MiB for a view that is not there, dropping the oldest', () => {
    const hub = new OutputHub();
    const chunk = PENDING_LIMIT / 4;
    for (let i = 0; i < 6; i++) hub.deliver('t1', { kind: 'data', bytes: new Uint8Array(chunk).fill(48 + i) });
    const got: number[] = [];
    hub.attach('t1', { data: (b) => got.push(b[0]!), exit: () => {}, note: () => {} });
    expect(got).toEqual([50, 51, 52, 53]);
  });

  it('drops output of a terminal closed here until its exit, and stops at detach', () => {
    const hub = new OutputHub();
    const { seen, sink } = recorder();
    const detach = hub.attach('t1', sink);
    hub.close('t1');
    hub.deliver('t1', data('late'));
    hub.deliver('t1', { kind: 'exit', event: { id: 't1', code: 0, message: '' } });
    hub.deliver('t1', data('reused id'));
    detach();
    hub.deliver('t1', data('after detach'));
    expect(seen).toEqual(['data:reused id']);
  });
});
