"""The floats of each column of read_csv's snapshot lie together in memory, in
long stretches, as in lists made one column at a time: summing a column or
freeing the snapshot then runs through memory in order instead of striding
across every other column's floats. Checked in fresh processes, with worker
threads and on one CPU, on a narrow and a wide file."""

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
# mean length of the stretches of one column's floats in address order: all
# the snapshot's floats sorted by address, a stretch ends wherever the next
# float belongs to another column. Lists made one column at a time give a
# stretch a column; floats made in file order, a stretch a value.
CHILD = textwrap.dedent(r"""
    import io, json, os, sys
    import varnel_core
    if sys.argv[2] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    sys.stdout = io.StringIO()
    snapshot = varnel_core.VarnelDataFrame().read_csv(sys.argv[1])
    sys.stdout = sys.__stdout__
    floats = sorted((id(value), column)
                    for column, values in enumerate(snapshot["data"].values()) for value in values)
    stretches = 1 + sum(a[1] != b[1] for a, b in zip(floats, floats[1:]))
    print(json.dumps({"floats": len(floats), "stretch": len(floats) / stretches}))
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
    layout = json.loads(completed.stdout)
    assert layout["floats"] == rows * columns, layout
    # Runs of one allocator pool's worth of floats (512) between other
    # columns' runs left stretches of a few hundred, and the snapshot a third
    # slower to free than lists made alone; with 300 columns the runs are
    # 1,536 floats (what the cap on held values allows), with 3 columns 8,192.
    assert layout["stretch"] >= 768, layout
