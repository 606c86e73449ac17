import type { BatchImportRow } from '../../bridge/importRecords';

/** One pasted line: the row sent for it (an empty host when it is left out) and why it was left out. */
export interface ParsedLine {
  line: number;
  text: string;
  row: BatchImportRow;
  error: string;
}

const EMPTY: BatchImportRow = { host: '', port: 0, username: '', password: '', name: '' };

function parsePort(text: string): number | null {
  if (text === '') return 22;
  if (!/^\d{1,5}$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= 65535 ? n : null;
}

// "[user@]host[:port]", the host in brackets when it is an IPv6 address with a port.
function splitTarget(text: string): { user: string; host: string; port: string } | null {
  let user = '';
  let rest = text;
  const at = rest.lastIndexOf('@');
  if (at >= 0) {
    user = rest.slice(0, at);
    rest = rest.slice(at + 1);
  }
  if (rest.startsWith('[')) {
    const end = rest.indexOf(']');
    if (end < 0) return null;
    const host = rest.slice(1, end);
    const after = rest.slice(end + 1);
    if (after && !after.startsWith(':')) return null;
    return { user, host, port: after.slice(1) };
  }
  const colons = rest.split(':').length - 1;
  if (colons === 1) {
    const [host, port] = rest.split(':') as [string, string];
    return { user, host, port };
  }
  return { user, host: rest, port: '' };
}

/**
 * Each line is one connection, either delimited by commas or tabs as
 * host,port,user,password,name (everything after the host may be left out), or
 * [user@]host[:port] [password] [name]. Blank lines and lines starting with "#" are passed over.
 * Every line gets a row, so that the numbers in the back end's messages are line numbers.
 */
export function parseBatch(text: string): ParsedLine[] {
  const out: ParsedLine[] = [];
  text.split(/\r?\n/).forEach((raw, i) => {
    const line = i + 1;
    const t = raw.trim();
    const skip = (error: string): void => {
      out.push({ line, text: raw, row: { ...EMPTY }, error });
    };
    if (t === '' || t.startsWith('#')) return skip('');
    let host = '';
    let portText = '';
    let username = '';
    let password = '';
    let name = '';
    if (/[,\t]/.test(t)) {
      const fields = t.split(/[,\t]/).map((f) => f.trim());
      if (fields.length > 5) return skip('字段过多（最多 主机,端口,用户名,密码,名称 五项）');
      [host = '', portText = '', username = '', password = '', name = ''] = fields;
      const target = splitTarget(host);
      if (target && !portText && target.port) {
        host = target.host;
        portText = target.port;
      }
      if (target && !username && target.user) {
        host = target.host;
        username = target.user;
      }
    } else {
      const words = t.split(/\s+/);
      const target = splitTarget(words[0] ?? '');
      if (!target) return skip('主机格式无效');
      host = target.host;
      portText = target.port;
      username = target.user;
      password = words[1] ?? '';
      name = words.slice(2).join(' ');
    }
    host = host.trim();
    if (!host) return skip('缺少主机');
    const port = parsePort(portText.trim());
    if (port === null) return skip(`端口无效: ${portText}`);
    out.push({ line, text: raw, row: { host, port, username: username.trim(), password, name: name.trim() }, error: '' });
  });
  // A trailing newline adds no line of its own.
  while (out.length && out[out.length - 1]!.text.trim() === '') out.pop();
  return out;
}
