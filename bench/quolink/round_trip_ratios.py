#!/usr/bin/env python3
"""Prints the phone round trip against its two floors, one line per run, then the spread over the runs.

Usage:
  for i in 1 2 3 4 5 6; do
    build/bin/quolink_phone_round_trip_bench --benchmark_filter='ProtocolWork|ProtocolFloor|PhoneRoundTrip' \
      --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true --benchmark_format=json > /tmp/round_trip_$i.json
  done
  bench/quolink/round_trip_ratios.py /tmp/round_trip_*.json

Every figure is the bench process's CPU time per call (the median of repetitions). One run's ratio moves
with where the scheduler puts the client's two tasks and the simulator's threads, so the goal is read
from several runs, never from one."""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from medians import load  # noqa: E402


def cpu_us(runs, prefix):
    for name, b in runs.items():
        if name.split("/")[0] == prefix:
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            return b["cpu_time"] * scale
    return None


rows = []
for path in sys.argv[1:] or ["-"]:
    with (sys.stdin if path == "-" else open(path)) as f:
        runs = load(f)
    trip, floor, two, work, cold = (cpu_us(runs, p) for p in ("PhoneRoundTrip", "ProtocolFloor",
                                                               "ProtocolFloorTwoTasks", "ProtocolWork",
                                                               "ProtocolWorkCold"))
    rows.append((os.path.basename(path), trip, floor, two, work, cold))

print("| Run | round trip | floor | floor on two tasks | protocol work | protocol work, cold | trip / floor "
      "| trip / two-task floor | two-task floor / floor |")
print("|---|---|---|---|---|---|---|---|---|")
ratios = {"trip / floor": [], "trip / two-task floor": [], "two-task floor / floor": []}
for name, trip, floor, two, work, cold in rows:
    r = [trip / floor, trip / two if two else None, two / floor if two else None]
    for key, value in zip(ratios, r):
        if value is not None:
            ratios[key].append(value)
    cells = [f"{v:.1f} µs" if v else "–" for v in (trip, floor, two, work, cold)]
    print(f"| {name} | " + " | ".join(cells) + " | " + " | ".join(f"{v:.2f}x" if v else "–" for v in r) + " |")
print()
for key, values in ratios.items():
    if values:
        print(f"{key}: median {statistics.median(values):.2f}x, "
              f"from {min(values):.2f}x to {max(values):.2f}x over {len(values)} runs")
