"""describe on a few CPU sets: ours against polars' mean()+std() and numpy's
nanmean+nanstd(ddof=1) on the base file (or other shapes of bench/csv_shapes.py),
for one build or several, each run a fresh process bound with taskset to the
CPUs of its set.

Every round runs each build once on each shape and CPU set, the order of the
builds rotating; each child loads its file (untimed), then times `calls` calls
of each candidate and reports their medians. describe's figure includes
building and freeing the dict it returns. It prints, per shape and CPU set,
each build's median over the rounds with its spread (min-max of the children's
medians), the ratios against polars and numpy, and for every build after the
first its change against the first, with whether the spreads lie apart.

  python bench/describe_cores.py [--cpus 0,1:0-3:0-7] [--shapes base,wide] [--rounds 7]
                                 [--calls 21] [--build NAME=PYTHON ...] [--ablation] [--quick]

--build names a build by the interpreter that imports it (default: this
project's .venv); --ablation builds, as bench/ablation.py does, the shipped
build and the one with VARNEL_DESCRIBE_WORKERS off (build/ablation/) and
measures those two.
"""

from __future__ import annotations

import argparse
import io
import json
import statistics
import subprocess
import sys
import time
from contextlib import redirect_stdout
from pathlib import Path

import csv_shapes
from harness import OUT, QUICK_DIVISOR, ROOT, child_environment, median_time, rotated
from tables import print_table

# The bounds describe is held to: polars' time / ours on 4 CPUs and more,
# numpy's / ours on every set.
POLARS_BOUND, POLARS_FROM_CPUS = 1.5, 4
NUMPY_BOUND = 4.0


def child(path: Path, calls: int) -> None:
    import numpy
    import polars
    import varnel_core

    ours = varnel_core.VarnelDataFrame()
    with redirect_stdout(io.StringIO()):
        ours.read_csv(str(path))
    theirs = polars.read_csv(path)
    arrays = [theirs[name].to_numpy() for name in theirs.columns]

    def describe():
        statistics_ = ours.describe()
        del statistics_

    def numpy_mean_and_std():
        for values in arrays:
            numpy.nanmean(values)
            numpy.nanstd(values, ddof=1)

    timed = {"ours": describe, "polars": lambda: (theirs.mean(), theirs.std()), "numpy": numpy_mean_and_std}
    for function in timed.values():  # first calls, untimed
        function()
    print(json.dumps({name: median_time(function, calls)["median"] for name, function in timed.items()}))


def run(python: str, cpus: str, path: Path, calls: int) -> dict | None:
    command = ["taskset", "-c", cpus, python, str(Path(__file__).resolve()), "--child", str(path), str(calls)]
    completed = subprocess.run(command, env=child_environment(), capture_output=True, text=True)
    if completed.returncode != 0:
        print(f"\n  failed: {' '.join(command)}\n{completed.stderr[-2000:]}", file=sys.stderr)
        return None
    return json.loads(completed.stdout.strip().splitlines()[-1])


def cpu_count(cpus: str) -> int:
    count = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


def ablation_builds() -> dict[str, str]:
    import ablation

    chosen = ablation.variants(["describe_workers"])
    if len(chosen) != 2:
        raise SystemExit(
            "bench/mechanisms.toml has no describe_workers entry with a switch in CMakeLists.txt"
        )
    for variant in chosen:
        ablation.build(variant)
    return {variant.name: str(variant.python) for variant in chosen}


def spread_text(values: list[float]) -> str:
    return f"{statistics.median(values) * 1000:.2f} ({min(values) * 1000:.2f}-{max(values) * 1000:.2f})"


def report(results: dict, builds: dict[str, str]) -> None:
    first = next(iter(builds))
    for case, by_build in results.items():
        shape, cpus = case.split("/", 1)
        # polars and numpy do not depend on our build: every child's figure counts.
        peers = {
            name: [r[name] for runs in by_build.values() for r in runs if r is not None]
            for name in ("polars", "numpy")
        }
        if not peers["polars"]:
            print(f"\n{case}: every run failed")
            continue
        polars_ms, numpy_ms = (statistics.median(peers[name]) for name in ("polars", "numpy"))
        rows = []
        for build, runs in by_build.items():
            ours = [r["ours"] for r in runs if r is not None]
            if not ours:
                rows.append((build, "failed", "", "", ""))
                continue
            median = statistics.median(ours)
            change = ""
            if build != first:
                base = [r["ours"] for r in by_build[first] if r is not None]
                apart = min(ours) > max(base) or max(ours) < min(base)
                change = f"{median / statistics.median(base) - 1:+.1%}" + (" apart" if apart else "")
            rows.append(
                (build, spread_text(ours), f"{polars_ms / median:.2f}x", f"{numpy_ms / median:.2f}x", change)
            )
        count = cpu_count(cpus)
        print_table(
            f"describe on {shape}, CPUs {cpus} ({count}): ms, median of the children (min-max); "
            f"polars mean()+std() {spread_text(peers['polars'])}, "
            f"numpy nanmean+nanstd {spread_text(peers['numpy'])}; "
            f"targets: vs polars >= {POLARS_BOUND:g}x"
            + ("" if count >= POLARS_FROM_CPUS else f" (on {POLARS_FROM_CPUS} CPUs and more: none here)")
            + f", vs numpy >= {NUMPY_BOUND:g}x",
            rows,
            ("build", "describe ms", "vs polars", "vs numpy", f"against {first}"),
        )


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(Path(sys.argv[2]), int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--cpus", default="0,1:0-3:0-7", help="CPU sets for taskset, ':' between them")
    parser.add_argument("--shapes", default="base", help="comma-separated shapes of bench/csv_shapes.py")
    parser.add_argument("--rounds", type=int, default=7, help="fresh processes per build and set")
    parser.add_argument("--calls", type=int, default=21, help="timed calls of each candidate per process")
    parser.add_argument("--build", action="append", default=[], help="NAME=PYTHON (repeatable)")
    parser.add_argument(
        "--ablation", action="store_true", help="the shipped build against no_describe_workers"
    )
    parser.add_argument("--quick", action="store_true", help="base with a tenth of the rows")
    arguments = parser.parse_args()

    builds = ablation_builds() if arguments.ablation else {}
    builds.update(entry.split("=", 1) for entry in arguments.build)
    if not builds:
        builds = {"this": str(ROOT / ".venv" / "bin" / "python")}
    known = {shape.name: shape for shape in csv_shapes.SHAPES}
    wanted = arguments.shapes.split(",")
    if set(wanted) - set(known):
        raise SystemExit(f"unknown shape(s): {', '.join(sorted(set(wanted) - set(known)))}")
    out = OUT / "quick" if arguments.quick else OUT
    paths = {}
    for name in wanted:
        shape = csv_shapes.scaled(known[name], QUICK_DIVISOR) if arguments.quick else known[name]
        paths[name] = csv_shapes.ensure_file(out, shape)
    cpu_sets = arguments.cpus.split(":")
    names = tuple(builds)
    cases = [(shape, cpus) for shape in wanted for cpus in cpu_sets]
    results = {f"{shape}/{cpus}": {name: [] for name in names} for shape, cpus in cases}
    print(f"describe: {len(names)} build(s), shapes {', '.join(wanted)}, CPU sets {', '.join(cpu_sets)}")
    for number in range(arguments.rounds):
        started = time.monotonic()
        print(f"  round {number + 1}/{arguments.rounds}:", end="", flush=True)
        for shape, cpus in cases:
            for name in rotated(names, number, 1):
                print(f" {name}/{shape}/{cpus}", end="", flush=True)
                results[f"{shape}/{cpus}"][name].append(
                    run(builds[name], cpus, paths[shape], arguments.calls)
                )
        print(f" ({time.monotonic() - started:.0f} s)", flush=True)
    report(results, builds)
    raw = out / time.strftime("describe-cores-%Y%m%d-%H%M.json", time.gmtime())
    raw.write_text(json.dumps({"builds": builds, "results": results}, indent=1) + "\n", encoding="utf-8")
    print(f"\n  raw figures: {raw.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
