"""One CPU: our read_csv of base in a child bound to one CPU (no workers), set
beside the same figure of an earlier results file (--baseline), and of the wide
header with workers and on one CPU, with the wide header's line."""

from __future__ import annotations

import json
from pathlib import Path

import csv_shapes
from harness import ROOT, Settings
from loads import BASE_ONE_CPU, WIDE_ONE_CPU, WIDE_WITH_WORKERS
from tables import print_table, ratio, seconds_text, times
from targets import TARGETS, judged


def baseline(path: Path | None, quick: bool) -> dict | None:
    """The one-CPU load of base in an earlier results file: its seconds, the
    file, and whether that run was of the other size (quick or full)."""
    if path is None:
        return None
    earlier = json.loads(path.read_text(encoding="utf-8"))
    seconds = (earlier.get("one_cpu") or {}).get("base on one CPU")
    if seconds is None:
        raise SystemExit(f"--baseline {path}: no one-CPU load of base in it")
    shown = path.resolve().relative_to(ROOT) if path.resolve().is_relative_to(ROOT) else path
    return {"seconds": seconds, "file": str(shown), "other_size": earlier.get("quick") != quick}


def report(settings: Settings, extras: dict) -> dict:
    """Our read_csv on one CPU (base), and on the wide header with workers and on
    one CPU: the figures and the wide header's ratio."""
    base = extras[BASE_ONE_CPU]["median_seconds"]
    workers, one = extras[WIDE_WITH_WORKERS]["median_seconds"], extras[WIDE_ONE_CPU]["median_seconds"]
    wide_ratio = ratio(workers, one)
    earlier = baseline(settings.baseline, settings.quick)
    before = ""
    if earlier is not None:
        size = ", a run of the other size" if earlier["other_size"] else ""
        before = f"{earlier['seconds']:.3f} s in {earlier['file']}{size}"
    wide = settings.wide_header
    wide_runs = len(extras[WIDE_ONE_CPU]["runs"])
    print_table(
        "read_csv on one CPU, and of a header of many names, seconds",
        [
            (f"base on one CPU (median of {settings.runs})", seconds_text(base), before),
            (
                f"{wide.name} ({wide.columns:,} names) with workers (median of {wide_runs})",
                seconds_text(workers),
                "",
            ),
            (f"{wide.name} on one CPU (median of {wide_runs})", seconds_text(one), ""),
            (f"{wide.name}: with workers / on one CPU", times(wide_ratio), ""),
        ],
        ("load", "value", ""),
    )
    return {"base on one CPU": base, "wideheader workers / one CPU": wide_ratio, "baseline": earlier}


def wide_header_target(wide: csv_shapes.Shape, value: float | None) -> dict:
    """The wide header's line of the targets table."""
    found = judged("wide_header", value, times(value), f"{wide.columns:,} names")
    return {"shape": wide.name, "target": TARGETS["wide_header"]["line"], **found}
