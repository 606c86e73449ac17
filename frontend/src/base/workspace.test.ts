import { describe, expect, it } from 'vitest';
import { INTERRUPTED, loadTransferHistory, parseWorkspace, transferHistoryText, workspaceText, type Job } from './workspace';

describe('workspace text', () => {
  it('lists each saved session once in tab order, first tab wins, and round-trips', () => {
    const text = workspaceText(
      [
        { kind: 'term', sessionId: 's1', title: 'web-1' },
        { kind: 'sftp', sessionId: 's1', title: 'web-1 · SFTP' },
        { kind: 'term', sessionId: 'adhoc:adhoc-1', title: '10.0.0.1（临时）' },
        { kind: 'term', sessionId: 's2', title: 'db' },
        { kind: 'term', sessionId: 's1', title: 'web-1 (2)' },
        { kind: 'tunnels', sessionId: '', title: '隧道' },
      ],
      's2',
    );
    expect(parseWorkspace(text)).toEqual({
      tabs: [
        { sessionId: 's1', name: 'web-1' },
        { sessionId: 's2', name: 'db' },
      ],
      active: 's2',
    });
  });

  it('falls back to the first session, and saves "" with no terminal', () => {
    expect(parseWorkspace(workspaceText([{ kind: 'term', sessionId: 's1', title: 'a' }], ''))?.active).toBe('s1');
    expect(workspaceText([{ kind: 'history', sessionId: '', title: '历史' }], '')).toBe('');
  });

  it.each(['', 'not json', '[]', '{"tabs":[{"name":"x"}]}'])('reads %j as nothing to open', (text) => {
    expect(parseWorkspace(text)?.tabs ?? []).toEqual([]);
  });
});

describe('transfer history', () => {
  const job = (over: Partial<Job>): Job => ({
    jobId: 'j',
    kind: 'upload',
    state: 'done',
    done: 1,
    total: 1,
    filesDone: 1,
    filesTotal: 1,
    startedAt: 5,
    files: [],
    ...over,
  });

  it.each([
    ['a job in progress becomes an interrupted error', { state: 'progress', message: '' }, { state: 'error', message: INTERRUPTED }],
    ['a job that only started', { state: 'start' }, { state: 'error', message: INTERRUPTED }],
    ['an unknown state becomes an error with its own message', { state: 'weird', message: 'x' }, { state: 'error', message: 'x' }],
    ['a finished job stays', { state: 'done' }, { state: 'done' }],
    ['a cancelled job keeps its message', { state: 'canceled', message: '已取消' }, { state: 'canceled', message: '已取消' }],
    ['a missing start time becomes now', { startedAt: 0 }, { startedAt: 999 }],
  ])('%s', (_name, over, expected) => {
    const [loaded] = loadTransferHistory(JSON.stringify([job(over as Partial<Job>)]), 999);
    expect(loaded).toMatchObject(expected);
  });

  it('drops entries without a job id and survives bad text', () => {
    expect(loadTransferHistory(JSON.stringify([{ jobId: '' }, { state: 'done' }, 7, null, job({ jobId: 'ok' })]), 1).map((j) => j.jobId)).toEqual(['ok']);
    expect(loadTransferHistory('{', 1)).toEqual([]);
  });

  it('keeps 200 jobs with their last 200 files and no live fields', () => {
    const files = Array.from({ length: 250 }, (_, i) => ({ name: `f${i}`, skip: false }));
    const jobs = Array.from({ length: 210 }, (_, i) => job({ jobId: `j${i}`, files: i < 3 ? files : [], rate: 5, current: 'x', paused: true }));
    const saved = JSON.parse(transferHistoryText(jobs)) as Job[];
    expect(saved.map((j) => j.jobId)).toEqual(jobs.slice(0, 200).map((j) => j.jobId));
    expect(saved[0]?.files[0]?.name).toBe('f50');
    expect(saved[0]).not.toHaveProperty('rate');
    expect(saved[0]).not.toHaveProperty('current');
    expect(saved[0]).not.toHaveProperty('paused');
  });

  it('drops the file lists when the text would pass 600000 characters', () => {
    const files = Array.from({ length: 200 }, (_, i) => ({ name: `${'n'.repeat(20)}${i}`, skip: false }));
    const jobs = Array.from({ length: 200 }, (_, i) => job({ jobId: `j${i}`, files }));
    const text = transferHistoryText(jobs);
    expect(text.length).toBeLessThan(600000);
    expect(JSON.parse(text)[0]).not.toHaveProperty('files');
    expect(loadTransferHistory(text, 1)[0]?.files).toEqual([]);
  });
});
