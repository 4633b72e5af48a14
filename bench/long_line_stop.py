"""How long Ctrl-C takes to end read_csv on a line of hundreds of megabytes and
on /dev/zero (one endless line), with workers and on one CPU, each load in a
fresh process. Prints, per case, the median and the largest of: SIGINT to the
handler, the handler to the except clause, the memory the stop gave back, and
the time the same child takes to free as much memory by itself (freeing what
the load made is part of stopping; the rest is how long the load kept going).

    python bench/long_line_stop.py [--line-mib N] [--runs N] [--after S ...]
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

CHILD = textwrap.dedent("""
    import os, signal, sys, time
    import varnel_core

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    if sys.argv[2] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    table = varnel_core.VarnelDataFrame()
    handled = []

    def handler(signum, frame):
        handled.append((time.monotonic(), resident()))
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    try:
        table.read_csv(sys.argv[1])
        print("returned", flush=True)
    except KeyboardInterrupt:
        ended = time.monotonic()
        freed = max(0, handled[0][1] - resident())
        # The same amount of touched memory, freed alone.
        held = bytearray(b"\\x01") * freed
        start = time.monotonic()
        del held
        alone = time.monotonic() - start
        print("stopped", handled[0][0], ended, freed, alone, flush=True)
    os._exit(0)
""")


def one_stop(path: str, cpus: str, after: float) -> dict | None:
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, cpus],
        stdout=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONUNBUFFERED="1"),
    )
    child.stdout.readline()  # the line that opens the load
    time.sleep(after)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    words = child.communicate()[0].split()
    if words[:1] != ["stopped"]:
        return None
    handled, ended, freed, alone = float(words[1]), float(words[2]), int(words[3]), float(words[4])
    return {"to handler": handled - sent, "to end": ended - handled, "freed": freed, "free alone": alone}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--line-mib", type=int, default=900)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--after", type=float, nargs="+", default=[0.3, 0.8])
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        line = Path(folder) / "long_line.csv"
        with open(line, "wb") as out:
            out.write(b"a,b\n1,2,")
            piece = b"3," * (1 << 19)  # 1 MiB
            for _ in range(options.line_mib):
                out.write(piece)
            out.write(b"\n")
        cases = [(str(line), f"{options.line_mib} MiB line", after) for after in options.after]
        cases.append(("/dev/zero", "/dev/zero", min(options.after)))
        print(
            f"{'input':>16} {'SIGINT at':>9} {'CPUs':>4}  {'to handler ms':>15} {'handler to end ms':>19}"
            f" {'freed MiB':>9} {'free alone ms':>15} {'beyond freeing ms':>19}"
        )
        for path, name, after in cases:
            for cpus in ("all", "one"):
                found = [one_stop(path, cpus, after) for _ in range(options.runs)]
                found = [f for f in found if f is not None]
                if not found:
                    print(f"{name:>16} {after:>9.2f} {cpus:>4}  the load ended before the signal")
                    continue

                def figure(key, scale=1000.0, found=found):
                    values = [f[key] * scale for f in found]
                    return f"{statistics.median(values):.1f} ({max(values):.1f})"

                beyond = [(f["to end"] - f["free alone"]) * 1000 for f in found]
                print(
                    f"{name:>16} {after:>9.2f} {cpus:>4}  {figure('to handler'):>15} {figure('to end'):>19}"
                    f" {figure('freed', 1 / 2**20):>9} {figure('free alone'):>15}"
                    f" {statistics.median(beyond):.1f} ({max(beyond):.1f})".rjust(20)
                )
    print("median (largest) of", options.runs, "fresh processes per case")


if __name__ == "__main__":
    main()
