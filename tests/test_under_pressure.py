"""Loads under pressure, each in a child process: an address space too small
for the load (MemoryError, never an ended process) and threads the system
refuses (the load makes do with fewer, or with the calling thread alone)."""

import array
import contextlib
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest
import varnel_core
from helpers import under_memory_checker

pytestmark = pytest.mark.skipif(
    under_memory_checker(),
    reason="address-space limits and a preloaded shim say nothing under a memory checker",
)

CHILD_PRELUDE = textwrap.dedent(
    """
    import array, contextlib, hashlib, io, json, os, resource, sys
    import varnel_core
    table = varnel_core.VarnelDataFrame()

    def quiet(call, *args):
        with contextlib.redirect_stdout(io.StringIO()):
            return call(*args)

    def digests(data):
        return {name: hashlib.sha256(array.array("d", values).tobytes()).hexdigest()
                for name, values in data.items()}
    """
)


def digests(data) -> dict[str, str]:
    """Each column's values, bit for bit (NaN payloads and -0.0 included)."""
    return {
        name: hashlib.sha256(array.array("d", values).tobytes()).hexdigest() for name, values in data.items()
    }


def run_child(body: str, env_extra=None, cpus=None) -> subprocess.CompletedProcess:
    env = dict(os.environ, **(env_extra or {}))
    prelude = CHILD_PRELUDE
    if cpus is not None:
        prelude += f"os.sched_setaffinity(0, {sorted(cpus)!r})\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(body)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture(scope="module")
def million_by_four(tmp_path_factory) -> str:
    """1 M rows of four columns (about 40 MB): its snapshot needs some 190 MB."""
    path = tmp_path_factory.mktemp("pressure") / "million_by_four.csv"
    lines = [f"{i * 0.001:.6f},{i * 1.5:.6f},{-i / 7:.6f},{i % 97:.6f}\n" for i in range(1000)]
    block = "".join(lines)
    with open(path, "w") as out:
        out.write("a,b,c,d\n")
        for _ in range(1000):
            out.write(block)
    return str(path)


def usable_cpus() -> set[int]:
    return os.sched_getaffinity(0)


ADDRESS_SPACE_LOAD = """
    import gc
    path = {path!r}
    quiet(table.read_csv, {small!r})
    before = table.shape()
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + {room_mb} * 2**20, hard))
    outcome = "loaded"
    try:
        quiet(table.read_csv, path)
    except MemoryError:
        outcome = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    gc.collect()
    # The table and the interpreter go on: another load, and a method of each kind.
    shape_after = table.shape()
    quiet(table.read_csv, {small!r})
    print(json.dumps({{"outcome": outcome, "before": before, "after": table.shape(),
                      "described": sorted(quiet(table.describe)), "shape_after": shape_after}}))
"""


@pytest.mark.parametrize("room_mb", [60, 90, 110, 130, 150, 170])
@pytest.mark.parametrize("cpus", ["one CPU", "all CPUs"])
def test_a_load_short_of_address_space_raises_memory_error(million_by_four, write_csv, room_mb, cpus):
    small = write_csv("x,y\n1,2\n3,4\n")
    chosen = {min(usable_cpus())} if cpus == "one CPU" else None
    body = ADDRESS_SPACE_LOAD.format(path=million_by_four, small=small, room_mb=room_mb)
    child = run_child(body, cpus=chosen)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    report = json.loads(child.stdout.strip().splitlines()[-1])
    # The values alone need more than the smallest room: that load cannot fit.
    assert report["outcome"] in (("MemoryError",) if room_mb == 60 else ("loaded", "MemoryError"))
    assert report["before"] == [2, 2] and report["after"] == [2, 2]
    assert report["described"] == ["x", "y"]


SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

/* pthread_create that starts REFUSE_AFTER threads, then refuses every one
   with EAGAIN, as a limit on processes does; each refusal told on stderr. */
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static atomic_int started;
    static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (real == NULL) real = dlsym(RTLD_NEXT, "pthread_create");
    const char* allowed = getenv("REFUSE_AFTER");
    if (allowed != NULL && atomic_fetch_add(&started, 1) >= atoi(allowed)) {
        fputs("refused a thread\n", stderr);
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}
"""


@pytest.fixture(scope="module")
def refusing_shim(tmp_path_factory) -> str:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "refuse.c").write_text(SHIM_SOURCE)
    shim = folder / "refuse.so"
    command = [compiler, "-shared", "-fPIC", "-O1", "-o", str(shim), str(folder / "refuse.c"), "-ldl"]
    subprocess.run(command, check=True)
    return str(shim)


@pytest.fixture(scope="module")
def expected_snapshot(million_by_four):
    table = varnel_core.VarnelDataFrame()
    with contextlib.redirect_stdout(io.StringIO()):
        return table.read_csv(million_by_four)


REFUSED_LOAD = """
    quiet(table.read_csv, {old!r})
    try:
        snapshot = quiet(table.read_csv, {path!r})
    except BaseException as error:
        print(json.dumps({{"error": repr(error), "shape": table.shape()}}))
    else:
        print(json.dumps({{"digests": digests(snapshot["data"]), "columns": snapshot["columns"]}}))
"""


def check_refused_load(child, expected, allowed):
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert "error" not in report, report
    assert report["columns"] == expected["columns"]
    assert report["digests"] == digests(expected["data"])
    if allowed == 0 and len(usable_cpus()) > 1:
        assert "refused a thread" in child.stderr


# Every count of threads started before the refusals begin: none, some of the
# warmers and workers, all of them.
@pytest.mark.parametrize("allowed", range(8))
def test_refused_threads_leave_the_load_to_the_others(
    refusing_shim, million_by_four, expected_snapshot, write_csv, allowed
):
    old = write_csv("old\n1\n")
    child = run_child(
        REFUSED_LOAD.format(path=million_by_four, old=old),
        env_extra={"LD_PRELOAD": refusing_shim, "REFUSE_AFTER": str(allowed)},
    )
    check_refused_load(child, expected_snapshot, allowed)


@pytest.mark.parametrize("allowed", [0, 1])
def test_refused_threads_on_a_fifo(
    refusing_shim, million_by_four, expected_snapshot, tmp_path, write_csv, allowed
):
    """A FIFO is read on the workers alone while they run; with none, the
    calling thread reads it, waiting for the writer as a one-thread load does."""
    fifo = tmp_path / "feed.csv"
    os.mkfifo(fifo)
    old = write_csv("old\n1\n")

    def feed():
        with open(fifo, "wb") as out, open(million_by_four, "rb") as source:
            shutil.copyfileobj(source, out)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        child = run_child(
            REFUSED_LOAD.format(path=str(fifo), old=old),
            env_extra={"LD_PRELOAD": refusing_shim, "REFUSE_AFTER": str(allowed)},
        )
    finally:
        feeder.join(timeout=60)
    check_refused_load(child, expected_snapshot, allowed)
