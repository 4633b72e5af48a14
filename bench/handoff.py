"""Handoff, on the base file: the table given to pyarrow, polars and pandas
through the Arrow interface against Python lists, and read_csv plus that
handoff against polars.read_csv, in one child; printed with the Ctrl-C delays
20 ms into a load of base (bench/interrupts.py measures them)."""

from __future__ import annotations

import io
import json
from contextlib import redirect_stdout
from pathlib import Path

from harness import median_time
from tables import print_operations, print_table, ratio, times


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


def report(handoff: dict, interrupts: dict, runs: int, values: int) -> dict:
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


def child(arguments: list[str]) -> None:
    """--child handoff FILE RUNS"""
    child_handoff(Path(arguments[0]), int(arguments[1]))
