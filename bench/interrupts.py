"""Ctrl-C: how long SIGINT takes to end read_csv, 20 ms into a load of base,
and early and late in a load of big (each with workers and on one CPU), the
latter judged against the time the same child takes to free as many floats
made one column at a time."""

from __future__ import annotations

import gc
import io
import os
import statistics
import subprocess
import sys
import time
from contextlib import redirect_stdout
from pathlib import Path

import csv_shapes
from harness import RUNNER, Settings, bind_to_one_cpu, child_environment
from loads import header_names
from tables import print_table, verdict
from targets import TARGETS, bound, met, rule

INTERRUPT_EARLY_SECONDS = 0.3  # SIGINT this long after the load opens,
INTERRUPT_EARLY_SHARE = 0.4  # or this share of the full load where that is shorter (quick runs)
INTERRUPT_LATE_SHARE = 0.75  # "late": this share of the full load time


def held_values(table, path: Path) -> list[int]:
    """How many values each distinct column of the table holds, by the file's header."""
    with redirect_stdout(io.StringIO()):  # get_column reports every call
        return [len(table.get_column(name) or ()) for name in dict.fromkeys(header_names(path))]


def free_reference(lengths: list[int]) -> float:
    """Seconds to free as many floats as lengths counts, made one column at a time
    (each column's floats side by side in memory), in lists of those lengths."""
    import numpy

    lists = [numpy.arange(count, dtype=numpy.float64).tolist() for count in lengths]
    gc.collect()
    gc.disable()
    start = time.perf_counter()
    del lists
    seconds = time.perf_counter() - start
    gc.enable()
    return seconds


def child_interrupt(path: Path, cpus: str, reference: bool) -> None:
    """A load the parent may interrupt. Prints "returned T" when the load ends, or
    "interrupted T" first thing in the except clause (T: CLOCK_MONOTONIC, one
    clock for every process); with reference, then "held N free S": the values
    the interrupted table holds and the seconds to free as many floats made one
    column at a time. Exits without tearing the interpreter down: freeing the
    table and a finished snapshot is no part of any figure."""
    if cpus == "one":
        bind_to_one_cpu()
    import varnel_core

    table = varnel_core.VarnelDataFrame()
    try:
        _snapshot = table.read_csv(str(path))  # kept: freeing it is no part of the load
        print("returned", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
        if reference:
            lengths = held_values(table, path)
            print("held", sum(lengths), "free", free_reference(lengths), flush=True)
    os._exit(0)


LOAD_OPENS = "okunuyor"  # in the line our loader prints as it opens the file


def watched_load(path: Path, cpus: str, signal_after: float | None, reference: bool = False) -> dict:
    """One load of path in a fresh child (cpus "one": bound to one CPU). Times
    count from the moment the parent reads the line that opens the load; SIGINT
    goes signal_after seconds past it (None: never). Gives load_seconds when the
    load ended, or delay (SIGINT to the except clause), and with reference held
    and free_seconds (see child_interrupt)."""
    import signal

    child = subprocess.Popen(
        [sys.executable, str(RUNNER), "--child", "interrupt", str(path), cpus, str(reference)],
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
            if signal_after is not None:
                time.sleep(max(0.0, opened + signal_after - time.monotonic()))
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                found["sent_after"] = sent - opened
        elif words[:1] == ["returned"] and opened is not None:
            found["load_seconds"] = float(words[1]) - opened
        elif words[:1] == ["interrupted"] and sent is not None:
            found["delay"] = float(words[1]) - sent
        elif words[:1] == ["held"]:
            found["held"], found["free_seconds"] = int(words[1]), float(words[3])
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


def measure_big_interrupts(big: Path, runs: int) -> dict:
    """Ctrl-C early and late in a load of the big file, with workers and on one
    CPU. "Late" is placed on the full load time of each, measured first. An
    interrupted load frees the floats it made so far before it raises, so each
    delay is judged against the time its own child takes to free as many floats
    (see child_interrupt)."""
    cases = {}
    for mode, cpus in (("with workers", "all"), ("on one CPU", "one")):
        loads = [watched_load(big, cpus, None).get("load_seconds") for _ in range(max(3, runs))]
        loads = [seconds for seconds in loads if seconds is not None]
        if not loads:
            print(f"    FAILED: the full load of {big.name} {mode}", flush=True)
            continue
        # The fastest, not the median: on the 2-core VM the same load takes up to
        # half as long again now and then, and a signal placed on a slow one would
        # come after the end of most.
        full = min(loads)
        for moment, after in (
            ("early", min(INTERRUPT_EARLY_SECONDS, INTERRUPT_EARLY_SHARE * full)),
            ("late", INTERRUPT_LATE_SHARE * full),
        ):
            cases[f"{moment}, {mode}"] = {
                "cpus": cpus,
                "signal_after": after,
                "full_load_seconds": full,
                "full_load_runs": loads,
                "runs": [],
            }
    # Interleaved rounds, as for the loads.
    for _ in range(runs):
        for case in cases.values():
            case["runs"].append(watched_load(big, case["cpus"], case["signal_after"], reference=True))
    for case in cases.values():
        caught = [run for run in case["runs"] if "delay" in run and "held" in run]
        case["caught_runs"] = len(caught)
        if not caught:
            case.update(met=None)
            continue
        # Judged run by run against the free time of the same child, then the
        # median of those margins.
        margin = statistics.median(run["delay"] - run["free_seconds"] for run in caught)
        case.update(
            median_delay=statistics.median(run["delay"] for run in caught),
            median_held=statistics.median(run["held"] for run in caught),
            median_free_seconds=statistics.median(run["free_seconds"] for run in caught),
            median_margin=margin,
            met=met("interrupt", margin),
        )
    return cases


def targets(big: csv_shapes.Shape, cases: dict) -> list:
    """The Ctrl-C lines of the targets table, one a case."""
    targets = []
    for name, case in cases.items():
        caught = case["met"] is not None
        targets.append(
            {
                "shape": big.name,
                "target": f"{TARGETS['interrupt']['line']} {name}",
                "rule": rule("interrupt"),
                "why": f"SIGINT {case['signal_after']:.2f} s in"
                + (f"; {case['median_held']:,.0f} values held" if caught else ""),
                "value": case.get("median_delay"),
                "text": (
                    f"{case['median_delay'] * 1000:.0f} ms, free {case['median_free_seconds'] * 1000:.0f} ms"
                    if caught
                    else "not caught"
                ),
                "met": case["met"],
            }
        )
    return targets


def report_big(settings: Settings, cases: dict) -> None:
    big = settings.big
    rows = []
    for name, case in cases.items():
        when = (f"{case['signal_after']:.2f}", f"{case['full_load_seconds']:.2f}")
        # A load faster than the median of the full ones may end before SIGINT.
        caught = f"{case['caught_runs']}/{len(case['runs'])}"
        if case["met"] is None:
            rows.append((name, *when, caught, "-", "-", "-", "n/a"))
            continue
        rows.append(
            (
                name,
                *when,
                caught,
                f"{case['median_delay'] * 1000:.1f}",
                f"{case['median_held']:,.0f}",
                f"{case['median_free_seconds'] * 1000:.1f}",
                verdict(case["met"]),
            )
        )
    print_table(
        f"Ctrl-C in a load of {big.name} ({big.rows:,} x {big.columns}, "
        f"{settings.path(big).stat().st_size / 1e6:.0f} MB; medians of the runs the signal caught): "
        f"delay from SIGINT to the except clause <= {bound('interrupt') * 1000:.0f} ms + the "
        "time to free the values held, as floats made one column at a time",
        rows,
        ("case", "SIGINT at s", "fastest full load s", "caught", "delay ms", "values held", "free ms", ""),
    )


def child(arguments: list[str]) -> None:
    """--child interrupt FILE all|one True|False"""
    child_interrupt(Path(arguments[0]), arguments[1], arguments[2] == "True")
