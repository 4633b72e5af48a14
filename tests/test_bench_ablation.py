"""The lines the ablation counts for each speed mechanism: the definitions and
preprocessor branches bench/mechanisms.toml names, found by their code so that a
comment's braces or wording change nothing, and a name the tree no longer
defines failing at once rather than counting nothing."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))

import ablation  # noqa: E402

SOURCE = """\
#include <cstddef>

namespace demo {

// The first cell's value. A comment's braces: { {{ }
int first_cell(const char* text) {
    const char* open = "{ \\" {";  /* a } here */
    const char close = '}';
    return text[0] == close ? 1'000 : open[0];
}

class Parser final : public Base {
public:
    explicit Parser(std::size_t width)
        : width_{width}, seen_(0) {
        check(width_);
    }

    // Cells, a line at a time.
    void parse(const char* text) const {
        if (text != nullptr) {
            ++seen_;
        }
    }

private:
    std::size_t width_;
    mutable std::size_t seen_;
};

#if defined(WITH_FAST_PATH)
int fast() { return 1; }
#else
int fast();
#endif

void parse(int) {}
}  // namespace demo
"""
LINES = SOURCE.splitlines()


def lines(first: str, last: str | None = None) -> set[int]:
    """The fixture's lines (from 0) from the first that starts with `first` once
    indented to the next that is `last` exactly (without `last`: that one line)."""
    start = next(i for i, line in enumerate(LINES) if line.lstrip().startswith(first))
    end = start if last is None else LINES.index(last, start)
    return set(range(start, end + 1))


@pytest.mark.parametrize(
    ("functions", "blocks", "expected"),
    [
        # From the comment right above it to its closing brace, past the
        # braces of its comments, strings and character literal.
        (["first_cell"], [], lines("// The first cell's", "}")),
        # A member by its class, or by its bare name with a free namesake; the
        # constructor's braced member is not its body.
        (["Parser::parse"], [], lines("// Cells, a line", "    }")),
        (["parse"], [], lines("// Cells, a line", "    }") | lines("void parse(int)")),
        (["Parser::Parser"], [], lines("explicit Parser", "    }")),
        (["Parser"], [], lines("class Parser", "};")),
        ([], ["defined(WITH_FAST_PATH)"], lines("#if defined(WITH_FAST_PATH)", "#else")),
    ],
)
def test_named_lines_are_the_definitions_and_branches_named(functions, blocks, expected):
    counted, found = ablation.named_lines(SOURCE, tuple(functions), tuple(blocks))
    assert counted == expected
    assert found == {*functions, *blocks}


def test_a_declaration_is_not_a_definition():
    assert ablation.named_lines(SOURCE, ("fast",), ()) == (lines("int fast() {"), {"fast"})
    assert ablation.named_lines(SOURCE, ("Parser::fast", "missing"), ("defined(OTHER)",)) == (set(), set())


@pytest.mark.parametrize(
    ("entry", "error"),
    [
        ({"path": "demo.cpp", "functions": ["missing"]}, "defines missing"),
        ({"path": "demo.cpp", "blocks": ["defined(OTHER)"]}, "defines defined"),
        ({"path": "gone/*.cpp"}, "no such file"),
        ({"path": "demo.cpp", "start": "^// The", "end": "^}$"}, "unknown keys end, start"),
    ],
)
def test_a_region_that_names_nothing_fails(tmp_path, monkeypatch, entry, error):
    (tmp_path / "demo.cpp").write_text(SOURCE, encoding="utf-8")
    monkeypatch.setattr(ablation, "ROOT", tmp_path)
    with pytest.raises(ValueError, match=error):
        ablation.Region.of(entry).lines()


def test_a_region_counts_its_files_whole_or_what_it_names(tmp_path, monkeypatch):
    for name in ("a.cpp", "b.cpp"):
        (tmp_path / name).write_text(SOURCE, encoding="utf-8")
    monkeypatch.setattr(ablation, "ROOT", tmp_path)
    assert ablation.Region.of({"path": "*.cpp"}).lines() == 2 * len(LINES)
    named = ablation.Region.of(
        {"path": "*.cpp", "functions": ["first_cell"], "blocks": ["defined(WITH_FAST_PATH)"]}
    )
    assert named.lines() == 2 * len(lines("// The first cell's", "}") | lines("#if defined", "#else"))


@pytest.mark.parametrize("mechanism", ablation.MECHANISMS, ids=lambda mechanism: mechanism.name)
def test_every_region_of_the_mechanisms_names_code_of_this_tree(mechanism):
    for region in (*mechanism.source, *mechanism.checks):
        assert region.lines() > 0, region
