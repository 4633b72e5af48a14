"""End to end, on every shape: what a user pays for a dict of lists of Python
floats (the load, one sum() over every column's list, del of the result), our
read_csv against the whole peers and the snapshot alone, with the three lines
judged against polars' dict: sum, del and load+sum+del."""

from __future__ import annotations

from harness import Settings
from loads import PEER_OF, READ_CSV, SNAPSHOT, WHOLE, WHOLE_PEERS
from tables import NOT_MEASURED, milliseconds_text, print_table, ratio, times
from targets import judged


def at_most_polars(key: str, ours: float | None, polars: float | None) -> dict:
    """A line of a step that polars' dict takes too: ours at most a bound times its."""
    if ours is None or polars is None:
        return NOT_MEASURED
    value = ours / polars if polars > 0 else float("inf")
    return judged(
        key, value, f"{value:.2f}x polars", f"ours {ours * 1000:.1f} ms, polars {polars * 1000:.1f} ms"
    )


def end_to_end_ratios(figures: dict) -> dict:
    """The end-to-end ratios of one shape and its three targets against polars'
    dict: sum over the lists, del of the result, and load+sum+del."""

    def median(name, step):
        return figures[name].get(f"median_{step}_seconds")

    polars = WHOLE_PEERS["polars"]
    ours_total, polars_total = median(READ_CSV, "total"), median(polars, "total")
    found: dict = {
        "end-to-end vs": {
            **{peer: ratio(median(name, "total"), ours_total) for peer, name in WHOLE_PEERS.items()},
            "snapshot alone": ratio(median(SNAPSHOT, "total"), ours_total),
        },
        "sum target": at_most_polars("sum", median(READ_CSV, "sum"), median(polars, "sum")),
        "del target": at_most_polars("del", median(READ_CSV, "del"), median(polars, "del")),
    }
    if ours_total is None or polars_total is None:
        found["end-to-end target"] = NOT_MEASURED
    else:
        value = polars_total / ours_total
        found["end-to-end target"] = judged(
            "end_to_end",
            value,
            f"{value:.2f}x faster",
            f"ours {ours_total:.3f} s, polars {polars_total:.3f} s",
        )
    return found


END_TO_END_ROWS = {READ_CSV: "varnel read_csv", SNAPSHOT: "snapshot alone", **PEER_OF}


def report_end_to_end(settings: Settings, loads: dict, per_shape: dict) -> None:
    print(
        f"\nEnd to end: load, one sum() over every column's list, del of the result; "
        f"ms ({settings.runs_note()}; the total is the median of each run's own)\n"
        "  pandas: read_csv().to_dict('list'); polars: read_csv().fill_null(nan).to_dict(as_series=False); "
        "pyarrow: csv.read_csv(), nulls filled with NaN, to_pydict()"
    )
    for shape in settings.shapes:
        rows = []
        for name, label in END_TO_END_ROWS.items():
            figures = loads[shape.name][name]
            against = (
                "-"
                if name == READ_CSV
                else times(per_shape[shape.name]["end-to-end vs"][PEER_OF.get(name, "snapshot alone")])
            )
            freed = figures.get("median_freed_blocks")
            rows.append(
                (
                    label,
                    milliseconds_text(figures["median_seconds"]),
                    milliseconds_text(figures.get("median_sum_seconds")),
                    milliseconds_text(figures.get("median_del_seconds")),
                    milliseconds_text(figures.get("median_total_seconds")),
                    against,
                    "-" if freed is None else f"{freed / shape.values:.3f}",
                )
            )
        print_table(
            f"  {shape.name} ({shape.values:,} values; {shape.about})",
            rows,
            ("reader", "load", "sum", "del", "load+sum+del", "total: theirs/ours", "freed/value"),
        )
    print(
        "  freed/value: objects del handed back to the interpreter's allocator, per value of the "
        "file (1 when del freed a float per value; less where a reader shares one NaN)"
    )
    print(
        "\n  The calling thread of our read_csv (medians over the runs): the share of its load "
        "spent taking blocks (making the floats, and the reports), and the chunks it parsed "
        "itself while the workers were behind"
    )
    for shape in settings.shapes:
        figures = loads[shape.name][READ_CSV]
        if "median_taking_share" not in figures:
            print(f"    {shape.name}: not measured")
            continue
        print(
            f"    {shape.name}: {figures['median_taking_share']:.0%} making floats, parsed "
            f"{figures['median_parsed_blocks']:g} of {figures['blocks']} blocks "
            f"({figures['workers']} workers)"
        )
    for shape in settings.shapes:
        for name in WHOLE:
            held = loads[shape.name][name].get("values")
            if held is not None and held != shape.values:
                # Every reader must hand back every value, or its figures compare nothing.
                print(
                    f"  WARNING: {name} returned {held:,} values of {shape.name} "
                    f"({shape.values:,} in the file)"
                )
