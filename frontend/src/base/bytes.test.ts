import { describe, expect, it } from 'vitest';
import { compactBytes, formatBytes, formatBytesRate, formatKb, formatRate } from './bytes';

const K = 1024;
const M = 1024 ** 2;
const G = 1024 ** 3;
const T = 1024 ** 4;

describe('byte units', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * K - 1, '10.0 KB'],
    [10 * K, '10 KB'],
    // Rounding up to 1024 of a unit is the next unit, never "1024 KB".
    [M - 1, '1.0 MB'],
    [M - 300, '1.0 MB'],
    [M, '1.0 MB'],
    [7.6 * G, '7.6 GB'],
    [G - 1, '1.0 GB'],
    [1.8 * T, '1.8 TB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [512.4, '512 B'],
  ])('%d bytes read %s', (bytes, want) => {
    expect(formatBytes(bytes)).toBe(want);
  });

  it.each([
    [0, '0 B'],
    [1, '1.0 KB'],
    [1023, '1023 KB'],
    [1024, '1.0 MB'],
    [M - 1, '1.0 GB'],
    [20.5 * M, '21 GB'],
    [2.25 * G, '2.3 TB'],
    [-1, '0 B'],
  ])('%d KB read %s', (kb, want) => {
    expect(formatKb(kb)).toBe(want);
  });

  it('writes transfer speeds in the same units', () => {
    expect(formatBytesRate(2.5 * M)).toBe('2.5 MB/s');
  });

  it.each([
    [0, '0B'],
    [1024, '1024B'],
    [1025, '1K'],
    [500 * 1024, '500K'],
    [M, '1024K'],
    [1.5 * M, '1.5M'],
    [9.96 * M, '10.0M'],
    [10 * M, '10M'],
    [512 * M, '512M'],
    [G, '1024M'],
    [3.84 * G, '3.8G'],
    [10 * G, '10G'],
    [15.6 * G, '16G'],
    [-5, '0B'],
  ])('compact memory size %d bytes reads %s', (bytes, want) => {
    expect(compactBytes(bytes)).toBe(want);
  });

  it.each([
    [0, '0.0 KB/s'],
    [12.34, '12.3 KB/s'],
    [1023.9, '1023.9 KB/s'],
    [1024, '1.00 MB/s'],
    [2560, '2.50 MB/s'],
    [1024 * 1024 - 1, '1024.00 MB/s'],
    [1024 * 1024, '1.00 GB/s'],
    [-3, '0.0 KB/s'],
  ])('rate %d KB/s reads %s', (kbs, want) => {
    expect(formatRate(kbs)).toBe(want);
  });
});
