// What the terminal view makes of "term:zmodem" events: the progress it shows, with a smoothed
// rate and the time left, and the message each ending gets.
import type { ZmodemEvent } from '../../bridge/records';

const ACTIVE = new Set([
  'recv-active',
  'send-active',
  'download-begin',
  'download-start',
  'download-progress',
  'select',
  'upload-start',
  'upload-progress',
]);

/** While a transfer is active the latency probe and keystroke mirroring pause. */
export function isZmodemActive(state: string): boolean {
  return ACTIVE.has(state);
}

export interface ZmodemBar {
  direction: 'download' | 'upload' | '';
  file: string;
  size: number;
  done: number;
  /** Bytes per second, smoothed; 0 until two samples exist. */
  rate: number;
}

export interface ZmodemNotice {
  type: 'info' | 'success' | 'warning' | 'error';
  message: string;
  duration?: number;
  /** A finished download: the toast offers to open it or its folder. */
  path?: string;
}

export function remainingText(seconds: number): string {
  const s = Math.max(0, Math.ceil(seconds));
  if (s < 60) return `剩 ${s} 秒`;
  if (s < 3600) return `剩 ${Math.floor(s / 60)} 分钟`;
  return `剩 ${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
}

export function bytesText(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

/** "12.0 MB / 20.0 MB · 3.1 MB/s · 剩 3 秒", as much of it as is known. */
export function barText(bar: ZmodemBar): string {
  const parts: string[] = [];
  parts.push(bar.size > 0 ? `${bytesText(Math.min(bar.done, bar.size))} / ${bytesText(bar.size)}` : bytesText(bar.done));
  if (bar.rate > 0) {
    parts.push(`${bytesText(Math.round(bar.rate))}/s`);
    if (bar.size > bar.done) parts.push(remainingText((bar.size - bar.done) / bar.rate));
  }
  return parts.join(' · ');
}

export class ZmodemProgress {
  bar: ZmodemBar | null = null;
  private sampleAt = 0;
  private sampleDone = 0;
  private uploaded = ''; // name of the file sent in this round, until its end was told

  /** Takes one event (at `now` ms); answers what to tell the user, if anything. */
  feed(e: ZmodemEvent, now: number): ZmodemNotice | null {
    const file = typeof e.file === 'string' ? e.file : '';
    const size = Number.isFinite(e.size) ? Number(e.size) : 0;
    const done = Number.isFinite(e.done) ? Number(e.done) : 0;
    switch (e.state) {
      case 'recv-active':
      case 'send-active':
      case 'select':
        // The back end notices a round on its own clock: the file may already be on show.
        this.bar ??= { direction: e.state === 'recv-active' ? 'download' : 'upload', file: '', size: 0, done: 0, rate: 0 };
        return null;
      case 'download-begin':
      case 'download-start':
      case 'upload-start': {
        const direction = e.state === 'upload-start' ? 'upload' : 'download';
        if (direction === 'upload') this.uploaded = file || '文件';
        this.bar = { direction, file, size, done: 0, rate: 0 };
        this.sampleAt = now;
        this.sampleDone = 0;
        return null;
      }
      case 'download-progress':
      case 'upload-progress':
        this.progress(e.state === 'upload-progress' ? 'upload' : 'download', file, size, done, now);
        return null;
      case 'download-done':
        this.bar = null;
        return { type: 'success', message: `下载完成：${file} → ${e.path ?? ''}`, duration: 10_000, path: e.path ?? '' };
      case 'upload-done':
        this.bar = null;
        this.uploaded = '';
        return { type: 'success', message: `上传完成：${file || '文件'}（终端内 rz）` };
      case 'idle': {
        this.bar = null;
        const sent = this.uploaded;
        this.uploaded = '';
        return sent ? { type: 'success', message: `上传完成：${sent}（终端内 rz）` } : null;
      }
      case 'skip':
        return { type: 'warning', message: `远端跳过了文件：${file}` };
      case 'error':
        this.end();
        return { type: 'error', message: `Zmodem 错误：${e.message || '未知错误'}` };
      case 'cancel':
        this.end();
        return { type: 'info', message: e.message || '已取消' };
      case 'abort':
        this.end();
        return { type: 'warning', message: `Zmodem 已中止${e.message ? `：${e.message}` : ''}` };
      case 'input-dropped':
        return { type: 'info', message: '传输进行中，键盘输入已忽略（按 Ctrl+C 可中止传输）' };
      default:
        return null;
    }
  }

  private end(): void {
    this.bar = null;
    this.uploaded = '';
  }

  private progress(direction: 'download' | 'upload', file: string, size: number, done: number, now: number): void {
    const bar = this.bar ?? { direction, file, size, done: 0, rate: 0 };
    const dt = (now - this.sampleAt) / 1000;
    if (dt > 0 && done >= this.sampleDone) {
      const sample = (done - this.sampleDone) / dt;
      bar.rate = bar.rate > 0 ? 0.6 * bar.rate + 0.4 * sample : sample;
    }
    this.sampleAt = now;
    this.sampleDone = done;
    this.bar = { ...bar, direction, file: file || bar.file, size: size || bar.size, done };
  }
}
