import type {
  AppState,
  DirSizeItem,
  FileEntry,
  FileStamp,
  Folder,
  KeyItem,
  KnownHost,
  LaunchInfo,
  LatencyResult,
  MonitorStartResult,
  ProcDetail,
  OpenResult,
  QuickCmd,
  QuickCmdFolder,
  Session,
  SessionListResult,
  SessionSys,
  Settings,
  SftpListResult,
  SftpReadResult,
  Tunnel,
  TunnelState,
  ViewInfo,
} from './records';
import { BridgeError, ErrorCodes, type Bridge } from './types';
import type { BatchImportRow, ImportApplyResult, ImportResult, ImportSession } from './importRecords';

export interface SessionLogFile {
  sessionId: string;
  sessionName: string;
  date: string;
  size: number;
  updatedAt: number;
}

export interface HistoryEntry {
  id: number;
  sessionId: string;
  sessionName: string;
  command: string;
  ts: number;
}

/** Times in Unix milliseconds; `content` is missing from listings and save answers. */
export interface Note {
  id: string;
  folderId: string;
  title: string;
  content?: string;
  sort: number;
  createdAt: number;
  updatedAt: number;
}

export interface NoteFolder {
  id: string;
  name: string;
  parentId: string;
  sort: number;
  color: number;
}

export interface NoteHit {
  id: string;
  folderId: string;
  title: string;
  snippet: string;
}

export type { AppState };

/** What both catalogue imports report beside their counts; `skippedItems` names each entry left out and why. */
export interface ImportExtras {
  tunnels: number;
  knownHosts: number;
  skipped: number;
  skippedItems: string[];
  /** Updated sessions whose stored secrets were not kept: the file changed where or how they log in. */
  secretsDropped: number;
}

/** Argument and result types of the back-end methods the front end calls. */
export interface Methods {
  GetLaunchInfo: { args: []; result: LaunchInfo };
  GetAppState: { args: []; result: AppState };
  CloseRequestAck: { args: []; result: void };
  ConfirmQuit: { args: []; result: void };
  GetSettings: { args: []; result: Settings };
  SaveSettings: { args: [Settings]; result: void };
  GetUiState: { args: []; result: Record<string, string> };
  SaveUiState: { args: [Record<string, string>]; result: void };
  WorkspaceLoad: { args: []; result: string };
  WorkspaceSave: { args: [string]; result: void };
  GetTransferHistory: { args: []; result: string };
  SaveTransferHistory: { args: [string]; result: void };
  ListSessions: { args: []; result: SessionListResult };
  ImportInspect: { args: [string, string]; result: ImportResult };
  ImportApply: { args: [string, ImportSession[], string, string, boolean]; result: ImportApplyResult };
  BatchImportSessions: { args: [string, BatchImportRow[], boolean]; result: ImportApplyResult };
  GetSessionDetail: { args: [string]; result: Session };
  SaveSession: { args: [Session]; result: Session };
  DeleteSession: { args: [string]; result: void };
  SetSessionFavorite: { args: [string, boolean]; result: void };
  ReorderSessions: { args: [string, string[]]; result: void };
  SetSessionPassword: { args: [string, string]; result: void };
  SessionPassword: { args: [string]; result: string };
  SessionsBackupJSON: { args: []; result: string };
  ImportSessionsJSON: {
    args: [string];
    result: { folders: number; sessions: number; quickCmds: number; updated: number } & ImportExtras;
  };
  ExportCredentialsPackage: { args: [string]; result: string };
  /** File content first, then the passphrase. */
  ImportCredentialsPackage: {
    args: [string, string];
    result: { folders: number; sessions: number; updated: number; keys: number; quickCmds: number } & ImportExtras;
  };
  /** Path and byte limit (at most 64 MiB); a longer file is refused, never cut. */
  ReadLocalTextFile: { args: [string, number]; result: string };
  SaveFolder: { args: [Folder]; result: Folder };
  DeleteFolder: { args: [string]; result: void };
  ListKeys: { args: []; result: KeyItem[] };
  SaveKey: { args: [KeyItem, string]; result: KeyItem };
  GenerateKey: { args: [string, string, string]; result: KeyItem };
  DeleteKey: { args: [string]; result: void };
  TermOpen: { args: [string, number, number]; result: OpenResult };
  TermOpenAdhoc: { args: [Session, number, number]; result: OpenResult };
  TermWrite: { args: [string, string]; result: void };
  TermResize: { args: [string, number, number]; result: void };
  TermSetEncoding: { args: [string, string]; result: void };
  TermClose: { args: [string]; result: void };
  TermAck: { args: [string, number]; result: void };
  ZmodemAbort: { args: [string]; result: void };
  TestSession: { args: [Session]; result: string };
  ConfirmHostKey: { args: [string, boolean, boolean]; result: void };
  ExpandQuickText: { args: [string, string]; result: string };
  ExportTextFile: { args: [string, string, string]; result: string };
  SftpOpen: { args: [string]; result: ViewInfo };
  SftpClose: { args: [string]; result: void };
  SftpUpload: { args: [string, string, string[], string, string[]]; result: void };
  SftpDownload: { args: [string, string, string[], string]; result: void };
  SftpTarUpload: { args: [string, string, string[], string, string[]]; result: void };
  SftpTarDownload: { args: [string, string, string[], string]; result: void };
  SftpCheckConflicts: { args: [string, string, string[]]; result: string[] };
  SftpList: { args: [string, string]; result: SftpListResult };
  SftpMkdir: { args: [string, string]; result: void };
  SftpRename: { args: [string, string, string]; result: void };
  SftpDelete: { args: [string, string[]]; result: void };
  SftpChmod: { args: [string, string, number]; result: void };
  SftpChown: { args: [string, string, number, number]; result: void };
  SftpCreateFile: { args: [string, string]; result: void };
  SftpSymlink: { args: [string, string, string]; result: void };
  SftpCopy: { args: [string, string[], string]; result: void };
  SftpMove: { args: [string, string[], string]; result: void };
  SftpChecksum: { args: [string, string]; result: string };
  SftpDirSize: { args: [string, string[]]; result: DirSizeItem[] };
  SftpCompress: { args: [string, string[], string]; result: void };
  SftpDecompress: { args: [string, string]; result: void };
  SftpRead: { args: [string, string, number]; result: SftpReadResult };
  /** The stamp the text was read with; with `force` true the file is written whatever it became. */
  SftpWrite: { args: [string, string, string, FileStamp | null, boolean]; result: FileStamp };
  SftpEditOpen: { args: [string, string]; result: string };
  SftpEditCommit: { args: [string, string, boolean]; result: void };
  SftpEditReload: { args: [string, string]; result: void };
  SftpWatchStop: { args: [string, string]; result: void };
  SftpPauseJob: { args: [string]; result: void };
  SftpResumeJob: { args: [string]; result: void };
  SftpCancelJob: { args: [string]; result: void };
  PickLocalFiles: { args: [string]; result: string[] };
  PickLocalFile: { args: [string]; result: string };
  PickLocalFolder: { args: [string]; result: string };
  AnswerPick: { args: [string, string[]]; result: void };
  LocalHome: { args: []; result: string };
  LocalList: { args: [string]; result: FileEntry[] };
  LocalMkdir: { args: [string]; result: void };
  LocalCreateFile: { args: [string]; result: void };
  LocalCopy: { args: [string[], string]; result: void };
  LocalMove: { args: [string[], string]; result: void };
  LocalRename: { args: [string, string]; result: void };
  LocalDelete: { args: [string[]]; result: void };
  LocalChecksum: { args: [string]; result: string };
  ClipboardFiles: { args: []; result: string[] | null };
  OpenSettingsWindow: { args: [string, string]; result: void };
  ListQuickCmds: { args: []; result: QuickCmd[] };
  ListQuickCmdFolders: { args: []; result: QuickCmdFolder[] };
  ListSessionLogs: { args: []; result: SessionLogFile[] };
  DeleteSessionLog: { args: [string, string]; result: void };
  ClearSessionLogs: { args: [string]; result: void };
  ListHistory: { args: [string, number]; result: HistoryEntry[] };
  DeleteHistory: { args: [number]; result: void };
  ClearHistory: { args: []; result: void };
  SaveQuickCmd: { args: [QuickCmd]; result: QuickCmd };
  DeleteQuickCmd: { args: [string]; result: void };
  ListNotes: { args: []; result: { folders: NoteFolder[] | null; notes: Note[] | null } };
  GetNote: { args: [string]; result: Note };
  SaveNote: { args: [Note]; result: Note };
  DeleteNote: { args: [string]; result: void };
  SaveNoteFolder: { args: [NoteFolder]; result: NoteFolder };
  DeleteNoteFolder: { args: [string]; result: void };
  SearchNotes: { args: [string]; result: NoteHit[] | null };
  ExportNotesMarkdown: { args: [string]; result: { dir: string; folders: number; notes: number } };
  ImportNotesMarkdownFolder: { args: [string]; result: { folders: number; notes: number; skipped: number } };
  ImportNotesMarkdownFiles: { args: [string[]]; result: { folders: number; notes: number; skipped: number } };
  PickMarkdownFiles: { args: [string]; result: string[] };
  ReadSessionLog: { args: [string, string]; result: { content: string; truncated: boolean; size: number } };
  LocalOpen: { args: [string]; result: void };
  LocalReveal: { args: [string]; result: void };
  MonitorStart: { args: [string, number]; result: MonitorStartResult };
  MonitorEnable: { args: [string, number]; result: MonitorStartResult };
  MonitorDecline: { args: [string]; result: void };
  MonitorUninstall: { args: [string]; result: void };
  MonitorStop: { args: [string]; result: void };
  MonitorSetInterval: { args: [string, number]; result: void };
  MonitorSetAllProcs: { args: [string, boolean]; result: void };
  /** Session id, pid, signal (9, 15, 18 or 19). */
  MonitorKill: { args: [string, number, number]; result: void };
  MonitorKillTree: { args: [string, number, number]; result: void };
  /** Session id, pid, nice value (-20 to 19). */
  MonitorRenice: { args: [string, number, number]; result: void };
  MonitorProcDetail: { args: [string, number]; result: ProcDetail };
  CollectSessionInfo: { args: [string]; result: SessionSys };
  /** The saved tunnels, by name, with their live state. */
  TunnelList: { args: []; result: TunnelState[] };
  /** Fills in id, local host and name when empty; a running tunnel restarts with the new definition. */
  TunnelSave: { args: [Tunnel]; result: Tunnel };
  TunnelStart: { args: [string]; result: void };
  TunnelStop: { args: [string]; result: void };
  TunnelDelete: { args: [string]; result: void };
  ProbeLatency: { args: [string, number]; result: LatencyResult };
  ClipboardGetText: { args: []; result: string };
  ClipboardSetText: { args: [string]; result: void };
  BrowserOpenURL: { args: [string]; result: void };
  WindowHide: { args: []; result: void };
  WindowMinimise: { args: []; result: void };
  WindowToggleMaximise: { args: []; result: void };
  /** Asks to close the window as its window manager would (the main window then runs the close protocol). */
  WindowClose: { args: []; result: void };
  /** While the primary button is still held: the window manager moves the window with the pointer. */
  WindowStartMove: { args: []; result: void };
  /** Likewise resizes from an edge: "n", "s", "e", "w", "ne", "nw", "se" or "sw". */
  WindowStartResize: { args: [string]; result: void };
  IsTrayAvailable: { args: []; result: boolean };
  // Settings centre and secondary windows.
  IsSettingsWindowOpen: { args: []; result: boolean };
  OpenSessionWindow: { args: [string]; result: void };
  CreateDesktopShortcut: { args: []; result: void };
  /** How many shortcuts were removed. */
  RemoveDesktopShortcut: { args: []; result: number };
  ListKnownHosts: { args: []; result: KnownHost[] };
  DeleteKnownHost: { args: [string, number, string]; result: void };
}

export function invoke<M extends keyof Methods>(
  bridge: Bridge,
  method: M,
  ...args: Methods[M]['args']
): Promise<Methods[M]['result']> {
  return bridge.call<Methods[M]['result']>(method, ...args);
}

/** The code a failed call carried, if any. */
export function errorCode(err: unknown): string | undefined {
  return err instanceof BridgeError ? err.code : undefined;
}

/** The back end's answer for a method it does not have (yet). */
export function isUnknownMethod(err: unknown): boolean {
  return errorCode(err) === ErrorCodes.unknownMethod;
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
