"""read_csv ends on every legal input and answers Ctrl-C: a header of hundreds
of thousands of names loads in time linear in its size; a pipe or FIFO fed by a
thread of the caller's own loads (the load lets other threads run while it
waits for input or for its workers); a FIFO that another process also reads,
and the open of a FIFO that has no writer yet, give way to SIGINT; and a load on
a daemon thread does not stop the interpreter from exiting. Every case runs in
a child process with a timeout, so that a hang fails instead of blocking the
suite."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

pytestmark = pytest.mark.slow

# The start of every child: on one CPU when argv[1] is "one" (its own
# arguments follow from argv[2] on), with a table `table` and `load(path)`,
# which returns the snapshot and the console lines of read_csv.
PRELUDE = textwrap.dedent("""
    import io, json, os, sys, threading
    import varnel_core
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    table = varnel_core.VarnelDataFrame()
    def load(path):
        console, sys.stdout = sys.stdout, io.StringIO()
        try:
            return table.read_csv(path), sys.stdout.getvalue().splitlines()
        finally:
            sys.stdout = console
""")


def run_child(body, *arguments, cpus="all", timeout=60):
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body), cpus, *map(str, arguments)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def start_child(body, *arguments, cpus="all"):
    return subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body), cpus, *map(str, arguments)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONUNBUFFERED="1"),
    )


FEEDING_THREAD = """
    rows = int(sys.argv[3])
    text = ("a,b\\n" + "".join(f"{row},{row * 0.5}\\n" for row in range(rows))).encode()
    if sys.argv[2] == "pipe":
        read_end, write_end = os.pipe()
        path = f"/dev/fd/{read_end}"
        def feed():
            with os.fdopen(write_end, "wb") as writer:
                writer.write(text)
    else:
        path = sys.argv[4]
        os.mkfifo(path)
        def feed():
            with open(path, "wb") as writer:  # waits for the load to open the other end
                writer.write(text)
    feeder = threading.Thread(target=feed)
    feeder.start()
    snapshot, lines = load(path)
    feeder.join()
    data = snapshot["data"]
    print(json.dumps([table.shape(), sum(data["a"]), sum(data["b"]), lines[-1]]))
"""


@pytest.mark.parametrize("rows", [10, 100_000], ids=["small", "larger than the pipe buffer"])
@pytest.mark.parametrize("kind", ["pipe", "fifo"])
@pytest.mark.parametrize("cpus", ["all", "one"])
def test_a_pipe_fed_by_a_thread_of_the_caller_loads_whole(tmp_path, kind, rows, cpus):
    completed = run_child(FEEDING_THREAD, kind, rows, tmp_path / "fifo.csv", cpus=cpus)
    assert completed.returncode == 0, completed.stderr
    shape, sum_a, sum_b, summary = json.loads(completed.stdout)
    assert shape == [rows, 2]
    assert (sum_a, sum_b) == (sum(range(rows)), sum(row * 0.5 for row in range(rows)))
    assert summary == f"C++:  {rows}  satır ve  2  sütun başarıyla okundu."


INTERRUPTIBLE_LOAD = """
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("loading", flush=True)
    try:
        snapshot, lines = load(sys.argv[2])
        print("returned", table.shape())
    except KeyboardInterrupt:
        print("interrupted", table.shape())
"""


def interrupt(child, after, timeout=20):
    """SIGINT `after` seconds after the child started loading; what it printed."""
    assert child.stdout.readline().strip() == "loading"
    time.sleep(after)
    child.send_signal(signal.SIGINT)
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
    assert child.returncode == 0, err
    return out


def write_wide(path, columns):
    with open(path, "w") as file:
        file.write(",".join(f"c{c}" for c in range(columns)) + "\n")
        for row in range(2):
            file.write(",".join(str(row + c % 7) for c in range(columns)) + "\n")


def test_a_header_of_hundreds_of_thousands_of_names_loads(tmp_path):
    columns = 300_000
    path = tmp_path / "wide.csv"
    write_wide(path, columns)
    body = """
        snapshot, lines = load(sys.argv[2])
        print(json.dumps([table.shape(), len(snapshot["columns"]), sum(snapshot["data"]["c299999"])]))
    """
    # Quadratic in the columns, this took half a minute with the workers.
    completed = run_child(body, path, timeout=30)
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == [[2, columns], columns, 299_999 % 7 * 2 + 1]


@pytest.mark.parametrize("cpus", ["all", "one"])
def test_sigint_ends_the_load_of_a_million_columns(tmp_path, cpus):
    path = tmp_path / "wide.csv"
    write_wide(path, 1_000_000)
    out = interrupt(start_child(INTERRUPTIBLE_LOAD, path, cpus=cpus), after=0.3)
    assert out.startswith("interrupted"), out


def test_sigint_ends_a_blocked_open_of_a_fifo(tmp_path):
    fifo = tmp_path / "no writer.csv"
    os.mkfifo(fifo)
    # The open waits for a writer that never comes: SIGINT, not "cannot open".
    out = interrupt(start_child(INTERRUPTIBLE_LOAD, fifo, cpus="one"), after=0.5)
    assert out.startswith("interrupted (0, 0)"), out


def drain(descriptor, stop):
    """Reads whatever comes, as a second reader of the same FIFO, until stopped."""
    while not stop.is_set():
        try:
            os.read(descriptor, 1 << 16)
        except BlockingIOError:
            time.sleep(0.0001)


@pytest.mark.parametrize("cpus", ["all", "one"])
def test_sigint_ends_the_load_of_a_fifo_that_another_reader_drains(tmp_path, cpus):
    fifo = tmp_path / "shared.csv"
    os.mkfifo(fifo)
    for _ in range(5):
        child = start_child(INTERRUPTIBLE_LOAD, fifo, cpus=cpus)
        writer = os.open(fifo, os.O_WRONLY)  # once the child has opened it
        other = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        stop = threading.Event()
        drainer = threading.Thread(target=drain, args=(other, stop))
        drainer.start()
        try:
            os.write(writer, b"a,b\n")
            deadline = time.monotonic() + 0.3
            while time.monotonic() < deadline:
                os.write(writer, b"1,2\n")  # the readers race for each line
                time.sleep(0.0005)
            out = interrupt(child, after=0)
        finally:
            stop.set()
            drainer.join()
            os.close(other)
            os.close(writer)
        assert out.startswith("interrupted"), out


DAEMON_LOAD = """
    import time
    path = sys.argv[2]
    if sys.argv[3] == "stalled fifo":
        os.mkfifo(path)
        writer = os.open(path, os.O_RDWR)  # a writer that writes a little, then nothing
        os.write(writer, b"a,b\\n1,2\\n")
    threading.Thread(target=load, args=(path,), daemon=True).start()
    time.sleep(float(sys.argv[4]))
    # load() redirects sys.stdout meanwhile, so shutdown flushes that one, not this pipe
    print("main thread ends", file=sys.__stdout__, flush=True)
"""


@pytest.mark.parametrize("cpus", ["all", "one"])
@pytest.mark.parametrize("case", ["stalled fifo", "large file"])
def test_the_interpreter_exits_while_a_daemon_thread_loads(tmp_path, case, cpus):
    path = tmp_path / "daemon.csv"
    if case == "large file":
        path.write_text("a,b,c\n" + "1.25,-3.5,7\n" * 3_000_000)
    for wait in (0.05, 0.3):
        completed = run_child(DAEMON_LOAD, path, case, wait, cpus=cpus, timeout=60)
        assert completed.returncode == 0, completed.stderr
        assert completed.stdout.strip() == "main thread ends"
        assert "terminate" not in completed.stderr and "Fatal" not in completed.stderr, completed.stderr
        if case == "stalled fifo":
            path.unlink()
