"""read_csv: splitting, missing-value markers, number conversion, reports,
the snapshot, and what each failure leaves behind."""

import errno
import math
import os
import subprocess
import sys
import textwrap

import pytest
import varnel_core
from helpers import (
    QUIET_NAN_BITS,
    assert_table_holds,
    bits,
    same_floats,
    start_line,
    summary_line,
    unconvertible_line,
)

NAN = math.nan
INF = math.inf


# (content, header order, data in byte order, unconvertible cells reported, summary (rows, columns))
SPLITTING_CASES = {
    "crlf line ends": ("a,b\r\n1,2\r\n3,4\r\n", ["a", "b"], {"a": [1, 3], "b": [2, 4]}, [], (2, 2)),
    "carriage return inside a cell": ("a\n1\r2\n", ["a"], {"a": [12]}, [], (1, 1)),
    "trailing comma makes no cell": ("a,b,\n1,2,\n", ["a", "b"], {"a": [1], "b": [2]}, [], (1, 2)),
    "empty name between commas": (
        "a,,b\n1,,3\n",
        ["a", "", "b"],
        {"": [NAN], "a": [1], "b": [3]},
        [],
        (1, 3),
    ),
    "short line gives later columns nothing": (
        "a,b,c\n1,,3\n1,2,\n",
        ["a", "b", "c"],
        {"a": [1, 1], "b": [NAN, 2], "c": [3]},
        [],
        (2, 3),
    ),
    "empty and carriage-return-only lines are skipped": (
        "a,b\n1,2\n\n\r\n3,4",
        ["a", "b"],
        {"a": [1, 3], "b": [2, 4]},
        [],
        (2, 2),
    ),
    "line of one comma is one empty cell": ("a,b\n,\n", ["a", "b"], {"a": [NAN], "b": []}, [], (1, 2)),
    "surplus cells are ignored": (
        "a,b\n1,2,3,4\n5,6,x\n",
        ["a", "b"],
        {"a": [1, 5], "b": [2, 6]},
        [],
        (2, 2),
    ),
    "empty header ignores every cell": ("\n1,2\nabc\n", [], {}, [], (0, 0)),
    "header only": ("a,b\n", ["a", "b"], {"a": [], "b": []}, [], (0, 2)),
    "empty file": ("", [], {}, [], (0, 0)),
    "rows counted from the first column in byte order": (
        "b,a\n1\n2,3\n",
        ["b", "a"],
        {"a": [3], "b": [1, 2]},
        [],
        (1, 2),
    ),
    "repeated name shares one column": ("a,a\n1,2\n", ["a", "a"], {"a": [1, 2]}, [], (2, 2)),
    "names are not trimmed": ("a, b\n1,2\n", ["a", " b"], {" b": [2], "a": [1]}, [], (1, 2)),
    "data keys in byte order, columns in header order": (
        "b,B,a\n1,2,3\n",
        ["b", "B", "a"],
        {"B": [2], "a": [3], "b": [1]},
        [],
        (1, 3),
    ),
    "byte order mark stays in the first name": ("\ufeffa\n1\n", ["\ufeffa"], {"\ufeffa": [1]}, [], (1, 1)),
    "quotes are ordinary bytes": ('"a,b"\n"1,2"\n', ['"a', 'b"'], {'"a': [NAN], 'b"': [2]}, ['"1'], (1, 2)),
    "markers store the missing value silently": (
        "a\nNaN\nnan\n\nNAN\n nan\n",
        ["a"],
        {"a": [NAN] * 4},
        [],
        (4, 1),
    ),
    "unreadable cells are reported in file order": (
        "a,b\nabc,-\n   ,+\n.,e5\n",
        ["a", "b"],
        {"a": [NAN] * 3, "b": [NAN] * 3},
        ["abc", "-", "   ", "+", ".", "e5"],
        (3, 2),
    ),
    "longest numeric prefix, trailing text ignored": (
        "a\n12abc\n1e3\n-inf\n 7\n0x1p3\n+.5\n1e\n0x\nINFINITY\n1.5.5\n",
        ["a"],
        {"a": [12, 1000, -INF, 7, 8, 0.5, 1, 0, INF, 1.5]},
        [],
        (10, 1),
    ),
}


@pytest.mark.parametrize(
    "content, columns, data, unconvertible, summary",
    list(SPLITTING_CASES.values()),
    ids=list(SPLITTING_CASES),
)
def test_loading(load, content, columns, data, unconvertible, summary):
    table, snapshot, lines = load(content)
    assert list(snapshot) == ["columns", "data"]
    assert snapshot["columns"] == columns
    assert list(snapshot["data"]) == list(data)
    for name, values in data.items():
        assert same_floats(snapshot["data"][name], values), name
    assert lines[1:] == [unconvertible_line(cell) for cell in unconvertible] + [summary_line(*summary)]


def test_markers_and_unreadable_cells_store_the_quiet_nan(load):
    _, snapshot, _ = load("a,b,c\n,NaN,abc\n")
    assert [bits(v) for name in "abc" for v in snapshot["data"][name]] == [QUIET_NAN_BITS] * 3


def test_snapshot_is_a_fresh_copy(load):
    table, snapshot, _ = load("a\n1\n2\n")
    snapshot["data"]["a"].append(3.0)
    snapshot["columns"].clear()
    assert table.get_column("a") == [1.0, 2.0]
    assert table.shape() == (2, 1)


def test_first_line_names_the_path_as_passed(write_csv, console):
    path = write_csv("a\n1\n", name="çizelge.csv")
    table = varnel_core.VarnelDataFrame()
    for argument in (path, path.encode(), bytearray(path.encode())):
        table.read_csv(argument)
        assert console.take() == [start_line(path), summary_line(1, 1)]


def test_a_second_load_replaces_the_first(load, write_csv, console):
    table, _, _ = load("a,b\n1,2\n")
    snapshot = table.read_csv(write_csv("c\n5\n6\n"))
    assert snapshot == {"columns": ["c"], "data": {"c": [5.0, 6.0]}}
    assert table.shape() == (2, 1) and table.get_column("a") is None
    table.read_csv(write_csv(""))
    assert table.shape() == (0, 0)


class TestCannotOpen:
    """A file that cannot be opened leaves the table exactly as it was."""

    @pytest.mark.parametrize("kind", ["missing", "directory", "nul byte"])
    def test_reports_and_returns_none(self, load, tmp_path, console, kind):
        table, before, _ = load("a,b\n1\nNaN,2\n")
        path = {
            "missing": str(tmp_path / "absent.csv"),
            "directory": str(tmp_path),
            "nul byte": str(tmp_path / "table0.csv") + "\0ignored",
        }[kind]
        assert table.read_csv(path) is None
        assert console.take() == [start_line(path), "HATA: Dosya açılamadı!"]
        assert_table_holds(table, before)


class TestFailuresMidLoad:
    """A failure after the file is open ends the load: the new header and every value
    stored before the failing cell stay, nothing of the old table does, no summary."""

    @pytest.mark.parametrize(
        "cell",
        [
            "1e999",
            "-1e999",
            "1e-400",
            "1e-310",
            "4.9e-324",
            "0x1p99999",
            # Megabyte cells whose long exponent a run of zeros must not cancel.
            "0." + "0" * 999_999 + "1e10000000",
            "-0." + "0" * 999_999 + "1e10000005",
            "0." + "0" * 999_990 + "1e10000000",
        ],
        ids=lambda cell: cell if len(cell) < 20 else f"{cell[:4]}...{cell[-10:]}",
    )
    def test_number_out_of_range_raises_index_error(self, load, write_csv, console, cell):
        table, _, _ = load("old\n7\n")
        path = write_csv(f"a,b\n1,2\n3,{cell},9\n5,6\n")
        with pytest.raises(IndexError) as raised:
            table.read_csv(path)
        # The message of the conversion's error, and a note of where the cell stands.
        assert (raised.value.args, str(raised.value)) == (("stod",), "stod")
        shown = cell if len(cell) <= 40 else cell[:40] + "..."
        assert raised.value.__notes__ == [f"line 3, column 'b', cell {shown!r}"]
        assert console.take() == [start_line(path)]
        assert table.shape() == (2, 2)
        statistics = table.describe()
        assert list(statistics) == ["a", "b"]
        assert (statistics["a"]["count"], statistics["a"]["max"]) == (2.0, 3.0)
        assert (statistics["b"]["count"], statistics["b"]["max"]) == (1.0, 2.0)

    def test_read_error_raises_os_error(self, load, console):
        table, _, _ = load("old\n7\n")
        with pytest.raises(OSError) as error:
            table.read_csv("/proc/self/mem")
        assert error.value.errno == errno.EIO
        assert error.value.filename == "/proc/self/mem"
        assert console.take() == [start_line("/proc/self/mem")]
        assert table.shape() == (0, 0)

    def test_invalid_utf8_in_a_reported_cell(self, load, write_csv, console):
        table = varnel_core.VarnelDataFrame()
        path = write_csv(b"a,b\n1,2\n3,\xff\n")
        with pytest.raises(UnicodeDecodeError):
            table.read_csv(path)
        assert console.take() == [start_line(path)]
        assert table.get_column("a") == [1.0, 3.0] and table.get_column("b") == [2.0]

    def test_invalid_utf8_after_a_number_needs_no_report(self, load):
        _, snapshot, lines = load(b"a\n1\xff\n")
        assert snapshot["data"]["a"] == [1.0] and len(lines) == 2

    def test_invalid_utf8_in_a_header_name(self, write_csv, console):
        table = varnel_core.VarnelDataFrame()
        path = write_csv(b"\xff,a\n1,2\n")
        with pytest.raises(UnicodeDecodeError):
            table.read_csv(path)
        assert console.take() == [start_line(path), summary_line(1, 2)]
        assert table.shape() == (1, 2) and table.count_nan(b"\xff") == 0

    def test_invalid_utf8_in_a_bytes_path(self, load, console):
        table, before, _ = load("a,b\n1\nNaN,2\n")
        with pytest.raises(UnicodeDecodeError):
            table.read_csv(b"/tmp/\xff.csv")
        assert console.take() == []
        assert_table_holds(table, before)


@pytest.mark.slow  # compiles a locale
def test_numbers_ignore_a_comma_decimal_locale(tmp_path, write_csv):
    """A caller's locale with a decimal comma must not change how cells convert."""
    source = "/usr/share/i18n/locales/de_DE"
    if not os.path.exists(source):
        pytest.skip("no locale sources to compile a comma-decimal locale from")
    locales = tmp_path / "locales"
    locales.mkdir()
    subprocess.run(
        ["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
        check=True,
        capture_output=True,
    )
    path = write_csv("a,b\n1.5,2.25e1\n")
    code = textwrap.dedent(f"""
        import io, locale, sys
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        assert locale.localeconv()["decimal_point"] == ","
        import varnel_core
        sys.stdout = io.StringIO()
        snapshot = varnel_core.VarnelDataFrame().read_csv({path!r})
        sys.stdout = sys.__stdout__
        print(snapshot["data"])
    """)
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env={**os.environ, "LOCPATH": str(locales)},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "{'a': [1.5], 'b': [22.5]}\n"


# Makes reads of one file fail after the first: the first read returns at most
# FAIL_AFTER_BYTES bytes of it, every later read fails with EIO. The file is told
# apart from every other by device and inode, so the interpreter's own reads pass.
FAILING_READ_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t read(int descriptor, void *destination, size_t capacity) {
    static ssize_t (*real_read)(int, void *, size_t);
    static int reads;
    if (real_read == NULL) real_read = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    const char *path = getenv("FAIL_READS_OF");
    struct stat target, opened;
    if (path != NULL && stat(path, &target) == 0 && fstat(descriptor, &opened) == 0 &&
        target.st_dev == opened.st_dev && target.st_ino == opened.st_ino) {
        if (reads++ > 0) {
            errno = EIO;
            return -1;
        }
        size_t first = strtoul(getenv("FAIL_AFTER_BYTES"), NULL, 10);
        if (capacity > first) capacity = first;
    }
    return real_read(descriptor, destination, capacity);
}
"""


def test_read_error_after_the_header_keeps_what_was_read(tmp_path, write_csv):
    """A read that fails after a successful one: OSError with the errno and the path,
    and the table holds the new header and the values of the lines read before."""
    source, shim = tmp_path / "failing_read.c", tmp_path / "failing_read.so"
    source.write_text(FAILING_READ_SHIM)
    try:
        subprocess.run(
            ["gcc", "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True, capture_output=True
        )
    except FileNotFoundError:
        pytest.skip("no C compiler to build the failing-read library")
    first_read = "a,b\n1,2\n3,4\n"
    old, path = write_csv("old\n7\n"), write_csv(first_read + "5,6\n7,8\n")
    code = textwrap.dedent(f"""
        import varnel_core
        table = varnel_core.VarnelDataFrame()
        table.read_csv({old!r})
        try:
            table.read_csv({path!r})
        except OSError as error:
            print(error.errno, error.filename)
        statistics = table.describe()
        print(table.shape(), {{name: (s["count"], s["min"], s["max"]) for name, s in statistics.items()}})
    """)
    # Appended: a sanitizer runtime already preloaded must stay first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env={
            **os.environ,
            "LD_PRELOAD": preload,
            "FAIL_READS_OF": path,
            "FAIL_AFTER_BYTES": str(len(first_read)),
        },
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        start_line(old),
        summary_line(1, 1),
        start_line(path),  # and no summary
        f"{errno.EIO} {path}",
        "(2, 2) {'a': (2.0, 1.0, 3.0), 'b': (2.0, 2.0, 4.0)}",
    ]
