"""Benchmark of varnel_core against pandas, polars, pyarrow, duckdb, numpy and the
standard library.

Run by `make bench` (`python bench/run.py`; `--quick`, or VARNEL_BENCH_QUICK=1,
for a smoke run: one round on files of a tenth of the rows, results in
bench/out/quick/). Generates once (cached in bench/out/, see bench/csv_shapes.py)
CSV files of seven shapes, about 10 million values each: base (values like
-123.456789, 0.1% empty), ints, narrow (3 columns), wide (100 columns), long
(17-digit round-trip doubles), sci (%.6e) and sparse (30% empty); and two files
measured on their own: big (16,000,000 x 5 values like 7.123, 480 MB) and
wideheader (a header line of 300,000 names over two rows; a tenth of the names
in a quick run). Then it prints side by side, in one run, the median of several
runs of:

  end to end, on every shape: what a user pays for a dict of lists of Python
  floats, in one fresh process per reader and run, one step after the other:
  the load; one sum() over every column's list; del of the returned object
  (nothing else holds it, so del frees every list and float). Readers: our
  read_csv (the snapshot it returns), pandas read_csv().to_dict("list"), polars
  read_csv().fill_null(nan).to_dict(as_series=False), pyarrow.csv.read_csv()
  with each column's nulls filled with NaN (pyarrow.compute.fill_null), then
  to_pydict(), and "snapshot alone": the same dict of lists built from numpy
  arrays that already hold the values (tolist() per column), the part of the
  load that no reader can skip. The peers' filling counts as part of their
  load: every list then holds floats only, as ours do;
  whole loads: the load step of the above, with the peak memory it added, and
  our read_csv against its parallel bound: the same load bound to one CPU, divided
  by the CPUs;
  loading cores, on every shape: the native benchmark of our loading core
  (bench/native/, no interpreter, no snapshot) against the readers alone:
  pandas.read_csv, polars.read_csv, pyarrow.csv.read_csv and duckdb's
  read_csv materialised as an Arrow table; with the peak memory of each, and
  the core's bytes per stored value from the base file and one of half its
  rows;
  analytics, on the base file: describe, filter_by, get_mean and
  auto_preprocess against their pandas, polars, numpy and standard library
  counterparts;
  handoff: the table given to pyarrow, polars and pandas through the Arrow
  interface against Python lists, and read_csv plus that handoff against
  polars.read_csv;
  Ctrl-C: how long SIGINT takes to end read_csv, 20 ms into a load of base,
  with workers and on one CPU;
  stops (bench/stops.py, alone: `make bench-stops`): SIGINT at 10%, 50% and
  90% of the fastest full load of big, and as long into loads of /dev/zero and
  of an endless FIFO, each with workers and on one CPU: the delay from the
  SIGINT handler to the except clause against freeing the values the stopped
  table holds at the rate of a del of a whole snapshot (and, for /dev/zero,
  unmapping the memory given back); and a thread sleeping 5 ms in a loop while
  two threads load base into two tables at once (and beside one load);
  number conversion: the native conversion bench (bench/native/), ns per cell
  for each form of number (short decimals, integers, 17-digit round-trip text,
  %.6e) through our conversion as the loader calls it and through fast_float's
  from_chars alone, on the same cells: our hand-written reading of a form
  stays only where it is the faster;
  one CPU: read_csv of base in a child bound to one CPU (no workers), and of
  wideheader with workers and on one CPU (at most three runs: with workers it
  used to take half a minute).

The peers run with their default thread counts and default type inference,
except on the ints shape, where they are told that every column is float64 (as
they would otherwise read int64 columns and return lists of ints); --typed
tells them so on every shape. pyarrow allocates from its jemalloc pool
(ARROW_DEFAULT_MEMORY_POOL, unless that is set already): its default one,
mimalloc, spends seconds in the kernel on the huge-page faults of a fresh
process where transparent huge pages are in madvise mode, as on Debian (the
base file read in 1.4 to 4 s against 0.55 to 0.65 s, measured on the 2-core
VM), which would flatter every ratio against it.

Every loading run happens in a fresh child process, which reads its own peak
resident set (VmHWM) just before and just after the measured call: the
difference is the memory that call took on top of an interpreter that has
already imported its libraries and loaded a tiny file once (so lazy imports and
first-call set-up count in neither time nor memory). The child collects garbage
before the load and keeps the collector off through the measured steps, so that
no collection set off by what ran before lands in one of them. Rounds are
interleaved (every shape and candidate once per round, the order rotating) so
that a slow spell of the machine hits every candidate alike.

Each table is a module of its own (loads, end_to_end, whole_loads,
loading_cores, analytics, handoff, interrupts, conversion, one_cpu) on the
harness (harness.py); the lines and their bounds are in targets.toml. Raw
figures go to bench/out/results.json and, under the run's date and time, to
bench/out/results-<date>-<time>.json; bench/report.py then writes the chart
(docs/bench-ratios.png), the latest-run page (docs/bench-latest.md) and the
README's block of figures from them. --baseline names an earlier results file
whose one-CPU load of base is printed beside this run's.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import time
from pathlib import Path

import conversion
import csv_shapes
import end_to_end
import handoff
import interrupts
import loading_cores
import loads
import one_cpu
import report
import stops
import targets
import whole_loads
from harness import (
    ROOT,
    RUNS,
    base_shape,
    bind_to_cpus,
    child_environment,
    ensure_data,
    ensure_native_bench,
    run_child,
    settings_from,
)

import analytics

# What each --child runs: a child of one of the tables.
CHILDREN = {
    "load": loads.child,
    "interrupt": interrupts.child,
    "analytics": analytics.child,
    "handoff": handoff.child,
    "stop": stops.child,
}


def versions() -> dict:
    found = {
        "python": platform.python_version(),
        "machine": platform.machine(),
        "processor": platform.processor() or platform.machine(),
        "cpus": os.cpu_count(),
        "cpus used": len(os.sched_getaffinity(0)),
    }
    for name in ("numpy", "pandas", "polars", "pyarrow", "duckdb", "varnel_core"):
        try:
            module = __import__(name)
            found[name] = getattr(module, "__version__", "?")
        except ImportError:
            found[name] = None
    found["pyarrow memory pool"] = child_environment()["ARROW_DEFAULT_MEMORY_POOL"]
    return found


def commit() -> str:
    """The commit measured, marked where the worktree differs from it."""

    def git(*words: str) -> str:
        command = ["git", "-C", str(ROOT), *words]
        return subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip()

    try:
        head, changed = (
            git("rev-parse", "--short", "HEAD"),
            git("status", "--porcelain", "--untracked-files=no"),
        )
    except (OSError, subprocess.CalledProcessError):
        return "?"
    return f"{head}, changed" if changed else head


def arguments_parsed() -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument(
        "--quick",
        action="store_true",
        help="one round on files of a tenth of the rows (also VARNEL_BENCH_QUICK=1); "
        "results in bench/out/quick/",
    )
    parser.add_argument("--runs", type=int, help=f"runs of every measurement (default {RUNS}, quick 1)")
    parser.add_argument(
        "--shapes",
        help=f"comma-separated shapes to load (base always runs): {','.join(csv_shapes.SHAPE_NAMES)}",
    )
    parser.add_argument(
        "--typed", action="store_true", help="tell the peers every column is float64 on every shape"
    )
    parser.add_argument(
        "--cpus",
        type=int,
        help="bind the bench and every process it starts to this many of its CPUs (the last ones), "
        "to measure as on a machine of that size",
    )
    parser.add_argument(
        "--baseline",
        type=Path,
        help="an earlier results file (bench/out/results-*.json): its one-CPU load of base is "
        "printed beside this run's",
    )
    return parser.parse_args()


def main() -> None:
    arguments = arguments_parsed()
    if arguments.child:
        kind = arguments.child[0]
        if kind not in CHILDREN:
            raise SystemExit(f"unknown child {kind}")
        CHILDREN[kind](arguments.child[1:])
        return
    if arguments.cpus:
        bind_to_cpus(arguments.cpus)

    settings = settings_from(arguments)
    started = time.monotonic()
    ensure_data(settings)
    ensure_native_bench()
    base = base_shape(settings)
    data = settings.path(base)
    print(
        f"Measuring loads of {len(settings.shapes)} shapes, {settings.runs} round(s), "
        "each run in a fresh process...",
        flush=True,
    )
    load_figures, extra_loads = loads.measure_loads(settings)
    print("Measuring the core's memory, analytics, handoffs and Ctrl-C delays...", flush=True)
    memory = loading_cores.core_memory_model(
        load_figures["base"][loads.CORE]["runs"],
        settings.out / csv_shapes.base_half(base).file_name,
        settings.runs,
    )
    analytics_figures = run_child("analytics", str(data), str(settings.runs), str(settings.out))
    handoff_figures = run_child("handoff", str(data), str(settings.runs))
    base_interrupts = interrupts.measure_interrupts(data, settings.runs)
    print(
        f"Measuring stops in loads of {settings.big.name}, /dev/zero and a FIFO, and two loads at once...",
        flush=True,
    )
    stop_figures = stops.measure_stops(settings)
    two_loads = stops.measure_two_loads(settings)
    print("Measuring the number conversion alone...", flush=True)
    forms = conversion.measure(settings)
    if "error" in analytics_figures or "error" in handoff_figures:
        raise SystemExit("the analytics or handoff child failed (see above)")

    per_shape = {
        name: {
            **whole_loads.ratios(figures),
            **loading_cores.ratios(figures),
            **end_to_end.end_to_end_ratios(figures),
        }
        for name, figures in load_figures.items()
    }
    end_to_end.report_end_to_end(settings, load_figures, per_shape)
    whole_loads.report(settings, load_figures, per_shape, extra_loads)
    loading_cores.report(settings, load_figures, per_shape)
    whole_loads.report_memory(settings, load_figures)
    loading_cores.warn_of_lost_values(settings, load_figures)
    analytics_ratios = analytics.report(analytics_figures, settings.runs)
    handoff_ratios = handoff.report(handoff_figures, base_interrupts, settings.runs, base.values)
    stops.report_stops(settings, stop_figures)
    stops.report_two_loads(two_loads)
    conversion_kept = conversion.report(forms)
    one_cpu_figures = one_cpu.report(settings, extra_loads)
    lines = targets.report_targets(
        settings,
        per_shape,
        analytics_ratios,
        memory,
        [
            *stops.targets(settings, stop_figures, two_loads),
            one_cpu.wide_header_target(settings.wide_header, one_cpu_figures["wideheader workers / one CPU"]),
        ],
    )
    results = {
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "commit": commit(),
        "environment": versions(),
        "quick": settings.quick,
        "runs": settings.runs,
        "typed_peers": settings.typed,
        "shapes": {
            shape.name: {**shape.recipe(), "about": shape.about, "file": shape.file_name}
            for shape in (*settings.shapes, settings.big, settings.wide_header)
        },
        "loads": load_figures,
        "our_extra_loads": extra_loads,
        "one_cpu": one_cpu_figures,
        "ratios_per_shape": per_shape,
        "core_memory": memory,
        "analytics": analytics_figures,
        "analytics_ratios": analytics_ratios,
        "handoff": handoff_figures,
        "handoff_ratios": handoff_ratios,
        "interrupts": base_interrupts,
        "stops": stop_figures,
        "two_loads": two_loads,
        "conversion_ns_per_cell": forms,
        "conversion_ours_faster": conversion_kept,
        "targets": lines,
        "wall_seconds": time.monotonic() - started,
    }
    text = json.dumps(results, indent=2) + "\n"
    dated = settings.out / time.strftime("results-%Y%m%d-%H%M.json", time.gmtime())
    for path in (settings.out / "results.json", dated):
        path.write_text(text, encoding="utf-8")
    # A quick run's figures stay beside its results: only a full run is published.
    written = report.publish(results, settings.out if settings.quick else None)
    print(
        f"\n  raw figures: {(settings.out / 'results.json').relative_to(ROOT)} and "
        f"{dated.relative_to(ROOT)}; written: {', '.join(str(p.relative_to(ROOT)) for p in written)} "
        f"({time.monotonic() - started:.0f} s in all)"
    )


if __name__ == "__main__":
    main()
