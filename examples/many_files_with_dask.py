"""A folder of CSV files as one Dask DataFrame, one partition per file.

Each partition is loaded by varnel_core inside a Dask worker and handed to
pandas through the Arrow interface, without copying its values. Dask does the
rest: scheduling, spreading the work over processes (or machines), and the
operations across partitions.

    .venv/bin/python examples/many_files_with_dask.py [FOLDER]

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


def load_partition(path: str) -> pd.DataFrame:
    """One CSV file as a pandas DataFrame, loaded by varnel_core."""
    table = varnel_core.VarnelDataFrame()
    # The load narrates on stdout; a worker has no one to read it.
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        if table.read_csv(path) is None:
            raise FileNotFoundError(path)
    return pd.DataFrame.from_arrow(table)


def read_folder(folder: str | Path, pattern: str = "*.csv") -> dd.DataFrame:
    """Every file of `folder` matching `pattern`, in name order, as one Dask DataFrame."""
    paths = sorted(str(path) for path in Path(folder).glob(pattern))
    if not paths:
        raise FileNotFoundError(f"no {pattern} in {folder}")
    return dd.from_map(load_partition, paths)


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
        # Worker processes on this machine only; one thread each, since a load
        # holds its process's interpreter lock.
        cluster = stack.enter_context(
            LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
            )
        )
        stack.enter_context(Client(cluster))
        frame = read_folder(folder)
        print(f"{frame.npartitions} partitions")
        print(frame.describe().compute())
        print(frame.groupby("station")["rain"].mean().compute().sort_index())


if __name__ == "__main__":
    main()
