import { describe, expect, it } from 'vitest';
import type { ZmodemEvent } from '../../bridge/records';
import { barText, isZmodemActive, remainingText, ZmodemProgress } from './zmodem';

const ev = (state: ZmodemEvent['state'], more: Partial<ZmodemEvent> = {}): ZmodemEvent => ({ id: 't', state, ...more });

describe('ZMODEM progress', () => {
  it('says the time left in seconds, minutes, or hours and minutes', () => {
    const cases: [number, string][] = [
      [0, '剩 0 秒'],
      [0.2, '剩 1 秒'],
      [59, '剩 59 秒'],
      [60, '剩 1 分钟'],
      [3599, '剩 59 分钟'],
      [3600, '剩 1 小时 0 分'],
      [3 * 3600 + 25 * 60 + 9, '剩 3 小时 25 分'],
    ];
    for (const [s, text] of cases) expect(remainingText(s), String(s)).toBe(text);
  });

  it('smooths the rate as 0.6 of the old and 0.4 of the new sample', () => {
    const p = new ZmodemProgress();
    p.feed(ev('download-start', { file: 'a', size: 10_000_000, path: '/d/a' }), 0);
    p.feed(ev('download-progress', { file: 'a', size: 10_000_000, done: 1_000_000 }), 1000);
    expect(p.bar?.rate).toBe(1_000_000);
    p.feed(ev('download-progress', { file: 'a', size: 10_000_000, done: 4_000_000 }), 2000);
    expect(p.bar?.rate).toBeCloseTo(0.6 * 1_000_000 + 0.4 * 3_000_000);
    expect(barText(p.bar!)).toBe('3.8 MB / 9.5 MB · 1.7 MB/s · 剩 4 秒');
  });

  it('tells each ending the way the view shows it', () => {
    const cases: [ZmodemEvent, string | null, string | undefined][] = [
      [ev('download-done', { file: 'a.txt', size: 3, path: '/home/u/Downloads/a.txt' }), '下载完成：a.txt → /home/u/Downloads/a.txt', 'success'],
      [ev('upload-done', { file: 'b.bin' }), '上传完成：b.bin（终端内 rz）', 'success'],
      [ev('upload-done', {}), '上传完成：文件（终端内 rz）', 'success'],
      [ev('skip', { file: 'c' }), '远端跳过了文件：c', 'warning'],
      [ev('error', { message: '创建本地文件失败：Permission denied' }), 'Zmodem 错误：创建本地文件失败：Permission denied', 'error'],
      [ev('error', {}), 'Zmodem 错误：未知错误', 'error'],
      [ev('cancel', { message: '已取消下载，未保存文件' }), '已取消下载，未保存文件', 'info'],
      [ev('cancel', {}), '已取消', 'info'],
      [ev('abort', { message: '传输已中止' }), 'Zmodem 已中止：传输已中止', 'warning'],
      [ev('abort', {}), 'Zmodem 已中止', 'warning'],
      [ev('idle'), null, undefined],
      [ev('download-progress', { done: 5 }), null, undefined],
    ];
    for (const [e, message, type] of cases) {
      const n = new ZmodemProgress().feed(e, 0);
      expect(n?.message ?? null, e.state).toBe(message);
      expect(n?.type, e.state).toBe(type);
    }
    const done = new ZmodemProgress().feed(cases[0]![0], 0);
    expect(done?.duration).toBe(10_000);
    expect(done?.path).toBe('/home/u/Downloads/a.txt');
  });

  it('reports an upload that ended with idle, once', () => {
    const p = new ZmodemProgress();
    p.feed(ev('send-active'), 0);
    p.feed(ev('upload-start', { file: 'x.tar', size: 10 }), 0);
    expect(p.feed(ev('idle'), 10)?.message).toBe('上传完成：x.tar（终端内 rz）');
    expect(p.feed(ev('idle'), 20)).toBeNull();
    expect(p.bar).toBeNull();
  });

  it('keeps the file on show when the start of the round is told late', () => {
    const p = new ZmodemProgress();
    p.feed(ev('download-begin', { file: 'late.bin', size: 100 }), 0);
    p.feed(ev('recv-active'), 5);
    expect(p.bar?.file).toBe('late.bin');
    expect(p.bar?.size).toBe(100);
  });

  it('knows which states are active', () => {
    expect(['recv-active', 'select', 'upload-progress', 'download-begin'].every(isZmodemActive)).toBe(true);
    expect(['idle', 'abort', 'skip', 'input-dropped', 'download-done'].some(isZmodemActive)).toBe(false);
  });
});
