#!/usr/bin/env python3
"""Prints pblite's time relative to protobuf's JSON codec and binary encoding, all from one run, and for
reading also relative to the JSON library merely building its document from the same pblite text.

Usage: build/bin/pblite_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
           --benchmark_format=json | bench/pblite/ratios.py
Uses the median of repetitions when present, in CPU time (every benchmark is single-threaded, and on a
shared machine wall time mostly measures the other load). A ratio below 1 means pblite took less time."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from medians import load  # noqa: E402

# pblite's cases keep their "BM_"-less names as registered, so the prefix never matters here.
times = {name: (b["cpu_time"], b["time_unit"]) for name, b in load(sys.stdin).items()}

print("| Message | Op | pblite | protobuf JSON | binary | JSON document only | pblite / JSON | pblite / binary "
      "| pblite / document |")
print("|---|---|---|---|---|---|---|---|---|")
for case in ("LongPollFrame", "Conversations60"):
    for op in ("Marshal", "Unmarshal"):
        t = {codec: times[f"{case}/{op}/{codec}"][0] for codec in ("pblite", "json", "binary")}
        unit = times[f"{case}/{op}/pblite"][1]
        dom = times.get(f"{case}/{op}/dom")
        dom_time = f"{dom[0]:.1f} {unit}" if dom else "–"
        dom_ratio = f"{t['pblite'] / dom[0]:.2f}" if dom else "–"
        print(f"| {case} | {op} | {t['pblite']:.1f} {unit} | {t['json']:.1f} {unit} | {t['binary']:.1f} {unit} "
              f"| {dom_time} | {t['pblite'] / t['json']:.2f} | {t['pblite'] / t['binary']:.1f} | {dom_ratio} |")
