#!/usr/bin/env python3
"""Prints every stage of the incoming pipeline benchmark against the floor measured in the same run.

Usage: build/bin/incoming_pipeline_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
           --benchmark_format=json | bench/incoming/ratios.py
Uses the median of repetitions when present, in CPU time of the benchmark thread. "floor / stage" is the
figure the goal is stated in: 1 means the stage costs no more than the floor."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from medians import load  # noqa: E402

times = {name: (b["cpu_time"], b["time_unit"], b.get("items_per_second")) for name, b in load(sys.stdin).items()}

floor = times["floor"][0]
print("| Stage | CPU per stream | events/s | floor / stage |")
print("|---|---|---|---|")
for stage in ("floor", "raw_read", "framing", "unmarshal", "pblite", "full"):
    if stage not in times:
        continue
    t, unit, rate = times[stage]
    rate_text = f"{rate / 1000:.1f} k" if rate else "–"
    print(f"| `{stage}` | {t:.2f} {unit} | {rate_text} | {floor / t:.2f} |")
