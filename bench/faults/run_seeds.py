#!/usr/bin/env python3
"""Many seeded fault runs (tests/faults/fault_run.py), a few at a time, with a summary.

Each seed is one run of the bridge and the simulator under the faults and app actions its seed draws;
a failing seed is printed with the command that replays it. Prints one line per seed and a summary
table for bench/RESULTS.md.

Usage: bench/faults/run_seeds.py [--bin build/bin] [--first 1] [--count 200] [--jobs 3]
Exit status 0 when every seed passed, 1 otherwise.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import time


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(root, "build", "bin"))
    ap.add_argument("--first", type=int, default=1)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--roads", default=None, help="passed on to fault_run.py")
    args = ap.parse_args()
    driver = os.path.join(root, "tests", "faults", "fault_run.py")

    def one(seed):
        cmd = [sys.executable, driver, "--bin", args.bin, "--seed", str(seed)]
        if args.roads:
            cmd += ["--roads", args.roads]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        try:
            summary = json.loads(out.stdout.splitlines()[0])
        except (IndexError, ValueError):
            summary = {"seed": seed, "problems": [f"no summary (status {out.returncode})"], "seconds": 0}
        summary["replay"] = next((line for line in out.stderr.splitlines() if "replay:" in line), "")
        return summary

    started = time.monotonic()
    results = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for summary in pool.map(one, range(args.first, args.first + args.count)):
            results.append(summary)
            status = "ok" if not summary["problems"] else "FAILED"
            print(f"seed {summary['seed']:5} {status:6} {summary.get('seconds', 0):6.1f} s {summary.get('mode', '?'):4} "
                  f"{'; '.join(summary['problems'])[:300]}", flush=True)
            if summary["problems"]:
                print(f"           {summary['replay']}", flush=True)
    failed = [r for r in results if r["problems"]]
    took = [r.get("seconds", 0) for r in results]
    print(f"\n{len(results)} seeds ({args.first}..{args.first + args.count - 1}), {len(failed)} failed, "
          f"{time.monotonic() - started:.0f} s in all, per seed median {sorted(took)[len(took) // 2]:.1f} s, "
          f"longest {max(took):.1f} s")
    kinds = {}
    for r in failed:
        for p in r["problems"]:
            key = p.split(":")[0][:80]
            kinds[key] = kinds.get(key, 0) + 1
    for key, n in sorted(kinds.items(), key=lambda kv: -kv[1]):
        print(f"  {n:4}  {key}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
