"""Ordinary code against varnel_core, as a user writes it: no casts, no ignores.

tests/test_typing.py type-checks it with mypy --strict and basedpyright, and
runs it: the types the stub gives must hold for what the module returns.

    python typed_use.py TABLE.csv COLUMN
"""

import contextlib
import io
import math
import sys
from typing import TYPE_CHECKING

import varnel_core

if TYPE_CHECKING:
    from varnel_core import Snapshot


def column_means(snapshot: "Snapshot") -> dict[str, float]:
    """The mean of each column's present values, from a snapshot."""
    means: dict[str, float] = {}
    for name in snapshot["columns"]:
        present = [value for value in snapshot["data"][name] if not math.isnan(value)]
        means[name] = varnel_core.get_mean(present)
    return means


def main(path: str, column: str) -> int:
    table = varnel_core.VarnelDataFrame()
    # The module narrates on sys.stdout; this script prints only its own lines.
    with contextlib.redirect_stdout(io.StringIO()):
        snapshot = table.read_csv(path)
    if snapshot is None:
        print(f"cannot open {path}")
        return 1
    rows, cols = table.shape()
    print(f"varnel_core {varnel_core.__version__}: {rows} rows x {cols} columns")
    print(", ".join(snapshot["columns"]))
    first: float = snapshot["data"][snapshot["columns"][0]][0]
    print(f"first value {first}")

    with contextlib.redirect_stdout(io.StringIO()):
        values = table.get_column(column)
        missing = table.count_nan(column)
    if values is not None:
        largest = max((value for value in values if not math.isnan(value)), default=math.nan)
        print(f"{column}: {len(values) - missing} present, {missing} missing, largest {largest}")

    stats = table.describe()
    for name, figures in stats.items():
        print(f"{name}: mean {figures['mean']:.3f}, std {figures['std']:.3f}")

    selected = table.filter_by(column, first)
    kept_rows, _ = selected.shape()
    print(f"rows where {column} == {first}: {kept_rows}")

    with contextlib.redirect_stdout(io.StringIO()):
        filled = table.auto_preprocess()
    print("means after filling:", {name: round(mean, 3) for name, mean in column_means(filled).items()})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
