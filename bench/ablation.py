"""Every speed mechanism measured on and off: `make ablation` (ABLATION_ARGS=...).

Each mechanism has a CMake switch (CMakeLists.txt), ON in the shipped build.
This builds the shipped build and one with each switch OFF, once each, into
build/ablation/<name> with a side venv (tools/build-side-venv.sh). Then, in one
run of interleaved rounds (every build once per shape and CPU count in each
round, the order rotating), it loads every shape of bench/csv_shapes.py (the seven and verywide) in
fresh processes of each build bound with taskset to 2 and to 4 CPUs (--cpus;
the least busy ones at each round): the bench's load child (read_csv, one sum()
over every list, del; and the peak memory read_csv added), then its core alone
(bench/native/load_bench.cpp). It prints for every shape and CPU count each
build's medians, their spread (min-max) and the change against the shipped
build; then by mechanism the most that switching it off cost, and the lines it
costs (its source, and its own checks and fuzzers: the files and regions below).

A mechanism pays, by the rule this is made for, where switching it off costs at
least 5% of read_csv or of load+sum+del on some shape (2 or 4 CPUs), the
spreads apart, in two separate runs (--previous); or raises peak memory by 5%;
or a line of `make bench` needs it (the loading core's is shown). Those that
exist to use idle cores (the warmings, the workers) are judged on 4 CPUs.
--check runs the native checks of the loading core (the conversion bit for bit
against the C library, the separator index, the pipeline) and the suite's
loading tests against every build instead.

  python bench/ablation.py [--rounds N] [--shapes a,b] [--cpus 2,4] [--quick] [--only name,...]
                           [--check] [--publish] [--previous bench/out/ablation-*.json]

Raw figures go to bench/out/ablation-<date>-<time>.json.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import time
import tomllib
from dataclasses import dataclass
from pathlib import Path

import csv_shapes
import report
from harness import OUT, QUICK_DIVISOR, ROOT, run_child, run_native, summarize_load_runs
from loads import READ_CSV
from tables import print_table

BUILDS = ROOT / "build" / "ablation"
SHIPPED = "shipped"
ROUNDS = 5
PAYS = 1.05  # off at least this times on: the 5% of the rule
# The tests run against each variant by --check: the suite's, and the native
# checks' (tests/native) by ctest, its cases named "program:case"; the
# programs by ctest regular expressions, a family (conversion_*, load_*) each.
LOADING_TESTS = [f"tests/test_{name}.py" for name in ("csv_loading", "pipelined_load", "bad_input")]
CTEST = ROOT / ".venv" / "bin" / "ctest"  # as the set-up installed it
LOADING_PROGRAMS = (
    "conversion_[a-z_]+_check",
    "conversion_[a-z_]+_check_portable",
    "file_reader_check",
    "separator_index_check",
    "load_[a-z_]+_check",
    "page_warmer_check",
)
LOADING_CHECKS = "^({}):".format("|".join(LOADING_PROGRAMS))
CORE = "/core"  # the loading core (bench/native/load_bench.cpp) of a variant, among its runs


# ------------------------------------------------------ the lines it costs

# Comments, string literals (raw ones too) and character literals, but not a
# digit separator (1'000): blanked before braces and names are read.
LITERALS = re.compile(
    r"//[^\n]*|/\*.*?(?:\*/|\Z)|R\"([^(\s]*)\(.*?\)\1\"|\"(?:\\.|[^\"\\\n])*\"?|(?<![\w'])'(?:\\.|[^'\\\n])*'?",
    re.S,
)
DIRECTIVES = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)  # each with its continued lines
ATTRIBUTES = re.compile(r"\[\[.*?\]\]|\balignas\s*\([^()]*\)|\b__attribute__\s*\(\(.*?\)\)", re.S)
ACCESS = re.compile(r"\s*(?:(?:public|private|protected)\s*:(?!:)\s*)*")
TOKENS = re.compile(r"[()\[\]{};]")
BRACES = re.compile(r"[{}]")
TYPE = re.compile(
    r"(?:(?:typedef|inline|static|constexpr)\s+)*(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+"
    r"([A-Za-z_]\w*)\s*(?:final\s*)?(?::(?!:).*)?",
    re.S,
)
ASSIGNMENT = re.compile(r"(?<!operator)(?<![=!<>])=(?!=)")
LONE_COLON = re.compile(r"(?<!:):(?!:)")
DECLARED = re.compile(r"((?:[A-Za-z_]\w*\s*::\s*)*~?[A-Za-z_]\w*)\s*$")


def blanked(text: str, pattern: re.Pattern) -> str:
    """`text` with what `pattern` matches turned to spaces, its line ends kept."""
    return pattern.sub(lambda found: re.sub(r"[^\n]", " ", found.group()), text)


def closing_brace(code: str, opening: int) -> int:
    depth = 0
    for found in BRACES.finditer(code, opening):
        depth += 1 if found.group() == "{" else -1
        if depth == 0:
            return found.start()
    raise ValueError(f"no brace closes the one of line {code.count(chr(10), 0, opening) + 1}")


def without_template(head: str) -> str:
    """`head` without a leading `template <...>`."""
    if not head.startswith("template"):
        return head
    depth = 0
    for at in range(head.find("<"), len(head)):
        depth += {"<": 1, ">": -1}.get(head[at], 0)
        if depth == 0:
            return head[at + 1 :].strip()
    return head


def head_kind(head: str) -> tuple[str, tuple[str, ...]]:
    """What the text before a brace at namespace or class scope opens: a
    "namespace", a "type" or a "function" (with the name it declares), or
    "other", such as an initializer, whose statement goes on past the brace."""
    head = without_template(ATTRIBUTES.sub(" ", head).strip())
    if re.fullmatch(r"(?:inline\s+)?namespace\b[\w:\s]*|extern\s*", head):
        return "namespace", ()
    if (found := TYPE.fullmatch(head)) is not None:
        return "type", (found.group(1),)
    flat = head
    while (inner := re.sub(r"\([^()]*\)", "@", flat)) != flat:  # every (...) at any depth
        flat = inner
    before, _, parameters_on = flat.partition("@")
    if "@" not in flat or ASSIGNMENT.search(flat):
        return "other", ()
    # A member set with braces in a constructor's list ("F() : a_{"): the body comes later.
    if LONE_COLON.search(parameters_on) and flat[-1] not in "@}":
        return "other", ()
    declared = DECLARED.search(before)
    if declared is None:
        return "other", ()
    return "function", tuple(part.strip() for part in declared.group(1).split("::"))


def definitions(code: str) -> list[tuple[tuple[str, ...], int, int]]:
    """The functions and types that `code` (its comments, literals and directives
    blanked) defines at namespace or class scope: each name with the classes
    around it, the offset where its declaration starts and that of its closing brace."""
    found = []

    def scope(start: int, stop: int, outer: tuple[str, ...]) -> None:
        head, depth, at = start, 0, start
        while (token := TOKENS.search(code, at, stop)) is not None:
            at, char = token.end(), token.group()
            if char in "([":
                depth += 1
            elif char in ")]":
                depth -= 1
            elif char == ";" and depth == 0:
                head = at
            elif char == "{" and depth == 0:
                close = closing_brace(code, token.start())
                kind, name = head_kind(code[head : token.start()])
                if kind == "namespace":
                    scope(at, close, outer)
                elif kind != "other":
                    found.append((outer + name, ACCESS.match(code, head).end(), close))
                    if kind == "type":
                        scope(at, close, outer + name)
                at = close + 1
                if kind != "other":
                    head = at

    scope(0, len(code), ())
    return found


def branches(code: str) -> list[tuple[str, int, int]]:
    """The preprocessor branches of `code` (its comments and literals blanked):
    each condition (`#ifdef X` as defined(X)), the line of its directive and
    that of the directive that ends it (#elif, #else or #endif), from 0."""
    found, open_ = [], []
    for directive in DIRECTIVES.finditer(code):
        line = code.count("\n", 0, directive.start())
        word, _, rest = directive.group().replace("\\\n", " ").strip()[1:].strip().partition(" ")
        condition = " ".join(rest.split())
        condition = {"ifdef": f"defined({condition})", "ifndef": f"!defined({condition})"}.get(
            word, condition
        )
        if word in ("elif", "else", "endif") and open_:
            found.append((*open_.pop(), line))
        if word in ("if", "ifdef", "ifndef", "elif", "else"):
            open_.append(("" if word == "else" else condition, line))
    return [branch for branch in found if branch[0]]


def named_lines(text: str, functions: tuple[str, ...], blocks: tuple[str, ...]) -> tuple[set[int], set[str]]:
    """The lines (from 0) of `text`, C++ source, that hold the definitions of
    `functions` (functions or types, "Class::name" or a bare "name", each from
    the comment right above it to its closing brace) and the preprocessor
    branches of the conditions `blocks`; and which of those names it has."""
    code = blanked(text, LITERALS)
    lines = text.splitlines()
    counted: set[int] = set()
    found: set[str] = set()
    wanted = {name: tuple(part.strip() for part in name.split("::")) for name in functions}
    for name, start, close in definitions(blanked(code, DIRECTIVES)):
        for asked, parts in wanted.items():
            if name[-len(parts) :] == parts:
                first = code.count("\n", 0, start)
                while first > 0 and lines[first - 1].lstrip().startswith("//"):
                    first -= 1
                counted.update(range(first, code.count("\n", 0, close) + 1))
                found.add(asked)
    for condition, first, last in branches(code):
        if condition in blocks:
            counted.update(range(first, last + 1))
            found.add(condition)
    return counted, found


@dataclass(frozen=True)
class Region:
    """The lines of the files a glob matches: each whole, or only its definitions
    of the C++ functions and types in `functions` and its preprocessor branches
    under the conditions in `blocks` (see named_lines). A glob that matches no
    file, or a name that none of its files defines, is an error."""

    path: str
    functions: tuple[str, ...] = ()
    blocks: tuple[str, ...] = ()

    @classmethod
    def of(cls, entry: dict) -> Region:
        unknown = set(entry) - {"path", "functions", "blocks"}
        if unknown:
            raise ValueError(f"{entry.get('path')}: unknown keys {', '.join(sorted(unknown))}")
        blocks = tuple(" ".join(condition.split()) for condition in entry.get("blocks", ()))
        return cls(entry["path"], tuple(entry.get("functions", ())), blocks)

    def lines(self) -> int:
        paths = sorted(ROOT.glob(self.path))
        if not paths:
            raise ValueError(f"{self.path}: no such file")
        texts = [path.read_text(encoding="utf-8") for path in paths]
        if not self.functions and not self.blocks:
            return sum(len(text.splitlines()) for text in texts)
        total, found = 0, set()
        for text in texts:
            counted, named = named_lines(text, self.functions, self.blocks)
            total += len(counted)
            found |= named
        missing = set(self.functions) | set(self.blocks)
        if missing - found:
            raise ValueError(f"{self.path}: none of its files defines {', '.join(sorted(missing - found))}")
        return total


@dataclass(frozen=True)
class Mechanism:
    name: str  # the variant without it is no_<name>
    option: str  # CMakeLists.txt says what it switches
    source: tuple[Region, ...]
    checks: tuple[Region, ...] = ()  # its own checks and fuzzers
    idle_cores: bool = False  # exists to use idle cores: judged on 4 CPUs

    def available(self) -> bool:
        """Whether this tree has its switch (arena warming comes with its own)."""
        return f"option({self.option} " in (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")


def read_mechanisms() -> tuple[Mechanism, ...]:
    """The mechanisms of bench/mechanisms.toml."""
    table = tomllib.loads((Path(__file__).parent / "mechanisms.toml").read_text(encoding="utf-8"))
    return tuple(
        Mechanism(
            entry["name"],
            entry["option"],
            tuple(Region.of(region) for region in entry["source"]),
            tuple(Region.of(region) for region in entry.get("checks", ())),
            entry.get("idle_cores", False),
        )
        for entry in table["mechanism"]
    )


MECHANISMS = read_mechanisms()


@dataclass(frozen=True)
class Variant:
    name: str
    options: tuple[str, ...] = ()
    mechanism: Mechanism | None = None

    @property
    def folder(self) -> Path:
        return BUILDS / self.name

    @property
    def python(self) -> Path:
        return self.folder / "venv" / "bin" / "python"

    @property
    def core(self) -> Path:
        return self.folder / "bench" / "native" / "varnel_load_bench"


def variants(only: list[str] | None) -> list[Variant]:
    chosen = [m for m in MECHANISMS if m.available() and (not only or m.name in only)]
    return [Variant(SHIPPED)] + [Variant(f"no_{m.name}", (f"-D{m.option}=OFF",), m) for m in chosen]


def build(variant: Variant) -> None:
    started = time.monotonic()
    print(f"  building {variant.name}...", end="", flush=True)
    subprocess.run(
        ["bash", "tools/build-side-venv.sh", str(variant.folder), *variant.options], cwd=ROOT, check=True
    )
    target = ["cmake", "--build", str(variant.folder), "--target", variant.core.name, "-j", "2"]
    subprocess.run(target, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    print(f" {time.monotonic() - started:.0f} s", flush=True)


def check(variant: Variant) -> bool:
    """The native checks of the loading core and the loading tests against this build."""
    ctest = [str(CTEST), "--test-dir", str(variant.folder), "--no-tests=error", "-j2", "-R", LOADING_CHECKS]
    pytest = [str(variant.python), "-m", "pytest", "-q", "-p", "no:cacheprovider", *LOADING_TESTS]
    passed = True
    for command in (ctest, pytest):
        completed = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
        # The summary: ctest's "...% tests passed..." line, pytest's last.
        lines = [line for line in completed.stdout.strip().splitlines() if "passed" in line]
        last = lines[-1] if lines else "no summary"
        print(f"  {variant.name}: {'passed' if completed.returncode == 0 else 'FAILED'} ({last})", flush=True)
        if completed.returncode != 0:
            print(completed.stdout[-4000:], completed.stderr[-2000:], sep="\n")
        passed = passed and completed.returncode == 0
    return passed


# ------------------------------------------------------------- measuring


@dataclass(frozen=True)
class Settings:
    rounds: int
    cpus: tuple[int, ...]
    shapes: tuple[csv_shapes.Shape, ...]
    out: Path  # of the files

    @property
    def tiny(self) -> Path:  # loaded once before the measured call
        return self.out / csv_shapes.tiny(csv_shapes.SHAPES[0]).file_name


def idle_times() -> dict[int, tuple[int, int]]:
    """By CPU: (time counted, time idle) from /proc/stat, in ticks."""
    with open("/proc/stat", encoding="ascii") as stat:
        rows = [line.split() for line in stat if line.startswith("cpu") and line[3].isdigit()]
    return {int(row[0][3:]): (sum(map(int, row[1:])), int(row[4]) + int(row[5])) for row in rows}


def cpu_list(count: int) -> str:
    """For taskset: the `count` CPUs this process may use that were the least busy
    over half a second (the machine is shared, and other benches bind to its last)."""
    usable = sorted(os.sched_getaffinity(0))
    if not 0 < count <= len(usable):
        raise SystemExit(f"--cpus {count}: this process may run on {len(usable)} CPU(s)")
    before = idle_times()
    time.sleep(0.5)
    after = idle_times()
    idle = {cpu: (after[cpu][1] - before[cpu][1]) / max(1, after[cpu][0] - before[cpu][0]) for cpu in usable}
    return ",".join(map(str, sorted(sorted(usable, key=idle.__getitem__, reverse=True)[:count])))


def measure(settings: Settings, chosen: list[Variant]) -> dict:
    """runs[cpus][shape][variant]: the harness's summaries of the fresh processes."""
    names = [v.name + kind for v in chosen for kind in ("", CORE)]
    runs = {c: {s.name: {name: [] for name in names} for s in settings.shapes} for c in settings.cpus}
    for number in range(settings.rounds):
        started = time.monotonic()
        print(f"  round {number + 1}/{settings.rounds}:", end="", flush=True)
        for cpus in settings.cpus:
            launcher_cpus = cpu_list(cpus)
            print(f" [{launcher_cpus}]", end="", flush=True)
            for shape in settings.shapes:
                print(f" {shape.name}/{cpus}", end="", flush=True)
                shift = number % len(chosen)
                for variant in chosen[shift:] + chosen[:shift]:
                    launcher = ("taskset", "-c", launcher_cpus, str(variant.python))
                    path = str(settings.out / shape.file_name)
                    arguments = ("load", READ_CSV, path, str(settings.tiny), "default", "all")
                    runs[cpus][shape.name][variant.name].append(run_child(*arguments, launcher=launcher))
                    core = run_native(Path(path), variant.core, ("taskset", "-c", launcher_cpus))
                    runs[cpus][shape.name][variant.name + CORE].append(core)
        print(f" ({time.monotonic() - started:.0f} s)", flush=True)
    return {
        cpus: {
            shape: {name: summarize_load_runs(r) for name, r in by.items()} for shape, by in shapes.items()
        }
        for cpus, shapes in runs.items()
    }


# --------------------------------------------------------------- reporting


def spread(summary: dict, key: str) -> tuple[float, float]:
    """min and max over the good runs of `key`: seconds, or "total" for load+sum+del."""
    good = [r for r in summary["runs"] if "error" not in r]
    values = [r["seconds"] + r["sum_seconds"] + r["del_seconds"] if key == "total" else r[key] for r in good]
    return min(values), max(values)


def figures(summary: dict, core: dict) -> dict | None:
    if summary.get("median_seconds") is None or core.get("median_seconds") is None:
        return None
    return {
        "core": core["median_seconds"],
        "core_spread": spread(core, "seconds"),
        "read_csv": summary["median_seconds"],
        "read_csv_spread": spread(summary, "seconds"),
        "total": summary["median_total_seconds"],
        "total_spread": spread(summary, "total"),
        "bytes_per_value": summary["median_peak_delta_kib"] * 1024 / summary["values"],
    }


def compare(off: dict, on: dict) -> dict:
    """Off against on: ratios, and whether each spread lies wholly above the shipped one."""
    return {
        "read_csv": off["read_csv"] / on["read_csv"],
        "read_csv_apart": off["read_csv_spread"][0] > on["read_csv_spread"][1],
        "total": off["total"] / on["total"],
        "total_apart": off["total_spread"][0] > on["total_spread"][1],
        "peak": off["bytes_per_value"] / on["bytes_per_value"],
        "core": off["core"] / on["core"],
        "core_apart": off["core_spread"][0] > on["core_spread"][1],
    }


def cell(value: float, spread_: tuple[float, float], ratio: float | None) -> str:
    text = f"{value:.3f} ({spread_[0]:.3f}-{spread_[1]:.3f})"
    return text if ratio is None else f"{text} {ratio - 1:+.0%}"


def report_shapes(settings: Settings, chosen: list[Variant], loads: dict) -> dict:
    """A table per CPU count and shape; returns compare() by mechanism, cpus, shape."""
    compared: dict = {}
    for cpus in settings.cpus:
        for shape in settings.shapes:
            by_shape = loads[cpus][shape.name]
            by_variant = {v.name: figures(by_shape[v.name], by_shape[v.name + CORE]) for v in chosen}
            shipped = by_variant[SHIPPED]
            rows = []
            for variant in chosen:
                mine = by_variant[variant.name]
                if mine is None or shipped is None:
                    rows.append((variant.name, "failed", "", "", ""))
                    continue
                versus = None if variant.mechanism is None else compare(mine, shipped)
                if versus is not None:
                    compared.setdefault(variant.mechanism.name, {}).setdefault(cpus, {})[shape.name] = versus
                rows.append(
                    (
                        variant.name,
                        cell(mine["read_csv"], mine["read_csv_spread"], versus and versus["read_csv"]),
                        cell(mine["total"], mine["total_spread"], versus and versus["total"]),
                        f"{mine['bytes_per_value']:.1f}" + (f" {versus['peak'] - 1:+.0%}" if versus else ""),
                        cell(mine["core"], mine["core_spread"], versus and versus["core"]),
                    )
                )
            print_table(
                f"{shape.name} on {cpus} CPUs: seconds, median (min-max), off against shipped",
                rows,
                ("build", "read_csv", "load+sum+del", "peak B/value", "loading core"),
            )
    return compared


def worst(by_shape: dict, key: str) -> tuple[float, str]:
    """The largest off/on ratio of `key` over the shapes, and its shape."""
    shape, versus = max(by_shape.items(), key=lambda item: item[1][key])
    return versus[key], shape


def paying(mechanism: Mechanism, by_cpus: dict) -> set[str]:
    """The cases ("wide/4 total") where switching it off cost at least 5%, the
    spreads apart (memory: 5% alone); on 4 CPUs and more for the idle-core ones."""
    return {
        f"{shape}/{cpus} {key}"
        for cpus, by_shape in by_cpus.items()
        if int(cpus) >= 4 or not mechanism.idle_cores
        for shape, versus in by_shape.items()
        for key in ("read_csv", "total", "peak")
        if versus[key] >= PAYS and versus.get(f"{key}_apart", True)
    }


def summary_rows(settings: Settings, chosen: list[Variant], compared: dict, previous: dict | None) -> list:
    rows = []
    for variant in chosen:
        mechanism = variant.mechanism
        if mechanism is None:
            continue
        row = [mechanism.name]
        for cpus in settings.cpus:
            by_shape = compared.get(mechanism.name, {}).get(cpus)
            for key in ("read_csv", "total", "peak", "core"):
                ratio, shape = worst(by_shape, key) if by_shape else (None, "failed")
                row.append("failed" if ratio is None else f"{ratio - 1:+.1%} {shape}")
        row += [str(sum(r.lines() for r in mechanism.source)), str(sum(r.lines() for r in mechanism.checks))]
        cases = paying(mechanism, compared.get(mechanism.name, {}))
        if previous is not None:
            cases &= paying(mechanism, previous.get(mechanism.name, {}))
        row.append(", ".join(sorted(cases)[:3]) + (" ..." if len(cases) > 3 else "") or "none")
        rows.append(tuple(row))
    return rows


def report_summary(settings: Settings, chosen: list[Variant], compared: dict, previous: dict | None):
    headers = ["off costs"]
    for cpus in settings.cpus:
        headers += [f"read_csv {cpus} CPUs", f"load+sum+del {cpus}", f"peak {cpus}", f"core {cpus}"]
    headers += ["src lines", "check lines", "5%, apart" + (" in both runs" if previous else "")]
    rows = summary_rows(settings, chosen, compared, previous)
    print_table(
        "By mechanism: the most that switching it off cost on any shape, the lines it costs, and "
        "where it cost at least 5% with the spreads apart (idle-core mechanisms: on 4 CPUs)"
        + (", in this run and in the previous one" if previous else ""),
        rows,
        tuple(headers),
    )
    return tuple(headers), rows


PERFORMANCE = ROOT / "docs" / "performance.md"
TABLE_BEGIN = "<!-- ablation table: written by bench/ablation.py --publish -->"
TABLE_END = "<!-- end of the ablation table -->"


def publish(settings: Settings, headers: tuple[str, ...], rows: list, previous: Path | None) -> None:
    """The summary table, with the run's date and commit, into docs/performance.md."""
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True)
    title = (
        f"Run of {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on commit `{commit.stdout.strip()}`: "
        f"{settings.rounds} rounds, shapes {', '.join(s.name for s in settings.shapes)}, on "
        f"{' and '.join(map(str, settings.cpus))} CPUs"
        + (
            f"; the last column holds this run and `{previous.name}` to the rule together."
            if previous
            else "."
        )
    )
    table = ["| " + " | ".join(row) + " |" for row in (headers, ["---"] * len(headers), *rows)]
    text = PERFORMANCE.read_text(encoding="utf-8")
    block = "\n".join([title, "", *table])
    text = report.with_block(text, block, TABLE_BEGIN, TABLE_END, "docs/performance.md")
    PERFORMANCE.write_text(text, encoding="utf-8")
    print(f"  table written into {PERFORMANCE.relative_to(ROOT)}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--rounds", type=int, default=ROUNDS, help=f"rounds (default {ROUNDS})")
    parser.add_argument("--shapes", help="comma-separated shapes of bench/csv_shapes.py (default all)")
    parser.add_argument("--cpus", default="2,4", help="comma-separated CPU counts (default 2,4)")
    parser.add_argument("--quick", action="store_true", help="files of a tenth of the rows (bench/out/quick)")
    parser.add_argument("--only", help="comma-separated mechanisms to measure (default all)")
    parser.add_argument("--check", action="store_true", help="run the checks against every build, no timing")
    parser.add_argument(
        "--publish", action="store_true", help="write the summary table into docs/performance.md"
    )
    parser.add_argument(
        "--previous", type=Path, help="an earlier ablation-*.json: hold both runs to the rule"
    )
    arguments = parser.parse_args()
    chosen = variants(arguments.only.split(",") if arguments.only else None)
    print(f"Building {len(chosen)} builds into {BUILDS.relative_to(ROOT)}/...", flush=True)
    for variant in chosen:
        build(variant)
    if arguments.check:
        print("Checking every build (native checks of the loading core, loading tests)...", flush=True)
        if not all([check(variant) for variant in chosen]):
            raise SystemExit("a build failed its checks")
        return

    shapes = (*csv_shapes.SHAPES, csv_shapes.VERY_WIDE)
    if arguments.shapes:
        wanted = set(arguments.shapes.split(","))
        if wanted - {s.name for s in shapes}:
            raise SystemExit(f"unknown shape(s): {', '.join(sorted(wanted - {s.name for s in shapes}))}")
        shapes = tuple(s for s in shapes if s.name in wanted)
    out = OUT
    if arguments.quick:
        shapes = tuple(csv_shapes.scaled(s, QUICK_DIVISOR) for s in shapes)
        out = OUT / "quick"
    settings = Settings(arguments.rounds, tuple(int(c) for c in arguments.cpus.split(",")), shapes, out)
    for shape in (csv_shapes.tiny(csv_shapes.SHAPES[0]), *shapes):
        csv_shapes.ensure_file(out, shape)
    print(
        f"Measuring {len(chosen)} builds on {len(shapes)} shapes and {len(settings.cpus)} CPU counts, "
        f"{settings.rounds} round(s), each run a fresh process...",
        flush=True,
    )
    loads = measure(settings, chosen)
    compared = report_shapes(settings, chosen, loads)
    previous = (
        json.loads(arguments.previous.read_text(encoding="utf-8"))["compared"] if arguments.previous else None
    )
    headers, rows = report_summary(settings, chosen, compared, previous)
    results = out / time.strftime("ablation-%Y%m%d-%H%M.json", time.gmtime())
    results.write_text(json.dumps({"loads": loads, "compared": compared}, indent=1) + "\n", encoding="utf-8")
    print(f"\n  raw figures: {results.relative_to(ROOT)}")
    if arguments.publish:
        publish(settings, headers, rows, arguments.previous)


if __name__ == "__main__":
    sys.exit(main())
