import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BridgeError } from './types';
import { DISCONNECTED, WebSocketBridge, bridgeSocketUrl, type SocketLike } from './websocket';

class FakeSocket implements SocketLike {
  static made: FakeSocket[] = [];
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  readonly sent: unknown[] = [];

  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }

  send(data: string): void {
    this.sent.push(JSON.parse(data));
  }

  close(): void {}

  serverOpen(): void {
    this.onopen?.(new Event('open'));
  }

  serverSend(msg: unknown): void {
    const data = typeof msg === 'string' ? msg : JSON.stringify(msg);
    this.onmessage?.(new MessageEvent('message', { data }));
  }

  serverClose(): void {
    this.onerror?.(new Event('error'));
    this.onclose?.(new CloseEvent('close'));
  }
}

function lastSocket(): FakeSocket {
  const s = FakeSocket.made.at(-1);
  if (!s) throw new Error('no socket made');
  return s;
}

const URL = 'ws://127.0.0.1:1/bridge?token=t';
let bridges: WebSocketBridge[] = [];

function connect(): { bridge: WebSocketBridge; socket: FakeSocket } {
  const bridge = new WebSocketBridge(URL, FakeSocket);
  bridges.push(bridge);
  return { bridge, socket: lastSocket() };
}

function settled<T>(p: Promise<T>) {
  return p.then(
    (value) => ({ ok: true as const, value }),
    (err: unknown) => ({ ok: false as const, err }),
  );
}

beforeEach(() => {
  FakeSocket.made = [];
  bridges = [];
});

afterEach(() => {
  for (const b of bridges) b.dispose();
  vi.useRealTimers();
});

describe('WebSocketBridge calls', () => {
  it('matches answers to calls by id, in any order, ignoring frames it cannot use', async () => {
    const { bridge, socket } = connect();
    expect(socket.url).toBe(URL);
    socket.serverOpen();
    const a = bridge.call('GetAppState');
    const b = bridge.call('ListHosts', 'group-1', { limit: 2 });
    expect(socket.sent).toEqual([
      { id: 1, method: 'GetAppState', args: [] },
      { id: 2, method: 'ListHosts', args: ['group-1', { limit: 2 }] },
    ]);
    socket.serverSend('not json');
    socket.serverSend('[1,2]');
    socket.serverSend({ id: 99, result: 'stray' });
    socket.serverSend({ id: 2, result: ['h1'] });
    socket.serverSend({ id: 1, result: { version: '1.0.0' } });
    socket.serverSend({ id: 1, result: 'duplicate' });
    expect(await a).toEqual({ version: '1.0.0' });
    expect(await b).toEqual(['h1']);
  });

  it.each([
    ['error text', { error: '读取目录失败: 权限不足' }, { ok: false, message: '读取目录失败: 权限不足', code: undefined }],
    ['error text and code', { error: '保存失败: 远端文件已被修改', code: 'changed_on_server' }, { ok: false, message: '保存失败: 远端文件已被修改', code: 'changed_on_server' }],
    ['a code that is not text', { error: '记录不存在', code: 7 }, { ok: false, message: '记录不存在', code: undefined }],
    ['no result', {}, { ok: true, value: undefined }],
    ['null result', { result: null }, { ok: true, value: null }],
    ['falsy result', { result: 0 }, { ok: true, value: 0 }],
    ['empty error text', { error: '' }, { ok: false, message: '', code: undefined }],
  ])('settles an answer with %s', async (_name, answer, expected) => {
    const { bridge, socket } = connect();
    socket.serverOpen();
    const p = settled(bridge.call('M'));
    socket.serverSend({ id: 1, ...answer });
    const r = await p;
    if (r.ok) expect({ ok: true, value: r.value }).toEqual(expected);
    else {
      expect(r.err).toBeInstanceOf(BridgeError);
      expect({ ok: false, message: (r.err as BridgeError).message, code: (r.err as BridgeError).code }).toEqual(expected);
    }
  });

  it('queues calls made before the socket opens and sends them in order on open', async () => {
    const { bridge, socket } = connect();
    const a = bridge.call('First', 1);
    const b = bridge.call('Second');
    expect(socket.sent).toEqual([]);
    socket.serverOpen();
    expect(socket.sent).toEqual([
      { id: 1, method: 'First', args: [1] },
      { id: 2, method: 'Second', args: [] },
    ]);
    socket.serverSend({ id: 1, result: 'a' });
    socket.serverSend({ id: 2 });
    expect(await a).toBe('a');
    expect(await b).toBeUndefined();
  });

  it('rejects a call whose arguments cannot be encoded without touching the socket', async () => {
    const { bridge, socket } = connect();
    socket.serverOpen();
    await expect(bridge.call('M', 1n)).rejects.toBeInstanceOf(TypeError);
    expect(socket.sent).toEqual([]);
  });
});

describe('WebSocketBridge events', () => {
  it('delivers events with and without payload until unsubscribed', () => {
    const { bridge, socket } = connect();
    socket.serverOpen();
    const got: unknown[][] = [];
    const off = bridge.on('term:data', (...args: unknown[]) => got.push(args));
    bridge.on('other', () => got.push(['other']));
    socket.serverSend({ event: 'term:data', payload: { id: 's1', data: 'aGk=' } });
    socket.serverSend({ event: 'term:data' });
    socket.serverSend({ event: 'term:data', payload: null });
    off();
    socket.serverSend({ event: 'term:data', payload: 'late' });
    expect(got).toEqual([[{ id: 's1', data: 'aGk=' }], [], [null]]);
  });
});

describe('WebSocketBridge connection loss', () => {
  it('rejects queued and sent calls when the socket closes, and ignores late answers', async () => {
    vi.useFakeTimers();
    const { bridge, socket } = connect();
    const queued = settled(bridge.call('Queued'));
    socket.serverClose();
    vi.advanceTimersByTime(500);
    const next = lastSocket();
    expect(next).not.toBe(socket);
    next.serverOpen();
    expect(next.sent).toEqual([]);
    const sent = settled(bridge.call('Sent'));
    next.serverClose();
    next.serverSend({ id: 2, result: 'too late' });
    for (const r of [await queued, await sent]) {
      expect(r.ok).toBe(false);
      if (!r.ok) expect(r.err).toEqual(new Error(DISCONNECTED));
    }
  });

  it('reconnects with growing delays, resets them after a good connection, and keeps subscribers', async () => {
    vi.useFakeTimers();
    const { bridge, socket } = connect();
    const events: unknown[] = [];
    bridge.on('tick', (p) => events.push(p));
    socket.serverOpen();
    socket.serverClose();

    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      const before = FakeSocket.made.length;
      let waited = 0;
      while (FakeSocket.made.length === before && waited < 60_000) {
        vi.advanceTimersByTime(100);
        waited += 100;
      }
      waits.push(waited);
      if (i < 4) lastSocket().serverClose();
    }
    expect(waits).toEqual([500, 1000, 2000, 5000, 5000]);

    const live = lastSocket();
    live.serverOpen();
    live.serverSend({ event: 'tick', payload: 1 });
    expect(events).toEqual([1]);
    const p = bridge.call('AfterReconnect');
    expect(live.sent).toEqual([{ id: 1, method: 'AfterReconnect', args: [] }]);
    live.serverSend({ id: 1, result: 'ok' });
    expect(await p).toBe('ok');

    live.serverClose();
    const before = FakeSocket.made.length;
    vi.advanceTimersByTime(499);
    expect(FakeSocket.made.length).toBe(before);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.made.length).toBe(before + 1);
  });
});

describe('bridgeSocketUrl', () => {
  it.each([
    ['http:', '127.0.0.1:40123', 'abc', 'ws://127.0.0.1:40123/bridge?token=abc'],
    ['http:', '127.0.0.1:1', 'a+b/c= &#', 'ws://127.0.0.1:1/bridge?token=a%2Bb%2Fc%3D%20%26%23'],
    ['https:', 'localhost:9', 't', 'wss://localhost:9/bridge?token=t'],
  ])('%s//%s with token %j', (protocol, host, token, expected) => {
    expect(bridgeSocketUrl({ protocol, host }, token)).toBe(expected);
  });
});
