"""Ctrl-C during a long load ends the call early: while it parses and makes the
snapshot's floats (with a worker thread, and on one CPU without one), or while
a read waits on a pipe. The delay itself is a benchmark figure, not asserted
here; what the stop touches is: freeing what the load made takes no page
fault, as memory that no value ever filled would."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from helpers import summary_line, under_memory_checker

# The handler tells whether it ran inside read_csv (where the table is busy)
# or only once the call had returned; the page faults this thread took from
# the handler to the caller's except are printed before.
CHILD = textwrap.dedent("""
    import os
    import resource
    import signal
    import sys
    import varnel_core

    table = varnel_core.VarnelDataFrame()
    faults = []

    def handler(signum, frame):
        faults.append(resource.getrusage(resource.RUSAGE_THREAD).ru_minflt)
        try:
            table.shape()
            where = "after the call"
        except RuntimeError:
            where = "inside the call"
        raise KeyboardInterrupt(where)

    signal.signal(signal.SIGINT, handler)
    if sys.argv[2] == "one CPU":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    try:
        table.read_csv(sys.argv[1])
        print("returned", table.shape())
    except KeyboardInterrupt as interrupt:
        faults.append(resource.getrusage(resource.RUSAGE_THREAD).ru_minflt)
        print("page faults while stopping", faults[-1] - faults[0])
        print("interrupted", interrupt.args[0], table.shape())
""")

# Faults that unwinding to the except may take; the list of a column that a
# stopped load had sized for the whole file, read to its end as it is freed,
# takes one for each page of slots no value filled (thousands here).
MOST_STOP_FAULTS = 1000


def start_child(path, cpus="all CPUs"):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, path, cpus],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


def interrupt_after_line(child, marker, delay=0.0):
    """Sends SIGINT `delay` seconds after the child has printed a line holding
    `marker`; returns all it printed."""
    lines = []
    for line in child.stdout:
        lines.append(line.rstrip("\n"))
        if marker in line:
            time.sleep(delay)
            child.send_signal(signal.SIGINT)
            break
    try:
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    return lines + out.splitlines()


@pytest.mark.parametrize("cpus", ["all CPUs", "one CPU"])
def test_interrupt_ends_a_long_load(tmp_path, cpus):
    rows = 16_000_000
    path = tmp_path / "long.csv"
    path.write_bytes(b"a\n" + b"1.5\n" * rows)
    # A little into the load, past the header (a signal before it leaves no header).
    lines = interrupt_after_line(start_child(str(path), cpus), "dosyası okunuyor", delay=0.02)
    last = lines[-1]
    assert last.startswith("interrupted inside the call"), lines
    loaded = eval(last.removeprefix("interrupted inside the call"))
    # Stopped before the end of the file: no summary, fewer rows, the header kept.
    assert summary_line(rows, 1) not in lines
    assert loaded[1] == 1 and loaded[0] < rows
    # Freeing the floats made touches memory that they already fill; a
    # checker's allocator marks what is freed in memory of its own.
    if not under_memory_checker():
        faults = int(lines[-2].removeprefix("page faults while stopping"))
        assert faults < MOST_STOP_FAULTS


def test_interrupt_while_a_pipe_stalls(tmp_path):
    fifo = tmp_path / "stalled.csv"
    os.mkfifo(fifo)
    child = start_child(str(fifo))
    with open(fifo, "wb") as writer:  # opens once the child has opened the other end
        writer.write(b"a,b\n" + b"1,2\n" * 1000)
        writer.flush()
        # The child reads these lines and then waits in read() for more that never come.
        lines = interrupt_after_line(child, "dosyası okunuyor", delay=0.5)
    last = lines[-1]
    assert last.startswith("interrupted inside the call"), lines
    assert not any("başarıyla okundu" in line for line in lines)
    rows, columns = eval(last.removeprefix("interrupted inside the call"))
    assert (rows, columns) == (1000, 2)
