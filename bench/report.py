"""The reporter: from one run's results, the chart of the per-shape ratios
(docs/bench-ratios.png), the latest-run page (docs/bench-latest.md, which
docs/performance.md links) and the block of figures in README.md between its
bench markers. None of these is written by hand: bench/run.py calls publish()
at the end of every run, and `python bench/report.py bench/out/results.json`
writes them again from a results file. Given the results of runs on other CPU
counts too (`python bench/report.py main.json other.json ...`), it writes a
page for each (docs/bench-latest-<n>cpus.md), and the README's block is one
table with a row for each run, by CPU count."""

from __future__ import annotations

import json
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import chart
from harness import ROOT
from loads import READ_CSV, READERS, SNAPSHOT, WHOLE_PEERS, one_cpu_load
from whole_loads import against_parallel_bound

CHART = ROOT / "docs" / "bench-ratios.png"
LATEST = ROOT / "docs" / "bench-latest.md"
README = ROOT / "README.md"
BEGIN = "<!-- bench figures: written by bench/report.py from the latest run -->"
END = "<!-- end of the bench figures -->"


def spread(values: list[float], form: str) -> str:
    """ "a to b" of the figures, or one figure where they agree to the form."""
    low, high = form.format(min(values)), form.format(max(values))
    return low if low == high else f"{low} to {high}"


def markdown_table(headers: tuple[str, ...], rows: list[tuple[str, ...]]) -> list[str]:
    return ["| " + " | ".join(cells) + " |" for cells in (headers, ("---",) * len(headers), *rows)]


def about_the_run(results: dict) -> str:
    environment = results["environment"]
    size = "a quick run (files of a tenth of the rows)" if results["quick"] else "a full run"
    held = sum(1 for target in results["targets"] if target["met"])
    return (
        f"Run of {results.get('date', '?')} on commit `{results.get('commit', '?')}`, {size}: "
        f"{environment['cpus used']} of {environment['cpus']} CPUs, CPython {environment['python']}, "
        f"medians of {results['runs']} fresh process{'es' if results['runs'] > 1 else ''}, peers at "
        f"their default threads{' and told every column is float64' if results['typed_peers'] else ''}. "
        f"{held} of {len(results['targets'])} lines held."
    )


def milliseconds(summary: dict, step: str) -> str:
    value = summary.get(f"median_{step}_seconds" if step else "median_seconds")
    return "-" if value is None else f"{value * 1000:.0f}"


def end_to_end_rows(results: dict) -> list[tuple[str, ...]]:
    rows = []
    polars = WHOLE_PEERS["polars"]
    for shape, candidates in results["loads"].items():
        ours, theirs = candidates[READ_CSV], candidates[polars]
        steps = ("", "sum", "del")
        ratio = results["ratios_per_shape"][shape]["end-to-end vs"]["polars"]
        rows.append(
            (
                shape,
                " / ".join(milliseconds(ours, step) for step in steps),
                milliseconds(ours, "total"),
                " / ".join(milliseconds(theirs, step) for step in steps),
                milliseconds(theirs, "total"),
                "-" if ratio is None else f"{ratio:.2f}x",
            )
        )
    return rows


def seconds(value: float | None) -> str:
    return "-" if value is None else f"{value:.3f}"


def load_rows(results: dict) -> list[tuple[str, ...]]:
    rows = []
    extras = results.get("our_extra_loads", {})
    cpus = results["environment"]["cpus used"]
    for shape, candidates in results["loads"].items():
        one_cpu = extras.get(one_cpu_load(shape), {}).get("median_seconds")
        bound = against_parallel_bound(candidates[READ_CSV]["median_seconds"], one_cpu, cpus)
        found = results["ratios_per_shape"][shape]
        core = found["core target"]
        fastest = core.get("fastest")
        fastest_time = candidates[READERS[fastest]]["median_seconds"] if fastest else None
        against_polars = found["read_csv vs"]["polars"]
        rows.append(
            (
                shape,
                seconds(candidates[READ_CSV]["median_seconds"]),
                seconds(candidates[SNAPSHOT]["median_seconds"]),
                seconds(candidates[WHOLE_PEERS["polars"]]["median_seconds"]),
                "-" if against_polars is None else f"{against_polars:.2f}x",
                seconds(candidates["varnel core"]["median_seconds"]),
                "-" if fastest is None else f"{fastest} {fastest_time:.3f}",
                core.get("text", "-"),
                seconds(one_cpu),
                "-" if bound is None else f"{bound:.2f}x",
            )
        )
    return rows


def other_figures(results: dict) -> list[str]:
    """The figures outside the tables, a bullet each."""
    shapes = results["shapes"]
    per_value = [
        candidates[READ_CSV]["median_peak_delta_kib"]
        * 1024
        / (shapes[shape]["rows"] * shapes[shape]["columns"])
        for shape, candidates in results["loads"].items()
        if candidates[READ_CSV].get("median_peak_delta_kib") is not None
    ]
    found = []
    if per_value:
        found.append(
            f"- Peak memory of `read_csv`: {spread(per_value, '{:.1f}')} bytes per value of the file."
        )
    memory = results["core_memory"]
    if memory is not None:
        found.append(
            f"- The loading core stores {memory['bytes_per_value']:.2f} B per value "
            f"(± {memory['resolution_bytes_per_value']:.2f} B), from the base file and one of half its rows."
        )
    modes = {"load": "with workers", "load on one CPU": "on one CPU"}
    delays = [
        f"{modes.get(phase, phase)} {figures['median'] * 1000:.0f} ms" if figures else f"{phase}: not caught"
        for phase, figures in results["interrupts"].items()
    ]
    found.append(f"- Ctrl-C 20 ms into a load of base, to the caller's `except`: {', '.join(delays)}.")
    one_cpu = results["one_cpu"]
    extras = results["our_extra_loads"]
    earlier = one_cpu.get("baseline")
    before = f" ({earlier['seconds']:.3f} s in `{earlier['file']}`)" if earlier else ""
    workers, one = (
        seconds(extras[f"wideheader {mode}"]["median_seconds"]) for mode in ("with workers", "on one CPU")
    )
    found.append(
        f"- One CPU: `read_csv` of base {seconds(one_cpu['base on one CPU'])} s{before}. A header of "
        f"{shapes['wideheader']['columns']:,} names: {workers} s with workers, {one} s on one CPU."
    )
    return found


def latest_page(results: dict) -> str:
    lines = [
        "# The latest bench run",
        "",
        "Written by `bench/report.py` at the end of `make bench` from its results",
        "(`bench/out/results.json`); how it measures and what the lines mean:",
        "[performance.md](performance.md).",
        "",
        about_the_run(results),
        "",
        "## End to end",
        "",
        "Load + one `sum()` over every list + `del`, milliseconds:",
        "",
        *markdown_table(
            (
                "shape",
                "ours: load / sum / del",
                "total",
                "polars: load / sum / del",
                "total",
                "polars / ours",
            ),
            end_to_end_rows(results),
        ),
        "",
        "## Whole loads and loading cores",
        "",
        "`read_csv` against the readers returning the same dict of lists, and the loading core",
        "against the readers alone, seconds:",
        "",
        *markdown_table(
            (
                "shape",
                "read_csv",
                "snapshot alone",
                "polars + dict",
                "vs polars",
                "core",
                "fastest reader",
                "vs it",
                "read_csv on one CPU",
                f"read_csv / (one CPU / {results['environment']['cpus used']})",
            ),
            load_rows(results),
        ),
        "",
        "## Number conversion alone",
        "",
        "ns per cell, ours as the loader calls it against fast_float's `from_chars` alone:",
        "",
        *markdown_table(
            ("form", "ours", "fast_float", "faster"),
            [
                (
                    form,
                    f"{reach['loader']:.1f}",
                    f"{reach['fast_float']:.1f}",
                    "ours" if kept else "fast_float",
                )
                for (form, reach), kept in zip(
                    results["conversion_ns_per_cell"].items(), results["conversion_ours_faster"].values()
                )
            ],
        ),
        "",
        "## Analytics and handoff",
        "",
        *markdown_table(
            ("comparison", "their time / ours"),
            [
                (name, "-" if value is None else f"{value:.2f}x")
                for name, value in (*results["analytics_ratios"].items(), *results["handoff_ratios"].items())
            ],
        ),
        "",
        "## Memory, Ctrl-C and one CPU",
        "",
        *other_figures(results),
        "",
        "## The lines",
        "",
        *markdown_table(
            ("shape", "line", "value", "rule", "held", "from"),
            [
                (
                    t["shape"],
                    t["target"],
                    t["text"],
                    t["rule"],
                    "n/a" if t["met"] is None else ("yes" if t["met"] else "**no**"),
                    t["why"],
                )
                for t in results["targets"]
            ],
        ),
        "",
        "![time ratios against pandas, polars, pyarrow, duckdb and numpy](bench-ratios.png)",
        "",
    ]
    return "\n".join(lines)


@dataclass(frozen=True)
class ReadmeRun:
    """What the README's table gives of one run: over its shapes, each reader's
    load, one pass over every list and freeing them all (seconds, None where it
    failed), and each of our steps over polars'."""

    cpus: int
    values: int  # of the base shape
    shapes: int
    quick: bool
    totals: dict[str, list[float | None]]  # by the reader's name in the table
    against_polars: dict[str, list[float]]  # by step: "load", "pass", "freeing"
    held: int
    lines: int
    date: str
    commit: str
    page: str  # every figure of the run


README_READERS = {
    "`read_csv`": READ_CSV,
    **{peer: WHOLE_PEERS[peer] for peer in ("polars", "pyarrow", "pandas")},
}


def readme_run(results: dict, page: str = "docs/bench-latest.md") -> ReadmeRun:
    loads = results["loads"].values()
    polars = WHOLE_PEERS["polars"]

    def against_polars(step: str) -> list[float]:
        key = f"median_{step}_seconds" if step else "median_seconds"
        pairs = [(c[READ_CSV].get(key), c[polars].get(key)) for c in loads]
        return [ours / theirs for ours, theirs in pairs if ours and theirs]

    base = results["shapes"]["base"]
    return ReadmeRun(
        cpus=results["environment"]["cpus used"],
        values=base["rows"] * base["columns"],
        shapes=len(results["loads"]),
        quick=results["quick"],
        totals={
            name: [c[key].get("median_total_seconds") for c in loads] for name, key in README_READERS.items()
        },
        against_polars={
            "load": against_polars(""),
            "pass": against_polars("sum"),
            "freeing": against_polars("del"),
        },
        held=sum(1 for target in results["targets"] if target["met"]),
        lines=len(results["targets"]),
        date=results.get("date", "?"),
        commit=results.get("commit", "?"),
        page=page,
    )


def readme_block(runs: list[ReadmeRun]) -> str:
    """The README's figures: a paragraph on what they are, as the first run has
    them, then a row for each run by its CPUs."""
    first = runs[0]

    def cpus(run: ReadmeRun) -> str:
        if (run.values, run.shapes, run.quick) == (first.values, first.shapes, first.quick):
            return str(run.cpus)
        return (
            f"{run.cpus} ({'a quick run, ' if run.quick else ''}{run.values:,} values, {run.shapes} shapes)"
        )

    def totals(found: list[float | None]) -> str:
        return "failed" if None in found else spread(found, "{:.2f}")

    rows = [
        (
            cpus(run),
            *(totals(run.totals[name]) for name in README_READERS),
            *(spread(found, "{:.2f}") if found else "-" for found in run.against_polars.values()),
            f"{run.held} of {run.lines}",
            f"{run.date}, `{run.commit}`",
            f"[{Path(run.page).name}]({run.page})",
        )
        for run in sorted(runs, key=lambda run: run.cpus)
    ]
    size = "; a quick run, on files of a tenth of the rows" if first.quick else ""
    text = (
        f"What a user pays for {first.values:,} values as Python lists, lowest to highest over the "
        f"{first.shapes} shapes of the bench{size}: the seconds to load them, pass once over every "
        "column and free it all with `read_csv`, polars (`read_csv().to_dict()`), pyarrow and "
        "pandas; our time over polars' for each of the three steps alone; and the lines of the "
        "bench that held. A row for each CPU count, each run's every figure on its page."
    )
    headers = (
        "CPUs",
        *README_READERS,
        "our load / polars'",
        "our pass / polars'",
        "our freeing / polars'",
        "lines held",
        "run, commit",
        "every figure",
    )
    # The README's prose is wrapped as the rest of it is; a table's rows cannot be.
    return "\n".join(
        [textwrap.fill(text, width=79, break_on_hyphens=False), "", *markdown_table(headers, rows)]
    )


def with_block(
    readme: str, block: str, begin: str = BEGIN, end: str = END, document: str = "README.md"
) -> str:
    """`readme` with what stands between the markers `begin` and `end` replaced by `block`."""
    if begin not in readme or end not in readme:
        raise SystemExit(f"{document} has no bench markers ({begin} ... {end})")
    before, rest = readme.split(begin, 1)
    _, after = rest.split(end, 1)
    return f"{before}{begin}\n{block}\n{end}{after}"


def other_page(results: dict) -> Path:
    """The latest-run page of a run published beside the main one: by its CPU count."""
    return LATEST.with_name(f"{LATEST.stem}-{results['environment']['cpus used']}cpus.md")


def publish(results: dict, folder: Path | None = None, others: tuple[dict, ...] = ()) -> list[Path]:
    """Writes the chart, the latest-run page and the README's block; gives what it
    wrote. With `folder` (a quick run's), the page and the chart go there and the
    published documents stay as they are. Runs in `others` (on other CPU counts)
    get a page each, and a row each in the README's table beside the main one."""
    latest, chart_path = (LATEST, CHART) if folder is None else (folder / LATEST.name, folder / CHART.name)
    written = [latest]
    latest.write_text(latest_page(results), encoding="utf-8")
    if folder is None:
        runs = [readme_run(results)]
        for other in others:
            page = other_page(other)
            page.write_text(latest_page(other), encoding="utf-8")
            written.append(page)
            runs.append(readme_run(other, str(page.relative_to(ROOT))))
        README.write_text(
            with_block(README.read_text(encoding="utf-8"), readme_block(runs)), encoding="utf-8"
        )
        written.append(README)
    if chart.draw(results, chart_path) is not None:
        written.insert(0, chart_path)
    return written


def main() -> None:
    if len(sys.argv) < 2:
        raise SystemExit(
            "usage: python bench/report.py bench/out/results.json [results of other CPU counts ...]"
        )
    results, *others = (json.loads(Path(name).read_text(encoding="utf-8")) for name in sys.argv[1:])
    for path in publish(results, others=tuple(others)):
        print(f"  wrote {path.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
