"""The arenas of a load's floats warmed ahead on its workers, through the
interpreter's arena-allocator hook: the first load with two workers or more
puts the pool in place for good (one with fewer does not), later and nested
loads leave it there, and whatever way a load ends (completely, at a number out of range,
at a raising report, at Ctrl-C, across a fork, in every allocator mode), the
tables come out right and the interpreter's memory keeps working afterwards.
The pool's own rules are checked natively (tests/native/arena_pool_check.cpp,
run by ctest).
Every case runs in a fresh child process, since the hook is put in place once
per process."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.slow

CPUS = len(os.sched_getaffinity(0))
# A load warms with two workers or more: one per CPU beyond the first.
WARMING_CPUS = 3

# The start of every child: `write(path, rows, bad=None)` writes a table of
# four columns whose values are exact in binary (a bad cell at row `bad` when
# given), `expected(rows)` its columns, `load(path)` reads it with the console
# going to `sink`, `churn()` makes and frees a few hundred arenas of floats, and
# `allocator()` is the arena allocator in place.
PRELUDE = textwrap.dedent("""
    import ctypes, gc, io, os, signal, sys, threading
    import varnel_core

    if sys.argv[1] != "all":
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: int(sys.argv[1])]))
    COLUMNS = 4

    def value(row, column):
        return ((row * 7 + column * 13) % 4001) * 0.125 - 250

    def write(path, rows, bad=None, header=True):
        with open(path, "w") as out:
            if header:
                out.write(",".join(f"c{c}" for c in range(COLUMNS)) + "\\n")
            for row in range(rows):
                cells = [repr(value(row, c)) for c in range(COLUMNS)]
                if row == bad:
                    cells[1] = BAD
                out.write(",".join(cells) + "\\n")

    BAD = "x"

    def expected(rows):
        return {f"c{c}": [value(row, c) for row in range(rows)] for c in range(COLUMNS)}

    class Sink(io.StringIO):
        on_report = None
        def write(self, text):
            if "çevrilemedi" in text and self.on_report is not None:
                self.on_report()
            return super().write(text)

    sink = Sink()

    def load(path, table=None):
        console, sys.stdout = sys.stdout, sink
        try:
            return (table or varnel_core.VarnelDataFrame()).read_csv(path)
        finally:
            sys.stdout = console

    def churn():
        for _ in range(3):
            floats = [float(i) for i in range(3_000_000)]
            assert sum(floats) == 2_999_999 * 3_000_000 / 2
            del floats
        gc.collect()

    class Allocator(ctypes.Structure):
        _fields_ = [("ctx", ctypes.c_void_p), ("alloc", ctypes.c_void_p), ("free", ctypes.c_void_p)]

    def allocator():
        found = Allocator()
        ctypes.pythonapi.PyObject_GetArenaAllocator(ctypes.byref(found))
        return (found.ctx, found.alloc, found.free)

    ROWS = 600_000
    big = sys.argv[2] + "/big.csv"
    write(big, ROWS)
    want = expected(ROWS)
""")


def run_child(body, directory, cpus="all", env=None, timeout=180):
    completed = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body), cpus, str(directory)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return completed.stdout.split()


INSTALLS_ONCE = """
    start = allocator()
    small = sys.argv[2] + "/small.csv"
    write(small, 1000)  # too small for workers
    assert load(small)["data"] == expected(1000)
    after_small = allocator()
    assert load(big)["data"] == want
    after_first = allocator()
    churn()
    # A second load, and one nested in a report of a third (which warms
    # nothing more), keep the same allocator.
    nested_file = sys.argv[2] + "/nested.csv"
    write(nested_file, ROWS, bad=ROWS // 2)
    inner = []
    def nested_load():
        sink.on_report = None
        inner.append(load(big))
    sink.on_report = nested_load
    outer = load(nested_file)
    outer_want = expected(ROWS)
    outer_want["c1"][ROWS // 2] = float("nan")
    assert repr(outer["data"]) == repr(outer_want) and inner[0]["data"] == want
    del outer, inner
    churn()
    assert load(big)["data"] == want
    print(after_small == start, after_first == start, allocator() == after_first)
"""


@pytest.mark.parametrize("cpus", [1, 2, WARMING_CPUS])
def test_the_first_load_that_warms_installs_the_pool_for_good(tmp_path, cpus):
    if cpus > CPUS:
        pytest.skip(f"needs {cpus} CPUs")
    small_kept, first_kept, later_kept = run_child(INSTALLS_ONCE, tmp_path, str(cpus))
    assert small_kept == "True"  # no workers: nothing installed
    assert first_kept == ("False" if cpus >= WARMING_CPUS else "True")
    assert later_kept == "True"


EVERY_MODE = """
    for _ in range(2):
        assert load(big)["data"] == want
        churn()
    read_end, write_end = os.pipe()
    def feed():
        with os.fdopen(write_end, "w") as writer, open(big) as source:
            writer.write(source.read())
    feeder = threading.Thread(target=feed)
    feeder.start()
    piped = load(f"/dev/fd/{read_end}")
    feeder.join()
    os.close(read_end)
    assert piped["data"] == want
    del piped
    churn()
    print("done")
"""


def allocator_modes():
    modes = ["pymalloc", "pymalloc_debug", "malloc", "malloc_debug"]
    probe = subprocess.run(
        [sys.executable, "-c", "pass"], env=dict(os.environ, PYTHONMALLOC="mimalloc"), capture_output=True
    )
    return modes + (["mimalloc"] if probe.returncode == 0 else [])


@pytest.mark.parametrize("mode", allocator_modes())
def test_loads_stay_right_in_every_allocator_mode(tmp_path, mode):
    assert run_child(EVERY_MODE, tmp_path, env=dict(os.environ, PYTHONMALLOC=mode)) == ["done"]


STOPPED_LOAD = """
    way = sys.argv[3]
    stopping = sys.argv[2] + "/stopping.csv"
    if way == "number out of range":
        BAD = "1e999"
    # The bad cell two thirds in: well after the first arenas were handed out.
    write(stopping, ROWS, bad=2 * ROWS // 3)
    if way == "raising report":
        def refuse():
            raise OSError("the console is gone")
        sink.on_report = refuse
    elif way == "Ctrl-C":
        sink.on_report = lambda: os.kill(os.getpid(), signal.SIGINT)
    table = varnel_core.VarnelDataFrame()
    try:
        load(stopping, table)
    except (IndexError, OSError, KeyboardInterrupt) as error:
        print(type(error).__name__)
    sink.on_report = None
    rows = table.shape()[0]
    console, sys.stdout = sys.stdout, io.StringIO()  # get_column prints
    try:
        assert 0 < rows < ROWS and table.get_column("c0") == want["c0"][:rows]
    finally:
        sys.stdout = console
    churn()
    for _ in range(2):
        assert load(big)["data"] == want
        churn()
"""


@pytest.mark.parametrize(
    "way, error",
    [("number out of range", "IndexError"), ("raising report", "OSError"), ("Ctrl-C", "KeyboardInterrupt")],
)
def test_a_load_that_stops_leaves_the_memory_working(tmp_path, way, error):
    body = STOPPED_LOAD.replace("sys.argv[3]", repr(way))
    assert run_child(body, tmp_path) == [error]


FORK_DURING_LOAD = """
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    with open(big) as source:
        text = source.read()
    read_end, write_end = os.pipe()
    children = []
    def feed():
        with os.fdopen(write_end, "w") as writer:
            writer.write(text[: len(text) // 2])
            writer.flush()
            child = os.fork()
            if child == 0:
                # The parent's load goes on without this child; its own work
                # and a warming load of its own must come out right.
                try:
                    churn()
                    ok = load(big)["data"] == want
                    churn()
                finally:
                    os._exit(0 if ok else 3)
            children.append(child)
            writer.write(text[len(text) // 2 :])
    feeder = threading.Thread(target=feed)
    feeder.start()
    piped = load(f"/dev/fd/{read_end}")
    feeder.join()
    _, status = os.waitpid(children[0], 0)
    assert piped["data"] == want
    churn()
    print(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.skipif(CPUS < WARMING_CPUS, reason=f"a load warms only on {WARMING_CPUS} CPUs or more")
def test_a_fork_during_a_load_leaves_both_processes_right(tmp_path):
    assert run_child(FORK_DURING_LOAD, tmp_path) == ["0"]
