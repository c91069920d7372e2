#!/usr/bin/env python3
"""Prints pblite's time relative to protobuf's JSON codec and binary encoding, all from one run.

Usage: build/bin/pblite_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
           --benchmark_format=json | bench/pblite/ratios.py
Uses the median of repetitions when present. A ratio below 1 means pblite took less time."""
import json
import sys

times = {}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type") == "aggregate":
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
    else:
        name = b["name"]
    times[name] = (b["real_time"], b["time_unit"])

for case in ("LongPollFrame", "Conversations60"):
    for op in ("Marshal", "Unmarshal"):
        t = {codec: times[f"{case}/{op}/{codec}"][0] for codec in ("pblite", "json", "binary")}
        unit = times[f"{case}/{op}/pblite"][1]
        print(f"| {case} | {op} | {t['pblite']:.1f} {unit} | {t['json']:.1f} {unit} | {t['binary']:.1f} {unit} "
              f"| {t['pblite'] / t['json']:.2f} | {t['pblite'] / t['binary']:.1f} |")
