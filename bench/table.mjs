// A row of the summary table of `./dev bench` for the Node.js benches (the C++ ones use table.h).
import { appendFileSync } from 'node:fs';

/** Appends a row to $KELVANE_BENCH_TABLE when it is set; a row with no target passes no verdict. */
export function tableRow(area, figure, ours, anchor, ratio, target, met) {
  const file = process.env.KELVANE_BENCH_TABLE;
  if (!file) return;
  const field = (x) => String(x || '-').replace(/[\t\n]/g, ' ');
  const verdict = target ? (met ? 'met' : 'missed') : '-';
  appendFileSync(file, [area, figure, ours, anchor, ratio, target, verdict].map(field).join('\t') + '\n');
}
