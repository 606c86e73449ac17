// What the tunnels page shows and checks; no bridge, no DOM.
import type { Tunnel, TunnelState } from '../../bridge/records';

export const TYPE_LABELS: Record<string, string> = {
  local: '本地转发（-L）：本机端口 → 服务器可达的远端目标',
  remote: '远程转发（-R）：服务器端口 → 本机/内网目标',
  dynamic: '动态转发（-D）：本机 SOCKS5 代理',
};

export const TYPE_SHORT: Record<string, string> = { local: '本地 -L', remote: '远程 -R', dynamic: '动态 -D' };

/**
 * The rule in one line. A remote tunnel listens on the server at its remote address and port and
 * reaches the local address and port from here, as the record's fields say.
 */
export function ruleText(t: Tunnel): string {
  const local = `${t.localHost || '127.0.0.1'}:${t.localPort}`;
  if (t.type === 'dynamic') return `SOCKS5 监听 ${local}`;
  if (t.type === 'remote') return `远端 ${t.remoteHost ? `${t.remoteHost}:` : ''}${t.remotePort} → 本地 ${local}`;
  return `${local} → ${t.remoteHost}:${t.remotePort}`;
}

export function stateText(t: TunnelState): '运行中' | '错误' | '已停止' {
  if (t.running) return '运行中';
  return t.err ? '错误' : '已停止';
}

/** The first thing missing before a save, or null. */
export function checkTunnel(t: Tunnel): string | null {
  if (!t.sessionId) return '请选择承载隧道的服务器会话';
  if (!(t.localPort > 0)) return '请填写本地端口';
  if (t.type === 'local' && (!t.remoteHost.trim() || !(t.remotePort > 0))) return '本地转发需要填写远端目标主机与端口';
  if (t.type === 'remote' && !(t.remotePort > 0)) return '远程转发需要填写远端监听端口';
  return null;
}

/** A state replaces the row with its id; a new id is appended. */
export function applyState(list: TunnelState[], state: TunnelState): TunnelState[] {
  const i = list.findIndex((t) => t.id === state.id);
  if (i < 0) return [...list, state];
  const next = [...list];
  next[i] = state;
  return next;
}

export function emptyTunnel(sessionId: string): Tunnel {
  return { id: '', sessionId, name: '', type: 'local', localHost: '127.0.0.1', localPort: 0, remoteHost: '', remotePort: 0, autoStart: false };
}
