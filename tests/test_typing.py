"""The stub's types against ordinary user code and against what the module returns.

mypy --strict and basedpyright check tests/user_code/typed_use.py with the stub
of the source tree; both must find nothing, with no cast or ignore in the
script, and both must find the faults of a table of wrong uses. The script is
then run, and every result the stub types is checked against its declared type
on real calls.
"""

import ast
import json
import math
import os
import subprocess
import sys
import types
import typing
from pathlib import Path

import pytest
import varnel_core

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "src" / "module" / "varnel_core.pyi"
USER_SCRIPT = ROOT / "tests" / "user_code" / "typed_use.py"


# The checkers read the stub and never load the module, so they run without a
# sanitizer runtime that the suite may have preloaded for the module's sake
# (Node.js, under basedpyright, is not built for one).
CHECKER_ENVIRONMENT = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def mypy_strict(program: Path) -> tuple[int, list[str]]:
    """mypy --strict on `program`, the stub taken from the source tree; (exit code, lines)."""
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary", program.name],
        cwd=program.parent,
        env=dict(CHECKER_ENVIRONMENT, MYPYPATH=str(STUB.parent)),
        capture_output=True,
        text=True,
    )
    return result.returncode, result.stdout.splitlines() + result.stderr.splitlines()


def basedpyright(program: Path) -> tuple[int, list[str]]:
    """basedpyright in its own default mode on `program`, the stub taken from the
    source tree; (exit code, one line per diagnostic)."""
    config = {"extraPaths": [str(STUB.parent)], "pythonVersion": "3.13", "typeCheckingMode": "recommended"}
    (program.parent / "pyrightconfig.json").write_text(json.dumps(config), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-m", "basedpyright", "--outputjson", "--pythonpath", sys.executable, program.name],
        cwd=program.parent,
        env=CHECKER_ENVIRONMENT,
        capture_output=True,
        text=True,
    )
    assert result.stdout, result.stderr
    report = json.loads(result.stdout)
    lines = [
        f"{d['range']['start']['line'] + 1}: {d['severity']}: {d['message']} ({d.get('rule', '')})"
        for d in report["generalDiagnostics"]
    ]
    return result.returncode, lines


CHECKERS = [mypy_strict, basedpyright]


@pytest.mark.slow
@pytest.mark.parametrize("checker", CHECKERS, ids=lambda checker: checker.__name__)
def test_user_script_type_checks_clean(checker, tmp_path):
    source = USER_SCRIPT.read_text(encoding="utf-8")
    assert "cast(" not in source and "type: ignore" not in source and "pyright: ignore" not in source
    program = tmp_path / USER_SCRIPT.name
    program.write_text(source, encoding="utf-8")
    code, lines = checker(program)
    assert (code, [line for line in lines if not line.startswith("Success:")]) == (0, [])


# Uses each checker must refuse: the results that may be None, the shape's two
# ints, the snapshot's keys and the types of values and figures.
WRONG_USES = {
    "read_csv_may_be_none": 'print(table.read_csv("a.csv")["columns"])',
    "get_column_may_be_none": 'print(table.get_column("a")[0])',
    "shape_has_two_items": "rows, cols, extra = table.shape()",
    "shape_holds_ints": "name: str = table.shape()[0]",
    "snapshot_has_no_rows_key": 'print(table.auto_preprocess()["rows"])',
    "snapshot_data_holds_floats": 'name: str = table.auto_preprocess()["data"]["a"][0]',
    "count_nan_is_an_int": 'name: str = table.count_nan("a")',
    "describe_figures_are_floats": 'name: str = table.describe()["a"]["mean"]',
    "filter_by_returns_a_table": 'name: str = table.filter_by("a", 1.0)',
}


@pytest.mark.slow
@pytest.mark.parametrize("checker", CHECKERS, ids=lambda checker: checker.__name__)
@pytest.mark.parametrize("statement", WRONG_USES.values(), ids=WRONG_USES.keys())
def test_wrong_use_is_an_error(checker, statement, tmp_path):
    program = tmp_path / "wrong.py"
    program.write_text(f"import varnel_core\n\ntable = varnel_core.VarnelDataFrame()\n{statement}\n")
    code, lines = checker(program)
    assert code != 0
    assert any(line.startswith(("wrong.py:4: error", "4: error")) for line in lines), lines


def test_user_script_runs(write_csv):
    path = write_csv("city,temp,rain\n1,21.5,NaN\n2,abc,3.5\n1,19.0,0.25\n")
    result = subprocess.run(
        [sys.executable, USER_SCRIPT, path, "rain"], capture_output=True, text=True, check=True
    )
    assert result.stdout.splitlines() == [
        f"varnel_core {varnel_core.__version__}: 3 rows x 3 columns",
        "city, temp, rain",
        "first value 1.0",
        "rain: 2 present, 1 missing, largest 3.5",
        "city: mean 1.333, std 0.577",
        "rain: mean 1.875, std 2.298",
        "temp: mean 20.250, std 1.768",
        "rows where rain == 1.0: 0",
        "means after filling: {'city': 1.333, 'temp': 20.25, 'rain': 1.875}",
    ]


# --- the declared results against real ones ------------------------------------------


def stub_namespace() -> dict[str, object]:
    """The names a result annotation of the stub may use, Snapshot built from the stub."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    (snapshot,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Snapshot"]
    fields = {
        item.target.id: eval(ast.unparse(item.annotation))
        for item in snapshot.body
        if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name)
    }
    return {"Snapshot": typing.TypedDict("Snapshot", fields), "VarnelDataFrame": varnel_core.VarnelDataFrame}


def declared_results() -> dict[str, object]:
    """Each def's result annotation in the stub, evaluated, by dotted name."""
    namespace = stub_namespace()
    found = {}
    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.ClassDef) and node.name == "VarnelDataFrame":
            members = [(f"VarnelDataFrame.{member.name}", member) for member in node.body]
        else:
            members = [(getattr(node, "name", ""), node)]
        for dotted_name, member in members:
            if isinstance(member, ast.FunctionDef) and member.returns is not None:
                found[dotted_name] = eval(ast.unparse(member.returns), namespace)
    return found


def conforms(value: object, declared: object) -> bool:
    """Whether `value` is of the declared type, exactly: a float is a float, not an int."""
    origin, arguments = typing.get_origin(declared), typing.get_args(declared)
    if declared is None:
        return value is None
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, argument) for argument in arguments)
    if isinstance(declared, type) and typing.is_typeddict(declared):
        hints = typing.get_type_hints(declared)
        return (
            type(value) is dict
            and value.keys() == hints.keys()
            and all(conforms(value[key], hints[key]) for key in hints)
        )
    if origin is list:
        return type(value) is list and all(conforms(item, arguments[0]) for item in value)
    if origin is dict:
        return type(value) is dict and all(
            conforms(key, arguments[0]) and conforms(item, arguments[1]) for key, item in value.items()
        )
    if origin is tuple:
        return (
            type(value) is tuple
            and len(value) == len(arguments)
            and all(conforms(item, argument) for item, argument in zip(value, arguments))
        )
    return type(value) is declared


DECLARED = declared_results()


@pytest.fixture
def weather(write_csv, console):
    path = write_csv("city,temp,rain\n1,21.5,NaN\n2,abc,3.5\n1,19.0\n")
    table = varnel_core.VarnelDataFrame()
    table.read_csv(path)
    console.take()
    return table, path


# Calls on the loaded table: each result must be of the stub's declared type,
# the None of "may be None" included.
CALLS = [
    ("VarnelDataFrame.read_csv", lambda table, path: table.read_csv(path)),
    ("VarnelDataFrame.read_csv", lambda table, path: table.read_csv(path + ".missing")),
    ("VarnelDataFrame.get_column", lambda table, path: table.get_column("rain")),
    ("VarnelDataFrame.get_column", lambda table, path: table.get_column("wind")),
    ("VarnelDataFrame.shape", lambda table, path: table.shape()),
    ("VarnelDataFrame.shape", lambda table, path: varnel_core.VarnelDataFrame().shape()),
    ("VarnelDataFrame.count_nan", lambda table, path: table.count_nan("rain")),
    ("VarnelDataFrame.count_nan", lambda table, path: table.count_nan("wind")),
    ("VarnelDataFrame.describe", lambda table, path: table.describe()),
    ("VarnelDataFrame.filter_by", lambda table, path: table.filter_by("city", 1)),
    ("VarnelDataFrame.auto_preprocess", lambda table, path: table.auto_preprocess()),
    ("get_mean", lambda table, path: varnel_core.get_mean([1, 2])),
    ("get_mean", lambda table, path: varnel_core.get_mean([])),
    ("merhaba_varnel", lambda table, path: varnel_core.merhaba_varnel()),
]


@pytest.mark.parametrize("dotted_name, call", CALLS, ids=[f"{name}-{i}" for i, (name, _) in enumerate(CALLS)])
def test_result_is_of_the_declared_type(dotted_name, call, weather):
    table, path = weather
    result = call(table, path)
    assert conforms(result, DECLARED[dotted_name]), (result, DECLARED[dotted_name])


@pytest.mark.parametrize(
    "value, declared, expected",
    [
        (1.0, float, True),
        (1, float, False),
        (True, int, False),
        ((1, 2), tuple[int, int], True),
        ((1, 2, 3), tuple[int, int], False),
        ([1.0, math.nan], list[float] | None, True),
        ([1.0, 2], list[float] | None, False),
        ({"columns": ["a"], "data": {"a": [1.0]}}, "Snapshot", True),
        ({"columns": ["a"]}, "Snapshot", False),
        ({"columns": ["a"], "data": {"a": [1]}}, "Snapshot", False),
        ({"columns": ["a"], "data": {}, "rows": 1}, "Snapshot", False),
    ],
)
def test_conformance_check_tells_types_apart(value, declared, expected):
    # The check above is only as strong as this: it must refuse near misses.
    if declared == "Snapshot":
        declared = stub_namespace()["Snapshot"]
    assert conforms(value, declared) is expected
