"""The lines the bench checks, read from bench/targets.toml (each line's name,
the figure it judges, its bound), and the table that lists them all."""

from __future__ import annotations

import tomllib
from pathlib import Path

from harness import Settings
from tables import print_table, times, verdict

TARGETS: dict[str, dict] = tomllib.loads((Path(__file__).parent / "targets.toml").read_text(encoding="utf-8"))
# The per-shape lines, in the order the targets table lists them: the name of
# each one's figure in a shape's ratios, and its key here (read_csv's bound is
# one of two, by the shape, under one name).
SHAPE_TARGETS = {
    "end-to-end target": "end_to_end",
    "sum target": "sum",
    "del target": "del",
    "read_csv target": "read_csv_vs_polars",
    "core target": "core",
}


def bound(key: str) -> float:
    target = TARGETS[key]
    return target["at_least"] if "at_least" in target else target["at_most"]


def rule(key: str) -> str:
    value = bound(key)
    return TARGETS[key]["rule"].format(bound=value, milliseconds=value * 1000)


def met(key: str, value: float | None) -> bool | None:
    if value is None:
        return None
    target = TARGETS[key]
    return value >= target["at_least"] if "at_least" in target else value <= target["at_most"]


def judged(key: str, value: float | None, text: str, why: str = "", **extra) -> dict:
    """A line's figure of this run, with its rule and whether it held."""
    return {"rule": rule(key), "why": why, "value": value, "text": text, "met": met(key, value), **extra}


def line(key: str, shape: str, found: dict) -> dict:
    """A row of the targets table from a judged figure (see judged)."""
    return {
        "shape": shape,
        "target": TARGETS[key]["line"],
        "rule": found["rule"],
        "why": found.get("why", ""),
        "value": found["value"],
        "text": found.get("text", "-"),
        "met": found["met"],
    }


def report_targets(
    settings: Settings, per_shape: dict, analytics_ratios: dict, memory: dict | None, extra: list
) -> list:
    """Every line of this run: the per-shape ones, describe and the core's memory
    on base, then extra (the Ctrl-C and wide-header lines, judged by their tables)."""
    targets = []
    for shape in settings.shapes:
        for figure, key in SHAPE_TARGETS.items():
            targets.append(line(key, shape.name, per_shape[shape.name][figure]))
    describe = analytics_ratios["describe vs numpy nanmean+nanstd"]
    targets.append(line("describe", "base", judged("describe", describe, times(describe))))
    if memory is not None:
        per_value, resolution = memory["bytes_per_value"], memory["resolution_bytes_per_value"]
        found = judged(
            "core_memory",
            per_value,
            f"{per_value:.2f} B",
            f"slope of base and half-base peaks, ± {resolution:.2f} B",
        )
        found["met"] = met("core_memory", per_value - resolution)
        targets.append(line("core_memory", "base", found))
    targets.extend(extra)
    print_table(
        "Targets (ratios from this run)",
        [(t["shape"], t["target"], t["text"], t["rule"], verdict(t["met"]), t["why"]) for t in targets],
        ("shape", "target", "value", "rule", "", "from"),
    )
    held = sum(1 for t in targets if t["met"])
    print(f"\n  {held} of {len(targets)} targets met")
    if memory is not None:
        print(
            f"  loading core on base: {memory['values']:,} values stored; peak resident set grew by "
            f"{memory['peak_growth_bytes'] / 2**20:.1f} MiB = {memory['bytes_per_value']:.2f} B per value "
            f"+ {memory['fixed_bytes'] / 2**20:.1f} MiB fixed (line buffer, page rounding; from the base "
            f"file and one of half its rows); the columns reserved "
            f"{memory['reserved_bytes_per_value']:.2f} B per value, the untouched part of it address "
            f"space only"
        )
    return targets
