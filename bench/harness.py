"""What every table of the bench runs on: the settings of a run, the input files
and the native benchmarks, and the children. Every measured run happens in a
fresh child process (bench/run.py --child ...), which reads its own peak
resident set just before and just after the measured call; rounds interleave
the candidates, the order rotating, so that a slow spell of the machine hits
every candidate alike."""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import csv_shapes

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
RUNNER = BENCH / "run.py"  # the script a child runs: its --child hands over to the tables' modules
OUT = BENCH / "out"
NATIVE_BUILD = ROOT / "build" / "native"
NATIVE_BENCH = NATIVE_BUILD / "bench" / "native" / "varnel_load_bench"
CONVERSION_BENCH = NATIVE_BUILD / "bench" / "native" / "varnel_conversion_bench"

RUNS = 5
QUICK_DIVISOR = 10  # a quick run loads files of a tenth of the rows


@dataclass(frozen=True)
class Settings:
    quick: bool
    runs: int
    out: Path
    shapes: tuple[csv_shapes.Shape, ...]
    typed: bool
    big: csv_shapes.Shape  # the stop cases (bench/stops.py)
    wide_header: csv_shapes.Shape
    baseline: Path | None = None  # an earlier results file whose figures this run's are set beside

    def path(self, shape: csv_shapes.Shape) -> Path:
        return self.out / shape.file_name

    def runs_note(self) -> str:
        return f"median of {self.runs} fresh process{'es' if self.runs > 1 else ''}"


def settings_from(arguments: argparse.Namespace) -> Settings:
    quick = arguments.quick or os.environ.get("VARNEL_BENCH_QUICK", "") not in ("", "0")
    shapes = csv_shapes.SHAPES
    if arguments.shapes:
        wanted = arguments.shapes.split(",")
        unknown = sorted(set(wanted) - set(csv_shapes.SHAPE_NAMES))
        if unknown:
            raise SystemExit(
                f"unknown shape(s) {', '.join(unknown)}; known: {', '.join(csv_shapes.SHAPE_NAMES)}"
            )
        # The base file is always measured: analytics, handoff and memory use it.
        shapes = tuple(s for s in shapes if s.name == "base" or s.name in wanted)
    big, wide_header = csv_shapes.BIG, csv_shapes.WIDE_HEADER
    if quick:
        shapes = tuple(csv_shapes.scaled(shape, QUICK_DIVISOR) for shape in shapes)
        big = csv_shapes.scaled(big, QUICK_DIVISOR)
        wide_header = csv_shapes.scaled_columns(wide_header, QUICK_DIVISOR)
    return Settings(
        quick=quick,
        runs=arguments.runs or (1 if quick else RUNS),
        out=OUT / "quick" if quick else OUT,
        shapes=shapes,
        typed=arguments.typed,
        big=big,
        wide_header=wide_header,
        baseline=arguments.baseline,
    )


def base_shape(settings: Settings) -> csv_shapes.Shape:
    return next(shape for shape in settings.shapes if shape.name == "base")


def tiny_path(settings: Settings) -> Path:
    """A file of a few rows each child loads once, untimed, before its measured call."""
    return settings.out / csv_shapes.tiny(base_shape(settings)).file_name


def ensure_data(settings: Settings) -> None:
    def announce(message):
        print(message, flush=True)

    base = base_shape(settings)
    extra = (csv_shapes.tiny(base), csv_shapes.base_half(base), settings.big, settings.wide_header)
    for shape in (*extra, *settings.shapes):
        csv_shapes.ensure_file(settings.out, shape, announce)


def ensure_native_bench() -> None:
    """Configures (once) and builds the native benchmarks; the build is incremental."""
    if not (NATIVE_BUILD / "CMakeCache.txt").exists():
        subprocess.run(
            [
                "cmake",
                "-S",
                str(ROOT),
                "-B",
                str(NATIVE_BUILD),
                "-DCMAKE_BUILD_TYPE=Release",
                "-DVARNEL_MODULE=OFF",
                "-DVARNEL_NATIVE_TOOLS=ON",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    subprocess.run(
        ["cmake", "--build", str(NATIVE_BUILD), "--target", NATIVE_BENCH.name, CONVERSION_BENCH.name, "-j2"],
        check=True,
        stdout=subprocess.DEVNULL,
    )


# ------------------------------------------------------------- in the child


def peak_kib() -> int:
    """Peak resident set of this process image (VmHWM). Not ru_maxrss: that one
    starts from the peak of the parent process."""
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def bind_to_cpus(count: int) -> None:
    """The last `count` CPUs this process may run on, for it and its children:
    our loader, polars and pyarrow size their threads by the CPUs they may use
    (duckdb by the machine's)."""
    usable = sorted(os.sched_getaffinity(0))
    if not 0 < count <= len(usable):
        raise SystemExit(f"--cpus {count}: this process may run on {len(usable)} CPU(s)")
    os.sched_setaffinity(0, set(usable[-count:]))


def bind_to_one_cpu() -> None:
    """Our loader starts one worker per usable CPU beyond the first: bound to one
    CPU, it parses on the calling thread alone."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def median_time(function, runs: int, setup=None) -> dict:
    """Median seconds of runs calls (setup, untimed, gives each call its argument)."""
    times = []
    for _ in range(runs):
        argument = setup() if setup is not None else None
        start = time.perf_counter()
        function(argument) if setup is not None else function()
        times.append(time.perf_counter() - start)
    return {"median": statistics.median(times), "runs": times}


# ------------------------------------------------------------ the parent side


def child_environment() -> dict:
    # Where the environment sets OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE (a guard for
    # older OpenBLAS builds on some processors), a current numpy runs slower
    # kernels; for a fair comparison the children that run numpy and pandas get
    # neither variable. Tests and CI keep them as they are.
    environment = dict(os.environ)
    environment.pop("OPENBLAS_CORETYPE", None)
    environment.pop("OPENBLAS_L2_SIZE", None)
    # pyarrow at its steadiest (see bench/run.py's docstring).
    environment.setdefault("ARROW_DEFAULT_MEMORY_POOL", "jemalloc")
    # Our loader prints each load's calling-thread figures on stderr (run_child reads them).
    environment["VARNEL_LOAD_STATS"] = "1"
    return environment


def failure(command: list[str], completed: subprocess.CompletedProcess) -> dict:
    lines = (completed.stderr or "").strip().splitlines()
    message = lines[-1] if lines else f"exit status {completed.returncode}"
    print(f"    FAILED: {' '.join(command[-4:])}: {message}", flush=True)
    return {"error": message, "returncode": completed.returncode}


def run_child(*arguments: str, launcher: tuple[str, ...] = (sys.executable,)) -> dict:
    """A child's JSON line, or {"error": ...} when it failed (a peer that cannot
    read a shape is reported, not fatal). launcher: the interpreter that runs it,
    with whatever runs that (bench/ablation.py gives each build's own, under taskset)."""
    command = [*launcher, str(RUNNER), "--child", *arguments]
    completed = subprocess.run(command, env=child_environment(), capture_output=True, text=True)
    if completed.returncode != 0:
        return failure(command, completed)
    figures = json.loads(completed.stdout.strip().splitlines()[-1])
    # The measured load is the child's last (a tiny one runs before it).
    stats = [line for line in completed.stderr.splitlines() if line.startswith('{"load_stats"')]
    if stats and isinstance(figures, dict):
        figures["load_stats"] = json.loads(stats[-1])["load_stats"]
    return figures


def run_native(path: Path, program: Path = NATIVE_BENCH, launcher: tuple[str, ...] = ()) -> dict:
    command = [*launcher, str(program), str(path)]
    completed = subprocess.run(command, capture_output=True, text=True)
    if completed.returncode != 0:
        return failure(command, completed)
    return json.loads(completed.stdout)


def rotated(items: tuple, round_number: int, step: int = 3) -> tuple:
    """The order of one round: it rotates from round to round, so that no
    candidate always runs right after the same neighbour."""
    shift = (round_number * step) % len(items)
    return items[shift:] + items[:shift]


def summarize_load_runs(runs: list[dict]) -> dict:
    """Medians of a candidate's fresh-process runs: time, peak-memory delta, and
    for the whole candidates the sum, the del and each run's own total."""
    good = [r for r in runs if "error" not in r]
    summary: dict = {"runs": runs, "failed_runs": len(runs) - len(good)}
    if not good:
        summary.update(median_seconds=None, error=runs[0]["error"] if runs else "not run")
        return summary
    summary.update(
        median_seconds=statistics.median(r["seconds"] for r in good),
        min_seconds=min(r["seconds"] for r in good),
        median_peak_delta_kib=statistics.median(r["peak_after_kib"] - r["peak_before_kib"] for r in good),
    )
    stats = [r["load_stats"] for r in good if "load_stats" in r]
    if stats:
        # The calling thread's load: its share taking blocks (the floats and
        # the reports) and the chunks it parsed while the workers were behind.
        summary.update(
            workers=stats[0]["workers"],
            blocks=stats[0]["blocks"],
            median_taking_share=statistics.median(
                s["taking_seconds"] / s["seconds"] if s["seconds"] > 0 else 0.0 for s in stats
            ),
            median_parsed_blocks=statistics.median(s["parsed"] for s in stats),
        )
    if "cpu_seconds" in good[0]:
        summary["median_cpu_seconds"] = statistics.median(r["cpu_seconds"] for r in good)
    if "del_seconds" in good[0]:
        summary.update(
            median_sum_seconds=statistics.median(r["sum_seconds"] for r in good),
            median_del_seconds=statistics.median(r["del_seconds"] for r in good),
            # Of each run's own total: a median of sums, not a sum of medians.
            median_total_seconds=statistics.median(
                r["seconds"] + r["sum_seconds"] + r["del_seconds"] for r in good
            ),
            values=good[0]["values"],
            median_freed_blocks=statistics.median(r["freed_blocks"] for r in good),
        )
    return summary
