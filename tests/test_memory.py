"""Repeated use must not leak: process memory stays flat after warm-up, and every
object handed to Python is owned by the caller alone."""

import contextlib
import gc
import os
import subprocess
import sys

import varnel_core


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/self/status")


def exercise(path: str, rounds: int) -> None:
    table = varnel_core.VarnelDataFrame()
    for _ in range(rounds):
        table.read_csv(path)
        table.get_column("a")
        table.get_column("missing")
        table.count_nan("b")
        table.describe()
        table.filter_by("a", 1.0).filter_by("b", 2.0)
        table.auto_preprocess()
        varnel_core.get_mean([1.0, 2.0, 3.0])
        varnel_core.get_mean(x for x in range(10))


@contextlib.contextmanager
def quiet():
    """Console lines go to /dev/null: a capture buffer would grow with them."""
    with open(os.devnull, "w") as sink:
        original, sys.stdout = sys.stdout, sink
        try:
            yield
        finally:
            sys.stdout = original


def growth_over_repetitions(small: str, large: str) -> int:
    """Resident memory gained (KiB) over thousands of rounds, after a warm-up:
    the least of three such stretches. A leak grows memory in every stretch;
    the allocator's own caches move it either way now and then, by megabytes
    under AddressSanitizer, whose quarantine holds freed blocks for a while."""
    with quiet():
        exercise(small, 200)
        exercise(large, 2)
        growths = []
        for _ in range(3):
            gc.collect()
            before = resident_kib()
            exercise(small, 5_000)
            exercise(large, 3)
            gc.collect()
            growths.append(resident_kib() - before)
        return min(growths)


def in_fresh_interpreter(function: str, *arguments: str) -> int:
    """Runs a function of this file in a child interpreter that imports nothing
    but the module, and returns the int it gives. The thread pools of libraries
    that other tests load (Arrow consumers, worker clusters) allocate, and make
    cyclic garbage, on their own, which would blur what is measured here."""
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import test_memory; "
        f"print(test_memory.{function}(*sys.argv[2:]))"
    )
    result = subprocess.run(
        [sys.executable, "-c", code, os.path.dirname(__file__), *arguments],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    return int(result.stdout.split()[-1])


def test_repetition_does_not_grow_memory(write_csv):
    small = write_csv("a,b,c\n1,2,x\n1,,3\nNaN,2,4\n")
    large = write_csv("a,b\n" + "1.5,2\n,2\n" * 100_000)
    grown = in_fresh_interpreter("growth_over_repetitions", small, large)
    # Measured growth without a leak is 0 KiB; one leaked float per round would add
    # over 150 KiB to each stretch.
    assert grown < 128, f"resident memory grew by {grown} KiB"


def test_returned_objects_are_owned_by_the_caller_alone(write_csv):
    table = varnel_core.VarnelDataFrame()
    with quiet():
        snapshot = table.read_csv(write_csv("ab,cd\n1.5,2.5\n3.5,4.5\n"))
        column = table.get_column("ab")
    statistics = table.describe()
    shape = table.shape()
    # getrefcount counts its own argument too, so 2 means one owner. The counts are
    # taken outside the asserts: assertion rewriting holds references of its own.
    owned = [
        sys.getrefcount(snapshot),
        sys.getrefcount(column),
        sys.getrefcount(statistics),
        sys.getrefcount(shape),
        sys.getrefcount(snapshot["columns"]),
        sys.getrefcount(snapshot["data"]),
        sys.getrefcount(snapshot["data"]["ab"]),
        sys.getrefcount(statistics["ab"]),
    ]
    owned += [sys.getrefcount(column[i]) for i in range(len(column))]
    owned += [sys.getrefcount(snapshot["data"]["cd"][i]) for i in range(2)]
    owned += [sys.getrefcount(statistics["cd"][key]) for key in ("count", "max", "mean", "min", "std")]
    assert owned == [2] * len(owned)


def cycles_after_repetitions(path: str) -> int:
    """Objects the collector finds in cycles after 50 rounds run with it off."""
    gc.collect()
    gc.disable()
    try:
        with quiet():
            exercise(path, 50)
        return gc.collect()
    finally:
        gc.enable()


def test_no_cycles_left_behind(write_csv):
    assert in_fresh_interpreter("cycles_after_repetitions", write_csv("a,b\n1,2\n,3\n")) == 0
