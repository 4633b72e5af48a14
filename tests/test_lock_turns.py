"""Long calls let other threads have the interpreter lock about as often as the
interpreter itself would (every sys.getswitchinterval(), 5 ms by default):
read_csv while it parses and makes the snapshot's floats, get_column and
auto_preprocess while they make their lists. A thread that sleeps 5 ms in a loop
never waits long for its turn, with the load's workers and on one CPU, and
while two other threads load at once. The table stays busy meanwhile
(tests/test_busy_table.py), as during a load's waits.

The wait is timing, so a generous bound, in child processes, and not under the sanitizers
or valgrind (which slow the floats many times over)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.slow

timing = pytest.mark.skipif(
    os.environ.get("PYTHONMALLOC", "").startswith("malloc") or "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="a timing bound means nothing under the sanitizers or valgrind",
)

ROWS = 10_000_000
LONGEST_WAIT = 0.050

# argv: call, CPUs ("all" or "one"), the CSV file. A thread sleeps 5 ms at a
# time and notes when it wakes; the call runs from its first console report to
# its return. Prints, as JSON, the longest the thread waited within that span,
# the span, and the length of the column the call returned.
CHILD = textwrap.dedent(r"""
    import io, json, os, sys, threading, time
    import varnel_core

    call, cpus, path = sys.argv[1:4]
    if cpus == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    table = varnel_core.VarnelDataFrame()
    if call != "read_csv":
        sys.stdout = io.StringIO()
        table.read_csv(path)
        sys.stdout = sys.__stdout__

    woke = []
    stop = threading.Event()
    def sleeper():
        while not stop.is_set():
            time.sleep(0.005)
            woke.append(time.perf_counter())
    thread = threading.Thread(target=sleeper)
    thread.start()
    time.sleep(0.05)

    class Console(io.StringIO):
        first = None
        def write(self, text):
            if self.first is None:
                self.first = time.perf_counter()
            return super().write(text)

    sys.stdout = Console()
    if call == "read_csv":
        result = table.read_csv(path)["data"]["a"]
    elif call == "get_column":
        result = table.get_column("a")
    else:
        result = table.auto_preprocess()["data"]["a"]
    end = time.perf_counter()
    start = sys.stdout.first
    sys.stdout = sys.__stdout__
    time.sleep(0.02)  # a wake after the end closes the last wait
    stop.set()
    thread.join()
    # Each wait between two wakes, cut to the span of the call.
    longest = max(min(b, end) - max(a, start) for a, b in zip(woke, woke[1:]) if b > start and a < end)
    print(json.dumps([longest, end - start, len(result)]))
""")


def write_column(path, rows):
    """One column of `rows` values, one in a thousand missing ("nan")."""
    block = "".join("nan\n" if i == 999 else f"{i % 97}.{i:03d}\n" for i in range(1000))
    with open(path, "w") as file:
        file.write("a\n")
        file.write(block * (rows // 1000))
    return path


@pytest.fixture(scope="module")
def long_column(tmp_path_factory):
    return write_column(tmp_path_factory.mktemp("turns") / "long.csv", ROWS)


@timing
@pytest.mark.parametrize("cpus", ["all", "one"])
@pytest.mark.parametrize("call", ["read_csv", "get_column", "auto_preprocess"])
def test_a_sleeping_thread_gets_its_turn_during_a_long_call(long_column, call, cpus):
    completed = subprocess.run(
        [sys.executable, "-c", CHILD, call, cpus, str(long_column)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert completed.returncode == 0, completed.stderr
    longest, span, length = json.loads(completed.stdout)
    assert length == ROWS
    assert longest <= LONGEST_WAIT, f"waited {longest * 1000:.0f} ms in a call of {span * 1000:.0f} ms"


# argv: CPUs ("two" or "one"), rounds, the CSV file. Two threads load the file
# into a table each, at once, round after round, while a third sleeps 5 ms at
# a time; each round's results are freed after both loads have returned. Prints,
# as JSON, the longest the sleeper waited while both loaded (from the later
# first report to the earlier return), the spans, and the loads' column lengths.
TWO_LOADS_CHILD = textwrap.dedent(r"""
    import io, json, os, sys, threading, time
    import varnel_core

    cpus, rounds, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[:2] if cpus == "two" else allowed[:1])

    woke = []
    stop = threading.Event()
    def sleeper():
        while not stop.is_set():
            time.sleep(0.005)
            woke.append(time.perf_counter())

    first, ends = {}, []
    class Console(io.StringIO):
        def write(self, text):
            first.setdefault(threading.get_ident(), time.perf_counter())
            return super().write(text)

    start_round = threading.Barrier(3)
    end_round = threading.Barrier(3)
    lengths = []
    def load():
        table = varnel_core.VarnelDataFrame()
        for _ in range(rounds):
            start_round.wait()
            snapshot = table.read_csv(path)
            ends.append(time.perf_counter())
            end_round.wait()
            lengths.append(len(snapshot["data"]["c9"]))
            del snapshot  # freeing holds the lock: outside the spans

    thread = threading.Thread(target=sleeper)
    thread.start()
    sys.stdout = Console()
    loads = [threading.Thread(target=load) for _ in range(2)]
    for load_thread in loads:
        load_thread.start()
    spans = []
    for _ in range(rounds):
        first.clear()
        ends.clear()
        time.sleep(0.05)
        start_round.wait()
        end_round.wait()
        spans.append((max(first.values()), min(ends)))
    for load_thread in loads:
        load_thread.join()
    sys.stdout = sys.__stdout__
    stop.set()
    thread.join()
    # Each wait between two wakes, cut to the span of its round.
    longest = max(
        min(b, end) - max(a, start)
        for start, end in spans
        for a, b in zip(woke, woke[1:])
        if b > start and a < end
    )
    print(json.dumps([longest, [end - start for start, end in spans], lengths]))
""")

WIDE_ROWS = 1_000_000
ROUNDS = 8
TRIES = 3
LONGEST_WAIT_BESIDE_TWO_LOADS = 0.035


@pytest.fixture(scope="module")
def wide_file(tmp_path_factory):
    """WIDE_ROWS rows of ten columns, numbers with six decimals."""
    block = "".join(
        ",".join(f"{(i * 7 + j) % 1000}.{(i * 31 + j * 17) % 1_000_000:06d}" for j in range(10)) + "\n"
        for i in range(1000)
    )
    path = tmp_path_factory.mktemp("turns") / "wide.csv"
    with open(path, "w") as file:
        file.write(",".join(f"c{j}" for j in range(10)) + "\n")
        file.write(block * (WIDE_ROWS // 1000))
    return path


# Two loads at once pass the lock between them at their turns and waits; the
# sleeper must still get a turn about as soon as beside one load. Least of the
# tries, so that a busy machine does not fail it; on one or two CPUs, where the
# loads' threads crowd the sleeper most.
@timing
@pytest.mark.parametrize("cpus", ["two", "one"])
def test_a_sleeping_thread_gets_its_turn_while_two_threads_load(wide_file, cpus):
    waits = []
    for _ in range(TRIES):
        completed = subprocess.run(
            [sys.executable, "-c", TWO_LOADS_CHILD, cpus, str(ROUNDS), str(wide_file)],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert completed.returncode == 0, completed.stderr
        longest, spans, lengths = json.loads(completed.stdout)
        assert lengths == [WIDE_ROWS] * (2 * ROUNDS)
        assert min(spans) > 0, spans  # the two loads overlapped in every round
        waits.append(longest)
        if longest <= LONGEST_WAIT_BESIDE_TWO_LOADS:
            break
    assert min(waits) <= LONGEST_WAIT_BESIDE_TWO_LOADS, f"waited {[round(w * 1000) for w in waits]} ms"


# argv: the long call, the other thread's call, CPUs, the CSV file. Turns as
# short as the interpreter allows, so that there are many. From the long
# call's first report until it has returned, another thread makes its call on
# the same table again and again. Prints, as JSON, the other thread's outcomes
# (a refusal, "ran", or for get_column the length and NaN count of what it
# got), and the length and NaN count of the long call's column.
BUSY_CHILD = textwrap.dedent(r"""
    import io, json, math, os, sys, threading
    import varnel_core

    outer, inner, cpus, path = sys.argv[1:5]
    if cpus == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    sys.setswitchinterval(0.0005)
    table = varnel_core.VarnelDataFrame()
    sys.stdout = io.StringIO()
    if outer != "read_csv":
        table.read_csv(path)

    def column_state(column):
        return f"column {len(column)} {sum(1 for v in column if math.isnan(v))}"

    inside = threading.Event()
    done = threading.Event()
    outcomes = {}
    def other():
        inside.wait()
        while not done.is_set():
            try:
                if inner == "get_column":
                    outcome = column_state(table.get_column("a"))
                else:
                    table.auto_preprocess()
                    outcome = "ran"
            except RuntimeError as error:
                outcome = str(error)
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
    thread = threading.Thread(target=other)
    thread.start()

    class Console(io.StringIO):
        def write(self, text):
            inside.set()
            return super().write(text)
    sys.stdout = Console()
    if outer == "read_csv":
        column = table.read_csv(path)["data"]["a"]
    elif outer == "get_column":
        column = table.get_column("a")
    else:
        column = table.auto_preprocess()["data"]["a"]
    done.set()
    thread.join()
    sys.stdout = sys.__stdout__
    print(json.dumps([outcomes, column_state(column)]))
""")

BUSY = "VarnelDataFrame is busy: another call on this table is in progress"
ROWS_BESIDE = 1_000_000


# The other thread's call is refused while the long one runs. Once it has
# returned (before the other thread sees that it has) the call runs, and finds
# the table whole: had it run in the middle, it would have seen part of a load
# or of a fill, or changed the column the long call was still copying.
@pytest.mark.parametrize("cpus", ["all", "one"])
@pytest.mark.parametrize(
    "outer, inner, afterwards",
    [
        ("read_csv", "get_column", f"column {ROWS_BESIDE} {ROWS_BESIDE // 1000}"),
        ("auto_preprocess", "get_column", f"column {ROWS_BESIDE} 0"),
        ("get_column", "auto_preprocess", "ran"),
    ],
    ids=["get_column in read_csv", "get_column in auto_preprocess", "auto_preprocess in get_column"],
)
def test_another_threads_call_in_a_turn_meets_the_busy_rule(tmp_path, outer, inner, afterwards, cpus):
    path = write_column(tmp_path / "column.csv", ROWS_BESIDE)
    completed = subprocess.run(
        [sys.executable, "-c", BUSY_CHILD, outer, inner, cpus, str(path)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert completed.returncode == 0, completed.stderr
    outcomes, column = json.loads(completed.stdout)
    assert outcomes.get(BUSY, 0) > 0, outcomes
    assert set(outcomes) <= {BUSY, afterwards}, outcomes
    missing = 0 if outer == "auto_preprocess" else ROWS_BESIDE // 1000
    assert column == f"column {ROWS_BESIDE} {missing}"


# A daemon thread makes long calls on a loaded table, one after the other,
# while the main thread ends: the interpreter shuts down in one of their turns.
DAEMON_CHILD = textwrap.dedent(r"""
    import io, sys, threading, time
    import varnel_core

    table = varnel_core.VarnelDataFrame()
    sys.stdout = io.StringIO()
    table.read_csv(sys.argv[1])
    def calls():
        while True:
            table.get_column("a")
            table.auto_preprocess()
    threading.Thread(target=calls, daemon=True).start()
    time.sleep(float(sys.argv[2]))
    print("main thread ends", file=sys.__stdout__)
""")


@pytest.mark.parametrize("wait", [0.05, 0.3])
def test_the_interpreter_exits_while_a_daemon_thread_makes_long_calls(tmp_path, wait):
    path = write_column(tmp_path / "column.csv", 3_000_000)
    completed = subprocess.run(
        [sys.executable, "-c", DAEMON_CHILD, str(path), str(wait)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == "main thread ends"
    assert "Fatal" not in completed.stderr and "terminate" not in completed.stderr, completed.stderr


# The same, with the interpreter giving up its lock while it shuts down: an
# object freed then sleeps, as a flush to a slow pipe would. A daemon thread
# that waits for the lock in a turn, or whose report's write waits for it, then
# wakes into a shutdown, which in CPython 3.13 ends the thread (pthread_exit)
# by unwinding its stack through the module's frames.
SHUTDOWN_CHILD = textwrap.dedent(r"""
    import gc, io, os, sys, threading, time
    import varnel_core

    path, where = sys.argv[1:3]
    table = varnel_core.VarnelDataFrame()
    class Console(io.StringIO):
        def write(self, text, sleep=time.sleep):
            if where == "in a report":
                sleep(0.2)  # gives up the lock
            return super().write(text)
    sys.stdout = Console()
    if where != "in a load":
        table.read_csv(path)

    class FreedInShutdown:
        def __del__(self, sleep=time.sleep):
            sleep(0.5)
    gc.disable()
    cycle = FreedInShutdown()
    cycle.itself = cycle
    del cycle  # collected by the interpreter's last collection, in shutdown

    def calls():
        while True:
            if where == "in a load":
                table.read_csv(path)
            else:
                table.get_column("a")
                table.auto_preprocess()
    threading.Thread(target=calls, daemon=True).start()
    time.sleep(0.1)
    print("main thread ends", file=sys.__stdout__)
""")


@pytest.mark.parametrize("where", ["in a turn", "in a report", "in a load"])
def test_a_daemon_thread_that_wakes_into_the_interpreters_shutdown_is_parked(tmp_path, where):
    path = write_column(tmp_path / "column.csv", 3_000_000)
    completed = subprocess.run(
        [sys.executable, "-c", SHUTDOWN_CHILD, str(path), where],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == "main thread ends"
    assert completed.stderr == ""
