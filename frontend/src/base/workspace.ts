// The workspace and transfer-history texts kept by the back end between runs.

export interface WorkspaceTab {
  kind: string;
  sessionId: string;
  title: string;
}

export interface Workspace {
  tabs: { sessionId: string; name: string }[];
  active: string;
}

/** One entry per saved session with a terminal tab, first tab wins; "" when there is none. */
export function workspaceText(tabs: WorkspaceTab[], currentSessionId: string): string {
  const seen = new Set<string>();
  const list: Workspace['tabs'] = [];
  for (const t of tabs) {
    if (t.kind !== 'term' || !t.sessionId || t.sessionId.startsWith('adhoc:') || seen.has(t.sessionId)) continue;
    seen.add(t.sessionId);
    list.push({ sessionId: t.sessionId, name: t.title });
  }
  if (!list.length) return '';
  const active = seen.has(currentSessionId) ? currentSessionId : (list[0]?.sessionId ?? '');
  return JSON.stringify({ tabs: list, active });
}

export function parseWorkspace(text: string): Workspace | null {
  if (!text.trim()) return null;
  try {
    const v = JSON.parse(text) as unknown;
    if (typeof v !== 'object' || v === null) return null;
    const raw = (v as { tabs?: unknown }).tabs;
    const tabs = Array.isArray(raw)
      ? raw
          .filter((t): t is { sessionId: string; name?: unknown } => typeof t?.sessionId === 'string' && t.sessionId !== '')
          .map((t) => ({ sessionId: t.sessionId, name: typeof t.name === 'string' ? t.name : '' }))
      : [];
    const active = (v as { active?: unknown }).active;
    return { tabs, active: typeof active === 'string' ? active : '' };
  } catch {
    return null;
  }
}

export interface JobFile {
  name: string;
  skip: boolean;
}

export interface Job {
  jobId: string;
  kind: string;
  state: string;
  name?: string;
  done: number;
  total: number;
  filesDone: number;
  filesTotal: number;
  message?: string;
  localDir?: string;
  localPath?: string;
  localFiles?: string[];
  startedAt: number;
  endedAt?: number;
  rate?: number;
  current?: string;
  files: JobFile[];
  paused?: boolean;
}

const JOB_STATES = ['start', 'file', 'progress', 'done', 'error', 'canceled'];
const FINAL_STATES = ['done', 'error', 'canceled'];
export const INTERRUPTED = 'Kelvane 已退出，传输中断';

export function transferHistoryText(jobs: Job[]): string {
  const kept = jobs.slice(0, 200).map((j) => {
    const { rate: _rate, current: _current, paused: _paused, ...rest } = j;
    return { ...rest, files: (j.files ?? []).slice(-200) };
  });
  const text = JSON.stringify(kept);
  if (text.length <= 600000) return text;
  return JSON.stringify(kept.map(({ files: _files, ...rest }) => rest));
}

export function loadTransferHistory(text: string, now: number): Job[] {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(raw)) return [];
  const jobs: Job[] = [];
  for (const item of raw) {
    if (typeof item !== 'object' || item === null) continue;
    const j = item as Record<string, unknown>;
    if (typeof j.jobId !== 'string' || !j.jobId) continue;
    const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    const str = (v: unknown) => (typeof v === 'string' ? v : undefined);
    let state = typeof j.state === 'string' && JOB_STATES.includes(j.state) ? j.state : 'error';
    let message = str(j.message);
    if (!FINAL_STATES.includes(state)) {
      state = 'error';
      message = INTERRUPTED;
    }
    const files = Array.isArray(j.files)
      ? j.files
          .filter((f): f is { name: string; skip?: unknown } => typeof f?.name === 'string')
          .map((f) => ({ name: f.name, skip: f.skip === true }))
      : [];
    const job: Job = {
      jobId: j.jobId,
      kind: str(j.kind) ?? '',
      state,
      done: num(j.done),
      total: num(j.total),
      filesDone: num(j.filesDone),
      filesTotal: num(j.filesTotal),
      startedAt: num(j.startedAt) || now,
      files,
    };
    const name = str(j.name);
    if (name !== undefined) job.name = name;
    if (message !== undefined) job.message = message;
    for (const key of ['localDir', 'localPath'] as const) {
      const v = str(j[key]);
      if (v !== undefined) job[key] = v;
    }
    if (Array.isArray(j.localFiles)) job.localFiles = j.localFiles.filter((f): f is string => typeof f === 'string');
    if (num(j.endedAt)) job.endedAt = num(j.endedAt);
    jobs.push(job);
  }
  return jobs;
}
