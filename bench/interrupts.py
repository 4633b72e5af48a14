"""Ctrl-C: how long SIGINT takes to end read_csv, 20 ms into a load of base,
with workers and on one CPU. The stops at shares of a long load, and their
lines, are bench/stops.py's."""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from harness import RUNNER, bind_to_one_cpu, child_environment


def child_interrupt(path: Path, cpus: str) -> None:
    """A load the parent may interrupt. Prints "returned T" when the load ends, or
    "interrupted T" first thing in the except clause (T: CLOCK_MONOTONIC, one
    clock for every process). Exits without tearing the interpreter down:
    freeing the table and a finished snapshot is no part of any figure."""
    if cpus == "one":
        bind_to_one_cpu()
    import varnel_core

    table = varnel_core.VarnelDataFrame()
    try:
        _snapshot = table.read_csv(str(path))  # kept: freeing it is no part of the load
        print("returned", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    os._exit(0)


LOAD_OPENS = "okunuyor"  # in the line our loader prints as it opens the file


def watched_load(path: Path, cpus: str, signal_after: float) -> dict:
    """One load of path in a fresh child (cpus "one": bound to one CPU). Times
    count from the moment the parent reads the line that opens the load; SIGINT
    goes signal_after seconds past it. Gives load_seconds when the load ended,
    or delay (SIGINT to the except clause)."""
    import signal

    child = subprocess.Popen(
        [sys.executable, str(RUNNER), "--child", "interrupt", str(path), cpus],
        stdout=subprocess.PIPE,
        # A signal that lands after the load (a small file) ends the interpreter
        # with a traceback that says nothing here.
        stderr=subprocess.DEVNULL,
        text=True,
        env=dict(child_environment(), PYTHONUNBUFFERED="1"),
    )
    opened = sent = None
    found: dict = {}
    for line in child.stdout:
        words = line.split()
        if opened is None and LOAD_OPENS in line:
            opened = time.monotonic()
            time.sleep(max(0.0, opened + signal_after - time.monotonic()))
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            found["sent_after"] = sent - opened
        elif words[:1] == ["returned"] and opened is not None:
            found["load_seconds"] = float(words[1]) - opened
        elif words[:1] == ["interrupted"] and sent is not None:
            found["delay"] = float(words[1]) - sent
    child.wait()
    return found


def measure_interrupts(data: Path, runs: int) -> dict:
    """How long Ctrl-C takes to end read_csv: SIGINT sent 20 ms after the child
    has printed the line that opens the load, so the delay is that of a running
    loop. Measured with the parse on worker threads, and on one CPU where the
    calling thread parses and makes the floats in turn. (The snapshot's floats
    are made during the load, so there is no separate snapshot phase to
    interrupt.)"""
    cpus = {"load": "all", "load on one CPU": "one"}
    delays: dict[str, list[float]] = {phase: [] for phase in cpus}
    for phase in delays:
        for _ in range(runs):
            found = watched_load(data, cpus[phase], 0.02)
            if "delay" in found:
                delays[phase].append(found["delay"])
    return {
        phase: {"median": statistics.median(d), "max": max(d), "runs": d} if d else None
        for phase, d in delays.items()
    }


def child(arguments: list[str]) -> None:
    """--child interrupt FILE all|one"""
    child_interrupt(Path(arguments[0]), arguments[1])
