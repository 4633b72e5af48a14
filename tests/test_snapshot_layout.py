"""The floats of each column of read_csv's snapshot lie together in memory, in
long runs, as in lists made one column at a time: summing a column or freeing
the snapshot then runs through memory in order instead of striding across
every other column's floats. Checked in fresh processes, with worker threads
and on one CPU, on a narrow and a wide file, against get_column's lists made in
the same process (which are made a column at a time)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    pytest.mark.slow,
    # Where the interpreter's own small-object allocator is off, addresses say
    # nothing of the layout.
    pytest.mark.skipif(
        os.environ.get("PYTHONMALLOC", "").startswith("malloc"),
        reason="floats come from the C allocator, not the interpreter's pools",
    ),
]

# Loads argv[1] (on one CPU when argv[2] is "one") and prints, as JSON, the
# mean length of the runs of consecutive addresses in the snapshot's lists and
# in get_column's lists of the same columns. A run is a stretch of a list whose
# floats follow one another at the allocator's block size, found as the most
# common step in the get_column lists.
CHILD = textwrap.dedent(r"""
    import collections, io, json, os, sys
    import varnel_core
    if sys.argv[2] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    table = varnel_core.VarnelDataFrame()
    sys.stdout = io.StringIO()
    snapshot = table.read_csv(sys.argv[1])
    columns = {name: table.get_column(name) for name in snapshot["data"]}
    sys.stdout = sys.__stdout__

    def steps(values):
        addresses = [id(value) for value in values]
        return [b - a for a, b in zip(addresses, addresses[1:])]

    block = collections.Counter(
        step for values in columns.values() for step in steps(values)).most_common(1)[0][0]

    def mean_run(lists):
        values = runs = 0
        for items in lists:
            values += len(items)
            runs += 1 + sum(step != block for step in steps(items))
        return values / runs

    print(json.dumps({"block": block, "snapshot": mean_run(snapshot["data"].values()),
                      "get_column": mean_run(columns.values())}))
""")


def write_table(path, rows, columns):
    with open(path, "w") as file:
        file.write(",".join(f"c{c}" for c in range(columns)) + "\n")
        for row in range(rows):
            file.write(",".join(f"{(row * 31 + c) % 2000 - 1000}.{row % 1000:03d}" for c in range(columns)))
            file.write("\n")


@pytest.mark.parametrize("rows, columns", [(300_000, 3), (6_000, 300)], ids=["narrow", "wide"])
@pytest.mark.parametrize("cpus", ["all", "one"])
def test_a_columns_floats_lie_together(tmp_path, rows, columns, cpus):
    path = tmp_path / "table.csv"
    write_table(path, rows, columns)
    assert path.stat().st_size > 1 << 20  # large enough for the workers
    completed = subprocess.run(
        [sys.executable, "-c", CHILD, str(path), cpus], capture_output=True, text=True, timeout=120
    )
    assert completed.returncode == 0, completed.stderr
    runs = json.loads(completed.stdout)
    # Floats made a column at a time follow one another for hundreds of
    # values at a stretch (an allocator pool's worth); interleaved with the
    # other columns, for one. The snapshot's runs span a kilobyte or more,
    # which is what a pass over a column needs to go through memory in order.
    assert runs["get_column"] > 100, runs
    assert runs["snapshot"] * runs["block"] >= 1024, runs
