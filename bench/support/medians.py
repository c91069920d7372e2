"""Reads a Google Benchmark JSON report into one figure per benchmark, shared by the ratio scripts.

Takes the median of repetitions when the report has aggregates, the single run otherwise."""
import json


def medians(report):
    """Maps each benchmark's name (without "BM_") to its run record, the median's when there is one."""
    runs = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
            name = b["run_name"]
        else:
            name = b["name"]
        runs[name.removeprefix("BM_")] = b
    return runs


def load(stream):
    return medians(json.load(stream))
