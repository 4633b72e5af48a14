"""Stopping a load, and two loads sharing the interpreter lock.

Stops: SIGINT at 10%, 50% and 90% of the fastest full load of big (16,000,000
x 5, 480 MB), and as long into a load of /dev/zero (one endless line) and of a
FIFO that a writer process feeds big's lines forever; each with workers and
bound to one CPU (no worker), each run in a fresh process. The child's SIGINT
handler notes time.perf_counter() as its first step and raises
KeyboardInterrupt; the delay runs from there to the first step of the caller's
except clause. The stopped table keeps what was loaded (rows x columns of its
shape: "values held"); the same child then loads the base file whole and times
the del of that snapshot, and the values held freed at that rate are the
freeing the stop may cost. Where a stop gives back the memory of its input (the
line buffer of /dev/zero), unmapping that much touched memory (at the rate the
child measures on a touched mapping of 256 MiB) may cost too. The line:
delay <= 20 ms + that freeing (+ that unmapping), by the median of the runs'
margins.

Two loads: two threads load the base file (1,000,000 x 10) into two tables at
once while a third sleeps 5 ms in a loop; the wait is each sleep's time beyond
its 5 ms, over the loads. One load beside the sleeper, for comparison. The
line: the worst wait of every run <= 25 ms.

Part of `make bench`; alone (`make bench-stops`, options in STOPS_ARGS):

    python bench/stops.py [--quick] [--runs N] [--cpus N] [--only stops|two-loads]

Bind it with taskset to the CPUs to measure on; it writes its figures to
bench/out/stops.json (bench/out/quick/ in a quick run).
"""

from __future__ import annotations

import argparse
import gc
import io
import json
import mmap
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from contextlib import redirect_stdout
from pathlib import Path

import csv_shapes
from harness import (
    RUNNER,
    Settings,
    base_shape,
    bind_to_cpus,
    bind_to_one_cpu,
    child_environment,
    rotated,
    settings_from,
    tiny_path,
)
from tables import print_table, verdict
from targets import TARGETS, bound, met, rule

SHARES = (0.1, 0.5, 0.9)  # of big's fastest full load: the moments of SIGINT
FULL_LOADS = 3  # full loads of big per mode, before the stops
MODES = {"with workers": "all", "one CPU": "one"}
SOURCES = ("big", "/dev/zero", "FIFO")
UNMAP_PROBE_BYTES = 256 << 20
SLEEP_SECONDS = 0.005
LOAD_OPENS = "okunuyor"  # in the line our loader prints as it opens its input


# ------------------------------------------------------------- in the child


def resident_bytes() -> int:
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def unmap_seconds_per_byte() -> float:
    """Seconds per byte that unmapping touched anonymous memory takes here."""
    mapping = mmap.mmap(-1, UNMAP_PROBE_BYTES)
    for offset in range(0, UNMAP_PROBE_BYTES, mmap.PAGESIZE):
        mapping[offset] = 1
    start = time.perf_counter()
    mapping.close()
    return (time.perf_counter() - start) / UNMAP_PROBE_BYTES


def del_seconds_per_value(reference: str) -> float:
    """Seconds per value of a del of the whole snapshot of `reference`."""
    import varnel_core

    with redirect_stdout(io.StringIO()):
        snapshot = varnel_core.VarnelDataFrame().read_csv(reference)
    values = sum(len(column) for column in snapshot["data"].values())
    start = time.perf_counter()
    del snapshot
    return (time.perf_counter() - start) / values


def child_stop(source: str, cpus: str, tiny: str, reference: str) -> None:
    """A load of `source` the parent may stop with SIGINT. Prints one JSON line:
    "returned" (CLOCK_MONOTONIC, one clock for every process) when the load
    ended; or, when it was stopped, when the handler ran ("handler"), the delay
    from the handler's first step to the except clause, the values held, the
    memory the stop gave back, and the rates of del (of `reference`'s whole
    snapshot, "-": none) and of unmapping. Exits without tearing down the
    interpreter: freeing the tables is no part of any figure."""
    if cpus == "one":
        bind_to_one_cpu()
    import varnel_core

    with redirect_stdout(io.StringIO()):
        varnel_core.VarnelDataFrame().read_csv(tiny)  # first-call set-up, untimed
    table = varnel_core.VarnelDataFrame()
    handled: list[float] = []

    def handler(signum, frame):
        handled.append(time.perf_counter())
        handled.extend((time.monotonic(), resident_bytes()))
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    gc.collect()
    gc.disable()
    found: dict = {}
    try:
        _snapshot = table.read_csv(source)  # kept: its freeing is no part of the load
        found["returned"] = time.monotonic()
    except KeyboardInterrupt:
        stopped = time.perf_counter()
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        given_back = max(0, int(handled[2]) - resident_bytes())
        rows, columns = table.shape()
        found.update(
            handler=handled[1],
            delay=stopped - handled[0],
            held=rows * columns,
            given_back=given_back,
            del_per_value=del_seconds_per_value(reference) if reference != "-" else 0.0,
            unmap_per_byte=unmap_seconds_per_byte(),
        )
    sys.stdout.write(json.dumps(found) + "\n")
    sys.stdout.flush()
    os._exit(0)


def child_two_loads(tiny: str, paths: list[str]) -> None:
    """Loads each of `paths` into a table of its own, each on a thread of its
    own, all at once, while another thread sleeps SLEEP_SECONDS in a loop.
    Prints one JSON line: each sleep's time beyond SLEEP_SECONDS that began
    before the last load ended, and each load's seconds."""
    import varnel_core

    with redirect_stdout(io.StringIO()):
        varnel_core.VarnelDataFrame().read_csv(tiny)
    tables = [varnel_core.VarnelDataFrame() for _ in paths]
    snapshots: list = [None] * len(paths)
    load_seconds = [0.0] * len(paths)
    start = threading.Barrier(len(paths) + 1)
    loads_over = threading.Event()
    sleeps: list[tuple[float, float]] = []

    def load(i: int) -> None:
        start.wait()
        began = time.perf_counter()
        snapshots[i] = tables[i].read_csv(paths[i])
        load_seconds[i] = time.perf_counter() - began

    def sleeper() -> None:
        start.wait()
        while not loads_over.is_set():
            began = time.perf_counter()
            time.sleep(SLEEP_SECONDS)
            sleeps.append((began, time.perf_counter()))

    gc.collect()
    gc.disable()
    loaders = [threading.Thread(target=load, args=(i,)) for i in range(len(paths))]
    sleeping = threading.Thread(target=sleeper)
    with redirect_stdout(io.StringIO()):  # the loads' reports
        for thread in (*loaders, sleeping):
            thread.start()
        for thread in loaders:
            thread.join()
        last_end = time.perf_counter()
        loads_over.set()
        sleeping.join()
    waits = [end - began - SLEEP_SECONDS for began, end in sleeps if began < last_end]
    sys.stdout.write(json.dumps({"waits": waits, "load_seconds": load_seconds}) + "\n")
    sys.stdout.flush()
    os._exit(0)


def child(arguments: list[str]) -> None:
    """--child stop SOURCE all|one TINY REFERENCE, or --child two-loads TINY PATH..."""
    kind, rest = arguments[0], arguments[1:]
    if kind == "stop":
        child_stop(*rest)
    elif kind == "two-loads":
        child_two_loads(rest[0], rest[1:])
    else:
        raise SystemExit(f"unknown stop child {kind}")


# ------------------------------------------------------------ the parent side

# Feeds the FIFO argv[1] the header of argv[2] and then, forever, its first
# MiB of whole lines; ends (SIGPIPE) when the reader closes its end.
FIFO_WRITER = textwrap.dedent("""
    import os, signal, sys
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    with open(sys.argv[2], "rb") as file:
        head = file.read(1 << 20)
    header_end = head.index(b"\\n") + 1
    lines = head[header_end : head.rindex(b"\\n") + 1]
    fifo = os.open(sys.argv[1], os.O_WRONLY)
    os.write(fifo, head[:header_end])
    while True:
        os.write(fifo, lines)
""")


def run_stop_child(source: str, cpus: str, after: float | None, settings: Settings) -> dict:
    """One load of `source` in a fresh child; SIGINT `after` seconds past the
    moment the parent reads the line that opens the load (None: never). Gives
    what the child found, with load_seconds or to_handler (SIGINT to the
    handler) from the parent's clock, or {"error": ...}."""
    reference = "-" if source == "/dev/zero" else str(settings.path(base_shape(settings)))
    command = [
        sys.executable,
        str(RUNNER),
        "--child",
        "stop",
        "stop",
        source,
        cpus,
        str(tiny_path(settings)),
        reference,
    ]
    child = subprocess.Popen(
        command,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(child_environment(), PYTHONUNBUFFERED="1"),
    )
    opened = sent = None
    last = ""
    for line in child.stdout:
        if opened is None and LOAD_OPENS in line:
            opened = time.monotonic()
            if after is not None:
                time.sleep(max(0.0, opened + after - time.monotonic()))
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
        last = line
    errors = child.stderr.read()
    child.wait()
    try:
        found = json.loads(last)
    except ValueError:
        lines = errors.strip().splitlines()
        return {"error": lines[-1] if lines else f"exit status {child.returncode}"}
    if "returned" in found and opened is not None:
        found["load_seconds"] = found["returned"] - opened
    if "handler" in found and sent is not None:
        found["to_handler"] = found["handler"] - sent
        found["sent_after"] = sent - opened
    return found


def stop_run(source: str, cpus: str, after: float | None, settings: Settings) -> dict:
    """run_stop_child, with a writer feeding a FIFO of big's lines for "FIFO"."""
    if source != "FIFO":
        path = str(settings.path(settings.big)) if source == "big" else source
        return run_stop_child(path, cpus, after, settings)
    with tempfile.TemporaryDirectory() as folder:
        fifo = Path(folder) / "endless.csv"
        os.mkfifo(fifo)
        writer = subprocess.Popen(
            [sys.executable, "-c", FIFO_WRITER, str(fifo), str(settings.path(settings.big))],
            stderr=subprocess.DEVNULL,
        )
        try:
            return run_stop_child(str(fifo), cpus, after, settings)
        finally:
            writer.kill()
            writer.wait()


def summarize_stop(case: dict) -> None:
    """A case's medians over the runs its signal caught, judged by the median of
    the runs' margins (delay less freeing less unmapping, each run's own)."""
    caught = [run for run in case["runs"] if "delay" in run]
    case["caught_runs"] = len(caught)
    if not caught:
        case["met"] = None
        return
    for run in caught:
        run["free_seconds"] = run["held"] * run["del_per_value"]
        run["unmap_seconds"] = run["given_back"] * run["unmap_per_byte"] if case["unmapped"] else 0.0
        run["margin"] = run["delay"] - run["free_seconds"] - run["unmap_seconds"]

    def median(key: str) -> float:
        return statistics.median(run[key] for run in caught)

    case.update(
        min_delay=min(run["delay"] for run in caught),
        median_delay=median("delay"),
        median_to_handler=median("to_handler"),
        median_held=median("held"),
        median_free_seconds=median("free_seconds"),
        median_given_back=median("given_back"),
        median_unmap_seconds=median("unmap_seconds"),
        median_margin=median("margin"),
        del_ns_per_value=median("del_per_value") * 1e9,
        unmap_gb_per_second=1e-9 / median("unmap_per_byte"),
        met=met("interrupt", median("margin")),
    )


def measure_stops(settings: Settings) -> dict:
    """Every stop case, in interleaved rounds after the full loads of big that
    place the signals."""
    full: dict[str, dict] = {}
    cases: dict[str, dict] = {}
    for mode, cpus in MODES.items():
        loads = [stop_run("big", cpus, None, settings).get("load_seconds") for _ in range(FULL_LOADS)]
        loads = [seconds for seconds in loads if seconds is not None]
        if not loads:
            print(f"    FAILED: the full load of {settings.big.name} {mode}", flush=True)
            continue
        # The fastest, not the median: a signal placed on a slow load would come
        # after the end of the faster ones.
        full[mode] = {"fastest": min(loads), "runs": loads}
        for source in SOURCES:
            for share in SHARES:
                cases[f"{source}, {share:.0%}, {mode}"] = {
                    "source": source,
                    "mode": mode,
                    "cpus": cpus,
                    "share": share,
                    "signal_after": share * min(loads),
                    # Its input's memory is given back: its unmapping counts.
                    "unmapped": source == "/dev/zero",
                    "runs": [],
                }
    names = tuple(cases)
    for round_number in range(settings.runs):
        for name in rotated(names, round_number):
            case = cases[name]
            case["runs"].append(stop_run(case["source"], case["cpus"], case["signal_after"], settings))
    for case in cases.values():
        summarize_stop(case)
    return {"full_loads": full, "cases": cases, "values_of_big": settings.big.values}


def measure_two_loads(settings: Settings) -> dict:
    """The sleeper's waits beside two loads at once and beside one, in
    interleaved fresh processes."""
    base = str(settings.path(base_shape(settings)))
    cases = {"two loads": [base, base], "one load": [base]}
    found: dict[str, dict] = {name: {"runs": []} for name in cases}
    for _ in range(settings.runs):
        for name, paths in cases.items():
            command = [sys.executable, str(RUNNER), "--child", "stop", "two-loads", str(tiny_path(settings))]
            completed = subprocess.run(
                [*command, *paths], capture_output=True, text=True, env=child_environment()
            )
            if completed.returncode != 0:
                lines = completed.stderr.strip().splitlines()
                found[name]["runs"].append({"error": lines[-1] if lines else "failed"})
                continue
            found[name]["runs"].append(json.loads(completed.stdout.strip().splitlines()[-1]))
    for case in found.values():
        good = [run for run in case["runs"] if run.get("waits")]
        if not good:
            case["met"] = None
            continue
        waits = [wait for run in good for wait in run["waits"]]
        worsts = [max(run["waits"]) for run in good]
        case.update(
            sleeps=len(waits),
            worst_wait=max(waits),
            median_wait=statistics.median(waits),
            median_run_worst=statistics.median(worsts),
            median_load_seconds=statistics.median(s for run in good for s in run["load_seconds"]),
            met=met("two_loads", max(waits)),
        )
    return found


def milliseconds(value: float) -> str:
    return f"{value * 1000:.1f}"


def report_stops(settings: Settings, stops: dict) -> None:
    rows = []
    for name, case in stops["cases"].items():
        caught = f"{case['caught_runs']}/{len(case['runs'])}"
        after = f"{case['signal_after']:.2f}"
        if case["met"] is None:
            rows.append((name, after, caught, *("-",) * 8, "n/a"))
            continue
        rows.append(
            (
                name,
                after,
                caught,
                milliseconds(case["median_to_handler"]),
                f"{milliseconds(case['min_delay'])} / {milliseconds(case['median_delay'])}",
                f"{case['median_held']:,.0f}"
                + (
                    f" ({case['median_held'] / stops['values_of_big']:.0%})"
                    if case["source"] == "big"
                    else ""
                ),
                milliseconds(case["median_free_seconds"]),
                f"{case['median_given_back'] / 2**20:,.0f}",
                milliseconds(case["median_unmap_seconds"]) if case["unmapped"] else "-",
                milliseconds(case["median_margin"]),
                f"{case['del_ns_per_value']:.1f}",
                verdict(case["met"]),
            )
        )
    full = ", ".join(f"{mode} {figures['fastest']:.2f} s" for mode, figures in stops["full_loads"].items())
    print_table(
        f"Stops: SIGINT at shares of the fastest full load of {settings.big.name} ({full}), into "
        f"{settings.big.name}, /dev/zero and an endless FIFO of its lines; delay from the handler to "
        f"the except clause <= {bound('interrupt') * 1000:.0f} ms + freeing the values held at del's "
        "rate (+ unmapping the memory given back, /dev/zero); medians of the runs caught",
        rows,
        (
            "case",
            "SIGINT at s",
            "caught",
            "to handler ms",
            "delay min / median ms",
            "values held",
            "free ms",
            "given back MiB",
            "unmap ms",
            "beyond ms",
            "del ns/value",
            "",
        ),
    )
    rates = [case["unmap_gb_per_second"] for case in stops["cases"].values() if case["met"] is not None]
    if rates:
        print(f"  unmapping touched memory: {statistics.median(rates):.1f} GB/s (median of the children)")


def report_two_loads(found: dict) -> None:
    rows = []
    for name, case in found.items():
        if case["met"] is None:
            rows.append((name, "-", "-", "-", "-", "-", "n/a"))
            continue
        rows.append(
            (
                name,
                f"{case['median_load_seconds']:.3f}",
                str(case["sleeps"]),
                milliseconds(case["median_wait"]),
                milliseconds(case["median_run_worst"]),
                f"{milliseconds(case['worst_wait'])} ({milliseconds(case['worst_wait'] + SLEEP_SECONDS)})",
                verdict(case["met"]) if name == "two loads" else "",
            )
        )
    print_table(
        f"A thread sleeping {SLEEP_SECONDS * 1000:.0f} ms in a loop beside loads of the base file on "
        f"threads of their own: its wait beyond the {SLEEP_SECONDS * 1000:.0f} ms, "
        f"<= {bound('two_loads') * 1000:.0f} ms beside two loads",
        rows,
        ("case", "load s", "sleeps", "median wait ms", "median run's worst ms", "worst ms (sleep)", ""),
    )


def targets(settings: Settings, stops: dict, two_loads: dict) -> list:
    """The lines of the targets table: one a stop case, and the two loads."""
    lines = []
    for case in stops["cases"].values():
        caught = case["met"] is not None
        source = settings.big.name if case["source"] == "big" else case["source"]
        lines.append(
            {
                "shape": source,
                "target": f"{TARGETS['interrupt']['line']} at {case['share']:.0%}, {case['mode']}",
                "rule": rule("interrupt"),
                "why": f"SIGINT {case['signal_after']:.2f} s in"
                + (f"; {case['median_held']:,.0f} values held" if caught else ""),
                "value": case.get("median_margin"),
                "text": (
                    f"{case['median_delay'] * 1000:.0f} ms, free {case['median_free_seconds'] * 1000:.0f} ms"
                    + (f", unmap {case['median_unmap_seconds'] * 1000:.0f} ms" if case["unmapped"] else "")
                    if caught
                    else "not caught"
                ),
                "met": case["met"],
            }
        )
    case = two_loads["two loads"]
    lines.append(
        {
            "shape": base_shape(settings).name,
            "target": TARGETS["two_loads"]["line"],
            "rule": rule("two_loads"),
            "why": f"{case.get('sleeps', 0)} sleeps, one load alone: "
            + (
                f"{two_loads['one load']['worst_wait'] * 1000:.0f} ms"
                if two_loads["one load"]["met"] is not None
                else "-"
            ),
            "value": case.get("worst_wait"),
            "text": f"{case['worst_wait'] * 1000:.0f} ms" if case["met"] is not None else "not measured",
            "met": case["met"],
        }
    )
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help="files of a tenth of the rows, one run")
    parser.add_argument("--runs", type=int, help="fresh processes per case (default 5, quick 1)")
    parser.add_argument("--cpus", type=int, help="bind to this many of the CPUs this process may use")
    parser.add_argument("--only", choices=("stops", "two-loads"), help="one of the two tables")
    arguments = parser.parse_args()
    if arguments.cpus:
        bind_to_cpus(arguments.cpus)
    settings = settings_from(
        argparse.Namespace(
            quick=arguments.quick, runs=arguments.runs, shapes="base", typed=False, baseline=None
        )
    )
    for shape in (csv_shapes.tiny(base_shape(settings)), base_shape(settings), settings.big):
        csv_shapes.ensure_file(settings.out, shape, lambda message: print(message, flush=True))
    cpus = sorted(os.sched_getaffinity(0))
    print(f"On {len(cpus)} CPUs ({','.join(map(str, cpus))}), {settings.runs} run(s) per case", flush=True)
    results: dict = {"cpus": cpus, "runs": settings.runs, "quick": settings.quick}
    if arguments.only != "two-loads":
        results["stops"] = measure_stops(settings)
        report_stops(settings, results["stops"])
    if arguments.only != "stops":
        results["two_loads"] = measure_two_loads(settings)
        report_two_loads(results["two_loads"])
    if "stops" in results and "two_loads" in results:
        lines = targets(settings, results["stops"], results["two_loads"])
        held = sum(1 for line in lines if line["met"])
        print(f"\n  {held} of {len(lines)} lines held")
    path = settings.out / "stops.json"
    path.write_text(json.dumps(results, indent=2) + "\n", encoding="utf-8")
    print(f"  figures: {path}")


if __name__ == "__main__":
    main()
