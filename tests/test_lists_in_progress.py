"""Python code that runs in the middle of a call never reaches a list the call
is still filling. Such a list is as long as its final size (or its column's
capacity) with its later slots still empty: reading or iterating one crashes
the interpreter, and changing one frees or moves memory the call still fills.
Python code runs during read_csv, get_column and auto_preprocess in a console
report, a signal handler, a collection (started by any allocation, with
gc.callbacks and __del__ methods) and another thread, while the call waits or
gives other threads their turn at the interpreter lock.

Each case runs in a child interpreter that walks every object the collector
knows at those moments, touching each list's length, last item and items; the
child must end normally, having walked, with the table and the snapshot whole."""

import json
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.slow

ROWS = 300_000

# argv: call, how Python code runs, CPUs ("all" or "one"), the CSV file, a
# FIFO path. Prints, as JSON, how many walks ran during the call, the shape,
# and the sum and length of every list the call returned.
CHILD = textwrap.dedent(r"""
    import gc, io, json, os, signal, sys, threading, time
    import varnel_core

    call, how, cpus, path, fifo = sys.argv[1:6]
    if cpus == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

    walks = 0
    def walk():
        # Every list the collector hands out: its length, its last item, each item.
        global walks
        walks += 1
        for o in gc.get_objects():
            if type(o) is list:
                if len(o):
                    o[-1]
                for item in o:
                    pass

    class WalkingOnReport(io.StringIO):
        def write(self, text):
            if "double'a" in text:
                walk()
            return super().write(text)

    kept = []
    class CollectingSoonAfterReport(io.StringIO):
        # Leaves a collection due at the next allocation of a tracked object,
        # which comes from the call itself (a list it makes, say): far more
        # allocations than the threshold, and no free lists to reuse, so that
        # the call's next list is a new allocation.
        def write(self, text):
            written = super().write(text)
            gc.disable()
            kept.append([[] for _ in range(200)])
            gc.enable()
            return written

    table = varnel_core.VarnelDataFrame()
    if call != "read_csv":
        sys.stdout = io.StringIO()
        table.read_csv(path)
        sys.stdout = sys.__stdout__

    source = path
    if call == "read_csv" and how == "thread":
        # The load waits on a FIFO that a thread feeds in bursts.
        with open(path, "rb") as file:
            content = file.read()
        os.mkfifo(fifo)
        source = fifo
        def feed():
            with open(fifo, "wb") as writer:
                for start in range(0, len(content), 1 << 20):
                    writer.write(content[start:start + (1 << 20)])
                    writer.flush()
                    time.sleep(0.02)
        threading.Thread(target=feed).start()

    stop = threading.Event()
    if how == "collection":
        gc.set_threshold(1)
        gc.callbacks.append(lambda phase, info: walk() if phase == "start" else None)
    elif how == "signal":
        def walk_and_rearm(signum, frame):
            walk()
            # Armed again only now: a handler that the next signal
            # interrupted would nest without end.
            signal.setitimer(signal.ITIMER_REAL, 0.002)
        signal.signal(signal.SIGALRM, walk_and_rearm)
        signal.setitimer(signal.ITIMER_REAL, 0.002)
    elif how == "thread":
        # Turns as short as the interpreter allows, so that a short call gives some.
        sys.setswitchinterval(0.0005)
        def keep_walking():
            while not stop.is_set():
                walk()
        walker = threading.Thread(target=keep_walking)
        walker.start()
        while walks == 0:
            time.sleep(0.001)

    sys.stdout = {"report": WalkingOnReport, "collection": CollectingSoonAfterReport}.get(how, io.StringIO)()
    walks_before = walks
    # A call may end before another thread's first turn comes (one short
    # call on one CPU): it is made again, up to a point, until one has walked.
    for attempt in range(20):
        if call == "read_csv":
            result = table.read_csv(source)
            break  # the FIFO is read once
        elif call == "get_column":
            result = table.get_column("b")
        else:
            result = table.auto_preprocess()
        if walks != walks_before:
            break
    walked = walks - walks_before
    if call == "get_column":
        result = {"columns": ["b"], "data": {"b": result}}

    signal.signal(signal.SIGALRM, signal.SIG_IGN)
    signal.setitimer(signal.ITIMER_REAL, 0)
    gc.callbacks.clear()
    stop.set()
    sys.stdout = sys.__stdout__
    data = result["data"]
    print(json.dumps([walked, table.shape(), result["columns"],
                      {name: [len(values), sum(values)] for name, values in data.items()}]))
""")


def write_table(path):
    """a, b, c over ROWS rows; b holds an unreadable cell at a few rows late in
    the file (its report runs Python code while the floats are half made)."""
    bad_rows = {ROWS - 50_000, ROWS - 20_000, ROWS - 5}
    lines = ["a,b,c"]
    for row in range(ROWS):
        lines.append(f"{row},{'x' if row in bad_rows else row * 0.5},{row % 7}")
    path.write_text("\n".join(lines) + "\n")
    sums = {"a": sum(range(ROWS)), "b": sum(row * 0.5 for row in range(ROWS) if row not in bad_rows)}
    return sums, len(bad_rows)


CASES = [
    ("read_csv", "report"),
    ("read_csv", "collection"),
    ("read_csv", "signal"),
    ("read_csv", "thread"),
    ("get_column", "collection"),
    ("get_column", "signal"),
    ("get_column", "thread"),
    ("auto_preprocess", "collection"),
    ("auto_preprocess", "signal"),
    ("auto_preprocess", "thread"),
]


@pytest.mark.parametrize("cpus", ["all", "one"])
@pytest.mark.parametrize("call, how", CASES)
def test_python_code_during_a_call_meets_only_whole_lists(tmp_path, call, how, cpus):
    path = tmp_path / "table.csv"
    sums, bad = write_table(path)
    completed = subprocess.run(
        [sys.executable, "-c", CHILD, call, how, cpus, str(path), str(tmp_path / "fifo.csv")],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert completed.returncode == 0, (completed.returncode, completed.stderr[-3000:])
    walked, shape, columns, lists = json.loads(completed.stdout)
    assert walked > 0
    assert shape == [ROWS, 3]
    if call == "read_csv":
        assert columns == ["a", "b", "c"]
        assert lists["a"] == [ROWS, sums["a"]]
        assert lists["b"][0] == ROWS and lists["b"][1] != lists["b"][1]  # NaN where the cells were bad
    elif call == "get_column":
        assert lists["b"][0] == ROWS and lists["b"][1] != lists["b"][1]
    else:
        mean = sums["b"] / (ROWS - bad)
        assert lists["b"] == [ROWS, pytest.approx(sums["b"] + bad * mean)]
        assert lists["a"] == [ROWS, sums["a"]]
