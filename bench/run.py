"""Benchmark of varnel_core against pandas, polars, pyarrow, duckdb, numpy and the
standard library.

Run by `make bench` (`python bench/run.py`; `--quick`, or VARNEL_BENCH_QUICK=1,
for a smoke run: one round on files of a tenth of the rows, results in
bench/out/quick/). Generates once (cached in bench/out/, see bench/csv_shapes.py)
CSV files of seven shapes, about 10 million values each: base (values like
-123.456789, 0.1% empty), ints, narrow (3 columns), wide (100 columns), long
(17-digit round-trip doubles), sci (%.6e) and sparse (30% empty); and two files
measured on their own: big (8,000,000 x 5 base values, about 460 MB) and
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
  whole loads: the load step of the above, with the peak memory it added;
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
  and early (0.3 s in) and late (three quarters into its fastest full load,
  measured first in the same run) in a load of big, each with workers and on
  one CPU. Freeing the floats made so far is part of stopping, so the delay on
  big is judged against the time the same child takes to free as many floats
  made one column at a time;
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

Raw figures go to bench/out/results.json, a chart of the per-shape ratios to
bench/out/ratios.png.
"""

from __future__ import annotations

import argparse
import gc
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
from dataclasses import dataclass
from pathlib import Path

import csv_shapes

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out"
NATIVE_BUILD = ROOT / "build" / "native"
NATIVE_BENCH = NATIVE_BUILD / "bench" / "native" / "varnel_load_bench"
CONVERSION_BENCH = NATIVE_BUILD / "bench" / "native" / "varnel_conversion_bench"

RUNS = 5
QUICK_DIVISOR = 10  # a quick run loads files of a tenth of the rows

READ_CSV_TARGET_VS_POLARS = 2.0  # read_csv at least this much faster than polars read_csv + to_dict,
READ_CSV_TARGET_VS_SNAPSHOT = 1.1  # or, where the snapshot alone costs more than half of that,
# read_csv within this factor of the snapshot alone
CORE_TARGET_VS_FASTEST = 1.5  # loading core against the fastest reader alone
DESCRIBE_TARGET_VS_NUMPY = 4.0
DESCRIBE_TARGET_VS_PANDAS = 3.0
FILTER_TARGET_VS_PANDAS = 1.0
CORE_BYTES_PER_VALUE = 8.0
# End to end, against polars' dict of lists, on every shape:
SUM_TARGET_VS_POLARS = 1.2  # sum() over our lists at most this times the same over polars' lists
DEL_TARGET_VS_POLARS = 1.2  # del of our snapshot at most this times del of polars' dict
END_TO_END_TARGET_VS_POLARS = 1.5  # load+sum+del at least this much faster than polars'
# Ctrl-C in a load of big: the delay may exceed the time to free the floats made
# so far by this much.
INTERRUPT_SLACK_SECONDS = 0.1
INTERRUPT_EARLY_SECONDS = 0.3  # SIGINT this long after the load opens,
INTERRUPT_EARLY_SHARE = 0.4  # or this share of the full load where that is shorter (quick runs)
INTERRUPT_LATE_SHARE = 0.75  # "late": this share of the full load time
WIDE_HEADER_TARGET_VS_ONE_CPU = 1.2  # wideheader with workers at most this times on one CPU
WIDE_HEADER_RUNS = 3  # at most: with workers it may take half a minute
ONE_CPU_BASE_BEFORE_SECONDS = 0.42  # read_csv of the full base file on one CPU, measured earlier

CORE = "varnel core"
READ_CSV = "varnel.read_csv"
SNAPSHOT = "snapshot alone"
WHOLE_PEERS = {
    "pandas": "pandas read_csv+to_dict",
    "polars": "polars read_csv+to_dict",
    "pyarrow": "pyarrow read_csv+to_pydict",
}
PEER_OF = {name: peer for peer, name in WHOLE_PEERS.items()}
READERS = {
    "pandas": "pandas.read_csv",
    "polars": "polars.read_csv",
    "pyarrow": "pyarrow.csv.read_csv",
    "duckdb": "duckdb read_csv+arrow",
}
CANDIDATES = (CORE, READ_CSV, SNAPSHOT, *WHOLE_PEERS.values(), *READERS.values())
# The candidates that return the dict of lists: their runs also sum and free it.
WHOLE = (READ_CSV, SNAPSHOT, *WHOLE_PEERS.values())
# Our read_csv outside the shape tables: on base bound to one CPU, and on wideheader.
BASE_ONE_CPU = "base on one CPU"
WIDE_WITH_WORKERS = "wideheader with workers"
WIDE_ONE_CPU = "wideheader on one CPU"
# Column headings of the memory table.
SHORT_NAMES = {
    CORE: "core",
    READ_CSV: "read_csv",
    SNAPSHOT: "snapshot",
    **{name: f"{peer}+dict" for peer, name in WHOLE_PEERS.items()},
    **dict(zip(READERS.values(), READERS.keys())),
}


@dataclass(frozen=True)
class Settings:
    quick: bool
    runs: int
    out: Path
    shapes: tuple[csv_shapes.Shape, ...]
    typed: bool
    big: csv_shapes.Shape  # Ctrl-C early and late
    wide_header: csv_shapes.Shape

    def path(self, shape: csv_shapes.Shape) -> Path:
        return self.out / shape.file_name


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
    )


# ---------------------------------------------------------------- input data


def base_shape(settings: Settings) -> csv_shapes.Shape:
    return next(shape for shape in settings.shapes if shape.name == "base")


def ensure_data(settings: Settings) -> None:
    def announce(message):
        print(message, flush=True)

    base = base_shape(settings)
    extra = (csv_shapes.tiny(base), csv_shapes.base_half(base), settings.big, settings.wide_header)
    for shape in (*extra, *settings.shapes):
        csv_shapes.ensure_file(settings.out, shape, announce)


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
        ["cmake", "--build", str(NATIVE_BUILD), "--target", NATIVE_BENCH.name, CONVERSION_BENCH.name, "-j2"],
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


def header_names(path: Path) -> list[str]:
    with open(path, encoding="ascii") as file:
        return file.readline().rstrip("\r\n").split(",")


def arrays_of(path: Path) -> dict:
    """The file's columns as contiguous numpy float64 arrays, missing values NaN
    (read by pyarrow, whose memory is not the interpreter's)."""
    import numpy
    import pyarrow
    import pyarrow.csv

    names = header_names(path)
    options = pyarrow.csv.ConvertOptions(column_types={name: pyarrow.float64() for name in names})
    table = pyarrow.csv.read_csv(path, convert_options=options)
    arrays = {
        name: numpy.ascontiguousarray(table.column(name).to_numpy(), dtype=numpy.float64) for name in names
    }
    del table
    return arrays


def prepare_load(name: str, path: Path, typed: bool):
    """The measured call of one loading candidate on path, set up (untimed): a
    function of no arguments. typed: the peer is told every column is float64.
    The whole peers fill their nulls with NaN before they make their lists, so
    that every list holds floats only, as ours do."""
    names = header_names(path)
    nan = float("nan")
    if name == READ_CSV:
        import varnel_core

        return lambda: varnel_core.VarnelDataFrame().read_csv(str(path))
    if name == SNAPSHOT:
        # What our snapshot holds: header order, and the lists by name in byte order.
        arrays = arrays_of(path)
        order = sorted(arrays, key=lambda n: n.encode())
        # A list of its own, as ours is: del then frees the whole result.
        return lambda: {"columns": list(names), "data": {n: arrays[n].tolist() for n in order}}
    if name.startswith("pandas"):
        import pandas

        options = {"dtype": "float64"} if typed else {}
        if name == READERS["pandas"]:
            return lambda: pandas.read_csv(path, **options)
        # float64 columns hold NaN for a missing value already.
        return lambda: pandas.read_csv(path, **options).to_dict("list")
    if name.startswith("polars"):
        import polars

        options = {"schema_overrides": {n: polars.Float64 for n in names}} if typed else {}
        if name == READERS["polars"]:
            return lambda: polars.read_csv(path, **options)
        return lambda: polars.read_csv(path, **options).fill_null(nan).to_dict(as_series=False)
    if name.startswith("pyarrow"):
        import pyarrow
        import pyarrow.compute
        import pyarrow.csv

        options = {}
        if typed:
            types = {n: pyarrow.float64() for n in names}
            options["convert_options"] = pyarrow.csv.ConvertOptions(column_types=types)
        if name == READERS["pyarrow"]:
            return lambda: pyarrow.csv.read_csv(path, **options)

        def read_filled():
            table = pyarrow.csv.read_csv(path, **options)
            filled = [pyarrow.compute.fill_null(column, nan) for column in table.columns]
            return pyarrow.Table.from_arrays(filled, names=table.column_names).to_pydict()

        return read_filled
    if name == READERS["duckdb"]:
        import duckdb

        options = {"dtype": {n: "DOUBLE" for n in names}} if typed else {}
        # .arrow() gives a lazy reader; a table holds every value.
        return lambda: duckdb.read_csv(str(path), **options).to_arrow_table()
    raise SystemExit(f"unknown candidate {name}")


def column_lists(name: str, result) -> dict:
    """The lists of floats of a whole candidate's result by column name: ours and
    the snapshot alone keep them under "data", the peers' dicts are those lists."""
    return result["data"] if name in (READ_CSV, SNAPSHOT) else result


def timed_sum(lists: dict) -> float:
    """Seconds of one sum() over every column's list, as a user's first pass over
    the values would do. A function of its own, so that no reference to a list
    outlives it."""
    start = time.perf_counter()
    for values in lists.values():
        sum(values)
    return time.perf_counter() - start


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


def child_load(name: str, path: Path, tiny: Path, typed: bool) -> None:
    """One candidate's load of path, with its peak memory; for a whole candidate
    then one sum() over its lists and the del of its result, in this order, as a
    user pays them. The collector stays off through these steps (after a
    collection): what ran before must not decide whether one lands in them."""
    console = io.StringIO()  # our loader narrates on sys.stdout; keep it off the terminal
    figures: dict = {}
    with redirect_stdout(console):
        prepare_load(name, tiny, typed)()
        measured = prepare_load(name, path, typed)
        gc.collect()
        gc.disable()
        figures["peak_before_kib"] = peak_kib()
        start = time.perf_counter()
        result = measured()
        figures["seconds"] = time.perf_counter() - start
        figures["peak_after_kib"] = peak_kib()
    if name in WHOLE:
        lists = column_lists(name, result)
        figures["values"] = sum(len(values) for values in lists.values())
        figures["sum_seconds"] = timed_sum(lists)
        del lists
        # The interpreter's small-object allocator holds one block per float: the
        # blocks freed show that del freed every float the result held.
        blocks = sys.getallocatedblocks()
        start = time.perf_counter()
        del result
        figures["del_seconds"] = time.perf_counter() - start
        figures["freed_blocks"] = blocks - sys.getallocatedblocks()
    else:
        del result
    gc.enable()
    print(json.dumps(figures))


def median_time(function, runs: int, setup=None) -> dict:
    times = []
    for _ in range(runs):
        argument = setup() if setup is not None else None
        start = time.perf_counter()
        function(argument) if setup is not None else function()
        times.append(time.perf_counter() - start)
    return {"median": statistics.median(times), "runs": times}


def child_analytics(data: Path, runs: int, out: Path) -> None:
    import numpy
    import pandas
    import polars
    import varnel_core

    results: dict[str, dict] = {}

    def load_ours():
        frame = varnel_core.VarnelDataFrame()
        with redirect_stdout(io.StringIO()):
            frame.read_csv(str(data))
        return frame

    ours = load_ours()
    theirs = pandas.read_csv(data)
    names = list(theirs.columns)
    column_arrays = [theirs[name].to_numpy() for name in names]

    results["describe: varnel"] = median_time(ours.describe, runs)
    results["describe: pandas describe()"] = median_time(theirs.describe, runs)

    def numpy_mean_and_std():
        for values in column_arrays:
            numpy.nanmean(values)
            numpy.nanstd(values, ddof=1)

    results["describe: numpy nanmean+nanstd"] = median_time(numpy_mean_and_std, runs)
    polars_frame = polars.read_csv(data)
    # Nulls are skipped by both; std is the sample one (ddof=1) by default.
    results["describe: polars mean()+std()"] = median_time(
        lambda: (polars_frame.mean(), polars_frame.std()), runs
    )

    key = names[0]
    wanted = float(theirs[key].dropna().iloc[0])
    results["filter_by: varnel"] = median_time(lambda: ours.filter_by(key, wanted), runs)
    results["filter_by: pandas mask"] = median_time(lambda: theirs[theirs[key] == wanted], runs)
    matches = int((theirs[key] == wanted).sum())

    generator = random.Random(3)
    floats = [generator.uniform(-1000.0, 1000.0) for _ in range(1_000_000)]
    results["get_mean: varnel"] = median_time(lambda: varnel_core.get_mean(floats), runs)
    results["get_mean: statistics.fmean"] = median_time(lambda: statistics.fmean(floats), runs)
    results["get_mean: sum/len"] = median_time(lambda: sum(floats) / len(floats), runs)

    ours = None  # its memory back before the fills below load tables of their own
    console_file = out / "auto_preprocess_console.txt"
    with open(console_file, "w", encoding="utf-8") as console:

        def fill(frame):
            with redirect_stdout(console):
                frame.auto_preprocess()

        # Each run fills a freshly loaded table; the load is not timed.
        results["auto_preprocess: varnel (console to a file)"] = median_time(fill, runs, setup=load_ours)
    results["auto_preprocess: pandas fillna(mean)"] = median_time(lambda: theirs.fillna(theirs.mean()), runs)

    print(json.dumps({"operations": results, "filter_matches": matches}))


def child_handoff(data: Path, runs: int) -> None:
    """The loaded table handed to other libraries: through the Arrow interface
    (no copy) against Python lists (get_column, the snapshot's dict of lists)."""
    import pandas
    import polars
    import pyarrow
    import varnel_core

    def load_ours():
        frame = varnel_core.VarnelDataFrame()
        with redirect_stdout(io.StringIO()):
            snapshot = frame.read_csv(str(data))
        return frame, snapshot["columns"]

    ours, names = load_ours()
    list_runs = min(runs, 3)
    results: dict[str, dict] = {}
    # The file has empty cells, so every column may hold a missing value and an
    # export builds its validity bitmaps.
    results["pyarrow.table (bitmaps built)"] = median_time(lambda: pyarrow.table(ours), runs)
    results["polars.DataFrame (bitmaps built)"] = median_time(lambda: polars.DataFrame(ours), runs)
    results["pandas.DataFrame.from_arrow (bitmaps built)"] = median_time(
        lambda: pandas.DataFrame.from_arrow(ours), runs
    )
    with redirect_stdout(io.StringIO()):
        results["get_column, every column"] = median_time(
            lambda: [ours.get_column(n) for n in names], list_runs
        )

        def pandas_from_lists():
            # A Series per column: a column whose last cells were empty is shorter.
            return pandas.DataFrame({n: pandas.Series(ours.get_column(n)) for n in names})

        results["pandas.DataFrame from lists"] = median_time(pandas_from_lists, list_runs)
        ours.auto_preprocess()  # no missing values left: nothing to scan
    results["pyarrow.table (no missing values)"] = median_time(lambda: pyarrow.table(ours), runs)
    results["polars.DataFrame (no missing values)"] = median_time(lambda: polars.DataFrame(ours), runs)
    results["pandas.DataFrame.from_arrow (no missing values)"] = median_time(
        lambda: pandas.DataFrame.from_arrow(ours), runs
    )

    def read_and_export():
        frame, _ = load_ours()
        return polars.DataFrame(frame)

    results["read_csv + polars.DataFrame"] = median_time(read_and_export, runs)
    results["polars.read_csv"] = median_time(lambda: polars.read_csv(data), runs)
    print(json.dumps({"operations": results}))


def held_values(table, path: Path) -> list[int]:
    """How many values each distinct column of the table holds, by the file's header."""
    with redirect_stdout(io.StringIO()):  # get_column reports every call
        return [len(table.get_column(name) or ()) for name in dict.fromkeys(header_names(path))]


def free_reference(lengths: list[int]) -> float:
    """Seconds to free as many floats as lengths counts, made one column at a time
    (each column's floats side by side in memory), in lists of those lengths."""
    import numpy

    lists = [numpy.arange(count, dtype=numpy.float64).tolist() for count in lengths]
    gc.collect()
    gc.disable()
    start = time.perf_counter()
    del lists
    seconds = time.perf_counter() - start
    gc.enable()
    return seconds


def child_interrupt(path: Path, cpus: str, reference: bool) -> None:
    """A load the parent may interrupt. Prints "returned T" when the load ends, or
    "interrupted T" first thing in the except clause (T: CLOCK_MONOTONIC, one
    clock for every process); with reference, then "held N free S": the values
    the interrupted table holds and the seconds to free as many floats made one
    column at a time. Exits without tearing the interpreter down: freeing the
    table and a finished snapshot is no part of any figure."""
    if cpus == "one":
        bind_to_one_cpu()
    import varnel_core

    table = varnel_core.VarnelDataFrame()
    try:
        _snapshot = table.read_csv(str(path))  # kept: freeing it is no part of the load
        print("returned", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
        if reference:
            lengths = held_values(table, path)
            print("held", sum(lengths), "free", free_reference(lengths), flush=True)
    os._exit(0)


LOAD_OPENS = "okunuyor"  # in the line our loader prints as it opens the file


def watched_load(path: Path, cpus: str, signal_after: float | None, reference: bool = False) -> dict:
    """One load of path in a fresh child (cpus "one": bound to one CPU). Times
    count from the moment the parent reads the line that opens the load; SIGINT
    goes signal_after seconds past it (None: never). Gives load_seconds when the
    load ended, or delay (SIGINT to the except clause), and with reference held
    and free_seconds (see child_interrupt)."""
    import signal

    child = subprocess.Popen(
        [sys.executable, __file__, "--child", "interrupt", str(path), cpus, str(reference)],
        stdout=subprocess.PIPE,
        # A signal that lands after the load (a small file) ends the interpreter
        # with a traceback that says nothing here.
        stderr=subprocess.DEVNULL,
        text=True,
        env=dict(child_environment(), PYTHONUNBUFFERED="1"),
    )
    opened = sent = None
    found: dict = {}
    for line in child.stdout:
        words = line.split()
        if opened is None and LOAD_OPENS in line:
            opened = time.monotonic()
            if signal_after is not None:
                time.sleep(max(0.0, opened + signal_after - time.monotonic()))
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                found["sent_after"] = sent - opened
        elif words[:1] == ["returned"] and opened is not None:
            found["load_seconds"] = float(words[1]) - opened
        elif words[:1] == ["interrupted"] and sent is not None:
            found["delay"] = float(words[1]) - sent
        elif words[:1] == ["held"]:
            found["held"], found["free_seconds"] = int(words[1]), float(words[3])
    child.wait()
    return found


def measure_interrupts(data: Path, runs: int) -> dict:
    """How long Ctrl-C takes to end read_csv: SIGINT sent 20 ms after the child
    has printed the line that opens the load, so the delay is that of a running
    loop. Measured with the parse on worker threads, and on one CPU where the
    calling thread parses and makes the floats in turn. (The snapshot's floats
    are made during the load, so there is no separate snapshot phase to
    interrupt.)"""
    cpus = {"load": "all", "load on one CPU": "one"}
    delays: dict[str, list[float]] = {phase: [] for phase in cpus}
    for phase in delays:
        for _ in range(runs):
            found = watched_load(data, cpus[phase], 0.02)
            if "delay" in found:
                delays[phase].append(found["delay"])
    return {
        phase: {"median": statistics.median(d), "max": max(d), "runs": d} if d else None
        for phase, d in delays.items()
    }


def measure_big_interrupts(big: Path, runs: int) -> dict:
    """Ctrl-C early and late in a load of the big file, with workers and on one
    CPU. "Late" is placed on the full load time of each, measured first. An
    interrupted load frees the floats it made so far before it raises, so each
    delay is judged against the time its own child takes to free as many floats
    (see child_interrupt)."""
    cases = {}
    for mode, cpus in (("with workers", "all"), ("on one CPU", "one")):
        loads = [watched_load(big, cpus, None).get("load_seconds") for _ in range(max(3, runs))]
        loads = [seconds for seconds in loads if seconds is not None]
        if not loads:
            print(f"    FAILED: the full load of {big.name} {mode}", flush=True)
            continue
        # The fastest, not the median: on the 2-core VM the same load takes up to
        # half as long again now and then, and a signal placed on a slow one would
        # come after the end of most.
        full = min(loads)
        for moment, after in (
            ("early", min(INTERRUPT_EARLY_SECONDS, INTERRUPT_EARLY_SHARE * full)),
            ("late", INTERRUPT_LATE_SHARE * full),
        ):
            cases[f"{moment}, {mode}"] = {
                "cpus": cpus,
                "signal_after": after,
                "full_load_seconds": full,
                "full_load_runs": loads,
                "runs": [],
            }
    # Interleaved rounds, as for the loads.
    for _ in range(runs):
        for case in cases.values():
            case["runs"].append(watched_load(big, case["cpus"], case["signal_after"], reference=True))
    for case in cases.values():
        caught = [run for run in case["runs"] if "delay" in run and "held" in run]
        case["caught_runs"] = len(caught)
        if not caught:
            case.update(met=None)
            continue
        # Judged run by run against the free time of the same child, then the
        # median of those margins.
        margin = statistics.median(run["delay"] - run["free_seconds"] for run in caught)
        case.update(
            median_delay=statistics.median(run["delay"] for run in caught),
            median_held=statistics.median(run["held"] for run in caught),
            median_free_seconds=statistics.median(run["free_seconds"] for run in caught),
            median_margin=margin,
            met=margin <= INTERRUPT_SLACK_SECONDS,
        )
    return cases


# ------------------------------------------------------------ the parent side


def child_environment() -> dict:
    # Where the environment sets OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE (a guard for
    # older OpenBLAS builds on some processors), a current numpy runs slower
    # kernels; for a fair comparison the children that run numpy and pandas get
    # neither variable. Tests and CI keep them as they are.
    environment = dict(os.environ)
    environment.pop("OPENBLAS_CORETYPE", None)
    environment.pop("OPENBLAS_L2_SIZE", None)
    # pyarrow at its steadiest (see the docstring at the top).
    environment.setdefault("ARROW_DEFAULT_MEMORY_POOL", "jemalloc")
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
    command = [*launcher, __file__, "--child", *arguments]
    completed = subprocess.run(command, env=child_environment(), capture_output=True, text=True)
    if completed.returncode != 0:
        return failure(command, completed)
    return json.loads(completed.stdout.strip().splitlines()[-1])


def run_native(path: Path, program: Path = NATIVE_BENCH, launcher: tuple[str, ...] = ()) -> dict:
    command = [*launcher, str(program), str(path)]
    completed = subprocess.run(command, capture_output=True, text=True)
    if completed.returncode != 0:
        return failure(command, completed)
    return json.loads(completed.stdout)


def run_load(name: str, path: Path, tiny: Path, typed: bool, cpus: str = "all") -> dict:
    if name == CORE:
        return run_native(path)
    return run_child("load", name, str(path), str(tiny), "typed" if typed else "default", cpus)


def core_memory_model(full_runs: list[dict], half: Path, runs: int) -> dict | None:
    """Peak growth of the loading core = per_value * values + fixed, from the base
    file and one of half its rows: the slope is what each stored value costs, the
    intercept what the load costs whatever the size (line buffer, page rounding)."""
    full_runs = [r for r in full_runs if "error" not in r]
    half_runs = [r for r in (run_native(half) for _ in range(runs)) if "error" not in r]
    if not full_runs or not half_runs:
        return None

    def grown(runs):
        return statistics.median((r["peak_after_kib"] - r["peak_before_kib"]) * 1024 for r in runs)

    full_values, half_values = full_runs[0]["values"], half_runs[0]["values"]
    per_value = (grown(full_runs) - grown(half_runs)) / (full_values - half_values)
    # The kernel keeps resident-set counts in per-CPU batches, so a peak reads up
    # to about 64 pages off; the slope is only as exact as two such readings.
    resolution = 2 * 64 * 4096 / (full_values - half_values)
    reserved = statistics.median(r["reserved_bytes"] for r in full_runs)
    return {
        "bytes_per_value": per_value,
        "resolution_bytes_per_value": resolution,
        "fixed_bytes": grown(full_runs) - per_value * full_values,
        "peak_growth_bytes": grown(full_runs),
        "reserved_bytes_per_value": reserved / full_values,
        "values": full_values,
        "half_file_runs": half_runs,
    }


def summarize_load_runs(runs: list[dict]) -> dict:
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


def our_extra_loads(settings: Settings) -> dict[str, tuple[Path, str, int]]:
    """Loads of our read_csv outside the shape tables: name -> (file, cpus, runs)."""
    wide_runs = min(settings.runs, WIDE_HEADER_RUNS)
    wide = settings.path(settings.wide_header)
    return {
        BASE_ONE_CPU: (settings.path(base_shape(settings)), "one", settings.runs),
        WIDE_WITH_WORKERS: (wide, "all", wide_runs),
        WIDE_ONE_CPU: (wide, "one", wide_runs),
    }


def measure_loads(settings: Settings) -> tuple[dict, dict]:
    """Every candidate on every shape, and our extra loads, in interleaved rounds:
    (by shape and candidate, by extra load) summaries of their runs."""
    tiny = settings.out / csv_shapes.tiny(base_shape(settings)).file_name
    runs = {shape.name: {name: [] for name in CANDIDATES} for shape in settings.shapes}
    extras = our_extra_loads(settings)
    extra_runs: dict[str, list[dict]] = {name: [] for name in extras}
    for round_number in range(settings.runs):
        started = time.monotonic()
        print(f"  loading round {round_number + 1}/{settings.runs}:", end="", flush=True)
        for shape in settings.shapes:
            print(f" {shape.name}", end="", flush=True)
            typed = settings.typed or shape.kind == "int"
            # The order rotates from round to round: no candidate always runs
            # right after the same neighbour.
            shift = (round_number * 3) % len(CANDIDATES)
            for name in CANDIDATES[shift:] + CANDIDATES[:shift]:
                runs[shape.name][name].append(run_load(name, settings.path(shape), tiny, typed))
        for name, (path, cpus, wanted) in extras.items():
            if round_number < wanted:
                print(f" {name}", end="", flush=True)
                extra_runs[name].append(run_load(READ_CSV, path, tiny, False, cpus))
        print(f" ({time.monotonic() - started:.0f} s)", flush=True)
    loads = {
        shape: {name: summarize_load_runs(figures) for name, figures in candidates.items()}
        for shape, candidates in runs.items()
    }
    return loads, {name: summarize_load_runs(figures) for name, figures in extra_runs.items()}


# ---------------------------------------------------------------- reporting


def ratio(slower: float | None, faster: float | None) -> float | None:
    if slower is None or faster is None:
        return None
    return slower / faster if faster > 0 else float("inf")


def times(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}x"


def seconds_text(value: float | None) -> str:
    return "failed" if value is None else f"{value:.3f}"


def verdict(met: bool | None) -> str:
    return "n/a" if met is None else ("met" if met else "MISSED")


def print_table(title: str, rows: list[tuple[str, ...]], headers: tuple[str, ...]) -> None:
    widths = [max(len(headers[i]), *(len(row[i]) for row in rows)) for i in range(len(headers))]
    print(f"\n{title}")
    for cells in (headers, *rows):
        print(
            "  "
            + "  ".join(
                c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))
            ).rstrip()
        )


NOT_MEASURED = {"rule": "not measured", "met": None, "value": None}


def at_most_polars(ours: float | None, polars: float | None, limit: float) -> dict:
    """A target of a step that polars' dict takes too: ours at most limit times its."""
    if ours is None or polars is None:
        return NOT_MEASURED
    value = ours / polars if polars > 0 else float("inf")
    return {
        "rule": f"<= {limit:g}x polars' dict",
        "why": f"ours {ours * 1000:.1f} ms, polars {polars * 1000:.1f} ms",
        "value": value,
        "text": f"{value:.2f}x polars",
        "met": value <= limit,
    }


def end_to_end_ratios(figures: dict) -> dict:
    """The end-to-end ratios of one shape and its three targets against polars'
    dict: sum over the lists, del of the result, and load+sum+del."""

    def median(name, step):
        return figures[name].get(f"median_{step}_seconds")

    polars = WHOLE_PEERS["polars"]
    ours_total, polars_total = median(READ_CSV, "total"), median(polars, "total")
    found: dict = {
        "end-to-end vs": {
            **{peer: ratio(median(name, "total"), ours_total) for peer, name in WHOLE_PEERS.items()},
            "snapshot alone": ratio(median(SNAPSHOT, "total"), ours_total),
        },
        "sum target": at_most_polars(median(READ_CSV, "sum"), median(polars, "sum"), SUM_TARGET_VS_POLARS),
        "del target": at_most_polars(median(READ_CSV, "del"), median(polars, "del"), DEL_TARGET_VS_POLARS),
    }
    if ours_total is None or polars_total is None:
        found["end-to-end target"] = NOT_MEASURED
    else:
        value = polars_total / ours_total
        found["end-to-end target"] = {
            "rule": f">= {END_TO_END_TARGET_VS_POLARS:g}x faster than polars' load+sum+del",
            "why": f"ours {ours_total:.3f} s, polars {polars_total:.3f} s",
            "value": value,
            "text": f"{value:.2f}x faster",
            "met": value >= END_TO_END_TARGET_VS_POLARS,
        }
    return found


def shape_ratios(figures: dict) -> dict:
    """Every ratio of one shape (their time / ours: above 1 means we are faster)
    and its targets, judged on figures of this run."""

    def median(name):
        return figures[name]["median_seconds"]

    ours, core, snapshot = median(READ_CSV), median(CORE), median(SNAPSHOT)
    found: dict = {
        "read_csv vs": {peer: ratio(median(name), ours) for peer, name in WHOLE_PEERS.items()},
        "core vs": {peer: ratio(median(name), core) for peer, name in READERS.items()},
        "snapshot alone / read_csv": ratio(snapshot, ours),
        **end_to_end_ratios(figures),
    }
    polars_whole = median(WHOLE_PEERS["polars"])
    if ours is None or polars_whole is None or snapshot is None:
        found["read_csv target"] = NOT_MEASURED
    elif snapshot > polars_whole / 2:
        # No reader that returns these Python floats can beat the cost of making
        # them: the target is then to add little to it.
        value = ours / snapshot
        found["read_csv target"] = {
            "rule": f"<= {READ_CSV_TARGET_VS_SNAPSHOT:g}x snapshot alone",
            "why": f"snapshot {snapshot:.3f} s > half of polars {polars_whole:.3f} s",
            "value": value,
            "text": f"{value:.2f}x snapshot",
            "met": value <= READ_CSV_TARGET_VS_SNAPSHOT,
        }
    else:
        value = polars_whole / ours
        found["read_csv target"] = {
            "rule": f">= {READ_CSV_TARGET_VS_POLARS:g}x faster than polars+to_dict",
            "why": f"snapshot {snapshot:.3f} s <= half of polars {polars_whole:.3f} s",
            "value": value,
            "text": f"{value:.2f}x faster",
            "met": value >= READ_CSV_TARGET_VS_POLARS,
        }
    readers = {peer: median(name) for peer, name in READERS.items() if median(name) is not None}
    if core is None or not readers:
        found["core target"] = NOT_MEASURED
    else:
        fastest = min(readers, key=readers.get)
        value = readers[fastest] / core
        found["core target"] = {
            "rule": f">= {CORE_TARGET_VS_FASTEST:g}x faster than the fastest reader",
            "why": f"fastest: {fastest} {readers[fastest]:.3f} s",
            "fastest": fastest,
            "value": value,
            "text": f"{value:.2f}x faster",
            "met": value >= CORE_TARGET_VS_FASTEST,
        }
    return found


def runs_note(settings: Settings) -> str:
    return f"median of {settings.runs} fresh process{'es' if settings.runs > 1 else ''}"


def milliseconds_text(value: float | None) -> str:
    return "failed" if value is None else f"{value * 1000:.1f}"


END_TO_END_ROWS = {READ_CSV: "varnel read_csv", SNAPSHOT: "snapshot alone", **PEER_OF}


def report_end_to_end(settings: Settings, loads: dict, per_shape: dict) -> None:
    print(
        f"\nEnd to end: load, one sum() over every column's list, del of the result; "
        f"ms ({runs_note(settings)}; the total is the median of each run's own)\n"
        "  pandas: read_csv().to_dict('list'); polars: read_csv().fill_null(nan).to_dict(as_series=False); "
        "pyarrow: csv.read_csv(), nulls filled with NaN, to_pydict()"
    )
    for shape in settings.shapes:
        rows = []
        for name, label in END_TO_END_ROWS.items():
            figures = loads[shape.name][name]
            against = (
                "-"
                if name == READ_CSV
                else times(per_shape[shape.name]["end-to-end vs"][PEER_OF.get(name, "snapshot alone")])
            )
            freed = figures.get("median_freed_blocks")
            rows.append(
                (
                    label,
                    milliseconds_text(figures["median_seconds"]),
                    milliseconds_text(figures.get("median_sum_seconds")),
                    milliseconds_text(figures.get("median_del_seconds")),
                    milliseconds_text(figures.get("median_total_seconds")),
                    against,
                    "-" if freed is None else f"{freed / shape.values:.3f}",
                )
            )
        print_table(
            f"  {shape.name} ({shape.values:,} values; {shape.about})",
            rows,
            ("reader", "load", "sum", "del", "load+sum+del", "total: theirs/ours", "freed/value"),
        )
    print(
        "  freed/value: objects del handed back to the interpreter's allocator, per value of the "
        "file (1 when del freed a float per value; less where a reader shares one NaN)"
    )
    for shape in settings.shapes:
        for name in WHOLE:
            held = loads[shape.name][name].get("values")
            if held is not None and held != shape.values:
                # Every reader must hand back every value, or its figures compare nothing.
                print(
                    f"  WARNING: {name} returned {held:,} values of {shape.name} "
                    f"({shape.values:,} in the file)"
                )


def report_loads(settings: Settings, loads: dict, per_shape: dict) -> None:

    def median(shape, name):
        return loads[shape.name][name]["median_seconds"]

    rows = []
    for shape in settings.shapes:
        found = per_shape[shape.name]
        rows.append(
            (
                shape.name,
                f"{settings.path(shape).stat().st_size / 1e6:.0f}",
                seconds_text(median(shape, READ_CSV)),
                seconds_text(median(shape, SNAPSHOT)),
                *(seconds_text(median(shape, name)) for name in WHOLE_PEERS.values()),
                *(times(found["read_csv vs"][peer]) for peer in WHOLE_PEERS),
            )
        )
    print_table(
        f"read_csv to a dict of lists of floats, seconds ({runs_note(settings)}); ratios: their time / ours",
        rows,
        (
            "shape",
            "MB",
            "varnel",
            "snapshot",
            "pandas",
            "polars",
            "pyarrow",
            "vs pandas",
            "vs polars",
            "vs pyarrow",
        ),
    )

    rows = []
    for shape in settings.shapes:
        found = per_shape[shape.name]
        core = loads[shape.name][CORE]
        rows.append(
            (
                shape.name,
                seconds_text(core["median_seconds"]),
                seconds_text(core.get("median_cpu_seconds")),
                *(seconds_text(median(shape, name)) for name in READERS.values()),
                *(times(found["core vs"][peer]) for peer in READERS),
            )
        )
    print_table(
        f"Loading core alone against the readers alone, seconds ({runs_note(settings)}); "
        "ratios: their time / ours",
        rows,
        (
            "shape",
            "core",
            "core cpu",
            "pandas",
            "polars",
            "pyarrow",
            "duckdb",
            "vs pandas",
            "vs polars",
            "vs pyarrow",
            "vs duckdb",
        ),
    )

    rows = []
    for shape in settings.shapes:
        cells = []
        for name in CANDIDATES:
            grown = loads[shape.name][name].get("median_peak_delta_kib")
            cells.append("-" if grown is None else f"{grown * 1024 / shape.values:.1f}")
        rows.append((shape.name, *cells))
    print_table(
        "Peak memory the measured call added, bytes per value of the file",
        rows,
        ("shape", *(SHORT_NAMES[name] for name in CANDIDATES)),
    )

    # A core that stored another number of values than the file holds would
    # make every comparison above meaningless.
    for shape in settings.shapes:
        for run in loads[shape.name][CORE]["runs"]:
            if "error" in run:
                continue
            if run["values"] != shape.values or run.get("unconvertible_cells"):
                print(
                    f"  WARNING: the core stored {run['values']:,} values of {shape.name} "
                    f"({shape.values:,} in the file), {run.get('unconvertible_cells')} cell(s) unconvertible"
                )
                break


def print_operations(title: str, operations: dict, decimals: int):
    """Prints each operation's median in ms; returns a lookup of the medians."""
    print_table(
        title,
        [(name, f"{figures['median'] * 1000:.{decimals}f}") for name, figures in operations.items()],
        ("operation", "ms"),
    )
    return lambda name: operations[name]["median"]


def report_analytics(analytics: dict, runs: int) -> dict:
    op = print_operations(
        f"Analytics on the base table, median of {runs} run(s) (filter_by keeps "
        f"{analytics['filter_matches']} row(s))",
        analytics["operations"],
        2,
    )

    ratios = {
        "describe vs numpy nanmean+nanstd": ratio(
            op("describe: numpy nanmean+nanstd"), op("describe: varnel")
        ),
        "describe vs polars mean()+std()": ratio(op("describe: polars mean()+std()"), op("describe: varnel")),
        "describe vs pandas describe()": ratio(op("describe: pandas describe()"), op("describe: varnel")),
        "filter_by vs pandas mask": ratio(op("filter_by: pandas mask"), op("filter_by: varnel")),
        "get_mean vs statistics.fmean": ratio(op("get_mean: statistics.fmean"), op("get_mean: varnel")),
        "get_mean vs sum/len": ratio(op("get_mean: sum/len"), op("get_mean: varnel")),
        "auto_preprocess vs pandas fillna(mean)": ratio(
            op("auto_preprocess: pandas fillna(mean)"), op("auto_preprocess: varnel (console to a file)")
        ),
    }
    targets = {
        "describe vs numpy nanmean+nanstd": DESCRIBE_TARGET_VS_NUMPY,
        "describe vs pandas describe()": DESCRIBE_TARGET_VS_PANDAS,
        "filter_by vs pandas mask": FILTER_TARGET_VS_PANDAS,
    }
    rows = []
    for name, value in ratios.items():
        target = targets.get(name)
        rows.append(
            (
                name,
                times(value),
                "-" if target is None else f">= {target:g}x",
                "" if target is None else verdict(value >= target),
            )
        )
    print_table("Analytics ratios (their time / ours)", rows, ("comparison", "value", "target", ""))
    return ratios


SHAPE_TARGETS = (
    ("end-to-end target", "load+sum+del"),
    ("sum target", "sum over the lists"),
    ("del target", "del of the result"),
    ("read_csv target", "read_csv"),
    ("core target", "loading core"),
)


def interrupt_targets(big: csv_shapes.Shape, cases: dict) -> list:
    targets = []
    for name, case in cases.items():
        caught = case["met"] is not None
        targets.append(
            {
                "shape": big.name,
                "target": f"Ctrl-C {name}",
                "rule": f"delay <= {INTERRUPT_SLACK_SECONDS * 1000:.0f} ms + free time",
                "why": f"SIGINT {case['signal_after']:.2f} s in"
                + (f"; {case['median_held']:,.0f} values held" if caught else ""),
                "value": case.get("median_delay"),
                "text": (
                    f"{case['median_delay'] * 1000:.0f} ms, free {case['median_free_seconds'] * 1000:.0f} ms"
                    if caught
                    else "not caught"
                ),
                "met": case["met"],
            }
        )
    return targets


def wide_header_target(wide: csv_shapes.Shape, value: float | None) -> dict:
    return {
        "shape": wide.name,
        "target": "read_csv with workers",
        "rule": f"<= {WIDE_HEADER_TARGET_VS_ONE_CPU:g}x on one CPU",
        "why": f"{wide.columns:,} names",
        "value": value,
        "text": times(value),
        "met": None if value is None else value <= WIDE_HEADER_TARGET_VS_ONE_CPU,
    }


def report_targets(
    settings: Settings,
    per_shape: dict,
    analytics_ratios: dict,
    memory: dict | None,
    interrupt_cases: dict,
    one_cpu: dict,
) -> list:
    targets = []
    for shape in settings.shapes:
        for kind, label in SHAPE_TARGETS:
            found = per_shape[shape.name][kind]
            targets.append(
                {
                    "shape": shape.name,
                    "target": label,
                    "rule": found["rule"],
                    "why": found.get("why", ""),
                    "value": found["value"],
                    "text": found.get("text", "-"),
                    "met": found["met"],
                }
            )
    describe = analytics_ratios["describe vs numpy nanmean+nanstd"]
    targets.append(
        {
            "shape": "base",
            "target": "describe",
            "rule": f">= {DESCRIBE_TARGET_VS_NUMPY:g}x faster than numpy nanmean+nanstd(ddof=1)",
            "why": "",
            "value": describe,
            "text": times(describe),
            "met": describe >= DESCRIBE_TARGET_VS_NUMPY,
        }
    )
    if memory is not None:
        per_value, resolution = memory["bytes_per_value"], memory["resolution_bytes_per_value"]
        targets.append(
            {
                "shape": "base",
                "target": "core memory",
                "rule": f"~ {CORE_BYTES_PER_VALUE:g} B per stored value",
                "why": f"slope of base and half-base peaks, ± {resolution:.2f} B",
                "value": per_value,
                "text": f"{per_value:.2f} B",
                "met": per_value - resolution <= CORE_BYTES_PER_VALUE,
            }
        )
    targets.extend(interrupt_targets(settings.big, interrupt_cases))
    targets.append(wide_header_target(settings.wide_header, one_cpu["wideheader workers / one CPU"]))
    print_table(
        "Targets (ratios from this run)",
        [(t["shape"], t["target"], t["text"], t["rule"], verdict(t["met"]), t["why"]) for t in targets],
        ("shape", "target", "value", "rule", "", "from"),
    )
    met = sum(1 for t in targets if t["met"])
    print(f"\n  {met} of {len(targets)} targets met")
    if memory is not None:
        print(
            f"  loading core on base: {memory['values']:,} values stored; peak resident set grew by "
            f"{memory['peak_growth_bytes'] / 2**20:.1f} MiB = {memory['bytes_per_value']:.2f} B per value "
            f"+ {memory['fixed_bytes'] / 2**20:.1f} MiB fixed (line buffer, page rounding; from the base "
            f"file and one of half its rows); the columns reserved "
            f"{memory['reserved_bytes_per_value']:.2f} B per value, the untouched part of it address "
            f"space only"
        )
    return targets


def report_handoff(handoff: dict, interrupts: dict, runs: int, values: int) -> dict:
    op = print_operations(
        f"Handing the base table ({values:,} values) to other libraries, median of {runs} run(s)",
        handoff["operations"],
        3,
    )

    ratios = {
        "pandas.from_arrow vs pandas from lists": ratio(
            op("pandas.DataFrame from lists"), op("pandas.DataFrame.from_arrow (no missing values)")
        ),
        "read_csv + polars.DataFrame vs polars.read_csv": ratio(
            op("polars.read_csv"), op("read_csv + polars.DataFrame")
        ),
    }
    rows = [(name, times(value)) for name, value in ratios.items()]
    for phase, figures in interrupts.items():
        text = (
            f"{figures['median'] * 1000:.1f} ms (max {figures['max'] * 1000:.1f})"
            if figures
            else "not caught (the load ended first)"
        )
        rows.append((f"Ctrl-C during the {phase}", text))
    print_table("Handoff ratios and Ctrl-C delays", rows, ("comparison", "value"))
    return ratios


def measure_conversion(settings: Settings) -> dict:
    """The conversion bench: ns per cell for each form, by reach (see its source)."""
    cells = 1_000_000 // (QUICK_DIVISOR if settings.quick else 1)
    output = subprocess.run(
        [str(CONVERSION_BENCH), "--cells", str(cells), "--runs", str(max(settings.runs, 3) * 2 + 1)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    forms: dict = {}
    for line in output.splitlines()[1:]:
        for reach in ("loader", "fast_float"):
            marker = f" {reach} "
            if marker in line:
                form, rest = line.split(marker, 1)
                forms.setdefault(form.strip(), {})[reach] = float(rest.split()[0])
    return forms


def report_conversion(forms: dict) -> dict:
    """Ours as the loader calls it against fast_float's from_chars alone, on the
    same cells: the hand-written reading of a form is kept only where it is the
    faster."""
    rows = []
    kept = {}
    for form, reaches in forms.items():
        ratio = reaches["fast_float"] / reaches["loader"]
        kept[form] = ratio > 1
        rows.append(
            (
                form,
                f"{reaches['loader']:.1f}",
                f"{reaches['fast_float']:.1f}",
                f"{ratio:.2f}x",
                "ours" if kept[form] else "fast_float",
            )
        )
    print_table(
        "Number conversion alone (ns per cell, medians): ours as the loader calls it (each cell read "
        "on to the end of its chunk), against fast_float's from_chars alone on the same cells",
        rows,
        ("form", "ours", "fast_float", "fast_float / ours", "faster"),
    )
    return kept


def report_big_interrupts(settings: Settings, cases: dict) -> None:
    big = settings.big
    rows = []
    for name, case in cases.items():
        when = (f"{case['signal_after']:.2f}", f"{case['full_load_seconds']:.2f}")
        # A load faster than the median of the full ones may end before SIGINT.
        caught = f"{case['caught_runs']}/{len(case['runs'])}"
        if case["met"] is None:
            rows.append((name, *when, caught, "-", "-", "-", "n/a"))
            continue
        rows.append(
            (
                name,
                *when,
                caught,
                f"{case['median_delay'] * 1000:.1f}",
                f"{case['median_held']:,.0f}",
                f"{case['median_free_seconds'] * 1000:.1f}",
                verdict(case["met"]),
            )
        )
    print_table(
        f"Ctrl-C in a load of {big.name} ({big.rows:,} x {big.columns}, "
        f"{settings.path(big).stat().st_size / 1e6:.0f} MB; medians of the runs the signal caught): "
        f"delay from SIGINT to the except clause <= {INTERRUPT_SLACK_SECONDS * 1000:.0f} ms + the "
        "time to free the values held, as floats made one column at a time",
        rows,
        ("case", "SIGINT at s", "fastest full load s", "caught", "delay ms", "values held", "free ms", ""),
    )


def report_one_cpu(settings: Settings, extras: dict) -> dict:
    """Our read_csv on one CPU (base), and on the wide header with workers and on
    one CPU: the figures and the wide header's ratio."""
    base = extras[BASE_ONE_CPU]["median_seconds"]
    workers, one = extras[WIDE_WITH_WORKERS]["median_seconds"], extras[WIDE_ONE_CPU]["median_seconds"]
    wide_ratio = ratio(workers, one)
    before = (
        f"{ONE_CPU_BASE_BEFORE_SECONDS:.2f} s before"
        if not settings.quick
        else f"{ONE_CPU_BASE_BEFORE_SECONDS:.2f} s before, on the full file"
    )
    wide = settings.wide_header
    wide_runs = len(extras[WIDE_ONE_CPU]["runs"])
    print_table(
        "read_csv on one CPU, and of a header of many names, seconds",
        [
            (f"base on one CPU (median of {settings.runs})", seconds_text(base), before),
            (
                f"{wide.name} ({wide.columns:,} names) with workers (median of {wide_runs})",
                seconds_text(workers),
                "",
            ),
            (f"{wide.name} on one CPU (median of {wide_runs})", seconds_text(one), ""),
            (f"{wide.name}: with workers / on one CPU", times(wide_ratio), ""),
        ],
        ("load", "value", ""),
    )
    return {"base on one CPU": base, "wideheader workers / one CPU": wide_ratio}


# -------------------------------------------------------------------- chart


PEER_COLOURS = {
    "pandas": "#1f77b4",
    "polars": "#ff7f0e",
    "pyarrow": "#d62728",
    "duckdb": "#9467bd",
    "snapshot alone": "#7f7f7f",
    "numpy": "#2ca02c",
    "fmean": "#8c564b",
    "sum/len": "#e377c2",
    "lists": "#17becf",
}


def draw_groups(axes, groups: list[tuple[str, list[tuple[str, float | None, float | None]]]], title: str):
    """Bars of ratios in groups: (label, [(against, ratio, target or None)]); a red
    dash marks a bar's target."""
    from matplotlib import ticker

    width = 0.8 / max(len(bars) for _, bars in groups)
    drawn = set()
    for index, (_label, bars) in enumerate(groups):
        for position, (against, value, target) in enumerate(bars):
            x = index + (position - (len(bars) - 1) / 2) * width
            if value is not None:
                axes.bar(
                    x,
                    value,
                    width,
                    color=PEER_COLOURS[against],
                    label=None if against in drawn else f"vs {against}",
                )
                axes.annotate(f"{value:.2f}", (x, value), ha="center", va="bottom", fontsize=6)
                drawn.add(against)
            if target is not None:
                axes.hlines(
                    target,
                    x - width / 2,
                    x + width / 2,
                    colors="red",
                    linestyles="dashed",
                    label=None if "target" in drawn else "target",
                )
                drawn.add("target")
    axes.axhline(1.0, color="black", linewidth=0.8)
    axes.set_xticks(range(len(groups)), [label for label, _ in groups], fontsize=8)
    axes.set_yscale("log")
    axes.yaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _position: f"{value:g}"))
    # Minor ticks labelled at 2, 3 and 5 times a power of ten only.
    axes.yaxis.set_minor_formatter(
        ticker.FuncFormatter(lambda value, _position: f"{value:g}" if f"{value:.0e}"[0] in "235" else "")
    )
    axes.tick_params(axis="y", which="minor", labelsize=6)
    axes.set_ylabel("their time / ours")
    axes.set_title(title, fontsize=10)
    axes.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=7)


def draw_chart(settings: Settings, per_shape: dict, analytics: dict, handoff: dict) -> Path | None:
    try:
        import matplotlib
    except ImportError:
        print("  (matplotlib is missing: no chart)")
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plot

    end_to_end_groups, whole_groups, core_groups = [], [], []
    for shape in settings.shapes:
        found = per_shape[shape.name]
        end_to_end_groups.append(
            (
                shape.name,
                [
                    (
                        peer,
                        value,
                        END_TO_END_TARGET_VS_POLARS if peer == "polars" else None,
                    )
                    for peer, value in found["end-to-end vs"].items()
                ],
            )
        )
        rule = found["read_csv target"]["rule"]
        bars = [
            (
                peer,
                found["read_csv vs"][peer],
                READ_CSV_TARGET_VS_POLARS if peer == "polars" and "polars" in rule else None,
            )
            for peer in WHOLE_PEERS
        ]
        # Snapshot alone / read_csv: the share of read_csv that making the floats
        # takes; its target, read_csv within 1.1x of it, is a bar of 1/1.1.
        snapshot_target = 1 / READ_CSV_TARGET_VS_SNAPSHOT if "snapshot" in rule else None
        bars.append(("snapshot alone", found["snapshot alone / read_csv"], snapshot_target))
        whole_groups.append((shape.name, bars))
        fastest = found["core target"].get("fastest")
        core_groups.append(
            (
                shape.name,
                [
                    (peer, found["core vs"][peer], CORE_TARGET_VS_FASTEST if peer == fastest else None)
                    for peer in READERS
                ],
            )
        )
    analytics_groups = [
        (
            "describe",
            [
                ("numpy", analytics["describe vs numpy nanmean+nanstd"], DESCRIBE_TARGET_VS_NUMPY),
                ("polars", analytics["describe vs polars mean()+std()"], None),
                ("pandas", analytics["describe vs pandas describe()"], DESCRIBE_TARGET_VS_PANDAS),
            ],
        ),
        ("filter_by", [("pandas", analytics["filter_by vs pandas mask"], FILTER_TARGET_VS_PANDAS)]),
        (
            "get_mean",
            [
                ("fmean", analytics["get_mean vs statistics.fmean"], None),
                ("sum/len", analytics["get_mean vs sum/len"], None),
            ],
        ),
        ("auto_preprocess", [("pandas", analytics["auto_preprocess vs pandas fillna(mean)"], None)]),
        ("to pandas\n(Arrow)", [("lists", handoff["pandas.from_arrow vs pandas from lists"], None)]),
        (
            "read_csv+to polars",
            [("polars", handoff["read_csv + polars.DataFrame vs polars.read_csv"], None)],
        ),
    ]
    figure, (first, top, middle, bottom) = plot.subplots(4, 1, figsize=(12, 17))
    draw_groups(
        first,
        end_to_end_groups,
        "load + sum() over every list + del of the dict of lists (grey: snapshot alone)",
    )
    draw_groups(
        top,
        whole_groups,
        "read_csv to a dict of lists of floats (grey: snapshot alone / read_csv)",
    )
    draw_groups(middle, core_groups, "loading core alone against the readers alone")
    draw_groups(bottom, analytics_groups, "analytics and handoff on the base table")
    scale = " (quick run)" if settings.quick else ""
    figure.suptitle(f"varnel_core speed, above 1: we are faster{scale}", fontsize=12)
    figure.tight_layout(rect=(0, 0, 1, 0.98))  # room for the title above the first panel
    path = settings.out / "ratios.png"
    figure.savefig(path, dpi=110)
    plot.close(figure)
    return path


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


def run_child_command(child: list[str]) -> None:
    kind = child[0]
    if kind == "load":
        name, path, tiny, typed, cpus = child[1:6]
        if cpus == "one":
            bind_to_one_cpu()
        child_load(name, Path(path), Path(tiny), typed == "typed")
    elif kind == "interrupt":
        child_interrupt(Path(child[1]), child[2], child[3] == "True")
    elif kind == "analytics":
        child_analytics(Path(child[1]), int(child[2]), Path(child[3]))
    elif kind == "handoff":
        child_handoff(Path(child[1]), int(child[2]))
    else:
        raise SystemExit(f"unknown child {kind}")


def main() -> None:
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
    arguments = parser.parse_args()
    if arguments.child:
        run_child_command(arguments.child)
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
    loads, extra_loads = measure_loads(settings)
    print("Measuring the core's memory, analytics, handoffs and Ctrl-C delays...", flush=True)
    memory = core_memory_model(
        loads["base"][CORE]["runs"], settings.out / csv_shapes.base_half(base).file_name, settings.runs
    )
    analytics = run_child("analytics", str(data), str(settings.runs), str(settings.out))
    handoff = run_child("handoff", str(data), str(settings.runs))
    interrupts = measure_interrupts(data, settings.runs)
    print(f"Measuring Ctrl-C early and late in a load of {settings.big.name}...", flush=True)
    big_interrupts = measure_big_interrupts(settings.path(settings.big), settings.runs)
    print("Measuring the number conversion alone...", flush=True)
    conversion = measure_conversion(settings)
    if "error" in analytics or "error" in handoff:
        raise SystemExit("the analytics or handoff child failed (see above)")

    per_shape = {shape.name: shape_ratios(loads[shape.name]) for shape in settings.shapes}
    report_end_to_end(settings, loads, per_shape)
    report_loads(settings, loads, per_shape)
    analytics_ratios = report_analytics(analytics, settings.runs)
    handoff_ratios = report_handoff(handoff, interrupts, settings.runs, base.values)
    report_big_interrupts(settings, big_interrupts)
    conversion_kept = report_conversion(conversion)
    one_cpu = report_one_cpu(settings, extra_loads)
    targets = report_targets(settings, per_shape, analytics_ratios, memory, big_interrupts, one_cpu)
    chart = draw_chart(settings, per_shape, analytics_ratios, handoff_ratios)
    results = {
        "environment": versions(),
        "quick": settings.quick,
        "runs": settings.runs,
        "typed_peers": settings.typed,
        "shapes": {
            shape.name: {**shape.recipe(), "about": shape.about, "file": shape.file_name}
            for shape in (*settings.shapes, settings.big, settings.wide_header)
        },
        "loads": loads,
        "our_extra_loads": extra_loads,
        "one_cpu": one_cpu,
        "ratios_per_shape": per_shape,
        "core_memory": memory,
        "analytics": analytics,
        "analytics_ratios": analytics_ratios,
        "handoff": handoff,
        "handoff_ratios": handoff_ratios,
        "interrupts": interrupts,
        "big_interrupts": big_interrupts,
        "conversion_ns_per_cell": conversion,
        "conversion_ours_faster": conversion_kept,
        "targets": targets,
        "wall_seconds": time.monotonic() - started,
    }
    results_path = settings.out / "results.json"
    results_path.write_text(json.dumps(results, indent=2) + "\n", encoding="utf-8")
    where = f"{results_path.relative_to(ROOT)}" + (f", chart: {chart.relative_to(ROOT)}" if chart else "")
    print(f"\n  raw figures: {where} ({time.monotonic() - started:.0f} s in all)")


if __name__ == "__main__":
    main()
