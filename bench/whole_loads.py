"""Whole loads, on every shape: the load step of the end-to-end runs, our
read_csv against the peers that return the same dict of lists and against the
snapshot alone, with its line, and against its parallel bound (its load on one
CPU divided by the CPUs); and the peak memory each candidate's measured call
added."""

from __future__ import annotations

import os

from harness import Settings
from loads import CANDIDATES, READ_CSV, SHORT_NAMES, SNAPSHOT, WHOLE_PEERS, one_cpu_load
from tables import NOT_MEASURED, print_table, ratio, seconds_text, times
from targets import judged


def ratios(figures: dict) -> dict:
    """read_csv against the whole peers (their time / ours) and its line, on
    figures of this run: at least some times faster than polars' dict, or, where
    the snapshot alone costs more than half of that, within a bound of it."""

    def median(name):
        return figures[name]["median_seconds"]

    ours, snapshot = median(READ_CSV), median(SNAPSHOT)
    found: dict = {
        "read_csv vs": {peer: ratio(median(name), ours) for peer, name in WHOLE_PEERS.items()},
        "snapshot alone / read_csv": ratio(snapshot, ours),
    }
    polars_whole = median(WHOLE_PEERS["polars"])
    if ours is None or polars_whole is None or snapshot is None:
        found["read_csv target"] = NOT_MEASURED
    elif snapshot > polars_whole / 2:
        # No reader that returns these Python floats can beat the cost of making
        # them: the line is then to add little to it.
        value = ours / snapshot
        found["read_csv target"] = judged(
            "read_csv_vs_snapshot",
            value,
            f"{value:.2f}x snapshot",
            f"snapshot {snapshot:.3f} s > half of polars {polars_whole:.3f} s",
        )
    else:
        value = polars_whole / ours
        found["read_csv target"] = judged(
            "read_csv_vs_polars",
            value,
            f"{value:.2f}x faster",
            f"snapshot {snapshot:.3f} s <= half of polars {polars_whole:.3f} s",
        )
    return found


def against_parallel_bound(ours: float | None, one_cpu: float | None, cpus: int) -> float | None:
    """read_csv against the one-CPU load divided by the CPUs: 1.0 would be a load
    that scales perfectly."""
    return None if ours is None or one_cpu is None else ours / (one_cpu / cpus)


def report(settings: Settings, loads: dict, per_shape: dict, extras: dict) -> None:
    rows = []
    cpus = len(os.sched_getaffinity(0))
    for shape in settings.shapes:
        found = per_shape[shape.name]
        medians = {name: loads[shape.name][name]["median_seconds"] for name in (READ_CSV, SNAPSHOT)}
        one_cpu = extras[one_cpu_load(shape.name)]["median_seconds"]
        bound = against_parallel_bound(medians[READ_CSV], one_cpu, cpus)
        rows.append(
            (
                shape.name,
                f"{settings.path(shape).stat().st_size / 1e6:.0f}",
                seconds_text(medians[READ_CSV]),
                seconds_text(medians[SNAPSHOT]),
                *(seconds_text(loads[shape.name][name]["median_seconds"]) for name in WHOLE_PEERS.values()),
                *(times(found["read_csv vs"][peer]) for peer in WHOLE_PEERS),
                seconds_text(one_cpu),
                times(bound),
            )
        )
    print_table(
        f"read_csv to a dict of lists of floats, seconds ({settings.runs_note()}); ratios: their time / "
        f"ours; on one CPU, and read_csv / (one CPU / {cpus})",
        rows,
        (
            "shape",
            "MB",
            "varnel",
            "snapshot",
            *WHOLE_PEERS,
            *(f"vs {peer}" for peer in WHOLE_PEERS),
            "one CPU",
            f"vs one CPU/{cpus}",
        ),
    )


def report_memory(settings: Settings, loads: dict) -> None:
    rows = []
    for shape in settings.shapes:
        cells = []
        for name in CANDIDATES:
            grown = loads[shape.name][name].get("median_peak_delta_kib")
            cells.append("-" if grown is None else f"{grown * 1024 / shape.values:.1f}")
        rows.append((shape.name, *cells))
    print_table(
        "Peak memory the measured call added, bytes per value of the file",
        rows,
        ("shape", *(SHORT_NAMES[name] for name in CANDIDATES)),
    )
