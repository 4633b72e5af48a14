"""Times read_csv (snapshot included) on one file, each load in a fresh process,
and prints the median and the spread. The module is the one the interpreter
imports (PYTHONPATH picks another build).

    python bench/time_read_csv.py [FILE] [RUNS]
"""

import statistics
import subprocess
import sys
from pathlib import Path

CHILD = """
import os, sys, time
import varnel_core
table = varnel_core.VarnelDataFrame()
with open(os.devnull, "w") as sink:
    sys.stdout = sink
    start = time.perf_counter()
    snapshot = table.read_csv(sys.argv[1])
    elapsed = time.perf_counter() - start
    sys.stdout = sys.__stdout__
print(elapsed)
"""

path = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).parent / "out" / "numbers_1m_x10.csv")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
times = [
    float(
        subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, check=True).stdout
    )
    for _ in range(runs)
]
print(
    f"read_csv {Path(path).name}: median {statistics.median(times):.3f} s "
    f"(min {min(times):.3f}, max {max(times):.3f}, {runs} fresh processes)"
)
