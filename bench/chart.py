"""The chart of one run's ratios, their time / ours on a log scale, with a red
dash at each line's bound: end to end, whole loads and loading cores per shape,
then analytics and handoff on base."""

from __future__ import annotations

from pathlib import Path

from loads import READERS, WHOLE_PEERS
from targets import bound

PEER_COLOURS = {
    "pandas": "#1f77b4",
    "polars": "#ff7f0e",
    "pyarrow": "#d62728",
    "duckdb": "#9467bd",
    "snapshot alone": "#7f7f7f",
    "numpy": "#2ca02c",
    "fmean": "#8c564b",
    "sum/len": "#e377c2",
    "lists": "#17becf",
}


def draw_groups(axes, groups: list[tuple[str, list[tuple[str, float | None, float | None]]]], title: str):
    """Bars of ratios in groups: (label, [(against, ratio, target or None)]); a red
    dash marks a bar's target."""
    from matplotlib import ticker

    width = 0.8 / max(len(bars) for _, bars in groups)
    drawn = set()
    for index, (_label, bars) in enumerate(groups):
        for position, (against, value, target) in enumerate(bars):
            x = index + (position - (len(bars) - 1) / 2) * width
            if value is not None:
                axes.bar(
                    x,
                    value,
                    width,
                    color=PEER_COLOURS[against],
                    label=None if against in drawn else f"vs {against}",
                )
                axes.annotate(f"{value:.2f}", (x, value), ha="center", va="bottom", fontsize=6)
                drawn.add(against)
            if target is not None:
                axes.hlines(
                    target,
                    x - width / 2,
                    x + width / 2,
                    colors="red",
                    linestyles="dashed",
                    label=None if "target" in drawn else "target",
                )
                drawn.add("target")
    axes.axhline(1.0, color="black", linewidth=0.8)
    axes.set_xticks(range(len(groups)), [label for label, _ in groups], fontsize=8)
    axes.set_yscale("log")
    axes.yaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _position: f"{value:g}"))
    # Minor ticks labelled at 2, 3 and 5 times a power of ten only.
    axes.yaxis.set_minor_formatter(
        ticker.FuncFormatter(lambda value, _position: f"{value:g}" if f"{value:.0e}"[0] in "235" else "")
    )
    axes.tick_params(axis="y", which="minor", labelsize=6)
    axes.set_ylabel("their time / ours")
    axes.set_title(title, fontsize=10)
    axes.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=7)


def draw(results: dict, path: Path) -> Path | None:
    """The chart of one run's results at path (None: matplotlib is missing)."""
    per_shape, analytics, handoff = (
        results["ratios_per_shape"],
        results["analytics_ratios"],
        results["handoff_ratios"],
    )
    try:
        import matplotlib
    except ImportError:
        print("  (matplotlib is missing: no chart)")
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plot

    end_to_end_groups, whole_groups, core_groups = [], [], []
    for shape, found in per_shape.items():
        end_to_end_groups.append(
            (
                shape,
                [
                    (
                        peer,
                        value,
                        bound("end_to_end") if peer == "polars" else None,
                    )
                    for peer, value in found["end-to-end vs"].items()
                ],
            )
        )
        rule = found["read_csv target"]["rule"]
        bars = [
            (
                peer,
                found["read_csv vs"][peer],
                bound("read_csv_vs_polars") if peer == "polars" and "polars" in rule else None,
            )
            for peer in WHOLE_PEERS
        ]
        # Snapshot alone / read_csv: the share of read_csv that making the floats
        # takes; its target, read_csv within 1.1x of it, is a bar of 1/1.1.
        snapshot_target = 1 / bound("read_csv_vs_snapshot") if "snapshot" in rule else None
        bars.append(("snapshot alone", found["snapshot alone / read_csv"], snapshot_target))
        whole_groups.append((shape, bars))
        fastest = found["core target"].get("fastest")
        core_groups.append(
            (
                shape,
                [
                    (peer, found["core vs"][peer], bound("core") if peer == fastest else None)
                    for peer in READERS
                ],
            )
        )
    analytics_groups = [
        (
            "describe",
            [
                ("numpy", analytics["describe vs numpy nanmean+nanstd"], bound("describe")),
                ("polars", analytics["describe vs polars mean()+std()"], None),
                ("pandas", analytics["describe vs pandas describe()"], bound("describe_vs_pandas")),
            ],
        ),
        ("filter_by", [("pandas", analytics["filter_by vs pandas mask"], bound("filter_by"))]),
        (
            "get_mean",
            [
                ("fmean", analytics["get_mean vs statistics.fmean"], None),
                ("sum/len", analytics["get_mean vs sum/len"], None),
            ],
        ),
        ("auto_preprocess", [("pandas", analytics["auto_preprocess vs pandas fillna(mean)"], None)]),
        ("to pandas\n(Arrow)", [("lists", handoff["pandas.from_arrow vs pandas from lists"], None)]),
        (
            "read_csv+to polars",
            [("polars", handoff["read_csv + polars.DataFrame vs polars.read_csv"], None)],
        ),
    ]
    figure, (first, top, middle, bottom) = plot.subplots(4, 1, figsize=(12, 17))
    draw_groups(
        first,
        end_to_end_groups,
        "load + sum() over every list + del of the dict of lists (grey: snapshot alone)",
    )
    draw_groups(
        top,
        whole_groups,
        "read_csv to a dict of lists of floats (grey: snapshot alone / read_csv)",
    )
    draw_groups(middle, core_groups, "loading core alone against the readers alone")
    draw_groups(bottom, analytics_groups, "analytics and handoff on the base table")
    scale = " (quick run)" if results["quick"] else ""
    figure.suptitle(f"varnel_core speed, above 1: we are faster{scale}", fontsize=12)
    figure.tight_layout(rect=(0, 0, 1, 0.98))  # room for the title above the first panel
    figure.savefig(path, dpi=110)
    plot.close(figure)
    return path
