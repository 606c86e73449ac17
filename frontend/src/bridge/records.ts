// JSON shapes of the records that cross the bridge; keys exactly as the back end writes them.

export interface SessionSys {
  os: string;
  kernel: string;
  arch: string;
  cpu: string;
  cores: number;
  memKb: number;
  diskKb: number;
  updated: number;
}

export type Protocol = 'ssh' | 'telnet';
export type AuthType = 'password' | 'key' | 'ask';
export type JobKind = 'upload' | 'download';
export type JobState = 'start' | 'file' | 'progress' | 'paused' | 'resumed' | 'done' | 'error' | 'canceled';

export interface Session {
  id: string;
  folderId: string;
  name: string;
  /** Empty in records saved before the default was filled in; read as "ssh". */
  protocol: Protocol | '';
  host: string;
  port: number;
  username: string;
  encoding: string;
  authType: AuthType | '';
  password?: string;
  keyId: string;
  keyPath: string;
  keyPassphrase?: string;
  hasPassword: boolean;
  hasKeyPassphrase: boolean;
  favorite: boolean;
  lastConnectedAt: number;
  jumpSessionId: string;
  proxyType: string;
  proxyHost: string;
  proxyPort: number;
  proxyUser: string;
  proxyPass?: string;
  termType: string;
  keepalive: number;
  legacy: boolean;
  defaultDir: string;
  initCommand: string;
  remark: string;
  sysInfo?: SessionSys;
  sort: number;
  createdAt: number;
  updatedAt: number;
}

export interface FolderDefaults {
  protocol: Protocol | '';
  port: number;
  username: string;
  authType: AuthType | '';
  keyId: string;
  termType: string;
  encoding: string;
}

export interface Folder {
  id: string;
  name: string;
  parentId: string;
  sort: number;
  color: number;
  defaults: FolderDefaults;
}

export interface SessionListResult {
  folders: Folder[];
  sessions: Session[];
}

export interface KeyItem {
  id: string;
  name: string;
  keyType: string;
  publicKey: string;
  hasPassphrase: boolean;
  privateKey?: string;
  createdAt: number;
}

export interface KnownHost {
  host: string;
  port: number;
  keyType: string;
  fingerprint: string;
  pubKey?: string;
  addedAt: number;
}

export interface HostKeyPrompt {
  reqId: string;
  host: string;
  port: number;
  keyType: string;
  fingerprint: string;
  status: string;
  oldFingerprint: string;
}

export interface AppState {
  version: string;
  dataDir: string;
  vaultKeyReset: boolean;
}

export interface LaunchInfo {
  mode: string;
  tab: string;
  item: string;
  sessionId: string;
}

export interface OpenResult {
  id: string;
  sessionId: string;
  protocol: string;
  encoding: string;
  serverVersion: string;
  hostKeyFp: string;
  viaJump: string;
}

export interface ViewInfo {
  id: string;
  home: string;
  serverVersion: string;
}

/** One row of a remote or local listing. `mode` is the "drwxr-xr-x" text, `modeRaw` the full mode bits. */
export interface FileEntry {
  name: string;
  path: string;
  size: number;
  mode: string;
  modeRaw: number;
  modTime: number;
  isDir: boolean;
  isLink: boolean;
  uid: number;
  gid: number;
}

export interface SftpListResult {
  entries: FileEntry[];
  path: string;
}

/** `data` is base64; `truncated` when the file is longer than the limit asked for. */
/** A remote file's size and modification time (seconds) when its text was read or saved. */
export interface FileStamp {
  size: number;
  mtime: number;
}

export interface SftpReadResult {
  data: string;
  truncated: boolean;
  size: number;
  stamp: FileStamp;
}

export interface DirSizeItem {
  path: string;
  name: string;
  kb: number;
  err?: string;
}

export interface QuickCmd {
  id: string;
  folderId: string;
  name: string;
  command: string;
  sort: number;
}

export interface QuickCmdFolder {
  id: string;
  name: string;
  parentId: string;
  sort: number;
  color: number;
}

/** One monitor round's figures ("monitor:sample"); lists may arrive as null. */
export interface MonitorSample {
  id: string;
  ts: number;
  sys: { distro: string; version: string; kernel: string; arch: string; tz: string; hostname: string };
  cpu: { usage: number; cores: number; perCore: number[] | null };
  mem: {
    totalKb: number;
    freeKb: number;
    usedKb: number;
    availKb: number;
    buffersKb: number;
    cachedKb: number;
    swapTotalKb: number;
    swapUsedKb: number;
    usage: number;
  };
  disks: MonitorDisk[] | null;
  nets: MonitorNet[] | null;
  load: [number, number, number];
  running: number;
  total: number;
  uptime: number;
  procs: MonitorProc[] | null;
  /** The server ran more processes than `procs` lists. */
  procsTruncated?: boolean;
}

export interface MonitorDisk {
  mount: string;
  dev: string;
  fsType: string;
  totalKb: number;
  usedKb: number;
  availKb: number;
  usage: number;
  readKBs: number;
  writeKBs: number;
}

export interface MonitorNet {
  iface: string;
  rxRate: number;
  txRate: number;
  rxTotal: number;
  txTotal: number;
}

export interface MonitorProc {
  pid: number;
  user: string;
  cpu: number;
  mem: number;
  rss: number;
  stat: string;
  comm: string;
}

/** The answer of MonitorStart / MonitorEnable. */
export interface MonitorStartResult {
  id: string;
  sessionId: string;
  state: 'running' | 'needConsent' | 'denied' | 'error' | string;
  message?: string;
}

export interface ProcDetail {
  pid: number;
  ppid: number;
  user: string;
  state: string;
  exe: string;
  cwd: string;
  cmdline: string;
}

export interface LatencyResult {
  ms: number;
  ok: boolean;
  message: string;
}

/** One "sftp:job" payload; the back end may add fields. `kind` is empty in "paused" and "resumed". */
export interface JobEvent {
  jobId: string;
  kind: JobKind | '';
  state: JobState;
  name?: string;
  done: number;
  total: number;
  filesDone: number;
  filesTotal: number;
  message?: string;
  /** Beside a "file" event's message: "skipped" when the item was not transferred. */
  code?: string;
  localDir?: string;
  localPath?: string;
  localFiles?: string[];
}

export interface ConnLogEvent {
  sid: string;
  kind: string;
  stage: number;
  line: string;
}

export interface TermDataEvent {
  id: string;
  data: string;
}

export interface TermExitEvent {
  id: string;
  code: number;
  message: string;
}

export interface Settings {
  theme: string;
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
  colorScheme: string;
  customTheme: string;
  scrollback: number;
  termRenderer: string;
  cursorStyle: string;
  cursorBlink: boolean;
  cursorInactiveStyle: string;
  fontWeight: string;
  fontWeightBold: string;
  pasteConfirm: boolean;
  copyOnSelect: boolean;
  dangerConfirm: boolean;
  rightClickPaste: boolean;
  editorPath: string;
  editorFontFamily: string;
  editorFontSize: number;
  editorTabSize: number;
  legacyDefault: boolean;
  monitorIntervalSec: number;
  monitorPlugin: string;
  monitorHiddenCards: string;
  monitorAlertEnabled: boolean;
  monitorAlertCpu: number;
  monitorAlertMem: number;
  monitorAlertDisk: number;
  keepaliveSec: number;
  autoReconnect: boolean;
  restoreWorkspace: boolean;
  showConnLog: boolean;
  recordInput: boolean;
  sessionLogEnabled: boolean;
  sessionLogRetentionDays: number;
  defaultEncoding: string;
  highlightRules: string;
  overwriteMode: string;
  closeAction: string;
  desktopShortcut: boolean;
  shortcuts: string;
  downloadDir: string;
  downloadNaming: string;
  downloadDirRule: string;
  localDefaultDir: string;
  layoutSideW: number;
  layoutMonitorW: number;
  uiTheme: string;
  accentColor: string;
  bgColor: string;
  navColor: string;
  followSystem: boolean;
  uiFont: string;
  uiOpacity: number;
  uiScale: number;
}

export const DEFAULT_FONT_FAMILY =
  '"JetBrains Mono", "SF Mono", "Roboto Mono", Consolas, "Microsoft YaHei UI", monospace';

/** Used only until GetSettings answers. */
export function fallbackSettings(): Settings {
  return {
    theme: 'dark',
    fontFamily: DEFAULT_FONT_FAMILY,
    fontSize: 14,
    lineHeight: 1.0,
    colorScheme: 'ops-dark',
    customTheme: '',
    scrollback: 10000,
    termRenderer: '',
    cursorStyle: 'bar',
    cursorBlink: true,
    cursorInactiveStyle: 'outline',
    fontWeight: 'normal',
    fontWeightBold: 'bold',
    pasteConfirm: true,
    copyOnSelect: false,
    dangerConfirm: true,
    rightClickPaste: true,
    editorPath: 'notepad',
    editorFontFamily: '',
    editorFontSize: 0,
    editorTabSize: 2,
    legacyDefault: true,
    monitorIntervalSec: 2,
    monitorPlugin: 'ask',
    monitorHiddenCards: '',
    monitorAlertEnabled: false,
    monitorAlertCpu: 90,
    monitorAlertMem: 90,
    monitorAlertDisk: 90,
    keepaliveSec: 30,
    autoReconnect: true,
    restoreWorkspace: true,
    showConnLog: true,
    recordInput: true,
    sessionLogEnabled: false,
    sessionLogRetentionDays: 7,
    defaultEncoding: 'utf-8',
    highlightRules: '',
    overwriteMode: 'ask',
    closeAction: 'ask',
    desktopShortcut: true,
    shortcuts: '',
    downloadDir: '',
    downloadNaming: 'overwrite',
    downloadDirRule: 'plain',
    localDefaultDir: '',
    layoutSideW: 268,
    layoutMonitorW: 360,
    uiTheme: 'midnight',
    accentColor: '',
    bgColor: '',
    navColor: '',
    followSystem: false,
    uiFont: '',
    uiOpacity: 1.0,
    uiScale: 100,
  };
}

export function emptyFolderDefaults(): FolderDefaults {
  return { protocol: '', port: 0, username: '', authType: '', keyId: '', termType: '', encoding: '' };
}

export function emptySession(): Session {
  return {
    id: '',
    folderId: '',
    name: '',
    protocol: '',
    host: '',
    port: 0,
    username: '',
    encoding: '',
    authType: '',
    keyId: '',
    keyPath: '',
    hasPassword: false,
    hasKeyPassphrase: false,
    favorite: false,
    lastConnectedAt: 0,
    jumpSessionId: '',
    proxyType: '',
    proxyHost: '',
    proxyPort: 0,
    proxyUser: '',
    termType: '',
    keepalive: 0,
    legacy: false,
    defaultDir: '',
    initCommand: '',
    remark: '',
    sort: 0,
    createdAt: 0,
    updatedAt: 0,
  };
}

export type TunnelType = 'local' | 'remote' | 'dynamic';

/**
 * A saved forwarding rule. Listens on / forwards to, by type:
 * - local: here on localHost:localPort → remoteHost:remotePort, opened by the server;
 * - remote: the server on remoteHost:remotePort → localHost:localPort, opened here;
 * - dynamic: a SOCKS5 server here on localHost:localPort → each request's address, opened by the server.
 */
export interface Tunnel {
  id: string;
  sessionId: string;
  name: string;
  type: TunnelType | string;
  localHost: string;
  localPort: number;
  remoteHost: string;
  remotePort: number;
  autoStart: boolean;
}

/** A tunnel with its live state: `binds` is what it listens on, `err` its last failure. */
export interface TunnelState extends Tunnel {
  running: boolean;
  err: string;
  binds: string;
}

/** "term:zmodem": a terminal's ZMODEM transfer; which of the other keys come depends on `state`. */
export interface ZmodemEvent {
  id: string;
  state:
    | 'recv-active'
    | 'send-active'
    | 'select'
    | 'upload-start'
    | 'upload-progress'
    | 'upload-done'
    | 'download-begin'
    | 'download-start'
    | 'download-progress'
    | 'download-done'
    | 'skip'
    | 'idle'
    | 'abort'
    | 'error'
    | 'cancel'
    | 'input-dropped';
  file?: string;
  size?: number;
  done?: number;
  path?: string;
  message?: string;
}
