// New-session template, folder defaults and the normalisation the session editor applies.
import { emptySession, type Folder, type FolderDefaults, type Protocol, type Session } from '../bridge/records';

function hasDefaults(d: FolderDefaults | undefined): d is FolderDefaults {
  if (!d) return false;
  return Boolean(d.protocol || d.port || d.username || d.authType || d.keyId || d.termType || d.encoding);
}

/** The defaults of the nearest folder, walking up from `folderId`, that has any. */
export function folderDefaultsFor(folders: Folder[], folderId: string): FolderDefaults | null {
  const byId = new Map(folders.map((f) => [f.id, f]));
  let id = folderId;
  for (let depth = 0; id && depth < 20; depth++) {
    const folder = byId.get(id);
    if (!folder) return null;
    if (hasDefaults(folder.defaults)) return folder.defaults;
    id = folder.parentId;
  }
  return null;
}

export function normaliseSession(s: Session, defaultEncoding: string): Session {
  const out = { ...s };
  if (!out.protocol) out.protocol = 'ssh';
  if (!out.port) out.port = out.protocol === 'telnet' ? 23 : 22;
  if (!out.authType) out.authType = 'password';
  if (!out.encoding) out.encoding = defaultEncoding || 'utf-8';
  if (!out.termType) out.termType = 'xterm-256color';
  if (!out.proxyType) out.proxyType = 'none';
  return out;
}

export function newSession(
  folders: Folder[],
  folderId: string,
  settings: { legacyDefault: boolean; defaultEncoding: string },
): Session {
  const s: Session = {
    ...emptySession(),
    folderId,
    protocol: 'ssh',
    port: 22,
    username: 'root',
    authType: 'password',
    proxyType: 'none',
    proxyPort: 1080,
    termType: 'xterm-256color',
    legacy: settings.legacyDefault,
  };
  const d = folderDefaultsFor(folders, folderId);
  if (d) {
    if (d.protocol) s.protocol = d.protocol;
    if (d.port) s.port = d.port;
    if (d.username) s.username = d.username;
    if (d.authType) s.authType = d.authType;
    if (d.keyId) s.keyId = d.keyId;
    if (d.termType) s.termType = d.termType;
    if (d.encoding) s.encoding = d.encoding;
  }
  const out = normaliseSession(s, settings.defaultEncoding);
  if (out.protocol === 'telnet' && out.port === 22) out.port = 23;
  return out;
}

/** Moves the port with the protocol only while it still holds the old protocol's default. */
export function switchProtocol(s: Session, protocol: Protocol): Session {
  const oldDefault = s.protocol === 'telnet' ? 23 : 22;
  const newDefault = protocol === 'telnet' ? 23 : 22;
  return { ...s, protocol, port: s.port === oldDefault ? newDefault : s.port };
}

/** How many advanced values differ from their defaults. */
export function advancedChanges(s: Session, settings: { legacyDefault: boolean; defaultEncoding: string }): number {
  const checks = [
    s.protocol !== 'ssh',
    s.encoding !== (settings.defaultEncoding || 'utf-8'),
    s.termType !== 'xterm-256color',
    Boolean(s.jumpSessionId),
    Boolean(s.proxyType && s.proxyType !== 'none'),
    s.legacy !== settings.legacyDefault,
    Boolean(s.defaultDir.trim()),
    Boolean(s.initCommand.trim()),
  ];
  return checks.filter(Boolean).length;
}

/** The `sort` a new session gets at the end of its folder. */
export function nextSort(sessions: Session[], folderId: string): number {
  const inFolder = sessions.filter((s) => s.folderId === folderId);
  if (!inFolder.length) return 0;
  return Math.max(...inFolder.map((s) => s.sort)) + 10;
}
