"""Number conversion alone: the native conversion bench (bench/native/), ns per
cell for each form of number, through our conversion as the loader calls it
and through fast_float's from_chars alone on the same cells. Our hand-written
reading of a form stays only where it is the faster."""

from __future__ import annotations

import subprocess

from harness import CONVERSION_BENCH, QUICK_DIVISOR, Settings
from tables import print_table


def measure(settings: Settings) -> dict:
    """The conversion bench: ns per cell for each form, by reach (see its source)."""
    cells = 1_000_000 // (QUICK_DIVISOR if settings.quick else 1)
    output = subprocess.run(
        [str(CONVERSION_BENCH), "--cells", str(cells), "--runs", str(max(settings.runs, 3) * 2 + 1)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    forms: dict = {}
    for line in output.splitlines()[1:]:
        for reach in ("loader", "fast_float"):
            marker = f" {reach} "
            if marker in line:
                form, rest = line.split(marker, 1)
                forms.setdefault(form.strip(), {})[reach] = float(rest.split()[0])
    return forms


def report(forms: dict) -> dict:
    """Ours as the loader calls it against fast_float's from_chars alone, on the
    same cells: the hand-written reading of a form is kept only where it is the
    faster."""
    rows = []
    kept = {}
    for form, reaches in forms.items():
        ratio = reaches["fast_float"] / reaches["loader"]
        kept[form] = ratio > 1
        rows.append(
            (
                form,
                f"{reaches['loader']:.1f}",
                f"{reaches['fast_float']:.1f}",
                f"{ratio:.2f}x",
                "ours" if kept[form] else "fast_float",
            )
        )
    print_table(
        "Number conversion alone (ns per cell, medians): ours as the loader calls it (each cell read "
        "on to the end of its chunk), against fast_float's from_chars alone on the same cells",
        rows,
        ("form", "ours", "fast_float", "fast_float / ours", "faster"),
    )
    return kept
