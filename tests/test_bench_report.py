"""The bench's lines as data and the reporter's rewrite of the README: a bound
whose direction is lost, a rule that no longer formats or a README block that
swallows the text around it would publish wrong figures without any run
failing."""

import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[1] / "bench"
sys.path.insert(0, str(BENCH))

import report  # noqa: E402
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
