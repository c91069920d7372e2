"""Prints several runs' figures and the ratios between them as a Markdown table, then each ratio's spread
over the runs; shared by the ratio scripts."""
import os
import statistics
import sys

from medians import load


def read_runs(figures, value):
    """One row per report named on the command line (standard input without any): the run's name and
    {figure label: value(runs, benchmark)}."""
    rows = []
    for path in sys.argv[1:] or ["-"]:
        with (sys.stdin if path == "-" else open(path)) as f:
            runs = load(f)
        rows.append((os.path.basename(path), {label: value(runs, name) for label, name in figures}))
    return rows


def print_runs(rows, figures, ratios, cell):
    """rows: (run name, {figure label: value or None}); figures: (label, benchmark) pairs; ratios:
    (name, numerator label, denominator label); cell: formats one figure's value."""
    print("| Run | " + " | ".join(label for label, _ in figures) + " | " + " | ".join(r[0] for r in ratios) + " |")
    print("|---|" + "---|" * (len(figures) + len(ratios)))
    spread = {name: [] for name, _, _ in ratios}
    for run, values in rows:
        cells = [cell(values[label]) if values[label] else "–" for label, _ in figures]
        for name, top, bottom in ratios:
            if values[top] and values[bottom]:
                value = values[top] / values[bottom]
                spread[name].append(value)
                cells.append(f"{value:.2f}x")
            else:
                cells.append("–")
        print(f"| {run} | " + " | ".join(cells) + " |")
    print()
    for name, values in spread.items():
        if values:
            print(f"{name}: median {statistics.median(values):.2f}x, "
                  f"from {min(values):.2f}x to {max(values):.2f}x over {len(values)} runs")
