#!/usr/bin/env python3
"""Prints the bridge's closed-loop command throughput against its three echo floors, one line per run,
then the spread over the runs.

Usage:
  for i in 1 2 3 4 5; do
    build/bin/bridge_bench --benchmark_filter='Throughput_(BaselineLineEcho|BaselineTwoTask|Bridge)' \
      --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json > /tmp/bridge_$i.json
  done
  bench/bridge/throughput_ratios.py /tmp/bridge_*.json

Every figure is commands answered per second (the median of repetitions). The one-write echo moves by more
than a third from run to run with where the scheduler puts it and the driver, so the goal is read from
several runs, never from one."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ratio_table import print_runs, read_runs  # noqa: E402

FIGURES = (("one-write echo", "Throughput_BaselineLineEcho"), ("two-task echo", "Throughput_BaselineTwoTaskEcho"),
           ("two-task echo, InCmd records", "Throughput_BaselineTwoTaskEchoInCmd"), ("bridge", "Throughput_Bridge"))
# Each ratio as (name, numerator, denominator), by the figures' names above.
RATIOS = (("bridge / echo", "bridge", "one-write echo"),
          ("bridge / two-task echo", "bridge", "two-task echo"),
          ("bridge / InCmd echo", "bridge", "two-task echo, InCmd records"),
          ("two-task echo / echo", "two-task echo", "one-write echo"),
          ("InCmd echo / echo", "two-task echo, InCmd records", "one-write echo"))


def per_second(runs, prefix):
    for name, b in runs.items():
        if name.split("/")[0] == prefix:
            return b["items_per_second"]
    return None


print_runs(read_runs(FIGURES, per_second), FIGURES, RATIOS, lambda v: f"{v / 1e6:.2f}M/s")
