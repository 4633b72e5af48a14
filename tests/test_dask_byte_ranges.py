"""examples/byte_ranges.py and the example's big files: a file larger than a block
cut at line ends into ranges, each loaded under the header through a pipe; the
Dask frame equal bit for bit to a load of the whole file where every line has
every cell, and refused with the file and the range's offset where one does
not; a file several times a worker's memory limit loaded on a cluster of such
workers."""

import contextlib
import io
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import varnel_core
from helpers import under_memory_checker

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

# Imports dask and starts worker processes: seconds, not milliseconds.
pytestmark = pytest.mark.slow


@pytest.fixture
def example(monkeypatch):
    # Imported here, not at collection: dask takes a while to import.
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import many_files_with_dask

    return many_files_with_dask


@pytest.fixture
def ranges(example):
    import byte_ranges

    return byte_ranges


def whole_load(path) -> pd.DataFrame:
    table = varnel_core.VarnelDataFrame()
    with contextlib.redirect_stdout(io.StringIO()):
        assert table.read_csv(str(path)) is not None
    return pd.DataFrame.from_arrow(table)


def computed(frame) -> pd.DataFrame:
    import dask

    with dask.config.set(scheduler="synchronous"):
        return frame.compute().reset_index(drop=True)


def assert_same_bits(actual: pd.DataFrame, expected: pd.DataFrame) -> None:
    assert list(actual.columns) == list(expected.columns)
    assert list(actual.dtypes) == list(expected.dtypes) == ["float64"] * len(expected.columns)
    for name in expected.columns:
        # -0.0 against 0.0 and every NaN's payload count, as assert_frame_equal's would not.
        assert np.array_equal(
            actual[name].to_numpy().view(np.uint64), expected[name].to_numpy().view(np.uint64)
        ), name


# Files whose lines all have every cell, with what the cuts must get right.
WHOLE_LINES = {
    "crlf": b"a,b\r\n" + b"".join(b"%d.5,-%d\r\n" % (i, i) for i in range(12)),
    "empty_lines": b"a,b\n\n1,2\n\n\n3,4\n\r\n5,6\n\n\n7,8\n\r\n\r\n9,10\n\n",
    "line_longer_than_blocks": b"a,b\n1,2\n3," + b"4" * 150 + b"\n5,6\n7," + b"9" * 90 + b",surplus\n8,9\n",
    "no_final_line_feed": b"x,y,z\n1,2,3\n4,5,6\n7,8,9\n10,11,12",
    "values_to_the_bit": (
        b"a,b,c\n-0,nan,NaN\n0x1p-3,inf,-inf\n,12abc,1e308\n-1e-307,0.1,9\n2.2250738585072014e-308,7,8\n"
    ),
    "words_and_cr_in_cells": b"a,b\nabc,1\n2\r,x\r\n\r3,4\n",
    "header_of_cr_and_spaces": b" a\r, b \r\n1,2\n3,4\n5,6\n",
    "only_empty_lines_after_the_header": b"a,b\n" + b"\n" * 40,
}


@pytest.mark.parametrize("content", WHOLE_LINES.values(), ids=WHOLE_LINES.keys())
def test_ranges_give_the_whole_load_bit_for_bit(content, example, ranges, tmp_path):
    path = tmp_path / "data.csv"
    path.write_bytes(content)
    expected = whole_load(path)
    split_at_least_once = False
    # Every cut from a byte past each line end to the middle of the longest line.
    for blocksize in range(1, 40):
        frame = example.read_files([path], blocksize)
        split_at_least_once |= frame.npartitions > 1
        assert frame.npartitions == max(1, len(ranges.split_file(str(path), blocksize)))
        assert_same_bits(computed(frame), expected)
    assert split_at_least_once


def split_line_ends(content: bytes) -> set[int]:
    return {index + 1 for index, byte in enumerate(content) if byte == ord("\n")}


@pytest.mark.parametrize(
    "content",
    [
        b"a,b\n" + b"".join(b"%d,%d\n" % (i, i * i) for i in range(50)),
        b"a,b\r\n1,2\r\n" + b"3," + b"7" * 300 + b"\r\n\r\n4,5\r\n" * 20,
        b"a\n1\n2\n3\n4\n5\n6\n7\n8\n9",
    ],
    ids=["short_lines", "a_line_of_many_blocks", "no_final_line_feed"],
)
@pytest.mark.parametrize("blocksize", [1, 2, 5, 13, 64, 301])
def test_ranges_are_whole_lines_of_about_a_block(content, blocksize, ranges, tmp_path):
    path = tmp_path / "data.csv"
    path.write_bytes(content)
    pieces = ranges.split_file(str(path), blocksize)
    header_stop = content.index(b"\n") + 1
    line_ends = split_line_ends(content)
    # Split when the first range, at least a block long, ends before the file does.
    first_cut = header_stop + blocksize
    if len(content) <= blocksize or not any(first_cut <= end < len(content) for end in line_ends):
        assert pieces == []
        return
    assert len(pieces) > 1
    assert pieces[0].start == header_stop and pieces[-1].stop == len(content)
    assert all(piece.header_stop == header_stop for piece in pieces)
    for before, after in zip(pieces, pieces[1:]):
        assert before.stop == after.start
    for piece in pieces[:-1]:
        assert piece.stop in line_ends
        # At least a block, and no more than the block plus the rest of the line it ends in.
        assert piece.stop - piece.start >= blocksize
        assert not any(piece.start + blocksize <= end < piece.stop for end in line_ends)


def test_small_files_and_header_only_files_are_not_split(ranges, tmp_path):
    small = tmp_path / "small.csv"
    small.write_bytes(b"a,b\n1,2\n")
    header_only = tmp_path / "header.csv"
    header_only.write_bytes(b"a," * 50)
    one_line_after_header = tmp_path / "one.csv"
    one_line_after_header.write_bytes(b"a,b\n" + b"1," * 50 + b"\n")
    assert ranges.split_file(str(small), len(b"a,b\n1,2\n")) == []
    assert ranges.split_file(str(header_only), 10) == []
    assert ranges.split_file(str(one_line_after_header), 10) == []
    with pytest.raises(ValueError, match="at least 1 byte"):
        ranges.split_file(str(small), 0)


def test_a_folder_of_small_and_big_files_keeps_file_order(example, ranges, tmp_path):
    contents = {
        "a.csv": b"t,v\n1,10\n2,20\n",
        "b.csv": b"t,v\r\n" + b"".join(b"%d,%d\r\n" % (i, -i) for i in range(3, 40)),
        "c.csv": b"t,v\n40,1\n",
        "d.csv": b"t,v\n" + b"".join(b"%d,%d.25\n" % (i, i) for i in range(41, 60)) + b"\n",
    }
    for name, content in contents.items():
        (tmp_path / name).write_bytes(content)
    frame = example.read_folder(tmp_path, blocksize=40)
    split = [len(ranges.split_file(str(tmp_path / name), 40)) for name in contents]
    assert split[0] == split[2] == 0 and split[1] > 1 and split[3] > 1
    assert frame.npartitions == 2 + split[1] + split[3]
    expected = pd.concat([whole_load(tmp_path / name) for name in contents], ignore_index=True)
    assert_same_bits(computed(frame), expected)


def fixed_width_file(path: Path, lines: list[bytes]) -> int:
    """A header of four bytes and lines of ten: a block of 100 bytes cuts every ten lines."""
    assert all(len(line) == 10 for line in lines)
    path.write_bytes(b"a,b\n" + b"".join(lines))
    return 4


# Each fault stands on line 25 of the body (0-based), in the range from 4 + 200.
REFUSED = {
    "short_line": b"123456789\n",
    "empty_last_cell": b"12345678,\n",
}


@pytest.mark.parametrize("bad_line", REFUSED.values(), ids=REFUSED.keys())
def test_a_range_with_columns_of_unequal_lengths_is_refused(bad_line, example, tmp_path):
    path = tmp_path / "short.csv"
    lines = [b"1234,5678\n"] * 60
    lines[25] = bad_line
    header = fixed_width_file(path, lines)
    with pytest.raises(ValueError, match="columns of unequal lengths") as error:
        computed(example.read_files([path], 100))
    message = str(error.value)
    assert f"{path}, byte range from offset {header + 200}:" in message
    assert "('b': 9 values, 'a': 10)" in message
    # Loaded whole, the same file keeps the module's own answer.
    assert len(computed(example.read_files([path], 1000))) == 60


def test_a_repeated_header_name_is_refused_when_split(example, tmp_path):
    path = tmp_path / "repeated.csv"
    path.write_bytes(b"a,b,a\n" + b"1,2,3\n" * 40)
    # Every range fails alike, whichever the scheduler runs first.
    refusal = r"offset \d+: columns of unequal lengths \('b': 5 values, 'a': 10\)"
    with pytest.raises(ValueError, match=refusal):
        computed(example.read_files([path], 30))


def test_an_out_of_range_cell_names_the_file_and_the_range(example, tmp_path):
    path = tmp_path / "huge.csv"
    lines = [b"1234,5678\n"] * 60
    lines[33] = b"1,1e999  \n"  # the fourth line of the range from 4 + 300
    header = fixed_width_file(path, lines)
    with pytest.raises(IndexError, match="stod") as error:
        computed(example.read_files([path], 100))
    assert error.value.__notes__ == [
        "line 5, column 'b', cell '1e999  '",
        f"in {path}, byte range from offset {header + 300} "
        "(line 1 is the header line, line 2 the range's first line)",
    ]


def test_a_file_changed_since_it_was_split_is_refused(example, tmp_path):
    path = tmp_path / "growing.csv"
    fixed_width_file(path, [b"1234,5678\n"] * 30)
    frame = example.read_files([path], 100)
    with open(path, "ab") as file:
        file.write(b"1,2\n")
    with pytest.raises(ValueError, match="the file changed since it was split"):
        computed(frame)


def test_a_failed_range_leaves_no_thread_or_descriptor_behind(ranges, tmp_path):
    import threading

    path = tmp_path / "bad.csv"
    # A range far larger than the pipe, failing on its first line: the feeder
    # must not stay blocked on a pipe no one reads.
    path.write_bytes(b"a,b\n1,1e999\n" + b"1,2\n" * 2_000_000)
    pieces = ranges.split_file(str(path), 4_000_000)
    descriptors = len(os.listdir("/proc/self/fd"))
    threads = threading.active_count()
    for _ in range(3):
        with pytest.raises(IndexError), contextlib.redirect_stdout(io.StringIO()):
            ranges.load_range(varnel_core.VarnelDataFrame(), pieces[0])
    assert len(os.listdir("/proc/self/fd")) == descriptors
    assert threading.active_count() == threads


def test_the_script_loads_one_big_file_in_ranges(tmp_path):
    path = tmp_path / "one.csv"
    path.write_text("id,score\n" + "".join(f"{i},{'NaN' if i % 4 == 0 else i / 2}\n" for i in range(1, 401)))
    result = subprocess.run(
        [sys.executable, EXAMPLES / "many_files_with_dask.py", path, "--blocksize", "1kB"],
        capture_output=True,
        text=True,
        timeout=180,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    partitions = int(lines[0].split()[0])
    assert lines[0] == f"{partitions} partitions, columns ['id', 'score']" and partitions >= 4
    label, *counts = lines[2].split()
    assert (label, [float(count) for count in counts]) == ("count", [400.0, 300.0])
    assert lines[-3:] == ["id         0", "score    100", "dtype: int64"]


# ------------------------------------------------------------------ a cluster

WORKERS = 4
MEMORY_LIMIT = 300 * 2**20
BLOCKSIZE = 2_000_000
BLOCK_LINES = 20_000
REPEATS = 1_100  # 88,000,000 values in about 860 MB: a whole load would take over 5 GB


def peak_resident_bytes() -> int:
    """This process's peak resident set (VmHWM), as a worker runs it."""
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def write_big_file(path: Path) -> dict[str, float]:
    """REPEATS copies of a block of lines, each copy's first column its own
    number, so a range lost, doubled or misplaced changes that column's sum.
    Returns the exact mean of every column (math.fsum of the values as read)."""
    generator = np.random.default_rng(5)
    values = generator.uniform(-1000.0, 1000.0, (BLOCK_LINES, 3)).round(6)
    texts = [f"{x:.6f},{y:.6f},{z:.6f}" for x, y, z in values.tolist()]
    read_back = np.array([[float(cell) for cell in text.split(",")] for text in texts])
    block = "".join(f"@@@@,{text}\n" for text in texts).encode()
    with open(path, "wb") as file:
        file.write(b"copy,x,y,z\n")
        for copy in range(REPEATS):
            file.write(block.replace(b"@@@@", b"%04d" % copy))
    means = {"copy": (REPEATS - 1) / 2}
    for index, name in enumerate("xyz"):
        means[name] = math.fsum(read_back[:, index]) / BLOCK_LINES
    return means


@pytest.mark.skipif(
    under_memory_checker(), reason="the workers' memory is the checker's there, not the loader's"
)
def test_a_file_several_times_a_workers_memory_loads_on_a_cluster(example, tmp_path, capsys):
    from dask.distributed import Client, LocalCluster

    path = tmp_path / "big.csv"
    expected_means = write_big_file(path)
    assert path.stat().st_size > 2.5 * MEMORY_LIMIT
    with (
        LocalCluster(
            n_workers=WORKERS,
            threads_per_worker=1,
            processes=True,
            memory_limit=MEMORY_LIMIT,
            host="127.0.0.1",
            dashboard_address=None,
        ) as cluster,
        Client(cluster, timeout=60) as client,
    ):
        started = client.run(os.getpid)
        frame = example.read_files([path], BLOCKSIZE)
        assert frame.npartitions >= path.stat().st_size // (BLOCKSIZE + 100)
        means, counts = client.compute([frame.mean(), frame.count()], sync=True)
        peaks = client.run(peak_resident_bytes)
        # A nanny restarts a worker that passes 95% of its limit: the same
        # processes must have done all the work.
        assert client.run(os.getpid) == started
        loaded_in = client.run(lambda: "varnel_core" in sys.modules)
    assert list(counts) == [REPEATS * BLOCK_LINES] * 4
    assert means["copy"] == expected_means["copy"]  # integers: every sum exact
    for name in "xyz":
        assert means[name] == pytest.approx(expected_means[name], rel=1e-9)
    assert sum(loaded_in.values()) == WORKERS
    with capsys.disabled():
        print(
            f"\n  {path.stat().st_size / 1e6:.0f} MB in {frame.npartitions} ranges; peak of each worker "
            f"(limit {MEMORY_LIMIT / 2**20:.0f} MiB): "
            + ", ".join(f"{peak / 2**20:.0f} MiB" for peak in sorted(peaks.values()))
        )
    assert all(peak < MEMORY_LIMIT for peak in peaks.values()), peaks


def test_a_folder_of_small_and_big_files_on_worker_processes(example, tmp_path):
    from dask.distributed import Client, LocalCluster

    mixed, faulty = tmp_path / "mixed", tmp_path / "faulty"
    mixed.mkdir()
    faulty.mkdir()
    (mixed / "1.csv").write_bytes(b"t,v\r\n" + b"".join(b"%d,%d.5\r\n" % (i, -i) for i in range(200)))
    (mixed / "2.csv").write_bytes(b"t,v\n-1,-2\n")
    (mixed / "3.csv").write_bytes(b"t,v\n" + b"".join(b"%d,%d\n\n" % (i, i * i) for i in range(200, 300)))
    expected = pd.concat([whole_load(path) for path in sorted(mixed.glob("*.csv"))], ignore_index=True)
    (faulty / "a.csv").write_bytes(b"a,b\n1,2\n")
    lines = [b"1234,5678\n"] * 30
    lines[15] = b"1,1e999  \n"
    fixed_width_file(faulty / "b.csv", lines)
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as cluster,
        Client(cluster, timeout=60) as client,
    ):
        frame = example.read_folder(mixed, blocksize=300)
        assert frame.npartitions > 6
        result = client.compute(frame, sync=True).reset_index(drop=True)
        # An error raised in a worker arrives with the module's note and ours.
        with pytest.raises(IndexError, match="stod") as error:
            client.compute(example.read_folder(faulty, blocksize=100), sync=True)
    assert_same_bits(result, expected)
    assert error.value.__notes__[-2:] == [
        "line 7, column 'b', cell '1e999  '",
        f"in {faulty / 'b.csv'}, byte range from offset 104 "
        "(line 1 is the header line, line 2 the range's first line)",
    ]
