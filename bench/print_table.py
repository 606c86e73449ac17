#!/usr/bin/env python3
"""Prints the rows the benches appended to KELVANE_BENCH_TABLE (tab-separated: area, figure, ours,
anchor, ratio, target, verdict) as one aligned table, grouped by area in the order they came."""
import sys

HEAD = ["area", "figure", "Kelvane", "anchor", "ratio", "target", "result"]


def main(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != len(HEAD):
                fields = (fields + ["-"] * len(HEAD))[: len(HEAD)]
            rows.append(fields)
    # An area names itself once, on its first row.
    shown, last = [], None
    for r in rows:
        shown.append(["" if r[0] == last else r[0]] + r[1:])
        last = r[0]
    widths = [max(len(x) for x in col) for col in zip(HEAD, *shown)]

    def line(fields):
        return "  ".join(x.ljust(w) for x, w in zip(fields, widths)).rstrip()

    print()
    print(line(HEAD))
    print(line(["-" * w for w in widths]))
    for r in shown:
        print(line(r))
    missed = sum(1 for r in rows if r[6] == "missed")
    met = sum(1 for r in rows if r[6] == "met")
    print(f"\ntargets met: {met}, missed: {missed}")


if __name__ == "__main__":
    main(sys.argv[1])
