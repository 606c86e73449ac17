// Byte units for people, one rule for the whole interface: powers of 1024 named B, KB, MB, GB,
// TB; below 10 of a unit one decimal, from 10 up whole numbers. The monitor's compact memory
// form and its rates are fixed by their cards and kept here beside the rule they share.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
const KIB = 1024;
const MIB = KIB * KIB;
const GIB = MIB * KIB;

function amount(n: number): number {
  return Number.isFinite(n) && n > 0 ? n : 0;
}

/** A size in bytes: "0 B", "1023 B", "1.0 KB", "9.9 MB", "10 MB", "1.8 TB". */
export function formatBytes(bytes: number): string {
  let v = amount(bytes);
  if (v < KIB) return `${Math.round(v)} B`;
  let unit = 0;
  while (v >= KIB && unit < UNITS.length - 1) {
    v /= KIB;
    unit++;
  }
  let text = v < 10 ? v.toFixed(1) : String(Math.round(v));
  // 1023.7 KB would round to "1024 KB": that is the next unit.
  if (Number(text) >= KIB && unit < UNITS.length - 1) {
    unit++;
    text = (Number(text) / KIB).toFixed(1);
  }
  return `${text} ${UNITS[unit]}`;
}

/** A size in kibibytes (directory sizes, resident memory, disks, server facts). */
export function formatKb(kb: number): string {
  return formatBytes(amount(kb) * KIB);
}

/** The monitor's compact memory form: "3.8G", "12G", "512M", "100K", "12B". */
export function compactBytes(bytes: number): string {
  const b = amount(bytes);
  const scaled = (v: number, unit: string) => `${v >= 10 ? Math.round(v) : v.toFixed(1)}${unit}`;
  if (b > GIB) return scaled(b / GIB, 'G');
  if (b > MIB) return scaled(b / MIB, 'M');
  if (b > KIB) return `${Math.round(b / KIB)}K`;
  return `${Math.round(b)}B`;
}

/** A rate given in KB/s: "12.3 KB/s", "2.50 MB/s", "1.00 GB/s". */
export function formatRate(kbs: number): string {
  const v = amount(kbs);
  if (v < KIB) return `${v.toFixed(1)} KB/s`;
  if (v < MIB) return `${(v / KIB).toFixed(2)} MB/s`;
  return `${(v / MIB).toFixed(2)} GB/s`;
}

/** Bytes per second, for transfer speeds. */
export function formatBytesRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}
