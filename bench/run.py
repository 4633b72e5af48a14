"""Benchmark of varnel_core against pandas, polars, numpy and the standard library.

Run by `make bench`. Generates once (cached in bench/out/) a CSV of 1,000,000
rows x 10 columns of values like -123.456789 with about 0.1% empty cells, then
prints side by side, in one run, the median of several runs of:

  loading: our read_csv (snapshot included), the loading core alone (the native
  benchmark in bench/native/, no snapshot), pandas.read_csv, polars.read_csv, and
  both of those turned into the same dict of lists as our snapshot; with the peak
  memory of each;
  analytics: describe, filter_by, get_mean and auto_preprocess against their
  pandas, numpy and standard library counterparts;
  handoff: the table given to pyarrow, polars and pandas through the Arrow
  interface against Python lists, and read_csv plus that handoff against
  polars.read_csv;
  Ctrl-C: how long SIGINT takes to end read_csv, during the parse and while
  the snapshot is built.

Every loading run happens in a fresh child process, which reads its own peak
resident set (VmHWM) just before and just after the measured call: the
difference is the memory that call took on top of an interpreter that has
already imported its libraries and loaded a tiny file once (so lazy imports and
first-call set-up count in neither time nor memory).

Raw figures go to bench/out/results.json, a chart of the time ratios to
bench/out/ratios.png.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import time
from contextlib import redirect_stdout
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out"
DATA = OUT / "numbers_1m_x10.csv"
TINY = OUT / "numbers_tiny.csv"
HALF = OUT / "numbers_500k_x10.csv"  # with DATA, separates per-value memory from fixed memory
NATIVE_BUILD = ROOT / "build" / "native"
NATIVE_BENCH = NATIVE_BUILD / "bench" / "native" / "varnel_load_bench"

ROWS = 1_000_000
COLUMNS = 10
EMPTY_SHARE = 0.001
RUNS = 5

LOAD_TARGET_VS_PANDAS = 2.5  # loading core at least this much faster than pandas.read_csv
DESCRIBE_TARGET_VS_PANDAS = 3.0
FILTER_TARGET_VS_PANDAS = 1.0
CORE_BYTES_PER_VALUE = 8.0


# ---------------------------------------------------------------- input data


def write_numbers_csv(path: Path, rows: int, seed: int) -> None:
    """Values with up to three integer and exactly six fraction digits, signs mixed."""
    generator = random.Random(seed)
    header = ",".join(f"c{i}" for i in range(COLUMNS))
    temporary = path.with_suffix(".tmp")
    with open(temporary, "w", encoding="ascii", newline="\n") as file:
        file.write(header + "\n")
        for start in range(0, rows, 10_000):
            lines = []
            for _ in range(min(10_000, rows - start)):
                cells = []
                for _ in range(COLUMNS):
                    if generator.random() < EMPTY_SHARE:
                        cells.append("")
                    else:
                        micro = generator.randrange(-999_999_999, 1_000_000_000)
                        sign = "-" if micro < 0 else ""
                        whole, fraction = divmod(abs(micro), 1_000_000)
                        cells.append(f"{sign}{whole}.{fraction:06d}")
                lines.append(",".join(cells))
            file.write("\n".join(lines) + "\n")
    temporary.replace(path)


def ensure_data() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    if not TINY.exists():
        write_numbers_csv(TINY, 100, seed=2)
    for path, rows in ((DATA, ROWS), (HALF, ROWS // 2)):
        if not path.exists():
            print(f"Generating {path.relative_to(ROOT)} ({rows:,} rows x {COLUMNS} columns)...", flush=True)
            write_numbers_csv(path, rows, seed=1)


def ensure_native_bench() -> None:
    """Configures (once) and builds the native benchmark; the build is incremental."""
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
        ["cmake", "--build", str(NATIVE_BUILD), "--target", "varnel_load_bench", "-j2"],
        check=True,
        stdout=subprocess.DEVNULL,
    )


# ------------------------------------------------------- child measurements


def peak_kib() -> int:
    """Peak resident set of this process image (VmHWM). Not ru_maxrss: that one
    starts from the peak of the parent process."""
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def load_candidate(name: str):
    """(warm-up on a tiny file, the measured call) for one loading candidate."""
    if name == "varnel.read_csv":
        import varnel_core

        def call(path):
            return varnel_core.VarnelDataFrame().read_csv(str(path))
    elif name.startswith("pandas"):
        import pandas

        if name == "pandas.read_csv":

            def call(path):
                return pandas.read_csv(path)
        else:

            def call(path):
                return pandas.read_csv(path).to_dict("list")
    elif name.startswith("polars"):
        import polars

        if name == "polars.read_csv":

            def call(path):
                return polars.read_csv(path)
        else:

            def call(path):
                return polars.read_csv(path).to_dict(as_series=False)
    else:
        raise SystemExit(f"unknown candidate {name}")
    return call


def child_load(name: str) -> None:
    call = load_candidate(name)
    console = io.StringIO()  # our loader narrates on sys.stdout; keep it off the terminal
    with redirect_stdout(console):
        call(TINY)
        before = peak_kib()
        start = time.perf_counter()
        result = call(DATA)
        seconds = time.perf_counter() - start
        after = peak_kib()
    del result
    print(json.dumps({"seconds": seconds, "peak_before_kib": before, "peak_after_kib": after}))


def median_time(function, runs: int = RUNS, setup=None) -> dict:
    times = []
    for _ in range(runs):
        argument = setup() if setup is not None else None
        start = time.perf_counter()
        function(argument) if setup is not None else function()
        times.append(time.perf_counter() - start)
    return {"median": statistics.median(times), "runs": times}


def child_analytics() -> None:
    import numpy
    import pandas
    import varnel_core

    results: dict[str, dict] = {}

    def load_ours():
        frame = varnel_core.VarnelDataFrame()
        with redirect_stdout(io.StringIO()):
            frame.read_csv(str(DATA))
        return frame

    ours = load_ours()
    theirs = pandas.read_csv(DATA)
    names = list(theirs.columns)
    column_arrays = [theirs[name].to_numpy() for name in names]

    results["describe: varnel"] = median_time(ours.describe)
    results["describe: pandas describe()"] = median_time(theirs.describe)

    def numpy_mean_and_std():
        for values in column_arrays:
            numpy.nanmean(values)
            numpy.nanstd(values, ddof=1)

    results["describe: numpy nanmean+nanstd"] = median_time(numpy_mean_and_std)

    key = names[0]
    wanted = float(theirs[key].dropna().iloc[0])
    results["filter_by: varnel"] = median_time(lambda: ours.filter_by(key, wanted))
    results["filter_by: pandas mask"] = median_time(lambda: theirs[theirs[key] == wanted])
    matches = int((theirs[key] == wanted).sum())

    generator = random.Random(3)
    floats = [generator.uniform(-1000.0, 1000.0) for _ in range(1_000_000)]
    results["get_mean: varnel"] = median_time(lambda: varnel_core.get_mean(floats))
    results["get_mean: statistics.fmean"] = median_time(lambda: statistics.fmean(floats))
    results["get_mean: sum/len"] = median_time(lambda: sum(floats) / len(floats))

    ours = None  # its memory back before the fills below load tables of their own
    console_file = OUT / "auto_preprocess_console.txt"
    with open(console_file, "w", encoding="utf-8") as console:

        def fill(frame):
            with redirect_stdout(console):
                frame.auto_preprocess()

        # Each run fills a freshly loaded table; the load is not timed.
        results["auto_preprocess: varnel (console to a file)"] = median_time(fill, setup=load_ours)
    results["auto_preprocess: pandas fillna(mean)"] = median_time(lambda: theirs.fillna(theirs.mean()))

    print(json.dumps({"operations": results, "filter_matches": matches}))


def child_handoff() -> None:
    """The loaded table handed to other libraries: through the Arrow interface
    (no copy) against Python lists (get_column, the snapshot's dict of lists)."""
    import pandas
    import polars
    import pyarrow
    import varnel_core

    def load_ours():
        frame = varnel_core.VarnelDataFrame()
        with redirect_stdout(io.StringIO()):
            snapshot = frame.read_csv(str(DATA))
        return frame, snapshot["columns"]

    ours, names = load_ours()
    results: dict[str, dict] = {}
    # The file has empty cells, so every column may hold a missing value and an
    # export builds its validity bitmaps.
    results["pyarrow.table (bitmaps built)"] = median_time(lambda: pyarrow.table(ours))
    results["polars.DataFrame (bitmaps built)"] = median_time(lambda: polars.DataFrame(ours))
    results["pandas.DataFrame.from_arrow (bitmaps built)"] = median_time(
        lambda: pandas.DataFrame.from_arrow(ours)
    )
    with redirect_stdout(io.StringIO()):
        results["get_column, every column"] = median_time(lambda: [ours.get_column(n) for n in names], runs=3)

        def pandas_from_lists():
            # A Series per column: a column whose last cells were empty is shorter.
            return pandas.DataFrame({n: pandas.Series(ours.get_column(n)) for n in names})

        results["pandas.DataFrame from lists"] = median_time(pandas_from_lists, runs=3)
        ours.auto_preprocess()  # no missing values left: nothing to scan
    results["pyarrow.table (no missing values)"] = median_time(lambda: pyarrow.table(ours))
    results["polars.DataFrame (no missing values)"] = median_time(lambda: polars.DataFrame(ours))
    results["pandas.DataFrame.from_arrow (no missing values)"] = median_time(
        lambda: pandas.DataFrame.from_arrow(ours)
    )

    def read_and_export():
        frame, _ = load_ours()
        return polars.DataFrame(frame)

    results["read_csv + polars.DataFrame"] = median_time(read_and_export)
    results["polars.read_csv"] = median_time(lambda: polars.read_csv(DATA))
    print(json.dumps({"operations": results}))


INTERRUPT_CHILD = """
import sys, time, varnel_core
table = varnel_core.VarnelDataFrame()
try:
    table.read_csv(sys.argv[1])
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def measure_interrupts() -> dict:
    """How long Ctrl-C takes to end read_csv: SIGINT sent once the child has
    printed the line that opens the phase, delay up to its except clause
    (CLOCK_MONOTONIC is one clock for every process)."""
    import signal

    delays: dict[str, list[float]] = {"parse": [], "snapshot": []}
    markers = {"parse": "okunuyor", "snapshot": "okundu"}
    for phase, marker in markers.items():
        for _ in range(RUNS):
            child = subprocess.Popen(
                [sys.executable, "-c", INTERRUPT_CHILD, str(DATA)],
                stdout=subprocess.PIPE,
                text=True,
                env=dict(child_environment(), PYTHONUNBUFFERED="1"),
            )
            sent = None
            for line in child.stdout:
                if marker in line and sent is None:
                    # Into the phase a little, so the delay is that of a running loop.
                    time.sleep(0.02)
                    sent = time.monotonic()
                    child.send_signal(signal.SIGINT)
                if line.startswith("interrupted"):
                    delays[phase].append(float(line.split()[1]) - sent)
            child.wait()
    return {
        phase: {"median": statistics.median(d), "max": max(d), "runs": d} if d else None
        for phase, d in delays.items()
    }


# ------------------------------------------------------------ the parent side


def child_environment() -> dict:
    # Where the environment sets OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE (a guard for
    # older OpenBLAS builds on some processors), a current numpy runs slower
    # kernels; for a fair comparison the children that run numpy and pandas get
    # neither variable. Tests and CI keep them as they are.
    environment = dict(os.environ)
    environment.pop("OPENBLAS_CORETYPE", None)
    environment.pop("OPENBLAS_L2_SIZE", None)
    return environment


def run_child(*arguments: str) -> dict:
    completed = subprocess.run(
        [sys.executable, __file__, "--child", *arguments],
        env=child_environment(),
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(completed.stdout.strip().splitlines()[-1])


def run_native(path: Path = DATA) -> dict:
    completed = subprocess.run([str(NATIVE_BENCH), str(path)], check=True, capture_output=True, text=True)
    return json.loads(completed.stdout)


def core_memory_model(full_runs: list[dict]) -> dict:
    """Peak growth of the loading core = per_value * values + fixed, from the full
    file and one of half its rows: the slope is what each stored value costs, the
    intercept what the load costs whatever the size (line buffer, page rounding)."""
    half_runs = [run_native(HALF) for _ in range(RUNS)]

    def grown(runs):
        return statistics.median((r["peak_after_kib"] - r["peak_before_kib"]) * 1024 for r in runs)

    full_values, half_values = full_runs[0]["values"], half_runs[0]["values"]
    per_value = (grown(full_runs) - grown(half_runs)) / (full_values - half_values)
    # The kernel keeps resident-set counts in per-CPU batches, so a peak reads up
    # to about 64 pages off; the slope is only as exact as two such readings.
    resolution = 2 * 64 * 4096 / (full_values - half_values)
    return {
        "bytes_per_value": per_value,
        "resolution_bytes_per_value": resolution,
        "fixed_bytes": grown(full_runs) - per_value * full_values,
        "half_file_runs": half_runs,
    }


def summarize_load_runs(runs: list[dict]) -> dict:
    return {
        "median_seconds": statistics.median(r["seconds"] for r in runs),
        "min_seconds": min(r["seconds"] for r in runs),
        "median_peak_delta_kib": statistics.median(r["peak_after_kib"] - r["peak_before_kib"] for r in runs),
        "runs": runs,
    }


def measure_loads() -> dict:
    candidates = [
        "varnel.read_csv",
        "varnel core (no snapshot)",
        "pandas.read_csv",
        "polars.read_csv",
        "pandas.read_csv().to_dict('list')",
        "polars.read_csv().to_dict(as_series=False)",
    ]
    runs: dict[str, list[dict]] = {name: [] for name in candidates}
    # Interleaved rounds, so that a slow spell of the machine hits every candidate alike.
    for round_number in range(RUNS):
        print(f"  loading round {round_number + 1}/{RUNS}", flush=True)
        for name in candidates:
            if name == "varnel core (no snapshot)":
                runs[name].append(run_native())
            else:
                runs[name].append(run_child("load", name))
    return {name: summarize_load_runs(r) for name, r in runs.items()}


def ratio(slower: float, faster: float) -> float:
    return slower / faster if faster > 0 else float("inf")


def verdict(value: float, target: float, strictly: bool = False) -> str:
    met = value > target if strictly else value >= target
    return "met" if met else "MISSED"


def print_table(title: str, rows: list[tuple[str, ...]], headers: tuple[str, ...]) -> None:
    widths = [max(len(headers[i]), *(len(row[i]) for row in rows)) for i in range(len(headers))]
    print(f"\n{title}")
    print(
        "  "
        + "  ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(headers, widths)))
    )
    for row in rows:
        print(
            "  "
            + "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths)))
        )


def report(loads: dict, analytics: dict) -> dict:
    values = loads["varnel core (no snapshot)"]["runs"][0]["values"]
    rows = []
    for name, figures in loads.items():
        rows.append(
            (
                name,
                f"{figures['median_seconds']:.3f}",
                f"{figures['min_seconds']:.3f}",
                f"{figures['median_peak_delta_kib'] / 1024:.1f}",
                f"{figures['median_peak_delta_kib'] * 1024 / values:.1f}",
            )
        )
    print_table(
        f"Loading {DATA.name}: {ROWS:,} rows x {COLUMNS} columns, median of {RUNS} runs",
        rows,
        ("candidate", "median s", "best s", "peak MiB", "bytes/value"),
    )

    core = loads["varnel core (no snapshot)"]
    ours = loads["varnel.read_csv"]["median_seconds"]
    core_seconds = core["median_seconds"]
    reserved = statistics.median(r["reserved_bytes"] for r in core["runs"])
    memory = core_memory_model(core["runs"])
    ratios = {
        "core load vs pandas.read_csv": ratio(loads["pandas.read_csv"]["median_seconds"], core_seconds),
        "core load vs polars.read_csv": ratio(loads["polars.read_csv"]["median_seconds"], core_seconds),
        "read_csv vs pandas to_dict": ratio(
            loads["pandas.read_csv().to_dict('list')"]["median_seconds"], ours
        ),
        "read_csv vs polars to_dict": ratio(
            loads["polars.read_csv().to_dict(as_series=False)"]["median_seconds"], ours
        ),
    }
    operations = analytics["operations"]

    def op(name):
        return operations[name]["median"]

    ratios.update(
        {
            "describe vs pandas describe()": ratio(op("describe: pandas describe()"), op("describe: varnel")),
            "describe vs numpy nanmean+nanstd": ratio(
                op("describe: numpy nanmean+nanstd"), op("describe: varnel")
            ),
            "filter_by vs pandas mask": ratio(op("filter_by: pandas mask"), op("filter_by: varnel")),
            "get_mean vs statistics.fmean": ratio(op("get_mean: statistics.fmean"), op("get_mean: varnel")),
            "get_mean vs sum/len": ratio(op("get_mean: sum/len"), op("get_mean: varnel")),
            "auto_preprocess vs pandas fillna(mean)": ratio(
                op("auto_preprocess: pandas fillna(mean)"), op("auto_preprocess: varnel (console to a file)")
            ),
        }
    )

    print_table(
        f"Analytics on the same table, median of {RUNS} runs (filter_by keeps "
        f"{analytics['filter_matches']} row(s))",
        [(name, f"{figures['median'] * 1000:.2f}") for name, figures in operations.items()],
        ("operation", "ms"),
    )

    targets = {
        "core load vs pandas.read_csv": (LOAD_TARGET_VS_PANDAS, False),
        "read_csv vs pandas to_dict": (1.0, True),
        "read_csv vs polars to_dict": (1.0, True),
        "describe vs pandas describe()": (DESCRIBE_TARGET_VS_PANDAS, False),
        "filter_by vs pandas mask": (FILTER_TARGET_VS_PANDAS, False),
    }
    ratio_rows = []
    for name, value in ratios.items():
        if name in targets:
            target, strictly = targets[name]
            ratio_rows.append(
                (
                    name,
                    f"{value:.2f}x",
                    f"{'>' if strictly else '>='} {target:g}x",
                    verdict(value, target, strictly),
                )
            )
        else:
            ratio_rows.append((name, f"{value:.2f}x", "-", ""))
    core_per_value = memory["bytes_per_value"]
    resolution = memory["resolution_bytes_per_value"]
    ratio_rows.append(
        (
            "core memory per stored value",
            f"{core_per_value:.2f} ± {resolution:.2f} B",
            f"<= {CORE_BYTES_PER_VALUE:g} B",
            verdict(-(core_per_value - resolution), -CORE_BYTES_PER_VALUE),
        )
    )
    print_table(
        "Speed ratios (their time / ours; above 1 means we are faster) and memory",
        ratio_rows,
        ("comparison", "value", "target", ""),
    )
    print(
        f"\n  loading core: {values:,} values stored; peak resident set grew by "
        f"{core['median_peak_delta_kib'] / 1024:.1f} MiB = {core_per_value:.2f} B per value "
        f"+ {memory['fixed_bytes'] / 2**20:.1f} MiB fixed (line buffer, page rounding; from this file and "
        f"one of half its rows); the columns reserved {reserved / values:.2f} B per value, the untouched "
        f"part of it address space only"
    )
    return {
        "ratios": ratios,
        "core_memory": memory,
        "core_reserved_bytes_per_value": reserved / values,
        "values": values,
    }


def report_handoff(handoff: dict, interrupts: dict) -> dict:
    operations = handoff["operations"]
    print_table(
        f"Handing the table ({ROWS * COLUMNS:,} values) to other libraries, median of {RUNS} runs",
        [(name, f"{figures['median'] * 1000:.3f}") for name, figures in operations.items()],
        ("operation", "ms"),
    )

    def op(name):
        return operations[name]["median"]

    ratios = {
        "pandas.from_arrow vs pandas from lists": ratio(
            op("pandas.DataFrame from lists"), op("pandas.DataFrame.from_arrow (no missing values)")
        ),
        "read_csv + polars.DataFrame vs polars.read_csv": ratio(
            op("polars.read_csv"), op("read_csv + polars.DataFrame")
        ),
    }
    rows = [(name, f"{value:.2f}x") for name, value in ratios.items()]
    rows += [
        (f"Ctrl-C during the {phase}", f"{figures['median'] * 1000:.1f} ms (max {figures['max'] * 1000:.1f})")
        for phase, figures in interrupts.items()
        if figures
    ]
    print_table("Handoff ratios and Ctrl-C delays", rows, ("comparison", "value"))
    return {"handoff_ratios": ratios}


def draw_chart(summary: dict) -> Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plot

    groups = [
        ("load (core)", {"pandas": "core load vs pandas.read_csv", "polars": "core load vs polars.read_csv"}),
        (
            "read_csv to\ndict of lists",
            {"pandas": "read_csv vs pandas to_dict", "polars": "read_csv vs polars to_dict"},
        ),
        (
            "describe",
            {"pandas": "describe vs pandas describe()", "numpy": "describe vs numpy nanmean+nanstd"},
        ),
        ("filter_by", {"pandas": "filter_by vs pandas mask"}),
        ("auto_preprocess", {"pandas": "auto_preprocess vs pandas fillna(mean)"}),
        ("get_mean", {"fmean": "get_mean vs statistics.fmean", "sum/len": "get_mean vs sum/len"}),
    ]
    colours = {
        "pandas": "#1f77b4",
        "polars": "#ff7f0e",
        "numpy": "#2ca02c",
        "fmean": "#9467bd",
        "sum/len": "#8c564b",
    }
    figure, axes = plot.subplots(figsize=(10, 5))
    width = 0.38
    drawn = set()
    for index, (_label, bars) in enumerate(groups):
        offsets = [0.0] if len(bars) == 1 else [-width / 2, width / 2]
        for offset, (against, key) in zip(offsets, bars.items()):
            value = summary["ratios"][key]
            axes.bar(
                index + offset,
                value,
                width,
                color=colours[against],
                label=None if against in drawn else f"vs {against}",
            )
            axes.annotate(f"{value:.2f}x", (index + offset, value), ha="center", va="bottom", fontsize=8)
            drawn.add(against)
    axes.axhline(1.0, color="black", linewidth=0.8)
    # Both targets are against pandas: the left bar of their group.
    for index, target in ((0, LOAD_TARGET_VS_PANDAS), (2, DESCRIBE_TARGET_VS_PANDAS)):
        axes.hlines(
            target,
            index - width,
            index,
            colors="red",
            linestyles="dashed",
            label="target vs pandas" if index == 0 else None,
        )
    axes.set_xticks(range(len(groups)), [label for label, _ in groups])
    axes.set_yscale("log")
    axes.set_ylabel("their time / our time (log scale; above 1: we are faster)")
    axes.set_title(f"varnel_core speed, {ROWS:,} rows x {COLUMNS} columns")
    axes.legend(loc="upper right", fontsize=8)
    figure.tight_layout()
    path = OUT / "ratios.png"
    figure.savefig(path, dpi=110)
    plot.close(figure)
    return path


def versions() -> dict:
    found = {
        "python": platform.python_version(),
        "machine": platform.machine(),
        "processor": platform.processor() or platform.machine(),
        "cpus": os.cpu_count(),
    }
    for name in ("numpy", "pandas", "polars", "varnel_core"):
        try:
            module = __import__(name)
            found[name] = getattr(module, "__version__", "?")
        except ImportError:
            found[name] = None
    return found


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        if arguments.child[0] == "load":
            child_load(arguments.child[1])
        elif arguments.child[0] == "handoff":
            child_handoff()
        else:
            child_analytics()
        return

    ensure_data()
    ensure_native_bench()
    print("Measuring loads (each run in a fresh process)...", flush=True)
    loads = measure_loads()
    print("Measuring analytics...", flush=True)
    analytics = run_child("analytics")
    print("Measuring handoffs to other libraries and Ctrl-C delays...", flush=True)
    handoff = run_child("handoff")
    interrupts = measure_interrupts()
    summary = report(loads, analytics)
    summary.update(report_handoff(handoff, interrupts))
    chart = draw_chart(summary)
    results = {
        "environment": versions(),
        "rows": ROWS,
        "columns": COLUMNS,
        "runs": RUNS,
        "loads": loads,
        "analytics": analytics,
        "handoff": handoff,
        "interrupts": interrupts,
        **summary,
    }
    (OUT / "results.json").write_text(json.dumps(results, indent=2) + "\n", encoding="utf-8")
    print(f"\n  raw figures: {(OUT / 'results.json').relative_to(ROOT)}, chart: {chart.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
