"""The bench's lines as data, the judging of its stop cases, the writing of its
files in blocks, and the reporter's rewrite of the README: a bound whose
direction is lost, a rule that no longer formats, an allowance counted where it
does not belong, a block of rows lost or a README block that swallows the text
around it would publish wrong figures without any run failing."""

import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[1] / "bench"
sys.path.insert(0, str(BENCH))

import csv_shapes  # noqa: E402
import report  # noqa: E402
import stops  # noqa: E402
import targets  # noqa: E402


@pytest.mark.parametrize("key", sorted(targets.TARGETS))
def test_each_line_has_one_bound_and_a_rule_that_formats(key):
    target = targets.TARGETS[key]
    assert len({"at_least", "at_most"} & set(target)) == 1
    assert target["line"] and target["figure"]
    text = targets.rule(key)
    assert "{" not in text and "}" not in text


@pytest.mark.parametrize("key", sorted(targets.TARGETS))
def test_a_line_holds_on_its_side_of_the_bound_only(key):
    bound = targets.bound(key)
    above, below = bound * 1.01 + 0.001, bound * 0.99 - 0.001
    at_least = "at_least" in targets.TARGETS[key]
    assert targets.met(key, bound) is True
    assert targets.met(key, above) is at_least
    assert targets.met(key, below) is not at_least
    assert targets.met(key, None) is None


def test_the_readme_block_is_replaced_and_nothing_around_it():
    readme = f"before\n{report.BEGIN}\nold figures\nmore\n{report.END}\nafter\n"
    once = report.with_block(readme, "new figures")
    assert once == f"before\n{report.BEGIN}\nnew figures\n{report.END}\nafter\n"
    assert report.with_block(once, "new figures") == once


@pytest.mark.parametrize("readme", ["no markers\n", f"only the first {report.BEGIN}\n"])
def test_a_readme_without_both_markers_is_refused(readme):
    with pytest.raises(SystemExit, match="bench markers"):
        report.with_block(readme, "figures")


def test_the_readme_carries_the_markers():
    text = report.README.read_text(encoding="utf-8")
    assert text.count(report.BEGIN) == 1 and text.count(report.END) == 1
    assert text.index(report.BEGIN) < text.index(report.END)


def stop_run(delay_ms, held, given_back_mib):
    # Freeing at 10 ns a value, unmapping at 1 GiB/s.
    return {
        "delay": delay_ms / 1000,
        "to_handler": 0.0005,
        "held": held,
        "given_back": given_back_mib << 20,
        "del_per_value": 1e-8,
        "unmap_per_byte": 1 / (1 << 30),
    }


@pytest.mark.parametrize(
    ("unmapped", "margin_ms", "met"),
    [
        # 3,000,000 values held: 30 ms of freeing; 512 MiB given back: 500 ms of unmapping,
        # which only a stop that gives back its input's memory (/dev/zero) is allowed.
        (False, 485.0, False),
        (True, -15.0, True),
    ],
)
def test_a_stop_is_judged_by_its_own_runs_freeing_and_only_its_unmapping_where_allowed(
    unmapped, margin_ms, met
):
    case = {
        "unmapped": unmapped,
        "runs": [
            stop_run(515, 3_000_000, 512),
            stop_run(515, 3_000_000, 512),
            stop_run(9_000, 3_000_000, 512),
            {"returned": 1.0},  # the load ended before the signal: not counted
        ],
    }
    stops.summarize_stop(case)
    assert case["caught_runs"] == 3
    assert case["median_margin"] * 1000 == pytest.approx(margin_ms)
    assert case["median_free_seconds"] == pytest.approx(0.03)
    assert case["met"] is met


def test_a_stop_case_that_caught_nothing_is_not_judged():
    case = {"unmapped": False, "runs": [{"returned": 1.0}, {"error": "failed"}]}
    stops.summarize_stop(case)
    assert case["caught_runs"] == 0 and case["met"] is None


def test_a_file_written_in_blocks_holds_every_row_of_the_shape(tmp_path, monkeypatch):
    monkeypatch.setattr(csv_shapes, "BLOCK_VALUES", 15)  # 3 rows of 5 a block, the last one short
    shape = csv_shapes.replace(csv_shapes.BIG, rows=10)
    path = tmp_path / "big.csv"
    csv_shapes.write_shape(path, shape)
    header, *rows = path.read_text(encoding="ascii").splitlines()
    assert header == "c0,c1,c2,c3,c4"
    assert len(rows) == 10
    assert all(len(row.split(",")) == 5 and len(row) == 29 for row in rows)
    assert len(set(rows)) == 10


def bench_run(cpus: int, seconds: dict[str, tuple[float, float]], met: list[bool | None]) -> dict:
    """A run's results as bench/run.py writes them, cut to what the README reads:
    two shapes, each reader's (load, sum, del) the same on both but scaled by the
    shape's factor."""
    factors = {"base": 1.0, "wide": 1.5}

    def steps(load: float, rest: float, factor: float) -> dict:
        return {
            "median_seconds": load * factor,
            "median_sum_seconds": rest * factor,
            "median_del_seconds": rest * factor,
            "median_total_seconds": (load + 2 * rest) * factor,
        }

    return {
        "environment": {"cpus used": cpus},
        "quick": False,
        "shapes": {"base": {"rows": 1000, "columns": 10}, "wide": {"rows": 100, "columns": 100}},
        "loads": {
            shape: {name: steps(*seconds[name], factor) for name in seconds}
            for shape, factor in factors.items()
        },
        "targets": [{"met": held} for held in met],
        "date": f"2027-01-0{cpus} 06:00 UTC",
        "commit": f"abc{cpus}",
    }


def test_the_readme_table_has_a_row_per_run_by_cpus_with_its_figures():
    ours, polars = report.READ_CSV, report.WHOLE_PEERS["polars"]
    pyarrow, pandas = report.WHOLE_PEERS["pyarrow"], report.WHOLE_PEERS["pandas"]
    four = bench_run(
        4, {ours: (0.1, 0.1), polars: (0.4, 0.05), pyarrow: (0.5, 0.1), pandas: (1.0, 0.1)}, [True]
    )
    two = bench_run(
        2, {ours: (0.2, 0.1), polars: (0.4, 0.1), pyarrow: (0.5, 0.1), pandas: (1.0, 0.1)}, [True, False]
    )
    del four["loads"]["wide"][pandas]["median_total_seconds"]  # pandas failed on one shape
    runs = [report.readme_run(four, "docs/bench-latest-4cpus.md"), report.readme_run(two)]
    block = report.readme_block(runs)
    assert block.startswith("What a user pays for 10,000 values as Python lists")
    table = [line.strip("| ").split(" | ") for line in block.splitlines() if line.startswith("| ")]
    header, _, *rows = table
    assert len(header) == 11
    # By CPU count, not as given; a reader's totals are load + sum + del over
    # both shapes (x1, x1.5), our steps over polars' the same on both.
    assert rows == [
        ["2", "0.40 to 0.60", "0.60 to 0.90", "0.70 to 1.05", "1.20 to 1.80", "0.50", "1.00", "1.00"]
        + ["1 of 2", "2027-01-02 06:00 UTC, `abc2`", "[bench-latest.md](docs/bench-latest.md)"],
        ["4", "0.30 to 0.45", "0.50 to 0.75", "0.70 to 1.05", "failed", "0.25", "2.00", "2.00"]
        + ["1 of 1", "2027-01-04 06:00 UTC, `abc4`", "[bench-latest-4cpus.md](docs/bench-latest-4cpus.md)"],
    ]
