"""read_csv reserves column capacity ahead of the values, so that no column is
copied while the file is read. What it reserves must follow what the file can
hold (a byte holds at most one value), not how often the header repeats a name
or how many names it has: each file here loads in a child interpreter limited to
4 GiB of address space, which reserving a column's worth of rows for every
header position would exceed many times over."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves far more address space than the limit for itself",
)

ADDRESS_SPACE_LIMIT = 4 << 30

# Loads the file named by argv[1] under the address-space limit and prints, as
# JSON, the table's shape, the number of header names, [length, first, last,
# sum] of every column holding values, and how many columns hold none.
CHILD = textwrap.dedent(f"""
    import json, os, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({ADDRESS_SPACE_LIMIT}, {ADDRESS_SPACE_LIMIT}))
    import varnel_core
    table = varnel_core.VarnelDataFrame()
    with open(os.devnull, "w") as sink:
        sys.stdout = sink
        snapshot = table.read_csv(sys.argv[1])
        sys.stdout = sys.__stdout__
    data = snapshot["data"]
    print(json.dumps({{
        "shape": list(table.shape()),
        "names": len(snapshot["columns"]),
        "filled": {{name: [len(v), v[0], v[-1], sum(v)] for name, v in data.items() if v}},
        "empty": sum(1 for v in data.values() if not v),
    }}))
""")

REPEATED = "a"
DISTINCT = "distinct"

# name: (header names, how many, cells per line, lines)
CASES = {
    "one name 100,000 times over one-cell lines": (REPEATED, 100_000, 1, 400_000),
    "one name 600 times over 5 million one-cell lines": (REPEATED, 600, 1, 5_000_000),
    "2,000 names over one-cell lines": (DISTINCT, 2_000, 1, 2_000_000),
    "20,000 names over one-cell lines": (DISTINCT, 20_000, 1, 500_000),
    "1,000 names over ten-cell lines": (DISTINCT, 1_000, 10, 600_000),
}


def digit_lines(cells: int, lines: int) -> bytes:
    """Line i holds the digit i % 10 in each of its cells."""
    cycle = b"".join(b",".join([str(digit).encode()] * cells) + b"\n" for digit in range(10))
    return cycle * (lines // 10)


@pytest.mark.parametrize("kind, count, cells, lines", list(CASES.values()), ids=list(CASES))
def test_file_loads_within_address_space_limit(tmp_path, kind, count, cells, lines):
    names = [REPEATED] * count if kind == REPEATED else [f"c{i}" for i in range(count)]
    path = tmp_path / "table.csv"
    path.write_bytes(",".join(names).encode() + b"\n" + digit_lines(cells, lines))

    result = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr[-3000:]

    # Each of the first `cells` header positions feeds its column one value a line.
    positions: dict[str, int] = {}
    for name in names[:cells]:
        positions[name] = positions.get(name, 0) + 1
    filled = {name: [lines * k, 0, 9, 45 * (lines // 10) * k] for name, k in positions.items()}
    assert json.loads(result.stdout) == {
        "shape": [lines * positions[names[0]], count],
        "names": count,
        "filled": filled,
        "empty": len(set(names)) - len(filled),
    }
