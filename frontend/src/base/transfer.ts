// Transfer jobs started by the front end: identifiers, the parameters kept for a retry, and their texts.

export type TransferKind = 'upload' | 'download' | 'tar-upload' | 'tar-download';

/** What started a job; a retry repeats exactly this call under a new job identifier. */
export interface TransferParams {
  kind: TransferKind;
  view: string;
  paths: string[];
  targetDir: string;
  skip: string[];
}

export const TRANSFER_METHODS = {
  upload: 'SftpUpload',
  download: 'SftpDownload',
  'tar-upload': 'SftpTarUpload',
  'tar-download': 'SftpTarDownload',
} as const;

export function newJobId(now = Date.now()): string {
  return `job-${now.toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

/** The last component of a local or remote path, for either separator. */
export function baseName(path: string): string {
  const parts = path.replace(/[\\/]+$/, '').split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

export function uploadStartText(archive: boolean, count: number, dir: string, skipped: number): string {
  const text = `${archive ? '打包上传' : '上传'} ${count} 个项 → ${dir}`;
  return skipped > 0 ? `${text}（跳过 ${skipped} 个同名项）` : text;
}

export function retryText(p: TransferParams): string {
  return p.kind === 'tar-download'
    ? `重试打包下载 ${p.paths.length} 个项（归档重新打包）`
    : `重试 ${p.paths.length} 个项（已传部分自动从断点续传）`;
}

export const NO_RETRY_PARAMS = '原始参数不可用，请重新发起传输（已传部分会自动续传）';
