// Transfer jobs: their progress from "sftp:job", starting, retrying and steering them, the upload
// confirmation, and the saved history.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { useBridge } from '../bridge';
import { errorText, invoke, isUnknownMethod } from '../bridge/methods';
import type { JobEvent } from '../bridge/records';
import {
  NO_RETRY_PARAMS,
  TRANSFER_METHODS,
  baseName,
  newJobId,
  retryText,
  uploadStartText,
  type TransferParams,
} from '../base/transfer';
import { loadTransferHistory, transferHistoryText, type Job } from '../base/workspace';
import { useNotifications } from './notifications';
import { useWorkbench } from './workbench';

/** The pending upload confirmation. */
export interface UploadAsk {
  view: string;
  paths: string[];
  remoteDir: string;
  archive: boolean;
  names: string[];
  conflicts: string[];
  choice: 'overwrite' | 'skip';
  remember: boolean;
}

export const useTransfers = defineStore('transfers', () => {
  const bridge = useBridge();
  const { toast } = useNotifications();
  const jobs = ref<Job[]>([]);
  const uploadAsk = ref<UploadAsk | null>(null);
  /** Per SFTP view and side, a path with a sequence number that the panels watch. */
  const sftpRefresh = ref<Record<string, { path: string; seq: number }>>({});
  const rateSamples = new Map<string, { done: number; at: number }>();
  const retryParams = new Map<string, TransferParams>();
  let refreshSeq = 0;
  let historyTimer: ReturnType<typeof setTimeout> | null = null;

  function scheduleHistorySave(now = false): void {
    if (now) {
      void saveHistory();
      return;
    }
    if (historyTimer !== null) return;
    historyTimer = setTimeout(() => void saveHistory(), 800);
  }

  async function saveHistory(): Promise<void> {
    if (historyTimer !== null) clearTimeout(historyTimer);
    historyTimer = null;
    await invoke(bridge, 'SaveTransferHistory', transferHistoryText(jobs.value)).catch(() => {});
  }

  /** A save that waits goes out now: the window is about to close. */
  async function flushHistory(): Promise<void> {
    if (historyTimer !== null) await saveHistory();
  }

  function cancel(): void {
    if (historyTimer !== null) clearTimeout(historyTimer);
    historyTimer = null;
  }

  /** The saved history joins the list; jobs already listed and terminal transfers stay out. */
  function loadHistory(text: string): void {
    const loaded = loadTransferHistory(text, Date.now());
    const known = new Set(jobs.value.map((j) => j.jobId));
    jobs.value = [...jobs.value, ...loaded.filter((j) => !j.jobId.startsWith('zm-') && !known.has(j.jobId))];
  }

  function onJob(e: JobEvent): void {
    const list = [...jobs.value];
    let job = list.find((j) => j.jobId === e.jobId);
    if (e.state === 'paused' || e.state === 'resumed') {
      if (job) job.paused = e.state === 'paused';
      jobs.value = list;
      return;
    }
    const now = Date.now();
    if (!job) {
      job = { ...e, startedAt: now, files: [] };
      list.unshift(job);
    }
    const firstEnd = ['done', 'error', 'canceled'].includes(e.state) && !job.endedAt;
    const prevState = job.state;
    Object.assign(job, {
      kind: e.kind || job.kind,
      state: e.state,
      done: e.done,
      total: e.total,
      filesDone: e.filesDone,
      filesTotal: e.filesTotal,
    });
    if (e.message !== undefined) job.message = e.message;
    if (e.localDir !== undefined) job.localDir = e.localDir;
    if (e.localPath !== undefined) job.localPath = e.localPath;
    if (e.localFiles !== undefined) job.localFiles = e.localFiles;
    if (e.state === 'start' && e.name) job.name = e.name;
    if ((e.state === 'file' || e.state === 'progress') && e.name && e.name !== job.name) job.current = e.name;
    if (e.state === 'file' && e.name) job.files.push({ name: e.name, skip: e.code === 'skipped' });
    if (e.state === 'progress' && e.done > 0) {
      const prev = rateSamples.get(e.jobId);
      if (!prev || e.done < prev.done) {
        rateSamples.set(e.jobId, { done: e.done, at: now });
      } else if (now > prev.at) {
        const instant = ((e.done - prev.done) * 1000) / (now - prev.at);
        job.rate = job.rate ? 0.65 * job.rate + 0.35 * instant : instant;
        rateSamples.set(e.jobId, { done: e.done, at: now });
      }
    }
    if (['done', 'error', 'canceled'].includes(e.state)) {
      rateSamples.delete(e.jobId);
      delete job.rate;
    }
    if (firstEnd) {
      job.endedAt = now;
      const upload = job.kind.includes('upload');
      if (e.state === 'done' && prevState !== 'done') {
        const count = job.filesTotal || job.filesDone || job.files.length;
        const params = retryParams.get(job.jobId);
        if (upload) {
          const dir = params?.targetDir ?? '';
          toast(`上传完成：${count} 个项${dir ? ` → ${dir}` : ''}`, 'success');
          if (params) requestRefresh(params.view, 'remote', dir);
        } else {
          const single = job.localFiles?.length === 1 ? job.localFiles[0]! : '';
          const what = single ? single.split(/[\\/]/).pop() : `${count} 个项`;
          const dir = job.localDir ?? '';
          const actions = single
            ? [
                { label: '打开', run: () => void invoke(bridge, 'LocalOpen', single).catch(() => {}) },
                { label: '打开所在文件夹', run: () => void invoke(bridge, 'LocalReveal', single).catch(() => {}) },
              ]
            : dir
              ? [{ label: '打开文件夹', run: () => void invoke(bridge, 'LocalOpen', dir).catch(() => {}) }]
              : [];
          toast(`下载完成：${what}${dir ? ` → ${dir}` : ''}`, 'success', { duration: 10000, actions });
          if (params) requestRefresh(params.view, 'local', params.targetDir);
        }
      } else if (e.state === 'error') {
        const name = job.name || (upload ? '上传任务' : '下载任务');
        toast(`${upload ? '上传' : '下载'}失败：${name}（${e.message ?? ''}）`, 'error');
      }
    }
    jobs.value = list;
    if (e.state !== 'progress') scheduleHistorySave();
  }

  function clearJobs(): void {
    const kept = jobs.value.filter((j) => !['done', 'error', 'canceled'].includes(j.state));
    for (const j of jobs.value) if (!kept.includes(j)) retryParams.delete(j.jobId);
    jobs.value = kept;
    scheduleHistorySave(true);
  }

  // ---- starting, retrying and steering transfers ----

  /** Asks which names already exist, then opens the confirmation. */
  async function startUpload(view: string, paths: string[], remoteDir: string, archive = false): Promise<void> {
    if (!paths.length) return;
    const names = paths.map(baseName);
    let conflicts: string[];
    try {
      conflicts = (await invoke(bridge, 'SftpCheckConflicts', view, remoteDir, names)) ?? [];
    } catch (err) {
      toast(`检查同名文件失败：${errorText(err)}`, 'error');
      return;
    }
    const choice = useWorkbench().settings.overwriteMode === 'skip' ? 'skip' : 'overwrite';
    uploadAsk.value = { view, paths, remoteDir, archive, names, conflicts, choice, remember: false };
  }

  async function answerUpload(go: boolean): Promise<void> {
    const ask = uploadAsk.value;
    uploadAsk.value = null;
    if (!ask || !go) return;
    if (ask.remember)
      await useWorkbench().saveSettings({ overwriteMode: ask.choice }).catch((err) => toast(`保存设置失败：${errorText(err)}`, 'error'));
    const skip = ask.choice === 'skip' ? ask.conflicts : [];
    const started = await startTransfer({
      kind: ask.archive ? 'tar-upload' : 'upload',
      view: ask.view,
      paths: ask.paths,
      targetDir: ask.remoteDir,
      skip,
    });
    if (started) toast(uploadStartText(ask.archive, ask.paths.length, ask.remoteDir, skip.length), 'info');
  }

  /** Starts a job under a new identifier and remembers how, for a retry; the id, or null. */
  async function startTransfer(p: TransferParams): Promise<string | null> {
    const jobId = newJobId();
    retryParams.set(jobId, p);
    try {
      if (p.kind === 'upload' || p.kind === 'tar-upload')
        await invoke(bridge, TRANSFER_METHODS[p.kind], p.view, jobId, p.paths, p.targetDir, p.skip);
      else await invoke(bridge, TRANSFER_METHODS[p.kind], p.view, jobId, p.paths, p.targetDir);
    } catch (err) {
      retryParams.delete(jobId);
      if (isUnknownMethod(err)) toast('打包传输暂不可用：此版本的后端尚未提供该功能', 'warning');
      else toast(`启动传输失败：${errorText(err)}`, 'error');
      return null;
    }
    return jobId;
  }

  async function startDownload(view: string, paths: string[], localDir: string, archive = false): Promise<string | null> {
    return startTransfer({ kind: archive ? 'tar-download' : 'download', view, paths, targetDir: localDir, skip: [] });
  }

  async function retryJob(jobId: string): Promise<void> {
    const p = retryParams.get(jobId);
    if (!p) {
      toast(NO_RETRY_PARAMS, 'warning');
      return;
    }
    if (await startTransfer(p)) toast(retryText(p), 'info');
  }

  function canRetry(jobId: string): boolean {
    return retryParams.has(jobId);
  }

  async function jobControl(jobId: string, action: 'pause' | 'resume' | 'cancel'): Promise<void> {
    const method = action === 'pause' ? 'SftpPauseJob' : action === 'resume' ? 'SftpResumeJob' : 'SftpCancelJob';
    await invoke(bridge, method, jobId).catch((err) => toast(`操作失败：${errorText(err)}`, 'error'));
  }

  function dismissJob(jobId: string): void {
    jobs.value = jobs.value.filter((j) => j.jobId !== jobId);
    retryParams.delete(jobId);
    scheduleHistorySave(true);
  }

  function requestRefresh(view: string, side: 'remote' | 'local', path: string): void {
    sftpRefresh.value = { ...sftpRefresh.value, [`${view}:${side}`]: { path, seq: ++refreshSeq } };
  }

  return {
    jobs,
    uploadAsk,
    sftpRefresh,
    onJob,
    clearJobs,
    startUpload,
    answerUpload,
    startTransfer,
    startDownload,
    retryJob,
    canRetry,
    jobControl,
    dismissJob,
    requestRefresh,
    scheduleHistorySave,
    flushHistory,
    cancel,
    loadHistory,
  };
});
