"""The loads every shape table is made of: each candidate's measured call, the
child that times it (load, then for the whole candidates one sum() over the
lists and the del of the result), and the interleaved rounds of every shape
and candidate, with our extra loads (base on one CPU, the wide header)."""

from __future__ import annotations

import gc
import io
import json
import sys
import time
from contextlib import redirect_stdout
from pathlib import Path

from harness import (
    Settings,
    base_shape,
    bind_to_one_cpu,
    peak_kib,
    rotated,
    run_child,
    run_native,
    summarize_load_runs,
    tiny_path,
)

WIDE_HEADER_RUNS = 3  # at most: with workers it may take half a minute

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
# Our read_csv outside the shape tables: on every shape bound to one CPU, and on wideheader.


def one_cpu_load(shape_name: str) -> str:
    """The name of our read_csv of a shape bound to one CPU (no workers)."""
    return f"{shape_name} on one CPU"


BASE_ONE_CPU = one_cpu_load("base")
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


def run_load(name: str, path: Path, tiny: Path, typed: bool, cpus: str = "all") -> dict:
    if name == CORE:
        return run_native(path)
    return run_child("load", name, str(path), str(tiny), "typed" if typed else "default", cpus)


def our_extra_loads(settings: Settings) -> dict[str, tuple[Path, str, int]]:
    """Loads of our read_csv outside the shape tables: name -> (file, cpus, runs). The
    one-CPU loads of the shapes set each read_csv against its parallel bound."""
    wide_runs = min(settings.runs, WIDE_HEADER_RUNS)
    wide = settings.path(settings.wide_header)
    return {
        BASE_ONE_CPU: (settings.path(base_shape(settings)), "one", settings.runs),
        **{one_cpu_load(s.name): (settings.path(s), "one", settings.runs) for s in settings.shapes},
        WIDE_WITH_WORKERS: (wide, "all", wide_runs),
        WIDE_ONE_CPU: (wide, "one", wide_runs),
    }


def measure_loads(settings: Settings) -> tuple[dict, dict]:
    """Every candidate on every shape, and our extra loads, in interleaved rounds:
    (by shape and candidate, by extra load) summaries of their runs."""
    tiny = tiny_path(settings)
    runs = {shape.name: {name: [] for name in CANDIDATES} for shape in settings.shapes}
    extras = our_extra_loads(settings)
    extra_runs: dict[str, list[dict]] = {name: [] for name in extras}
    for round_number in range(settings.runs):
        started = time.monotonic()
        print(f"  loading round {round_number + 1}/{settings.runs}:", end="", flush=True)
        for shape in settings.shapes:
            print(f" {shape.name}", end="", flush=True)
            typed = settings.typed or shape.kind == "int"
            for name in rotated(CANDIDATES, round_number):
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


def child(arguments: list[str]) -> None:
    """--child load NAME FILE TINY typed|default all|one"""
    name, path, tiny, typed, cpus = arguments[:5]
    if cpus == "one":
        bind_to_one_cpu()
    child_load(name, Path(path), Path(tiny), typed == "typed")
