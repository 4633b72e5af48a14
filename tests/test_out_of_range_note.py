"""A number out of range ends read_csv with IndexError("stod"), as the standard
conversion's error always has (args and message unchanged), and a note under the
traceback that says where: `line N, column 'name', cell 'text'`, the line as the
file counts them (the header is line 1, empty lines count), name and cell decoded
with backslashreplace and cut at 40 code points.

The line is counted while the file is parsed, so it must come out the same on
every way a load runs: on the calling thread, on workers, from a file or a FIFO
(which cannot be read twice), through lines longer than a chunk and the
line-at-a-time path that carriage returns take."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
import varnel_core

# content: the note's line there, and the rest of the note, exactly.
CASES = {
    "first data line": (b"a,b\n1,1e999\n", 2, "column 'b', cell '1e999'"),
    "empty lines count": (b"a,b\n1,2\n\n\n3,4\n-1e999,5\n", 6, "column 'a', cell '-1e999'"),
    "CR LF lines, a CR-only line": (b"a,b\r\n1,2\r\n\r\n\r\n3,1e999\r\n", 5, "column 'b', cell '1e999'"),
    "a carriage return inside the cell": (b"a,b\n1,2\n3,1e9\r99\n", 3, "column 'b', cell '1e999'"),
    "tiny number": (b"x,y\n1,2\n2.1e-314,1\n", 3, "column 'x', cell '2.1e-314'"),
    "underflow with text after it": (b"x\n1e-400abc\n", 2, "column 'x', cell '1e-400abc'"),
    "last line without a newline": (b"a\n1\n\n1e999", 4, "column 'a', cell '1e999'"),
    "a short line before": (b"a,b,c\n1\n2,3,0x1p99999\n", 3, "column 'c', cell '0x1p99999'"),
    "a repeated name": (b"a,b,a\n1,2,1e999\n", 2, "column 'a', cell '1e999'"),
    "the empty name": (b"a,,c\n1,1e999,3\n", 2, "column '', cell '1e999'"),
    "quotes in name and cell": (b'"b",it\'s\n1e999",2\n', 2, "column '\"b\"', cell '1e999\"'"),
    "a single quote shown as repr shows it": (b"a,it's\n1,1e999\n", 2, "column \"it's\", cell '1e999'"),
    "name not UTF-8": (b"a,\xffb\xc3\n1,1e999\n", 2, "column '\\\\xffb\\\\xc3', cell '1e999'"),
    "cell not UTF-8 after the number": (b"a\n1e999\xfe\x00\n", 2, "column 'a', cell '1e999\\\\xfe\\x00'"),
    "name of 40 code points shown whole": (
        "ç".encode() * 40 + b"\n1e999\n",
        2,
        f"column '{'ç' * 40}', cell '1e999'",
    ),
    "name of 41 code points cut": (
        "ç".encode() * 41 + b"\n1e999\n",
        2,
        f"column '{'ç' * 40}...', cell '1e999'",
    ),
    "an escaped byte counts four code points": (
        b"\xff" * 11 + b"\n1e999\n",
        2,
        "column '" + "\\\\xff" * 10 + "...', cell '1e999'",
    ),
    "cell of 40 code points shown whole": (
        b"a\n1e" + b"9" * 38 + b"\n",
        2,
        f"column 'a', cell '1e{'9' * 38}'",
    ),
    "cell of 41 code points cut": (b"a\n1e" + b"9" * 39 + b"\n", 2, f"column 'a', cell '1e{'9' * 38}...'"),
    "a cell of a megabyte": (
        b"a\n0." + b"0" * 999_999 + b"1e10000000\n",
        2,
        f"column 'a', cell '0.{'0' * 38}...'",
    ),
    "after a line longer than a chunk": (
        b"a,b\n1,2," + b"3," * 200_000 + b"\n\n4,1e999\n",
        4,
        "column 'b', cell '1e999'",
    ),
    "in a line longer than a chunk": (
        b"a,b\n1\n7" + b" " * 300_000 + b",1e999\n",
        3,
        "column 'b', cell '1e999'",
    ),
}

# Lines ahead of the case's data lines that take a load over 1 MiB, where a
# regular file gets workers: CR LF lines (parsed a line at a time), then plain
# ones, empty lines among both.
PADDING = b"1.5,2\r\n\r\n" * 40_000 + b"1.5,2\n\n" * 120_000
PADDING_LINES = PADDING.count(b"\n")


def padded(content: bytes) -> bytes:
    header, _, rest = content.partition(b"\n")
    return header + b"\n" + PADDING + rest


def what_was_raised(error: BaseException) -> list:
    return [type(error).__name__, list(error.args), str(error), getattr(error, "__notes__", None)]


@pytest.mark.parametrize(("content", "line", "rest"), list(CASES.values()), ids=list(CASES))
def test_the_note_says_where(write_csv, console, content, line, rest):
    table = varnel_core.VarnelDataFrame()
    with pytest.raises(IndexError) as raised:
        table.read_csv(write_csv(content))
    assert what_was_raised(raised.value) == ["IndexError", ["stod"], "stod", [f"line {line}, {rest}"]]
    assert len(console.take()) == 1  # the start of the load, no summary


# Loads each case from argv[3] (a JSON list of [file name, content as latin-1])
# in argv[1] as a regular file or through a FIFO fed by a thread of its own,
# with the affinity narrowed to one CPU when argv[2] is "one", and prints what
# each load raised as JSON.
CHILD = textwrap.dedent(r"""
    import io, json, os, sys, threading
    import varnel_core
    folder, cpus, cases = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
    source = os.environ["SOURCE"]
    if cpus == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    raised = {}
    for name, text in cases:
        content = text.encode("latin-1")
        path = os.path.join(folder, name)
        if source == "fifo":
            os.mkfifo(path)
            def feed(path=path, content=content):
                with open(path, "wb") as writer:
                    writer.write(content)
            feeder = threading.Thread(target=feed)
            feeder.start()
        else:
            with open(path, "wb") as file:
                file.write(content)
        sys.stdout = io.StringIO()
        try:
            varnel_core.VarnelDataFrame().read_csv(path)
            raised[name] = None
        except Exception as error:
            raised[name] = [type(error).__name__, list(error.args), str(error),
                            getattr(error, "__notes__", None)]
        sys.stdout = sys.__stdout__
        if source == "fifo":
            feeder.join()
        os.unlink(path)
    print(json.dumps(raised))
""")


@pytest.mark.slow
@pytest.mark.parametrize("source", ["file", "fifo"])
@pytest.mark.parametrize("cpus", ["one", "all"], ids=["one CPU", "workers"])
def test_every_way_of_loading_counts_the_same_lines(tmp_path, source, cpus):
    contents = [content for content, _, _ in CASES.values()]
    cases = [(f"case{i}.csv", padded(content).decode("latin-1")) for i, content in enumerate(contents)]
    (tmp_path / "cases.json").write_text(json.dumps(cases))
    folder = tmp_path / "loads"
    folder.mkdir()
    result = subprocess.run(
        [sys.executable, "-c", CHILD, str(folder), cpus, str(tmp_path / "cases.json")],
        capture_output=True,
        text=True,
        timeout=600,
        env={**os.environ, "SOURCE": source},
    )
    assert result.returncode == 0, result.stderr[-3000:]
    raised = json.loads(result.stdout)
    expected = {
        f"case{i}.csv": ["IndexError", ["stod"], "stod", [f"line {line + PADDING_LINES}, {rest}"]]
        for i, (_, line, rest) in enumerate(CASES.values())
    }
    assert raised == expected


def test_the_traceback_shows_the_note(write_csv):
    path = write_csv(b"a,b\n1,2\n\n3,1e999\n")
    script = f"import varnel_core\nvarnel_core.VarnelDataFrame().read_csv({path!r})\n"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.endswith("\nIndexError: stod\nline 4, column 'b', cell '1e999'\n"), result.stderr
