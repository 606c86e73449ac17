/** Records of import from other clients and of batch import. */

export type ImportSourceKey = 'all' | 'xterminal' | 'sshconfig' | 'putty' | 'xshell' | 'finalshell' | 'mobaxterm' | 'securecrt';

/** A connection found in another client's files. */
export interface ImportSession {
  name: string;
  host: string;
  port: number;
  username: string;
  password?: string;
  keyPath: string;
  group: string;
  remark?: string;
  source: string;
  protocol?: string;
}

export interface ImportResult {
  source: string;
  items: ImportSession[];
  notes: string[];
}

export interface ImportApplyResult {
  added: number;
  skipped: number;
  errors: string[];
}

export interface BatchImportRow {
  host: string;
  port: number;
  username: string;
  password: string;
  name: string;
}
