"""Loading cores, on every shape: the native benchmark of our loading core
(bench/native/, no interpreter, no snapshot) against the readers alone, with
its line, and the core's bytes per stored value from the base file and one of
half its rows."""

from __future__ import annotations

import statistics
from pathlib import Path

from harness import Settings, run_native
from loads import CORE, READERS
from tables import NOT_MEASURED, print_table, ratio, seconds_text, times
from targets import judged


def ratios(figures: dict) -> dict:
    """The core against each reader alone (their time / ours) and its line
    against the fastest of them, on figures of this run."""

    def median(name):
        return figures[name]["median_seconds"]

    core = median(CORE)
    found: dict = {"core vs": {peer: ratio(median(name), core) for peer, name in READERS.items()}}
    readers = {peer: median(name) for peer, name in READERS.items() if median(name) is not None}
    if core is None or not readers:
        found["core target"] = NOT_MEASURED
    else:
        fastest = min(readers, key=readers.get)
        value = readers[fastest] / core
        found["core target"] = judged(
            "core",
            value,
            f"{value:.2f}x faster",
            f"fastest: {fastest} {readers[fastest]:.3f} s",
            fastest=fastest,
        )
    return found


def core_memory_model(full_runs: list[dict], half: Path, runs: int) -> dict | None:
    """Peak growth of the loading core = per_value * values + fixed, from the base
    file and one of half its rows: the slope is what each stored value costs, the
    intercept what the load costs whatever the size (line buffer, page rounding)."""
    full_runs = [r for r in full_runs if "error" not in r]
    half_runs = [r for r in (run_native(half) for _ in range(runs)) if "error" not in r]
    if not full_runs or not half_runs:
        return None

    def grown(runs):
        return statistics.median((r["peak_after_kib"] - r["peak_before_kib"]) * 1024 for r in runs)

    full_values, half_values = full_runs[0]["values"], half_runs[0]["values"]
    per_value = (grown(full_runs) - grown(half_runs)) / (full_values - half_values)
    # The kernel keeps resident-set counts in per-CPU batches, so a peak reads up
    # to about 64 pages off; the slope is only as exact as two such readings.
    resolution = 2 * 64 * 4096 / (full_values - half_values)
    reserved = statistics.median(r["reserved_bytes"] for r in full_runs)
    return {
        "bytes_per_value": per_value,
        "resolution_bytes_per_value": resolution,
        "fixed_bytes": grown(full_runs) - per_value * full_values,
        "peak_growth_bytes": grown(full_runs),
        "reserved_bytes_per_value": reserved / full_values,
        "values": full_values,
        "half_file_runs": half_runs,
    }


def report(settings: Settings, loads: dict, per_shape: dict) -> None:
    rows = []
    for shape in settings.shapes:
        found = per_shape[shape.name]
        core = loads[shape.name][CORE]
        rows.append(
            (
                shape.name,
                seconds_text(core["median_seconds"]),
                seconds_text(core.get("median_cpu_seconds")),
                *(seconds_text(loads[shape.name][name]["median_seconds"]) for name in READERS.values()),
                *(times(found["core vs"][peer]) for peer in READERS),
            )
        )
    print_table(
        f"Loading core alone against the readers alone, seconds ({settings.runs_note()}); "
        "ratios: their time / ours",
        rows,
        ("shape", "core", "core cpu", *READERS, *(f"vs {peer}" for peer in READERS)),
    )


def warn_of_lost_values(settings: Settings, loads: dict) -> None:
    """A core that stored another number of values than the file holds would
    make every comparison of the loading tables meaningless."""
    for shape in settings.shapes:
        for run in loads[shape.name][CORE]["runs"]:
            if "error" in run:
                continue
            if run["values"] != shape.values or run.get("unconvertible_cells"):
                print(
                    f"  WARNING: the core stored {run['values']:,} values of {shape.name} "
                    f"({shape.values:,} in the file), {run.get('unconvertible_cells')} cell(s) unconvertible"
                )
                break
