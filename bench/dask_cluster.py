"""One big file over a Dask cluster: the example's reader
(examples/many_files_with_dask.py, which cuts the file into byte ranges that
varnel_core loads through a pipe) against Dask's own dd.read_csv, on the same
kind of LocalCluster of worker processes (one thread each), file and block
size. A run is what the user pays: building the frame, then its column means
computed on the cluster. Each run has a fresh cluster, whose workers have
already loaded a tiny file with the same reader (imports and first calls count
in neither time nor memory); runs interleave the two readers, the order
alternating, after one untimed run of each (the file into the page cache).
Printed: the median and the spread of the runs, and the peak resident memory
of the largest worker during a run (median over the runs), which its memory
limit must leave room for.

    taskset -c 8-14 python bench/dask_cluster.py [--workers 4] [--blocksize 64MB ...] [--runs 5]

The file is the bench's big shape (bench/csv_shapes.py: 8,000,000 x 5 base
values, about 460 MB), made once in bench/out/. This is a script of its own,
not a table of bench/run.py: that suite measures one reader in a fresh process
per run, while here the readers share a cluster of long-lived workers.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import csv_shapes
import harness

sys.path.insert(0, str(harness.ROOT / "examples"))

import dask.dataframe as dd  # noqa: E402
import many_files_with_dask  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402
from dask.utils import format_bytes, parse_bytes  # noqa: E402


def reset_peak() -> None:
    """Sets this process's peak resident set (VmHWM) back to its current size."""
    with open("/proc/self/clear_refs", "w", encoding="ascii") as clear:
        clear.write("5")


def peak_bytes() -> int:
    return harness.peak_kib() * 1024


def varnel_ranges(path: str, blocksize: int):
    return many_files_with_dask.read_files([path], blocksize)


def dask_read_csv(path: str, blocksize: int):
    return dd.read_csv(path, blocksize=blocksize)


READERS = {"varnel_core byte ranges": varnel_ranges, "dd.read_csv": dask_read_csv}


def one_run(workers: int, reader, path: str, blocksize: int, tiny: str) -> dict:
    with (
        LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as cluster,
        Client(cluster) as client,
    ):
        client.compute(reader(tiny, blocksize).mean(), sync=True)
        client.run(reset_peak)
        start = time.perf_counter()
        frame = reader(path, blocksize)
        means = client.compute(frame.mean(), sync=True)
        seconds = time.perf_counter() - start
        return {
            "seconds": seconds,
            "partitions": frame.npartitions,
            "largest_peak": max(client.run(peak_bytes).values()),
            "means": means,
        }


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--workers", type=int, default=4, help="worker processes (default 4)")
    parser.add_argument(
        "--blocksize",
        type=parse_bytes,
        action="append",
        help="block sizes to measure, one after the other (default 64MB, Dask's own)",
    )
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each reader (default 5)")
    arguments = parser.parse_args()
    blocksizes = arguments.blocksize or [64_000_000]
    path = str(csv_shapes.ensure_file(harness.OUT, csv_shapes.BIG))
    tiny = str(csv_shapes.ensure_file(harness.OUT, csv_shapes.tiny(csv_shapes.SHAPES[0])))
    size = os.path.getsize(path)
    cpus = len(os.sched_getaffinity(0))
    print(
        f"{os.path.relpath(path, harness.ROOT)}: {format_bytes(size)} ({csv_shapes.BIG.about}); "
        f"{arguments.workers} workers of one thread on {cpus} CPUs; medians of {arguments.runs} runs"
    )
    for blocksize in blocksizes:
        for reader in READERS.values():
            one_run(arguments.workers, reader, path, blocksize, tiny)
        runs: dict[str, list[dict]] = {name: [] for name in READERS}
        for round_number in range(arguments.runs):
            for name in harness.rotated(tuple(READERS), round_number):
                runs[name].append(one_run(arguments.workers, READERS[name], path, blocksize, tiny))
        ours, theirs = (runs[name][-1]["means"] for name in READERS)
        difference = max(abs(ours - theirs) / abs(theirs))
        print(
            f"\nblock size {format_bytes(blocksize)} (means agree to {difference:.1e} of their size)\n"
            f"  {'reader':<26}{'partitions':>11}{'median s':>10}{'min':>8}{'max':>8}{'worker peak':>13}",
            flush=True,
        )
        medians = {}
        for name, measured in runs.items():
            seconds = [run["seconds"] for run in measured]
            medians[name] = statistics.median(seconds)
            peak = statistics.median(run["largest_peak"] for run in measured)
            print(
                f"  {name:<26}{measured[0]['partitions']:>11}{medians[name]:>10.3f}"
                f"{min(seconds):>8.3f}{max(seconds):>8.3f}{format_bytes(peak):>13}"
            )
        ratio = medians["varnel_core byte ranges"] / medians["dd.read_csv"]
        print(f"  varnel_core byte ranges / dd.read_csv: {ratio:.2f}", flush=True)


if __name__ == "__main__":
    main()
