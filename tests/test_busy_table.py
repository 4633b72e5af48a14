"""Python code that runs in the middle of a call (a console report, a signal
handler, another thread while a write to a pipe has released the interpreter
lock) may call back into the same table. A call that changes the table runs
alone; calls that only read may overlap; a refused call prints nothing and
changes nothing."""

import subprocess
import sys
import textwrap

import pytest
import varnel_core
from helpers import same_floats, start_line, summary_line

BUSY = "VarnelDataFrame is busy: another call on this table is in progress"

# What each call does, given the table and a path to reload from.
CALLS = {
    "read_csv": lambda table, path: table.read_csv(path),
    "auto_preprocess": lambda table, path: table.auto_preprocess(),
    "get_column": lambda table, path: table.get_column("a"),
    "count_nan": lambda table, path: table.count_nan("zz"),
    "describe": lambda table, path: table.describe(),
    "shape": lambda table, path: table.shape(),
    "filter_by": lambda table, path: table.filter_by("zz", 1.0),
}
CHANGING = {"read_csv", "auto_preprocess"}
# Outer calls that report: read_csv (an unreadable cell), auto_preprocess,
# get_column (its request), count_nan and filter_by (a missing name).
REPORTING = ["read_csv", "auto_preprocess", "get_column", "count_nan", "filter_by"]


class CallInsideReport:
    """A sys.stdout whose first write holding `trigger` makes one call on the table
    and keeps its outcome."""

    def __init__(self, table, inner, path, let_through=False, trigger=""):
        self.table, self.inner, self.path = table, inner, path
        self.let_through, self.trigger = let_through, trigger
        self.lines = []
        self.outcome = None

    def write(self, text):
        self.lines.append(text)
        if self.outcome is None and self.trigger in text:
            self.outcome = "pending"
            try:
                CALLS[self.inner](self.table, self.path)
                self.outcome = "ran"
            except RuntimeError as error:
                self.outcome = str(error)
                if self.let_through:
                    raise
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def loaded(write_csv, console):
    """A table holding a,b with a missing value and an unreadable cell, and another file to reload from."""
    path = write_csv("a,b\n1,x\n,3\n5,6\n")
    other = write_csv("c\n7\n")
    table = varnel_core.VarnelDataFrame()
    table.read_csv(path)
    console.take()
    return table, path, other


@pytest.mark.parametrize("inner", list(CALLS))
@pytest.mark.parametrize("outer", REPORTING)
def test_a_call_from_inside_a_report(loaded, monkeypatch, outer, inner):
    table, path, other = loaded
    before = table.get_column("a"), table.get_column("b")
    stdout = CallInsideReport(table, inner, other)
    monkeypatch.setattr(sys, "stdout", stdout)
    CALLS[outer](table, path)
    monkeypatch.undo()

    refused = outer in CHANGING or inner in CHANGING
    assert stdout.outcome == (BUSY if refused else "ran")
    if refused:
        # The outer call went on as if nothing had happened: the refused call
        # printed nothing (the writes are the outer call's alone) and changed nothing.
        expected_a = [1.0, 3.0, 5.0] if outer == "auto_preprocess" else [1.0, float("nan"), 5.0]
        assert same_floats(table.get_column("a"), expected_a)
        if outer == "read_csv":
            assert stdout.lines[0] == start_line(path) and stdout.lines[-2] == summary_line(3, 2)
    else:
        assert all(same_floats(table.get_column(name), values) for name, values in zip("ab", before))


@pytest.mark.parametrize(
    "trigger, a, b",
    [
        # Refused in the start report: nothing opened yet, the table as it was.
        ("dosyası", [1.0, float("nan"), 5.0], [float("nan"), 3.0, 6.0]),
        # Refused in the unreadable cell's report: the load stops there, that cell not stored.
        ("double'a", [1.0], []),
    ],
)
def test_a_refusal_let_through_ends_the_outer_load(loaded, monkeypatch, trigger, a, b):
    table, path, other = loaded
    monkeypatch.setattr(sys, "stdout", CallInsideReport(table, "read_csv", other, True, trigger))
    with pytest.raises(RuntimeError, match="busy"):
        table.read_csv(path)
    monkeypatch.undo()
    assert same_floats(table.get_column("a"), a) and same_floats(table.get_column("b"), b)
    assert table.read_csv(other) is not None  # released again


def test_a_call_that_raises_releases_the_table(write_csv, console):
    table = varnel_core.VarnelDataFrame()
    with pytest.raises(IndexError):
        table.read_csv(write_csv("a\n1\n1e999\n"))
    assert table.auto_preprocess()["data"] == {"a": [1.0]}


THREADS_SCRIPT = textwrap.dedent("""
    import os, sys, threading
    import varnel_core

    BUSY = %r
    first, second, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])

    # Console output goes to a pipe that a thread drains: every write releases
    # the interpreter lock, so the other thread runs in the middle of a call.
    read_end, write_end = os.pipe()
    drained = []
    def drain():
        drained.append(sum(iter(lambda: len(os.read(read_end, 1 << 16)), 0)))
    drainer = threading.Thread(target=drain)
    drainer.start()
    sys.stdout = os.fdopen(write_end, "w", buffering=1)

    table = varnel_core.VarnelDataFrame()
    outcomes = {"done": 0, "busy": 0}

    def attempt(call):
        try:
            call()
            outcomes["done"] += 1
        except RuntimeError as error:
            assert str(error) == BUSY, error
            outcomes["busy"] += 1

    def other_thread():
        for _ in range(rounds):
            attempt(lambda: table.read_csv(second))
            attempt(lambda: table.get_column("a"))

    worker = threading.Thread(target=other_thread)
    worker.start()
    for _ in range(rounds):
        attempt(lambda: table.read_csv(first))
        attempt(lambda: table.auto_preprocess())
        attempt(lambda: table.describe())
    worker.join()
    sys.stdout.close()
    drainer.join()
    sys.stdout = sys.__stdout__
    snapshot = table.auto_preprocess()
    print(repr((outcomes, snapshot["columns"], {k: len(v) for k, v in snapshot["data"].items()})))
""")


def test_two_threads_on_one_table(write_csv):
    # Two files of different shapes and sizes, with unreadable cells so that
    # loads report (and so release the lock) all along.
    first = write_csv("a,b\n" + "1,x\n" * 3000)
    second = write_csv("a,c,d\n" + "y,2,3\n" * 2000)
    result = subprocess.run(
        [sys.executable, "-c", THREADS_SCRIPT % BUSY, first, second, "20"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    outcomes, columns, lengths = eval(result.stdout.strip().splitlines()[-1])
    assert outcomes["busy"] > 0 and outcomes["done"] > 0
    # Whatever interleaving happened, the table holds one whole load of one file.
    assert (columns, lengths) in [
        (["a", "b"], {"a": 3000, "b": 3000}),
        (["a", "c", "d"], {"a": 2000, "c": 2000, "d": 2000}),
    ]
