"""Inputs that a careless file or a hostile one can hold. Each must end in a clear
report or exception, never a crash, and leave the table as the rules say."""

import os
import random
import subprocess
import sys
import textwrap

import pytest
import varnel_core
from helpers import same_floats, start_line, summary_line, unconvertible_line
from model import model_table


def test_dev_null_is_an_empty_table(console):
    table = varnel_core.VarnelDataFrame()
    assert table.read_csv("/dev/null") == {"columns": [], "data": {}}
    assert console.take() == [start_line("/dev/null"), summary_line(0, 0)]


def test_carriage_return_only_line_ends_make_one_line(load):
    # Without a newline byte the whole file is the header line, its CRs removed.
    table, snapshot, lines = load("a,b\r1,2\r3,4\r")
    assert snapshot["columns"] == ["a", "b1", "23", "4"]
    assert lines[1:] == [summary_line(0, 4)]


def test_nul_bytes_in_names_and_cells(load):
    _, snapshot, lines = load(b"a\x00b,c,d\n1\x002,\x00,3\n")
    assert snapshot["columns"] == ["a\x00b", "c", "d"]
    # A cell converts up to its first NUL byte, as the C conversion sees it.
    assert same_floats(snapshot["data"]["a\x00b"], [1.0])
    assert same_floats(snapshot["data"]["c"], [float("nan")])
    assert lines[1:] == [unconvertible_line("\x00"), summary_line(1, 3)]


def test_single_line_of_100_megabytes(load):
    _, snapshot, lines = load(b"a,b\n7" + b" " * 100_000_000 + b",8\n9,10\n")
    assert snapshot["data"] == {"a": [7.0, 9.0], "b": [8.0, 10.0]}
    assert lines[1:] == [summary_line(2, 2)]


def test_100000_columns(load):
    names = [f"c{i}" for i in range(100_000)]
    content = ",".join(names) + "\n" + ",".join(str(i) for i in range(100_000)) + "\n"
    table, snapshot, _ = load(content)
    assert table.shape() == (1, 100_000)
    assert snapshot["columns"] == names
    assert table.get_column("c99999") == [99999.0]


def test_very_long_column_name(load):
    name = "ç" * 500_000
    table, snapshot, _ = load(f"{name},b\n1,2\n")
    assert snapshot["columns"] == [name, "b"]
    assert table.count_nan(name) == 0 and table.filter_by(name, 1).shape() == (1, 2)


@pytest.mark.parametrize("cell", ["1" + "0" * 9_999, "0." + "0" * 9_998 + "1"], ids=["overflow", "underflow"])
def test_cell_of_10000_digits_out_of_range(write_csv, console, cell):
    table = varnel_core.VarnelDataFrame()
    path = write_csv(f"a\n{cell}\n")
    with pytest.raises(IndexError) as raised:
        table.read_csv(path)
    assert raised.value.args == ("stod",)
    assert raised.value.__notes__ == [f"line 2, column 'a', cell '{cell[:40]}...'"]
    assert console.take() == [start_line(path)]
    assert table.shape() == (0, 1) and table.get_column("a") == []


@pytest.mark.parametrize(
    "cell, value",
    [("1." + "0123456789" * 1_000, float("1." + "0123456789" * 1_000)), ("0" * 10_000, 0.0)],
    ids=["long mantissa", "long zero"],
)
def test_cell_of_10000_digits_in_range(load, cell, value):
    _, snapshot, lines = load(f"a\n{cell}\n")
    assert snapshot == {"columns": ["a"], "data": {"a": [value]}}
    assert lines[1:] == [summary_line(1, 1)]


def model_header(content: bytes) -> list[bytes]:
    """The header names of `content` by the splitting model; latin-1 keeps every byte as one character."""
    names, _ = model_table(content.decode("latin-1"))
    return [name.encode("latin-1") for name in names]


# Random bytes, alone or after a header line that ends in empty names.
@pytest.mark.parametrize("seed, header", [*((seed, b"") for seed in range(4)), (4, b"a,,\n"), (5, b",,\r\n")])
def test_random_binary_file(write_csv, console, seed, header):
    content = header + random.Random(seed).randbytes(1 << 20)
    table = varnel_core.VarnelDataFrame()
    try:
        snapshot = table.read_csv(write_csv(content))
    except (UnicodeDecodeError, IndexError):
        snapshot = None
    # Whatever happened, the table is whole and usable.
    rows, columns = table.shape()
    assert columns == len(model_header(content))
    assert snapshot is None or [name.encode() for name in snapshot["columns"]] == model_header(content)
    table.describe()
    table.filter_by(b"", 0.0)


@pytest.mark.slow  # the writer runs for three seconds
def test_file_truncated_while_being_read(tmp_path):
    """Another process cuts the file short and rewrites it while loads run."""
    path, whole = tmp_path / "moving.csv", tmp_path / "whole.csv"
    whole.write_bytes(b"a,b,c\n" + b"1.25,-2.5,3e2\n" * 200_000)
    path.write_bytes(whole.read_bytes())
    writer = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(f"""
        import os, time
        content = open({str(whole)!r}, "rb").read()
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            os.truncate({str(path)!r}, 1000)
            with open({str(path)!r}, "r+b") as f:
                f.write(content)
    """),
        ]
    )
    loads = 0
    try:
        table = varnel_core.VarnelDataFrame()
        sink = open(os.devnull, "w")
        original, sys.stdout = sys.stdout, sink
        try:
            while writer.poll() is None:
                snapshot = table.read_csv(str(path))
                loads += 1
                # A cut inside "1.25" leaves one of its prefixes; a read racing the
                # rewrite may see a hole of NUL bytes, an unreadable (NaN) cell.
                assert {v for v in snapshot["data"]["a"] if v == v} <= {1.0, 1.2, 1.25}
                assert len(snapshot["data"]["a"]) <= 200_000
        finally:
            sys.stdout = original
            sink.close()
    finally:
        writer.wait()
    assert writer.returncode == 0 and loads > 0
