"""A folder of CSV files as one Dask DataFrame, one partition per file.

Each partition is loaded by varnel_core inside a Dask worker and handed to
pandas through the Arrow interface, without copying its values. Dask does the
rest: scheduling, spreading the work over processes (or machines), and the
operations across partitions. Any folder will do, whatever its columns, as long
as every file has the same header line.

    pip install .[dask]
    python examples/many_files_with_dask.py [FOLDER]

Without a folder it writes a few sample files into a temporary one. It runs a
LocalCluster of worker processes on this machine; on a real cluster, pass the
scheduler's address to Client instead.
"""

import contextlib
import os
import random
import sys
import tempfile
from pathlib import Path

import dask.dataframe as dd
import pandas as pd
import varnel_core
from dask.distributed import Client, LocalCluster


def header_names(path: str | Path) -> list[str]:
    """The names of a file's header line, read by varnel_core's rules.

    The header is the first line, up to the first line feed (all of the file if
    it has none); every carriage return in it is removed, and it is cut at every
    comma, with no quoting and no trimming; a comma at its very end makes no
    further name. An empty first line names no column. Names are UTF-8.
    """
    with open(path, "rb") as file:
        line = file.readline()  # a binary readline ends at b"\n" alone
    line = line.removesuffix(b"\n").replace(b"\r", b"")
    if not line:
        return []
    names = line.split(b",")
    if line.endswith(b","):
        names.pop()
    return [name.decode("utf-8") for name in names]


def frame_columns(names: list[str]) -> list[str]:
    """The columns of the table a header gives: each name once, where it first stands."""
    return list(dict.fromkeys(names))


def load_partition(path: str, expected: list[str]) -> pd.DataFrame:
    """One CSV file as a pandas DataFrame, loaded by varnel_core."""
    table = varnel_core.VarnelDataFrame()
    # The load narrates on stdout; a worker has no one to read it.
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        if table.read_csv(path) is None:
            raise FileNotFoundError(path)
    frame = pd.DataFrame.from_arrow(table)
    # The headers were compared before the load; a file rewritten since then
    # must not slip into the frame under the wrong columns. (Not named
    # `columns`: from_map would take that for a column projection.)
    if list(frame.columns) != expected:
        raise ValueError(f"{path}: columns {list(frame.columns)} where {expected} were expected")
    return frame


def read_folder(folder: str | Path, pattern: str = "*.csv") -> dd.DataFrame:
    """Every file of `folder` matching `pattern`, in name order, as one Dask DataFrame.

    Only the header lines are read here; each file is loaded once, in its
    partition. Files whose headers differ raise ValueError.
    """
    paths = sorted(str(path) for path in Path(folder).glob(pattern))
    if not paths:
        raise FileNotFoundError(f"no {pattern} in {folder}")
    header = header_names(paths[0])
    for path in paths[1:]:
        other = header_names(path)
        if other != header:
            raise ValueError(
                f"the files have different header lines, so they cannot be one DataFrame:\n"
                f"  {paths[0]}: {header}\n  {path}: {other}"
            )
    columns = frame_columns(header)
    # What every partition holds: a float64 column per distinct name, so Dask
    # need not load a file to learn it.
    meta = pd.DataFrame({name: pd.Series(dtype="float64") for name in columns})
    return dd.from_map(load_partition, paths, expected=columns, meta=meta, enforce_metadata=False)


def write_sample_files(folder: Path, files: int = 4, rows: int = 10_000) -> None:
    generator = random.Random(7)
    for index in range(files):
        lines = ["station,temp,rain"]
        for _ in range(rows):
            # A missing reading is written "NaN": an empty last cell would give
            # the column no value at all for that line (a trailing comma makes no cell).
            rain = "NaN" if generator.random() < 0.05 else f"{generator.uniform(0, 12):.2f}"
            lines.append(f"{generator.randint(1, 5)},{generator.gauss(15, 6):.1f},{rain}")
        (folder / f"part-{index:03d}.csv").write_text("\n".join(lines) + "\n")


def main() -> None:
    with contextlib.ExitStack() as stack:
        if len(sys.argv) > 1:
            folder = Path(sys.argv[1])
        else:
            folder = Path(stack.enter_context(tempfile.TemporaryDirectory()))
            write_sample_files(folder)
        frame = read_folder(folder)
        # Worker processes on this machine only; one thread each, since a load
        # holds its process's interpreter lock.
        cluster = stack.enter_context(
            LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
            )
        )
        stack.enter_context(Client(cluster))
        print(f"{frame.npartitions} partitions, columns {list(frame.columns)}")
        print(frame.describe().compute())
        print("missing values:")
        print(frame.isna().sum().compute())


if __name__ == "__main__":
    main()
