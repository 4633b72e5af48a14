"""A tour of varnel_core on two weeks of hourly weather station readings.

Run with `make demo`, or `.venv/bin/python examples/demo.py` once the module is
built. The bundled CSV (examples/data/weather_station.csv, written by
examples/make_weather_data.py) has empty cells, "NaN" markers and a few cells a
logger wrote instead of a number; the tour shows what the module makes of them.

Lines starting with "C++:" or "HATA:" are the module's own console reports,
printed as they come, except where the tour says it folds repeated lines.
"""

import contextlib
import io
import itertools
import math
from pathlib import Path

import varnel_core

DATA = Path(__file__).resolve().parent / "data" / "weather_station.csv"
STATISTICS = ["count", "mean", "std", "min", "max"]


def section(title: str) -> None:
    print(f"\n== {title}")


def print_statistics(statistics: dict[str, dict[str, float]], header: list[str]) -> None:
    """describe()'s result as an aligned table, one row per column in header order."""
    names = [name for name in header if name in statistics]
    width = max(len(name) for name in names)
    print(f"{'column':<{width}}" + "".join(f"{label:>10}" for label in STATISTICS))
    for name in names:
        row = statistics[name]
        cells = [f"{row['count']:>10.0f}"] + [f"{row[label]:>10.2f}" for label in STATISTICS[1:]]
        print(f"{name:<{width}}" + "".join(cells))


def print_folded(lines: list[str]) -> None:
    """Prints console lines in order, a run of identical lines as one with its count."""
    for line, run in itertools.groupby(lines):
        repeats = len(list(run))
        print(line if repeats == 1 else f"{line}   [x{repeats}]")


def main() -> None:
    varnel_core.merhaba_varnel()

    section("read_csv: load the file (unreadable cells are reported and become NaN)")
    table = varnel_core.VarnelDataFrame()
    snapshot = table.read_csv(str(DATA))
    if snapshot is None:
        raise SystemExit(f"could not open {DATA}")
    header = snapshot["columns"]
    print("columns:", ", ".join(header))

    section("shape: (rows, columns)")
    print(table.shape())

    section("describe: statistics of the present values (NaN left out)")
    print_statistics(table.describe(), header)

    section("count_nan: missing values per column")
    for name in header:
        print(f"{name:<14}{table.count_nan(name):>3}")
    print("asking for a column that is not there:")
    print("->", table.count_nan("snow_cm"))

    section("get_mean before filling: one NaN makes the mean NaN")
    humidity = table.get_column("humidity_pct")
    present = [value for value in humidity if not math.isnan(value)]
    print("mean of humidity_pct:", varnel_core.get_mean(humidity))
    print(f"mean of its {len(present)} present values: {varnel_core.get_mean(present):.2f}")

    section(
        "auto_preprocess: fill every NaN with its column's mean "
        "(runs of identical lines folded, [xN] = N times)"
    )
    with contextlib.redirect_stdout(io.StringIO()) as captured:
        table.auto_preprocess()
    print_folded(captured.getvalue().splitlines())
    print("missing values left:", sum(table.count_nan(name) for name in header))

    section("filter_by: the noon readings (hour == 12), a new table")
    noon = table.filter_by("hour", 12)
    print("shape:", noon.shape())
    noon_temperatures = noon.get_column("temperature_c")
    print("noon temperatures:", ", ".join(f"{value:.1f}" for value in noon_temperatures))

    section("get_mean: average temperature, all hours and at noon")
    all_hours = varnel_core.get_mean(table.get_column("temperature_c"))
    at_noon = varnel_core.get_mean(noon_temperatures)
    print(f"all hours: {all_hours:.2f} °C   at noon: {at_noon:.2f} °C")


if __name__ == "__main__":
    main()
