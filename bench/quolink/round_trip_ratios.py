#!/usr/bin/env python3
"""Prints the phone round trip against its two floors and the lean client, one line per run, then the spread
over the runs.

Usage:
  for i in 1 2 3 4 5 6; do
    build/bin/quolink_phone_round_trip_bench --benchmark_filter='ProtocolWork|ProtocolFloor|LeanClient|PhoneRoundTrip' \
      --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true --benchmark_format=json > /tmp/round_trip_$i.json
  done
  bench/quolink/round_trip_ratios.py /tmp/round_trip_*.json

Every figure is the bench process's CPU time per call (the median of repetitions). One run's ratio moves
with where the scheduler puts the client's two tasks and the simulator's threads, so the goal is read
from several runs, never from one."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ratio_table import print_runs, read_runs  # noqa: E402


def cpu_us(runs, prefix):
    for name, b in runs.items():
        if name.split("/")[0] == prefix:
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            return b["cpu_time"] * scale
    return None


FIGURES = (("round trip", "PhoneRoundTrip"), ("floor", "ProtocolFloor"), ("floor on two tasks", "ProtocolFloorTwoTasks"),
           ("lean client", "LeanClient"), ("protocol work", "ProtocolWork"), ("protocol work, cold", "ProtocolWorkCold"))
# Each ratio as (name, numerator, denominator), by the figures' names above.
RATIOS = (("trip / floor", "round trip", "floor"),
          ("trip / two-task floor", "round trip", "floor on two tasks"),
          ("two-task floor / floor", "floor on two tasks", "floor"),
          ("lean client / floor", "lean client", "floor"),
          ("trip / lean client", "round trip", "lean client"))

print_runs(read_runs(FIGURES, cpu_us), FIGURES, RATIOS, lambda v: f"{v:.1f} µs")
