"""A folder of CSV files, or one big file, as one Dask DataFrame.

Each file of at most a block size is one partition; a larger one is cut into
byte ranges of about a block each, at line ends (byte_ranges.py, beside this
script), and each range is a partition that loads the file's header line and
the range's lines through a pipe. Partitions keep the files' order and each
file's own. Each partition is loaded by varnel_core inside a Dask worker and
handed to pandas through the Arrow interface, without copying its values. Dask
does the rest: scheduling, spreading the work over processes (or machines), and
the operations across partitions. Any folder will do, whatever its columns, as
long as every file has the same header line. A file that is cut must have every
cell on every line (missing values written as NaN): a range whose columns come
out of different lengths is refused, as it cannot give what a load of the whole
file gives.

    pip install .[dask]
    python examples/many_files_with_dask.py [FOLDER or FILE] [--blocksize 64MB]

Without a path it writes a few sample files into a temporary one. It runs a
LocalCluster of worker processes on this machine; on a real cluster, pass the
scheduler's address to Client instead, and make byte_ranges.py importable on
the workers (client.upload_file).
"""

import argparse
import contextlib
import os
import random
import tempfile
from pathlib import Path

import dask.dataframe as dd
import pandas as pd
import varnel_core
from byte_ranges import DEFAULT_BLOCKSIZE, ByteRange, load_range, split_file
from dask.distributed import Client, LocalCluster
from dask.utils import parse_bytes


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


def load_partition(piece: str | ByteRange, expected: list[str]) -> pd.DataFrame:
    """One CSV file (its path), or a byte range of one, as a pandas DataFrame loaded by varnel_core."""
    table = varnel_core.VarnelDataFrame()
    # The load narrates on stdout; a worker has no one to read it.
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        if isinstance(piece, ByteRange):
            load_range(table, piece)
        elif table.read_csv(piece) is None:
            raise FileNotFoundError(piece)
    frame = pd.DataFrame.from_arrow(table)
    # The headers were compared before the load; a file rewritten since then
    # must not slip into the frame under the wrong columns. (Not named
    # `columns`: from_map would take that for a column projection.)
    if list(frame.columns) != expected:
        path = piece.path if isinstance(piece, ByteRange) else piece
        raise ValueError(f"{path}: columns {list(frame.columns)} where {expected} were expected")
    return frame


def read_folder(
    folder: str | Path, pattern: str = "*.csv", blocksize: int = DEFAULT_BLOCKSIZE
) -> dd.DataFrame:
    """Every file of `folder` matching `pattern`, in name order, as one Dask DataFrame.

    See read_files.
    """
    paths = sorted(str(path) for path in Path(folder).glob(pattern))
    if not paths:
        raise FileNotFoundError(f"no {pattern} in {folder}")
    return read_files(paths, blocksize)


def read_files(paths: list[str] | list[Path], blocksize: int = DEFAULT_BLOCKSIZE) -> dd.DataFrame:
    """The files, in the order given, as one Dask DataFrame: a partition per file
    of at most blocksize bytes, and one per byte range of about blocksize bytes
    of a larger file, in file order.

    Only the header lines, and around each cut a few bytes up to a line end, are
    read here; each file or range is loaded once, in its partition. Files whose
    headers differ raise ValueError.
    """
    paths = [str(path) for path in paths]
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
    pieces: list[str | ByteRange] = []
    for path in paths:
        pieces.extend(split_file(path, blocksize) or [path])
    return dd.from_map(load_partition, pieces, expected=columns, meta=meta, enforce_metadata=False)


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
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("path", nargs="?", type=Path, help="a folder of CSV files, or one CSV file")
    parser.add_argument(
        "--blocksize",
        type=parse_bytes,
        default=DEFAULT_BLOCKSIZE,
        help="files larger than this are cut into ranges of about this size (bytes, or 64MB, 1GiB...)",
    )
    arguments = parser.parse_args()
    with contextlib.ExitStack() as stack:
        path = arguments.path
        if path is None:
            path = Path(stack.enter_context(tempfile.TemporaryDirectory()))
            write_sample_files(path)
        if path.is_dir():
            frame = read_folder(path, blocksize=arguments.blocksize)
        else:
            frame = read_files([path], arguments.blocksize)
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
