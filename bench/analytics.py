"""Analytics, on the base file: describe, filter_by, get_mean and
auto_preprocess against their pandas, polars, numpy and standard library
counterparts, in one child."""

from __future__ import annotations

import io
import json
import random
import statistics
from contextlib import redirect_stdout
from pathlib import Path

from harness import median_time
from tables import print_operations, print_table, ratio, times, verdict
from targets import bound, met

# The comparisons with a bound, and their keys in bench/targets.toml.
BOUNDED = {
    "describe vs numpy nanmean+nanstd": "describe",
    "describe vs pandas describe()": "describe_vs_pandas",
    "filter_by vs pandas mask": "filter_by",
}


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


def report(analytics: dict, runs: int) -> dict:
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
    rows = []
    for name, value in ratios.items():
        key = BOUNDED.get(name)
        rows.append(
            (
                name,
                times(value),
                "-" if key is None else f">= {bound(key):g}x",
                "" if key is None else verdict(met(key, value)),
            )
        )
    print_table("Analytics ratios (their time / ours)", rows, ("comparison", "value", "target", ""))
    return ratios


def child(arguments: list[str]) -> None:
    """--child analytics FILE RUNS OUT"""
    child_analytics(Path(arguments[0]), int(arguments[1]), Path(arguments[2]))
