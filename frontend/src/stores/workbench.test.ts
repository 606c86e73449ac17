import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Session, Settings } from '../bridge/records';
import { useCatalogue } from './catalogue';
import { useTransfers } from './transfers';
import { type TermSink } from './workbench';
import { calls, session, settle, setup } from './workbench.fixture';

function recordingSink() {
  const seen: string[] = [];
  const sink: TermSink = {
    data: (bytes) => seen.push(`data:${new TextDecoder().decode(bytes)}`),
    exit: (e) => seen.push(`exit:${e.code}`),
    note: (text) => seen.push(`note:${text}`),
  };
  return { seen, sink };
}

describe('password chain', () => {
  it('asks for the target, then each "ask" jump host, target first, before opening', async () => {
    const { bridge, wb } = setup({
      sessions: [
        session('web', { authType: 'ask', username: 'deploy', jumpSessionId: 'hop1' }),
        session('hop1', { authType: 'ask', username: '', jumpSessionId: 'hop2' }),
        session('hop2', { authType: 'ask', username: 'ops' }),
      ],
      settings: { showConnLog: false },
    });
    await wb.boot();
    const opening = wb.openSession('web');
    const asked: string[] = [];
    for (const answer of ['pw-web', 'pw-hop1', 'pw-hop2']) {
      await settle();
      const d = wb.dialog!;
      expect(d.title).toBe('输入密码');
      asked.push(d.message);
      d.resolve(answer);
    }
    expect(await opening).not.toBeNull();
    expect(asked).toEqual(['为「web」输入 deploy 的密码', '为「hop1」输入 登录用户 的密码', '为「hop2」输入 ops 的密码']);
    expect(calls(bridge, 'SetSessionPassword')).toEqual([
      ['web', 'pw-web'],
      ['hop1', 'pw-hop1'],
      ['hop2', 'pw-hop2'],
    ]);
    expect(calls(bridge, 'TermOpen')).toEqual([['web', 120, 32]]);
  });

  it('a cancelled prompt stops the chain and the connection', async () => {
    const { bridge, wb } = setup({
      sessions: [session('web', { authType: 'ask', jumpSessionId: 'hop' }), session('hop', { authType: 'ask' })],
    });
    await wb.boot();
    const opening = wb.openSession('web');
    await settle();
    wb.dialog!.resolve('pw');
    await settle();
    wb.dialog!.resolve(null);
    expect(await opening).toBeNull();
    expect(calls(bridge, 'SetSessionPassword')).toEqual([['web', 'pw']]);
    expect(calls(bridge, 'TermOpen')).toEqual([]);
  });

  it('skips sessions that are open and stops after 8 hops or a cycle', async () => {
    const chain = Array.from({ length: 12 }, (_, i) =>
      session(`h${i}`, { authType: 'ask', jumpSessionId: i < 11 ? `h${i + 1}` : 'h0' }),
    );
    const { wb } = setup({ sessions: chain, settings: { showConnLog: false } });
    await wb.boot();
    const asked: string[] = [];
    const chainDone = wb.passwordChain(chain[0]!);
    for (;;) {
      await settle();
      const d = wb.dialog;
      if (!d) break;
      asked.push(d.message.slice(2, 4));
      d.resolve('x');
    }
    expect(await chainDone).toBe(true);
    expect(asked).toEqual(['h0', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'h7', 'h8']);
  });
});

describe('terminal output and end', () => {
  it('keeps output that arrives before the view attaches', async () => {
    const { bridge, wb } = setup({ sessions: [session('s')], settings: { showConnLog: false } });
    await wb.boot();
    const tab = await wb.openSession('s');
    bridge.emit('term:data', { id: tab!.id, data: btoa('login: ') });
    const { seen, sink } = recordingSink();
    wb.attachTerm(tab!.id, sink);
    bridge.emit('term:data', { id: tab!.id, data: btoa('$ ') });
    expect(seen).toEqual(['data:login: ', 'data:$ ']);
  });

  describe('automatic reconnect', () => {
    beforeEach(() => void vi.useFakeTimers());
    afterEach(() => void vi.useRealTimers());

    it('tries three times two seconds apart, then gives up with a hint', async () => {
      const { bridge, wb } = setup({ sessions: [session('s')], settings: { showConnLog: false } });
      await wb.boot();
      const tab = (await wb.openSession('s'))!;
      const { seen, sink } = recordingSink();
      wb.attachTerm(tab.id, sink);
      bridge.handle('TermOpen', () => {
        throw new Error('连接 s.example:22 失败: refused');
      });
      bridge.emit('term:exit', { id: tab.id, code: -1, message: 'EOF' });
      expect(wb.tabs[0]!.state).toBe('closed');
      await settle();
      expect(seen).toEqual(['exit:-1', 'note:── 连接已断开，正在自动重连（第 1/3 次）… ──']);
      await vi.advanceTimersByTimeAsync(1999);
      expect(calls(bridge, 'TermOpen')).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(calls(bridge, 'TermOpen')).toHaveLength(2);
      await vi.advanceTimersByTimeAsync(4000);
      expect(calls(bridge, 'TermOpen')).toHaveLength(4);
      expect(seen.slice(2)).toEqual([
        'note:── 连接已断开，正在自动重连（第 2/3 次）… ──',
        'note:── 连接已断开，正在自动重连（第 3/3 次）… ──',
        'note:── 自动重连失败（已尝试 3 次），可右键标签选「重新连接」──',
      ]);
      expect(wb.toasts).toEqual([]);
    });

    it('reopens in place, says so 350 ms later and returns to the tracked directory', async () => {
      const { bridge, wb } = setup({ sessions: [session('a'), session('s')], settings: { showConnLog: false } });
      await wb.boot();
      await wb.openSession('a');
      const tab = (await wb.openSession('s'))!;
      await settle();
      wb.setTermCwd('s', "/srv/it's");
      const { seen, sink } = recordingSink();
      wb.attachTerm(tab.id, sink);
      bridge.emit('term:exit', { id: tab.id, code: -1, message: 'EOF' });
      await vi.advanceTimersByTimeAsync(2000);
      const reopened = wb.tabs.find((t) => t.uid === tab.uid)!;
      expect(reopened).toMatchObject({ id: 't3', state: 'open', sessionId: 's' });
      expect(wb.tabs.filter((t) => t.kind === 'term').map((t) => t.id)).toEqual(['t1', 't3']);
      wb.attachTerm('t3', sink);
      await vi.advanceTimersByTimeAsync(350);
      expect(seen[seen.length - 1]).toBe('note:── 已自动重连 ──');
      await vi.advanceTimersByTimeAsync(50);
      expect(calls(bridge, 'TermWrite')).toEqual([['t3', btoa(`cd -- '/srv/it'\\''s'\n`)]]);
    });

    it.each([
      ['an ad-hoc terminal', { autoReconnect: true }, true],
      ['the setting off', { autoReconnect: false }, false],
    ])('never reconnects %s', async (_name, settings, adhoc) => {
      const { bridge, wb } = setup({ sessions: [session('s')], settings: { showConnLog: false, ...settings } });
      bridge.handle('TermOpenAdhoc', (s) => ({ id: 'ta', sessionId: `adhoc:${(s as Session).id}`, protocol: 'ssh', encoding: 'utf-8', serverVersion: '', hostKeyFp: '', viaJump: '' }));
      await wb.boot();
      const tab = adhoc ? await wb.openAdhoc(session('', { host: '10.0.0.9' })) : await wb.openSession('s');
      bridge.emit('term:exit', { id: tab!.id, code: 0, message: '' });
      await vi.advanceTimersByTimeAsync(10000);
      expect(calls(bridge, 'TermOpen').length).toBe(adhoc ? 0 : 1);
    });
  });
});

describe('workspace', () => {
  it('saves the terminals on quit and reopens them in order at the next start', async () => {
    const sessions = [session('a'), session('b')];
    const first = setup({ sessions, settings: { showConnLog: false } });
    await first.wb.boot();
    await first.wb.openSession('a');
    await first.wb.openSession('b');
    first.wb.activate(first.wb.tabs.find((t) => t.sessionId === 'a' && t.kind === 'term')!.id);
    await first.wb.quit();
    const text = first.saved.workspace![0] as string;
    expect(JSON.parse(text)).toEqual({ tabs: [{ sessionId: 'a', name: 'a' }, { sessionId: 'b', name: 'b' }], active: 'a' });
    expect(calls(first.bridge, 'ConfirmQuit')).toHaveLength(1);

    const second = setup({ sessions, workspace: text });
    await second.wb.boot();
    expect(calls(second.bridge, 'TermOpen')).toEqual([
      ['a', 120, 32],
      ['b', 120, 32],
    ]);
    expect(second.wb.tabs.filter((t) => t.kind === 'term').map((t) => t.sessionId)).toEqual(['a', 'b']);
    expect(second.wb.currentTerm?.sessionId).toBe('a');
    expect(second.wb.dialogs).toEqual([]);
  });

  it('quitting without terminals saves the empty text; the close request is acknowledged first', async () => {
    const { bridge, wb, saved } = setup({ settings: { closeAction: 'exit' } });
    await wb.boot();
    bridge.emit('app:close-request');
    await settle();
    expect(saved.workspace).toEqual(['']);
    expect(bridge.calls.map((c) => c.method).filter((m) => ['CloseRequestAck', 'WorkspaceSave', 'ConfirmQuit'].includes(m))).toEqual([
      'CloseRequestAck',
      'WorkspaceSave',
      'ConfirmQuit',
    ]);
  });
});

describe('pending saves', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  async function withPending() {
    const ctx = setup({ settings: { closeAction: 'exit' } });
    ctx.bridge.handle('SaveTransferHistory', () => undefined);
    await ctx.wb.boot();
    ctx.wb.uiSet('sterrow.ccView', 'fav');
    ctx.bridge.emit('sftp:job', { jobId: 'j1', kind: 'upload', state: 'start', name: 'a', done: 0, total: 0, filesDone: 0, filesTotal: 1, message: '' });
    ctx.wb.setLayoutWidth('side', 300);
    return ctx;
  }

  it('are written before the quit is confirmed', async () => {
    const { bridge, wb } = await withPending();
    await wb.quit();
    const order = bridge.calls.map((c) => c.method).filter((m) => ['SaveUiState', 'SaveTransferHistory', 'SaveSettings', 'ConfirmQuit'].includes(m));
    expect(order.slice(-1)).toEqual(['ConfirmQuit']);
    expect(calls(bridge, 'SaveUiState')).toEqual([[{ 'sterrow.ccView': 'fav' }]]);
    expect(calls(bridge, 'SaveTransferHistory')).toHaveLength(1);
    expect(calls(bridge, 'SaveSettings')[0]?.[0]).toMatchObject({ layoutSideW: 300 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls(bridge, 'SaveUiState')).toHaveLength(1);
    expect(calls(bridge, 'SaveTransferHistory')).toHaveLength(1);
    expect(calls(bridge, 'SaveSettings')).toHaveLength(1);
  });

  it('are dropped when the store is disposed', async () => {
    const { bridge, wb } = await withPending();
    wb.dispose();
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls(bridge, 'SaveUiState')).toEqual([]);
    expect(calls(bridge, 'SaveTransferHistory')).toEqual([]);
    expect(calls(bridge, 'SaveSettings')).toEqual([]);
  });
});

describe('boot and events', () => {
  it.each([
    ['an empty font and size 15', { fontFamily: '', fontSize: 15 }, true],
    ['size 0', { fontSize: 0 }, true],
    ['the user’s own font', { fontFamily: 'Fira Code', fontSize: 16 }, false],
  ])('migrates %s', async (_name, stored, changes) => {
    const { wb, saved } = setup({ settings: stored });
    await wb.boot();
    if (changes) {
      expect(saved.settings?.[0]).toMatchObject({ fontFamily: expect.stringMatching(/^"JetBrains Mono"/), fontSize: 14 });
      expect(wb.settings.fontFamily).toMatch(/^"JetBrains Mono"/);
    } else {
      expect(saved.settings).toBeUndefined();
    }
  });

  it('feeds the connection dialog: stages only rise, a repeated error line is dropped', async () => {
    const { bridge, wb } = setup({ sessions: [session('s')] });
    await wb.boot();
    let finish: (v: unknown) => void = () => {};
    bridge.handle('TermOpen', () => new Promise((resolve, reject) => (finish = () => reject(new Error('认证失败：x')))));
    const opening = wb.openSession('s');
    await settle();
    bridge.emit('conn:log', { sid: 's', kind: 'info', stage: 3, line: '正在协商' });
    bridge.emit('conn:log', { sid: 's', kind: 'info', stage: 2, line: '正在连接' });
    bridge.emit('conn:log', { sid: 'other', kind: 'info', stage: 4, line: '别的会话' });
    bridge.emit('conn:log', { sid: 's', kind: 'error', stage: 0, line: '认证失败：x' });
    bridge.emit('conn:log', { sid: 's', kind: 'error', stage: 0, line: '认证失败：x' });
    finish(null);
    await opening;
    const d = wb.connDialog!;
    expect(d.stage).toBe(3);
    expect(d.state).toBe('error');
    expect(d.lines.map((l) => `${l.kind}:${l.text}`)).toEqual(['info:正在协商', 'info:正在连接', 'error:认证失败：x']);
    expect(wb.toasts.map((t) => t.message)).toEqual(['打开终端失败：认证失败：x']);
  });

  it('drops an error equal to the previous error even with info lines between', async () => {
    const { bridge, wb } = setup({ sessions: [session('s')] });
    await wb.boot();
    let finish: (v: unknown) => void = () => {};
    bridge.handle('TermOpen', () => new Promise((_resolve, reject) => (finish = () => reject(new Error('认证失败：x')))));
    const opening = wb.openSession('s');
    await settle();
    bridge.emit('conn:log', { sid: 's', kind: 'error', stage: 4, line: '认证失败：x' });
    bridge.emit('conn:log', { sid: 's', kind: 'info', stage: 4, line: '重试' });
    bridge.emit('conn:log', { sid: 's', kind: 'error', stage: 4, line: '认证失败：x' });
    bridge.emit('conn:log', { sid: 's', kind: 'error', stage: 4, line: '认证失败：y' });
    finish(null);
    await opening;
    expect(wb.connDialog!.lines.map((l) => `${l.kind}:${l.text}`)).toEqual(['error:认证失败：x', 'info:重试', 'error:认证失败：y', 'error:认证失败：x']);
  });

  it('a failed reconnect by hand is told even with the connection log off', async () => {
    const { bridge, wb } = setup({ sessions: [session('s')], settings: { showConnLog: false, autoReconnect: false } });
    await wb.boot();
    const tab = (await wb.openSession('s'))!;
    bridge.emit('term:exit', { id: tab.id, code: -1, message: 'EOF' });
    bridge.handle('TermOpen', () => {
      throw new Error('连接被拒绝');
    });
    await wb.reconnect(tab.id);
    expect(wb.toasts.map((t) => t.message)).toEqual(['打开终端失败：连接被拒绝']);
  });

  it('answers host-key questions in order with ConfirmHostKey', async () => {
    const { bridge, wb } = setup();
    await wb.boot();
    const prompt = { host: 'h', port: 22, keyType: 'ssh-ed25519', fingerprint: 'SHA256:x', status: 'unknown', oldFingerprint: '' };
    bridge.emit('hostkey:prompt', { ...prompt, reqId: 'r1' });
    bridge.emit('hostkey:prompt', { ...prompt, reqId: 'r2' });
    expect(wb.hostKeyPrompt?.reqId).toBe('r1');
    await wb.answerHostKey(true, true);
    await wb.answerHostKey(false, false);
    expect(calls(bridge, 'ConfirmHostKey')).toEqual([
      ['r1', true, true],
      ['r2', false, false],
    ]);
    expect(wb.hostKeyPrompt).toBeNull();
  });

  it('tolerates back-end methods that do not exist yet', async () => {
    const { bridge, wb } = setup({ sessions: [session('s')], settings: { showConnLog: false } });
    await wb.boot();
    const tab = await wb.openSession('s');
    await settle();
    expect(tab).not.toBeNull();
    expect(calls(bridge, 'MonitorStart')).toHaveLength(1);
    expect(wb.tabs.map((t) => t.kind)).toEqual(['term', 'sftp']);
    expect(wb.termCwd).toEqual({ s: '/home/kvtest' });
    expect(wb.toasts).toEqual([]);
  });
});

describe('split panes', () => {
  async function splitSetup() {
    const ctx = setup({ sessions: [session('s')], settings: { showConnLog: false, autoReconnect: true } });
    await ctx.wb.boot();
    const tab = (await ctx.wb.openSession('s'))!;
    await settle();
    return { ...ctx, tab };
  }
  const splitOf = (wb: ReturnType<typeof setup>['wb']) => (wb.tabs.find((t) => t.kind === 'term')!.data as { split?: unknown }).split;

  beforeEach(() => window.localStorage.clear());

  it('opens a small second terminal with the stored ratio, clamped; a new direction keeps the partner', async () => {
    window.localStorage.setItem('sterrow.split.s.v', '0.95');
    window.localStorage.setItem('sterrow.split.s.h', '0.3');
    const { bridge, wb, tab } = await splitSetup();
    await wb.splitTerm(tab.id, 'v');
    expect(calls(bridge, 'TermOpen').slice(1)).toEqual([['s', 80, 24]]);
    expect(splitOf(wb)).toEqual({ dir: 'v', ratio: 0.8, termId: 't2' });
    await wb.splitTerm(tab.id, 'h');
    expect(splitOf(wb)).toEqual({ dir: 'h', ratio: 0.3, termId: 't2' });
    expect(calls(bridge, 'TermOpen')).toHaveLength(2);
    wb.setSplitRatio(tab.id, 0.1);
    expect(window.localStorage.getItem('sterrow.split.s.h')).toBe('0.2');
  });

  it('is refused for ad-hoc sessions', async () => {
    const { bridge, wb } = setup({ settings: { showConnLog: false } });
    bridge.handle('TermOpenAdhoc', () => ({ id: 'ta', sessionId: 'adhoc:x', protocol: 'ssh', encoding: 'utf-8', serverVersion: '', hostKeyFp: '', viaJump: '' }));
    await wb.boot();
    const tab = (await wb.openAdhoc(session('x')))!;
    await wb.splitTerm(tab.id, 'v');
    expect(wb.toasts.map((t) => t.message)).toEqual(['临时会话暂不支持分屏']);
    expect(calls(bridge, 'TermOpen')).toEqual([]);
  });

  it.each([
    ['the second pane ends: only it goes, the tab stays open', 't2', [], 'open'],
    ['the tab terminal ends: the second pane is closed too', 't1', [['t2']], 'closed'],
  ])('%s', async (_name, ended, closedByUs, state) => {
    const { bridge, wb, tab } = await splitSetup();
    await wb.splitTerm(tab.id, 'v');
    bridge.emit('term:exit', { id: ended, code: 0, message: '' });
    expect(splitOf(wb)).toBeUndefined();
    expect(calls(bridge, 'TermClose')).toEqual(closedByUs);
    expect(wb.tabs.find((t) => t.kind === 'term')!.state).toBe(state);
  });

  it('closing the tab closes both terminals', async () => {
    const { bridge, wb, tab } = await splitSetup();
    await wb.splitTerm(tab.id, 'h');
    await wb.closeTab(tab.id);
    expect(calls(bridge, 'TermClose').flat().sort()).toEqual(['t1', 't2']);
  });
});

describe('input sync', () => {
  it('mirrors keystrokes to the open, included terminals and second panes, never back to the source', async () => {
    const { bridge, wb } = setup({ sessions: [session('a'), session('b'), session('c'), session('d')], settings: { showConnLog: false } });
    await wb.boot();
    const a = (await wb.openSession('a'))!;
    const b = (await wb.openSession('b'))!;
    const c = (await wb.openSession('c'))!;
    const d = (await wb.openSession('d'))!;
    await wb.splitTerm(b.id, 'v'); // t5
    wb.setSyncOff(c.id, true);
    bridge.emit('term:exit', { id: d.id, code: 0, message: '' });
    bridge.calls.length = 0;

    wb.mirrorInput(a.id, a.id, 'x');
    expect(calls(bridge, 'TermWrite')).toEqual([]); // sync is off

    wb.syncInput = true;
    wb.mirrorInput(a.id, a.id, 'x');
    wb.mirrorInput(b.id, 't5', 'y');
    wb.mirrorInput(c.id, c.id, 'z'); // an excluded tab does not lead
    await settle();
    const b64 = (s: string) => btoa(s);
    expect(calls(bridge, 'TermWrite')).toEqual([
      [b.id, b64('x')],
      ['t5', b64('x')],
      [a.id, b64('y')],
      [b.id, b64('y')],
    ]);
  });

  it('sending a line reports how many terminals took it; no target is a warning', async () => {
    const { bridge, wb } = setup({ sessions: [session('a'), session('b'), session('c')], settings: { showConnLog: false } });
    await wb.boot();
    const a = (await wb.openSession('a'))!;
    await wb.syncSendLine(a.id, 'uptime');
    const b = (await wb.openSession('b'))!;
    await wb.openSession('c');
    bridge.handle('TermWrite', (id) => {
      if (id === b.id) throw new Error('终端不存在');
    });
    await wb.syncSendLine(a.id, 'uptime');
    expect(wb.toasts.map((t) => [t.type, t.message])).toEqual([
      ['warning', '同步目标为空：请在命令栏「同步」旁勾选至少一个终端'],
      ['warning', '已发送到 1/2 个终端'],
    ]);
    expect(calls(bridge, 'TermWrite').map((c) => c[1])).toEqual([btoa('uptime\n'), btoa('uptime\n')]);
  });
});

describe('transfers', () => {
  async function transferSetup(overwriteMode: string, conflicts: string[]) {
    const ctx = setup({ settings: { showConnLog: false, overwriteMode } });
    ctx.bridge
      .handle('SftpCheckConflicts', () => conflicts)
      .handle('SftpUpload', () => undefined)
      .handle('SftpDownload', () => undefined);
    await ctx.wb.boot();
    return ctx;
  }

  it.each([
    ['"skip" presets skip and sends the conflicts as the skip list', 'skip', 'skip', false, ['b.log'], '上传 2 个项 → /srv（跳过 1 个同名项）'],
    ['anything else presets overwrite', 'ask', 'overwrite', false, [], '上传 2 个项 → /srv'],
    ['a remembered choice is saved as the overwrite mode', 'ask', 'skip', true, ['b.log'], '上传 2 个项 → /srv（跳过 1 个同名项）'],
  ])('upload confirmation: %s', async (_name, mode, choice, remember, skip, text) => {
    const { bridge, wb, saved } = await transferSetup(mode, ['b.log']);
    await wb.startUpload('v1', ['/home/me/a.txt', 'C:\\logs\\b.log'], '/srv');
    expect(calls(bridge, 'SftpCheckConflicts')).toEqual([['v1', '/srv', ['a.txt', 'b.log']]]);
    expect(wb.uploadAsk).toMatchObject({ conflicts: ['b.log'], choice: mode === 'skip' ? 'skip' : 'overwrite', remember: false });
    wb.uploadAsk!.choice = choice as 'skip' | 'overwrite';
    wb.uploadAsk!.remember = remember;
    await wb.answerUpload(true);
    const [view, jobId, paths, dir, skipList] = calls(bridge, 'SftpUpload')[0]!;
    expect([view, paths, dir, skipList]).toEqual(['v1', ['/home/me/a.txt', 'C:\\logs\\b.log'], '/srv', skip]);
    expect(typeof jobId).toBe('string');
    expect(wb.toasts.map((t) => t.message)).toEqual([text]);
    expect((saved.settings?.[0] as Settings | undefined)?.overwriteMode).toBe(remember ? choice : undefined);
  });

  it('a cancelled confirmation starts nothing', async () => {
    const { bridge, wb } = await transferSetup('ask', []);
    await wb.startUpload('v1', ['/a'], '/srv');
    await wb.answerUpload(false);
    expect(calls(bridge, 'SftpUpload')).toEqual([]);
    expect(wb.uploadAsk).toBeNull();
  });

  it('retry repeats the same call under a new job id; a job from the history cannot', async () => {
    const { bridge, wb } = await transferSetup('skip', ['b']);
    await wb.startUpload('v1', ['/l/a', '/l/b'], '/srv');
    await wb.answerUpload(true);
    const first = calls(bridge, 'SftpUpload')[0]!;
    bridge.emit('sftp:job', { jobId: first[1], kind: 'upload', state: 'error', done: 0, total: 0, filesDone: 0, filesTotal: 0, message: '连接断开' });
    await wb.retryJob(first[1] as string);
    const again = calls(bridge, 'SftpUpload')[1]!;
    expect(again[1]).not.toBe(first[1]);
    expect([again[0], ...again.slice(2)]).toEqual([first[0], ...first.slice(2)]);
    await wb.retryJob('from-last-run');
    expect(wb.toasts.map((t) => t.message).slice(-2)).toEqual([
      '重试 2 个项（已传部分自动从断点续传）',
      '原始参数不可用，请重新发起传输（已传部分会自动续传）',
    ]);
  });

  it('an upload that finishes names the remote directory and asks that folder to refresh', async () => {
    const { bridge, wb } = await transferSetup('ask', []);
    await wb.startUpload('v1', ['/l/a'], '/srv/www');
    await wb.answerUpload(true);
    const jobId = calls(bridge, 'SftpUpload')[0]![1];
    const ev = { jobId, kind: 'upload', done: 1, total: 1, filesDone: 1, filesTotal: 1, localDir: '/l' };
    bridge.emit('sftp:job', { ...ev, state: 'start', name: 'a' });
    bridge.emit('sftp:job', { ...ev, state: 'done' });
    expect(wb.toasts.map((t) => t.message).pop()).toBe('上传完成：1 个项 → /srv/www');
    expect(wb.sftpRefresh['v1:remote']).toMatchObject({ path: '/srv/www' });
  });

  it('a file counts as skipped by its code, whatever its message says', async () => {
    const { bridge, wb } = await transferSetup('ask', []);
    await wb.startUpload('v1', ['/l/a'], '/srv/www');
    await wb.answerUpload(true);
    const jobId = calls(bridge, 'SftpUpload')[0]![1];
    const ev = { jobId, kind: 'upload', done: 0, total: 0, filesDone: 0, filesTotal: 3 };
    bridge.emit('sftp:job', { ...ev, state: 'file', name: 'a', message: '已跳过（同名已存在）', code: 'skipped' });
    bridge.emit('sftp:job', { ...ev, state: 'file', name: 'b', message: '断点续传自 1.0 KB' });
    bridge.emit('sftp:job', { ...ev, state: 'file', name: '已跳过.txt', message: '已跳过的说明' });
    const job = useTransfers().jobs.find((j) => j.jobId === jobId)!;
    expect(job.files).toEqual([
      { name: 'a', skip: true },
      { name: 'b', skip: false },
      { name: '已跳过.txt', skip: false },
    ]);
  });
});

describe('reconnect races', () => {
  it('a tab closed while its reconnect is opening stays closed, and the new terminal is let go', async () => {
    const { bridge, wb } = setup({ sessions: [session('s')], settings: { showConnLog: false, autoReconnect: false } });
    await wb.boot();
    const tab = (await wb.openSession('s'))!;
    await settle();
    bridge.emit('term:exit', { id: tab.id, code: -1, message: 'EOF' });
    let answer!: (v: unknown) => void;
    bridge.handle('TermOpen', () => new Promise((resolve) => (answer = resolve)));
    const reconnecting = wb.reconnect(tab.id);
    await settle();
    await wb.closeTab(tab.id);
    answer({ id: 't9', sessionId: 's', protocol: 'ssh', encoding: 'utf-8', serverVersion: '', hostKeyFp: '', viaJump: '' });
    await reconnecting;
    expect(wb.tabs.filter((t) => t.kind === 'term')).toEqual([]);
    expect(calls(bridge, 'TermClose')).toContainEqual(['t9']);
  });
});

describe('connection centre actions', () => {
  it.each([
    [8, false],
    [9, true],
  ])('opening %i sessions at once asks first: %s', async (count, asks) => {
    const list = Array.from({ length: count }, (_, i) => session(`s${i}`));
    const { bridge, wb } = setup({ sessions: list, settings: { showConnLog: false } });
    await wb.boot();
    const opening = wb.openMany(list.map((s) => s.id));
    await settle();
    expect(wb.dialog?.title).toBe(asks ? '批量打开' : undefined);
    if (asks) {
      expect(wb.dialog!.message).toBe('将打开 9 个终端，继续？');
      wb.dialog!.resolve(true);
    }
    await opening;
    expect(calls(bridge, 'TermOpen')).toHaveLength(count);
  });

  it('copies a session with its secrets under a new id and name', async () => {
    const { bridge, wb } = setup({ sessions: [session('s', { folderId: 'f', sort: 30 })] });
    bridge
      .handle('GetSessionDetail', (id) => ({ ...session(String(id), { folderId: 'f', sort: 30, favorite: true }), password: 'pw' }))
      .handle('SaveSession', (s) => s);
    await wb.boot();
    await useCatalogue().copySession('s');
    expect(calls(bridge, 'SaveSession')[0]![0]).toMatchObject({ id: '', name: 's 副本', password: 'pw', folderId: 'f', sort: 40, favorite: false });
    expect(wb.toasts.map((t) => t.message)).toEqual(['已复制连接']);
  });

  it('entries whose back-end part is missing say so instead of failing', async () => {
    const { wb } = setup({ sessions: [session('s')], settings: { showConnLog: false } });
    await wb.boot();
    await useCatalogue().probeLatency(wb.sessions[0]!);
    await useCatalogue().refreshServerInfo(wb.sessions[0]!);
    await wb.ensureMonitor('s', 's', true);
    expect(wb.toasts.map((t) => t.message)).toEqual([
      '测试延迟暂不可用：此版本尚未提供该功能',
      '刷新服务器信息暂不可用：此版本尚未提供该功能',
      '监控暂不可用：此版本尚未提供该功能',
    ]);
  });
});

describe('typing', () => {
  it('keeps one write per terminal in flight; what is typed meanwhile follows in order in one write', async () => {
    const { bridge, wb } = setup({ sessions: [session('s')], settings: { showConnLog: false } });
    await wb.boot();
    const tab = (await wb.openSession('s'))!;
    const answers: (() => void)[] = [];
    bridge.handle('TermWrite', () => new Promise<void>((resolve) => answers.push(resolve)));
    const typed = ['e', 'c', 'h', 'o'].map((k) => wb.termWrite(tab.id, k));
    await settle();
    expect(calls(bridge, 'TermWrite')).toEqual([[tab.id, btoa('e')]]);
    answers.shift()!();
    await settle();
    expect(calls(bridge, 'TermWrite')).toEqual([
      [tab.id, btoa('e')],
      [tab.id, btoa('cho')],
    ]);
    answers.shift()!();
    await Promise.all(typed);
  });
});
