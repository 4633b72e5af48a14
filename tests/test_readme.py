"""The README's sessions, run as written: every ```pycon block is a doctest
whose output must match character for character, in a folder holding the files
the README shows ("With `weather.csv`:" and its indented lines). So the README
cannot drift from what the module does."""

import doctest
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
TEXT = README.read_text(encoding="utf-8")

# "With `name`:", an empty line, then the file's lines indented by four spaces.
FILES = {
    name: "".join(line.removeprefix("    ") + "\n" for line in body.splitlines())
    for name, body in re.findall(r"^With `([^`]+)`:\n\n((?:    .*\n)+)", TEXT, re.MULTILINE)
}


def sessions() -> dict[str, tuple[int, str]]:
    """Each pycon block by the heading it stands under, a later one under the
    same heading numbered from 2: (its first line's number, its text)."""
    found = {}
    for match in re.finditer(r"^```pycon\n(.*?)^```$", TEXT, re.MULTILINE | re.DOTALL):
        before = TEXT[: match.start()]
        heading = re.findall(r"^## (.+)$", before, re.MULTILINE)[-1]
        key, number = heading, 1
        while key in found:
            number += 1
            key = f"{heading} ({number})"
        found[key] = (before.count("\n") + 1, match.group(1))
    return found


SESSIONS = sessions()


def test_readme_has_the_tour_and_its_file():
    # Guards the parsing above: a renamed heading or a changed fence must fail
    # here rather than leave nothing to run.
    assert "A short tour" in SESSIONS and "Files written by other tools" in SESSIONS
    assert FILES["weather.csv"].startswith("city,temp,rain\n")
    assert 'read_csv("weather.csv")' in SESSIONS["A short tour"][1]


@pytest.mark.parametrize("heading", SESSIONS)
def test_session_output_is_exactly_as_written(heading, tmp_path, monkeypatch):
    for name, content in FILES.items():
        (tmp_path / name).write_text(content, encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    line, text = SESSIONS[heading]
    test = doctest.DocTestParser().get_doctest(text, {}, heading, str(README), line)
    assert test.examples
    # No leniency: `True` is not `1`, and an empty output line is not <BLANKLINE>.
    runner = doctest.DocTestRunner(
        verbose=False, optionflags=doctest.DONT_ACCEPT_TRUE_FOR_1 | doctest.DONT_ACCEPT_BLANKLINE
    )
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
