"""A line far longer than the loader's chunks: header `a,b`, then `1,2,`
followed by surplus `3,` cells (ignored, past the last name). It loads with
memory in proportion to the line, not to what a value per byte of it would
need (the line holds two values), over 1 GiB too; and Ctrl-C ends its load
promptly wherever the load is: reading the line, parsing it, or reading
/dev/zero, whose one line never ends. Each load runs in a child process."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from helpers import under_memory_checker

pytestmark = pytest.mark.skipif(
    under_memory_checker(), reason="address space and timings of the checker's own, not the module's"
)

MIB = 1 << 20


def write_long_line(path, surplus_mib):
    """`a,b` / `1,2,` and `surplus_mib` MiB of `3,` cells, then a newline."""
    piece = b"3," * (MIB // 2)
    with open(path, "wb") as out:
        out.write(b"a,b\n1,2,")
        for _ in range(surplus_mib):
            out.write(piece)
        out.write(b"\n")
    return path


@pytest.fixture(scope="module")
def line_over_1_gib(tmp_path_factory):
    path = write_long_line(tmp_path_factory.mktemp("long") / "line_1100_mib.csv", 1100)
    yield path
    path.unlink()


@pytest.fixture(scope="module")
def line_of_900_mib(tmp_path_factory):
    path = write_long_line(tmp_path_factory.mktemp("long") / "line_900_mib.csv", 900)
    yield path
    path.unlink()


# Loads argv[1] (on one CPU when argv[2] is "one") and prints the shape, the
# two columns, and the address space reserved at the peak of the load per byte
# of the file, beyond the peak of an earlier load of a small file of the same
# shape over 1 MiB (so that the workers' blocks and stacks count in neither).
PEAK_CHILD = textwrap.dedent("""
    import io, os, sys
    import varnel_core

    def peak():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmPeak:"):
                    return int(line.split()[1]) * 1024

    if sys.argv[2] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    table = varnel_core.VarnelDataFrame()
    sys.stdout = io.StringIO()
    table.read_csv(sys.argv[3])
    before = peak()
    table.read_csv(sys.argv[1])
    reserved = peak() - before
    sys.stdout = sys.__stdout__
    print(table.shape(), table.get_column("a"), table.get_column("b"))
    print(reserved / os.path.getsize(sys.argv[1]))
""")


def load_and_measure(path, cpus, small):
    result = subprocess.run(
        [sys.executable, "-c", PEAK_CHILD, str(path), cpus, str(small)],
        capture_output=True,
        text=True,
        timeout=300,
        # One allocator arena: each thread's own would reserve tens of MiB at
        # its first allocation, whichever load that comes in.
        env=dict(os.environ, MALLOC_ARENA_MAX="1"),
    )
    assert result.returncode == 0, result.stderr
    table, per_byte = result.stdout.splitlines()[-2:]
    return table, float(per_byte)


LOADED = "(1, 2) [1.0] [2.0]"


@pytest.mark.parametrize("cpus", ["all", "one"])
def test_a_long_line_reserves_at_most_2_5_bytes_per_byte(tmp_path, cpus):
    line = write_long_line(tmp_path / "line.csv", 64)
    small = write_long_line(tmp_path / "small.csv", 2)
    table, per_byte = load_and_measure(line, cpus, small)
    assert table.endswith(LOADED)
    # The line's bytes and their index; a value per byte would be 20 or more.
    assert per_byte <= 2.5


@pytest.mark.slow
def test_a_line_over_1_gib_loads(line_over_1_gib, tmp_path):
    table, per_byte = load_and_measure(line_over_1_gib, "all", write_long_line(tmp_path / "small.csv", 2))
    assert table.endswith(LOADED)
    assert per_byte <= 2.5


# Loads argv[1] (on one CPU when argv[2] is "one"); its SIGINT handler notes
# when it ran and the memory then resident. Prints "stopped", when the handler
# ran and when the load had ended (CLOCK_MONOTONIC, one clock for every
# process), and the seconds that freeing the memory the stop gave back takes
# by itself; or "returned".
STOP_CHILD = textwrap.dedent("""
    import os, signal, sys, time
    import varnel_core

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    if sys.argv[2] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    table = varnel_core.VarnelDataFrame()
    handled = []

    def handler(signum, frame):
        handled.append((time.monotonic(), resident()))
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    try:
        table.read_csv(sys.argv[1])
        print("returned", flush=True)
    except KeyboardInterrupt:
        ended = time.monotonic()
        held = bytearray(b"\\x01") * max(0, handled[0][1] - resident())
        start = time.monotonic()
        del held
        print("stopped", handled[0][0], ended, time.monotonic() - start, table.shape(), flush=True)
""")

# Generous: the loads stop within a few ms beyond freeing, but a busy machine
# (a load average of five) stretched one to 0.17 s; a parse of the whole line,
# or a read of hundreds of MB, without a look for a stop took 0.5 to 0.7 s.
STOP_BOUND_SECONDS = 0.3


def start_stop_child(path, cpus):
    child = subprocess.Popen(
        [sys.executable, "-c", STOP_CHILD, str(path), cpus],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONUNBUFFERED="1"),
    )
    assert "okunuyor" in child.stdout.readline()
    return child


def finish(child):
    try:
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err
    return out


def stop_delay(path, cpus, after):
    """Seconds from SIGINT, sent `after` seconds into the load, to its end,
    less the time that freeing what it made takes by itself; and the shape the
    table was left with."""
    child = start_stop_child(path, cpus)
    time.sleep(after)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out = finish(child)
    words = out.split(maxsplit=4)
    assert words[0] == "stopped", out
    handled, ended, freeing = map(float, words[1:4])
    assert sent <= handled <= ended
    return ended - sent - freeing, words[4].strip()


def least_stop_delay(path, cpus, after):
    """stop_delay's least of two tries: a load that never looks for a stop is
    slow every time, while a busy machine stretches a prompt stop only now and
    then."""
    first = stop_delay(path, cpus, after)
    if first[0] < STOP_BOUND_SECONDS:
        return first
    return min(first, stop_delay(path, cpus, after))


@pytest.fixture(scope="module")
def full_load_seconds(line_of_900_mib):
    """Seconds that a whole load of the 900 MiB line takes, by CPUs: the
    fastest of three, so that a signal placed on it comes within the load."""
    seconds = {}
    for cpus in ("all", "one"):
        runs = []
        for _ in range(3):
            child = start_stop_child(line_of_900_mib, cpus)
            start = time.monotonic()
            assert finish(child).splitlines()[-1] == "returned"
            runs.append(time.monotonic() - start)
        seconds[cpus] = min(runs)
    return seconds


@pytest.mark.slow
@pytest.mark.parametrize("cpus", ["all", "one"])
@pytest.mark.parametrize("share", [0.2, 0.6], ids=["reading the line", "parsing it"])
def test_sigint_ends_the_load_of_a_long_line_promptly(line_of_900_mib, full_load_seconds, cpus, share):
    delay, shape = least_stop_delay(line_of_900_mib, cpus, share * full_load_seconds[cpus])
    assert delay < STOP_BOUND_SECONDS
    assert shape == "(0, 2)"  # the header, and nothing of the line


@pytest.mark.slow
@pytest.mark.parametrize("cpus", ["all", "one"])
def test_sigint_ends_a_load_of_dev_zero_promptly(cpus):
    # Reads of hundreds of MB by then, when each read took what room there was.
    delay, shape = least_stop_delay("/dev/zero", cpus, 0.8)
    assert delay < STOP_BOUND_SECONDS
    assert shape == "(0, 0)"  # not even a header
