"""read_csv with the floats' arenas warmed ahead against a build without
(cmake -DVARNEL_ARENA_WARMING=OFF), on the base and wide shapes, beside the
snapshot alone and polars: load, sum, del and peak memory per value, medians of
fresh processes, the builds and candidates interleaved in every round. The
children are bench/run.py's own (its --child load), each started with the
interpreter of the venv that holds the build measured.

    python bench/arena_warming_ab.py --off build/arena-off/venv/bin/python --cpus 4 --runs 7
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

import csv_shapes
import harness
from loads import READ_CSV, SNAPSHOT, WHOLE_PEERS

SHAPES = ("base", "wide")


def child(python: str, name: str, path: Path, tiny: Path) -> dict:
    script = str(harness.RUNNER)
    command = [python, script, "--child", "load", name, str(path), str(tiny), "default", "all"]
    completed = subprocess.run(command, env=harness.child_environment(), capture_output=True, text=True)
    if completed.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--off", required=True, help="the interpreter of a venv holding the build without warming"
    )
    parser.add_argument("--cpus", type=int, required=True)
    parser.add_argument("--runs", type=int, default=7)
    arguments = parser.parse_args()
    harness.bind_to_cpus(arguments.cpus)
    shapes = [shape for shape in csv_shapes.SHAPES if shape.name in SHAPES]
    base = next(shape for shape in shapes if shape.name == "base")
    for shape in (csv_shapes.tiny(base), *shapes):
        csv_shapes.ensure_file(harness.OUT, shape)
    tiny = harness.OUT / csv_shapes.tiny(base).file_name
    candidates = {
        "read_csv, warming": (sys.executable, READ_CSV),
        "read_csv, no warming": (arguments.off, READ_CSV),
        "snapshot alone": (sys.executable, SNAPSHOT),
        "polars": (sys.executable, WHOLE_PEERS["polars"]),
    }
    figures = {shape.name: {name: [] for name in candidates} for shape in shapes}
    for round_number in range(arguments.runs):
        print(f"round {round_number + 1}/{arguments.runs}", flush=True)
        for shape in shapes:
            names = list(candidates)
            names = names[round_number % len(names) :] + names[: round_number % len(names)]
            for name in names:
                python, candidate = candidates[name]
                figures[shape.name][name].append(
                    child(python, candidate, harness.OUT / shape.file_name, tiny)
                )
    print(f"\n{arguments.cpus} CPUs, medians of {arguments.runs} fresh processes (range of load in brackets)")
    for shape in shapes:
        print(f"\n  {shape.name} ({shape.values:,} values)")
        print(f"  {'':22} {'load s':>20} {'sum s':>7} {'del s':>7} {'total s':>8} {'peak B/value':>13}")
        totals = {}
        for name, runs in figures[shape.name].items():
            loads = [r["seconds"] for r in runs]
            total = statistics.median(r["seconds"] + r["sum_seconds"] + r["del_seconds"] for r in runs)
            totals[name] = (statistics.median(loads), total)
            peak = statistics.median((r["peak_after_kib"] - r["peak_before_kib"]) * 1024 for r in runs)
            print(
                f"  {name:22} {statistics.median(loads):7.3f} [{min(loads):.3f}-{max(loads):.3f}]"
                f" {statistics.median(r['sum_seconds'] for r in runs):7.3f}"
                f" {statistics.median(r['del_seconds'] for r in runs):7.3f} {total:8.3f}"
                f" {peak / shape.values:13.1f}"
            )
        for name in ("read_csv, warming", "read_csv, no warming"):
            load, total = totals[name]
            print(
                f"  {name}: read_csv {totals['snapshot alone'][0] / load:.2f}x the snapshot alone, "
                f"load+sum+del {totals['polars'][1] / total:.2f}x polars"
            )


if __name__ == "__main__":
    main()
