"""read_csv parses and stores on worker threads while the calling thread
reports and makes the snapshot; with one CPU all of it runs on the calling
thread. The two paths must be indistinguishable: same reports in the same
order, same values, same errors and the same table after them. No thread
outlives a call.

The engine part is also checked with no interpreter at all by the native
programs tests/native/load_*_check.cpp (generated documents against the
model on every path, reports that throw, read errors, a stalled pipe), which
ctest runs."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import varnel_core
from helpers import same_floats, start_line, unconvertible_line

# Loads argv[1] (with the affinity narrowed to one CPU when argv[2] is "one")
# and prints, as JSON: the console lines, the outcome, the table afterwards
# (every column's values as reprs) and the threads of the process.
CHILD = textwrap.dedent(r"""
    import io, json, os, sys
    import varnel_core
    if sys.argv[2] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    table = varnel_core.VarnelDataFrame()
    console = io.StringIO()
    sys.stdout = console
    try:
        snapshot = table.read_csv(sys.argv[1])
        data = {k: [repr(v) for v in vs] for k, vs in snapshot["data"].items()}
        outcome = ["snapshot", snapshot["columns"], data]
    except Exception as error:
        outcome = ["error", type(error).__name__, str(error)]
    with open(sys.argv[1], "rb") as file:
        header = file.readline().rstrip(b"\r\n").replace(b"\r", b"")
    names = sorted(set(header.split(b","))) if header else []
    def values(name):
        try:
            return [repr(v) for v in table.get_column(name) or []]
        except UnicodeDecodeError:  # a name that get_column cannot report
            return ["missing values", table.count_nan(name)]
    table_state = [table.shape(), {repr(c): values(c) for c in names}]
    sys.stdout = sys.__stdout__
    print(json.dumps({"lines": console.getvalue().splitlines(), "outcome": outcome,
                      "table": table_state, "threads": len(os.listdir("/proc/self/task"))}))
""")


def numbers(rows, columns=4, bad_every=0, start=0):
    lines = []
    for row in range(start, start + rows):
        cells = [f"{(row * 7 + c) % 1000 - 500}.{row % 997:03d}" for c in range(columns)]
        if bad_every and row % bad_every == 0:
            cells[row % columns] = f"bad{row}"
        lines.append(",".join(cells))
    return "\n".join(lines) + "\n"


BIG = 200_000  # rows: several blocks of values either way
FILES = {
    "small with reports": b"a,b,a\n1,x,2\n,3,y\n5,6,7,8\n\n9\r\n",
    "empty": b"",
    "header only, names repeated": b"a,a,b\n",
    "many blocks, reports spread": ("a,b,c,a\n" + numbers(BIG, bad_every=997)).encode(),
    "out of range far in, after reports": (
        "a,b,c,d\n" + numbers(BIG, bad_every=5003) + "1,2,1e999,4\n" + numbers(10)
    ).encode(),
    "report raising far in (not UTF-8)": ("a,b,c,d\n" + numbers(BIG, bad_every=7001)).encode()
    + b"1,\xff,3,4\n"
    + numbers(10).encode(),
    "name not UTF-8": b"\xff,b\n" + numbers(BIG // 4, columns=2, bad_every=999).encode(),
    "cells past the header, short lines": (
        "a,b\n" + numbers(BIG // 2, columns=5) + "1\n" * 1000 + ",\n" * 1000
    ).encode(),
}


def run_child(path, cpus):
    result = subprocess.run(
        [sys.executable, "-c", CHILD, path, cpus], capture_output=True, text=True, timeout=600
    )
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout)


@pytest.mark.parametrize("content", list(FILES.values()), ids=list(FILES))
def test_both_paths_give_the_same_load(tmp_path, content):
    path = tmp_path / "table.csv"
    path.write_bytes(content)
    one = run_child(str(path), "one")
    many = run_child(str(path), "all")
    assert one == many
    assert one["threads"] == 1
    if content:
        assert one["lines"][0] == start_line(str(path))


def thread_count(expected=None):
    """Threads of this process; given `expected`, waits up to a second for that
    count, since a joined thread can stay listed for a moment after the join."""
    count = len(os.listdir("/proc/self/task"))
    deadline = time.monotonic() + 1.0
    while expected is not None and count != expected and time.monotonic() < deadline:
        time.sleep(0.001)
        count = len(os.listdir("/proc/self/task"))
    return count


class RaisingConsole:
    """A sys.stdout that raises at its `at`-th report of an unreadable cell."""

    def __init__(self, at, action=None):
        self.at, self.action, self.reports, self.lines = at, action, 0, []

    def write(self, text):
        self.lines.append(text)
        if "double'a" in text:
            self.reports += 1
            if self.reports == self.at:
                if self.action is not None:
                    self.action()
                raise RuntimeError("stop here")
        return len(text)

    def flush(self):
        pass


def test_a_report_that_raises_mid_file_stores_exactly_what_came_before(tmp_path, monkeypatch):
    # Unreadable cells every 101 rows over many blocks; the report of the 1001st
    # raises: every value of the cells before it in file order is stored, the
    # earlier cells of its own line included, nothing after it.
    rows = 102_000
    path = tmp_path / "table.csv"
    path.write_text("a,b,c\n" + numbers(rows, columns=3, bad_every=101))
    table = varnel_core.VarnelDataFrame()
    threads = thread_count()
    console = RaisingConsole(1001)
    monkeypatch.setattr(sys, "stdout", console)
    with pytest.raises(RuntimeError, match="stop here"):
        table.read_csv(str(path))
    monkeypatch.undo()
    assert thread_count(threads) == threads
    failing_row = 1000 * 101  # rows counted from 0; its bad cell sits in column row % 3
    expected = {name: [] for name in "abc"}
    for row, line in enumerate(numbers(failing_row + 1, columns=3, bad_every=101).splitlines()):
        cells = line.split(",")
        if row == failing_row:
            cells = cells[: failing_row % 3]
        for name, cell in zip("abc", cells):
            expected[name].append(float("nan") if cell.startswith("bad") else float(cell))
    assert "".join(console.lines).endswith(unconvertible_line(f"bad{failing_row}"))
    assert 0 < failing_row % 3 and len(expected["a"]) == failing_row + 1
    for name in "abc":
        assert same_floats(_values(table, name), expected[name]), name


def _values(table, name):
    with open(os.devnull, "w") as sink:
        stdout, sys.stdout = sys.stdout, sink
        try:
            return table.get_column(name)
        finally:
            sys.stdout = stdout


def test_a_report_that_reloads_the_table_is_refused(tmp_path, monkeypatch):
    path = tmp_path / "table.csv"
    path.write_text("a,b\n" + numbers(BIG, columns=2, bad_every=50_000))
    table = varnel_core.VarnelDataFrame()
    threads = thread_count()
    outcome = []

    def reload():
        try:
            table.read_csv(str(path))
            outcome.append("ran")
        except RuntimeError as error:
            outcome.append(str(error))

    console = RaisingConsole(2, reload)
    console.write = _let_through(console.write)
    monkeypatch.setattr(sys, "stdout", console)
    table.read_csv(str(path))
    monkeypatch.undo()
    assert outcome == ["VarnelDataFrame is busy: another call on this table is in progress"]
    assert table.shape() == (BIG, 2)
    assert thread_count(threads) == threads


def _let_through(write):
    """The write, with the RuntimeError it raises after its action swallowed."""

    def wrapped(text):
        try:
            return write(text)
        except RuntimeError as error:
            if str(error) != "stop here":
                raise
            return len(text)

    return wrapped


def test_no_thread_outlives_a_load(tmp_path, write_csv, console):
    # Loads that end every way: complete, out of range, a read error, a report
    # that raises (a cell not UTF-8), a file that cannot be opened.
    threads = thread_count()
    table = varnel_core.VarnelDataFrame()
    body = numbers(BIG // 4)
    cases = [
        (write_csv("a,b,c,d\n" + body), None),
        (write_csv("a,b,c,d\n" + body + "1e999\n" + body), IndexError),
        ("/proc/self/mem", OSError),
        (write_csv(("a,b,c,d\n" + body).encode() + b"\xff\n"), UnicodeDecodeError),
        (str(tmp_path / "absent.csv"), None),
    ]
    for path, error in cases:
        if error is None:
            table.read_csv(path)
        else:
            with pytest.raises(error):
                table.read_csv(path)
        assert thread_count(threads) == threads, path
    console.take()


INTERRUPTED_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import varnel_core
    table = varnel_core.VarnelDataFrame()
    def handler(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, handler)
    sys.stdout.write("ready\\n"); sys.stdout.flush()
    try:
        table.read_csv(sys.argv[1])
    except KeyboardInterrupt:
        pass
    # A joined thread can stay listed for a moment after the join; a worker
    # still blocked in the FIFO would stay for good.
    deadline = time.monotonic() + 1.0
    while len(os.listdir("/proc/self/task")) != 1 and time.monotonic() < deadline:
        time.sleep(0.001)
    print("threads", len(os.listdir("/proc/self/task")), threading.active_count())
""")


def test_no_thread_outlives_an_interrupted_load(tmp_path):
    fifo = tmp_path / "stalled.csv"
    os.mkfifo(fifo)
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_CHILD, str(fifo)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        with open(fifo, "wb") as writer:
            writer.write(b"a\n1\n")
            writer.flush()
            # The worker now waits in the FIFO for more; the load is interrupted there.
            time.sleep(0.3)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out.splitlines()[-1] == "threads 1 1"
