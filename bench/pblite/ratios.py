#!/usr/bin/env python3
"""Prints pblite's speed relative to protobuf's JSON codec and binary encoding from one benchmark run.

Usage: build/bin/pblite_bench --benchmark_format=json | bench/pblite/ratios.py
A ratio above 1 means pblite took longer than the baseline."""
import json
import sys

runs = {b["name"]: b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
for case in ("LongPollFrame", "Conversations60"):
    for op in ("Marshal", "Unmarshal"):
        t = {codec: runs[f"{case}/{op}/{codec}"]["real_time"] for codec in ("pblite", "json", "binary")}
        unit = runs[f"{case}/{op}/pblite"]["time_unit"]
        print(f"{case:16} {op:9} pblite {t['pblite']:9.1f} {unit}  "
              f"pblite/json {t['pblite'] / t['json']:5.2f}  pblite/binary {t['pblite'] / t['binary']:6.2f}")
