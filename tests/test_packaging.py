"""What a user gets: the sdist, the wheel built from it, the type stub and the demo.

The wheel test builds from the sdist with the project venv's pinned tools and no
network (--no-build-isolation), so it also proves the sdist holds everything
the build needs. It compiles the module from nothing, which takes about a
minute on two cores.
"""

import ast
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
import venv
import zipfile
from pathlib import Path

import pytest
import varnel_core

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "src" / "module" / "varnel_core.pyi"
EXTENSION = "varnel_core" + sysconfig.get_config_var("EXT_SUFFIX")
QUIET = ["--disable-pip-version-check", "--no-input", "--quiet"]


def run(*command, cwd: Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([str(part) for part in command], cwd=cwd, env=env, capture_output=True, text=True)


def check(*command, cwd: Path) -> str:
    result = run(*command, cwd=cwd)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


# --- the stub against the built module ------------------------------------------


def test_stubtest_finds_no_difference(tmp_path):
    # The stub in the source tree, checked against the module installed in this
    # venv (make build installs it from the same tree). cwd keeps mypy's cache
    # out of the checkout.
    env = dict(os.environ, MYPYPATH=str(STUB.parent))
    result = run(sys.executable, "-m", "mypy.stubtest", "varnel_core", cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stdout + result.stderr


def split_parameters(text: str) -> list[str]:
    """Splits at the commas that are not inside brackets."""
    parts, depth, start = [], 0, 0
    for index, char in enumerate(text):
        depth += char == "["
        depth -= char == "]"
        if char == "," and depth == 0:
            parts.append(text[start:index].strip())
            start = index + 1
    tail = text[start:].strip()
    return parts + [tail] if tail else parts


def stub_form_of_runtime_signature(doc: str) -> str:
    """pybind11's signature line, written the way the stub must declare it.

    Unnamed parameters (argN) cannot be passed by keyword, hence "/"; a named
    one can, with its default; a std::string parameter also takes bytes and
    bytearray, which the stub spells out.
    """
    match = re.fullmatch(r"(\w+)\((.*)\) -> (.+)", doc.splitlines()[0])
    assert match, doc
    name, parameters, result = match.groups()
    declared = []
    for parameter in split_parameters(parameters):
        parameter_name, annotation = parameter.split(": ", 1)
        annotation, _, default = annotation.replace("varnel_core.", "").partition(" = ")
        if parameter_name == "self":
            declared.append("self")
        elif default:
            declared.append(f"{parameter_name}: {annotation}={default}")  # as ast.unparse writes it
        else:
            text_types = "str | bytes | bytearray" if annotation == "str" else annotation
            declared.append(f"{parameter_name}: {text_types}")
    positional_only = [index for index, parameter in enumerate(declared) if re.match(r"arg\d+:", parameter)]
    if positional_only:
        declared.insert(positional_only[-1] + 1, "/")
    return f"{name}({', '.join(declared)}) -> {result.replace('varnel_core.', '')}"


def stub_functions() -> dict[str, ast.FunctionDef]:
    """Every def of the stub by dotted name, methods as Class.method."""
    found = {}
    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    found[f"{node.name}.{member.name}"] = member
    return found


STUB_FUNCTIONS = stub_functions()

# The results the stub states more precisely than the module's signature line,
# which shows a result built as a Python object as `object` and the shape as a
# bare `tuple`: (the line's result, the stub's). Every other result is the line's.
NARROWED_RESULTS = {
    "VarnelDataFrame.read_csv": ("object", "Snapshot | None"),
    "VarnelDataFrame.auto_preprocess": ("object", "Snapshot"),
    "VarnelDataFrame.get_column": ("object", "list[float] | None"),
    "VarnelDataFrame.shape": ("tuple", "tuple[int, int]"),
}


# stubtest cannot read pybind11 signatures (inspect finds none), so it checks
# only names and kinds; the parameters and results are compared with the
# signature line pybind11 puts at the head of each docstring: the parameters
# exactly, the result exactly or through NARROWED_RESULTS.
@pytest.mark.parametrize("dotted_name", sorted(STUB_FUNCTIONS))
def test_stub_signature_is_the_module_signature(dotted_name):
    node = STUB_FUNCTIONS[dotted_name]
    runtime = varnel_core
    for part in dotted_name.split("."):
        runtime = getattr(runtime, part)
    expected = stub_form_of_runtime_signature(runtime.__doc__)
    expected_head, runtime_result = expected.rsplit(" -> ", 1)
    assert f"{node.name}({ast.unparse(node.args)})" == expected_head
    line_result, stub_result = NARROWED_RESULTS.get(dotted_name, (runtime_result, runtime_result))
    assert (runtime_result, ast.unparse(node.returns)) == (line_result, stub_result)
    assert ast.get_docstring(node), f"{dotted_name} has no docstring in the stub"


def test_every_narrowed_result_names_a_stub_function():
    assert NARROWED_RESULTS.keys() <= STUB_FUNCTIONS.keys()


def test_stub_module_docstring_is_the_module_docstring():
    assert ast.get_docstring(ast.parse(STUB.read_text(encoding="utf-8"))) == varnel_core.__doc__


# --- the built module's dynamic symbols ---------------------------------------------


def dynamic_exports(shared_object: Path) -> set[str]:
    """The dynamic symbols that a shared object defines, by name (nm -D --defined-only)."""
    output = check("nm", "-D", "--defined-only", "--format=posix", shared_object, cwd=shared_object.parent)
    return {line.split()[0] for line in output.splitlines()}


def test_module_exports_its_entry_point_alone():
    # The version script in src/module keeps the engine, template instances and
    # typeinfo out of the dynamic symbol table, where hidden visibility leaves them.
    assert dynamic_exports(Path(varnel_core.__file__)) == {"PyInit_varnel_core"}


# --- sdist -> wheel -> fresh venv ---------------------------------------------------


@pytest.fixture(scope="module")
def fresh_install(tmp_path_factory):
    """Builds the sdist, the wheel from it, and installs that into a new venv.

    Returns (wheel path, the new venv's python).
    """
    work = tmp_path_factory.mktemp("packaging")
    dist = work / "dist"
    check(sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", dist, ROOT, cwd=work)
    (sdist,) = dist.glob("varnel_core-*.tar.gz")
    check(
        sys.executable,
        "-m",
        "pip",
        "wheel",
        *QUIET,
        "--no-build-isolation",
        "--no-deps",
        "--no-cache-dir",
        "--wheel-dir",
        dist,
        sdist,
        cwd=work,
    )
    (wheel,) = dist.glob("varnel_core-*.whl")

    # The same CPython 3.13 this venv was made from, with nothing installed.
    environment = work / "venv"
    venv.create(environment, with_pip=False)
    python = environment / "bin" / "python"
    check(
        sys.executable,
        "-m",
        "pip",
        "--python",
        python,
        "install",
        *QUIET,
        "--no-index",
        "--no-deps",
        wheel,
        cwd=work,
    )
    return wheel, python


@pytest.mark.slow
def test_wheel_holds_the_module_and_both_stub_copies(fresh_install):
    wheel, _ = fresh_install
    assert re.fullmatch(r"varnel_core-0\.1\.0-cp313-cp313-linux_\w+\.whl", wheel.name)
    with zipfile.ZipFile(wheel) as archive:
        payload = {name for name in archive.namelist() if ".dist-info/" not in name}
        assert payload == {EXTENSION, "varnel_core.pyi", "varnel_core-stubs/__init__.pyi"}
        for stub in ("varnel_core.pyi", "varnel_core-stubs/__init__.pyi"):
            assert archive.read(stub) == STUB.read_bytes()


@pytest.mark.slow
def test_fresh_venv_imports_and_loads_a_file(fresh_install, tmp_path):
    _, python = fresh_install
    csv = tmp_path / "readings.csv"
    csv.write_text("station,temperature\n1,12.5\n2,ERR\n3,NaN\n", encoding="utf-8")
    scenario = textwrap.dedent(
        """
        import sys, varnel_core
        print(varnel_core.__file__.startswith(sys.prefix), varnel_core.__version__)
        table = varnel_core.VarnelDataFrame()
        snapshot = table.read_csv(sys.argv[1])
        print(table.shape(), snapshot["columns"], table.count_nan("temperature"))
        """
    )
    # -I: only the new venv's site-packages, nothing from the checkout or PYTHONPATH.
    output = check(python, "-I", "-c", scenario, csv, cwd=tmp_path)
    assert output.splitlines() == [
        "True 0.1.0",
        f"C++:  {csv}  dosyası okunuyor...",
        "C++: ' ERR ' double'a çevrilemedi. NaN olarak işaretleniyor.",
        "C++:  3  satır ve  2  sütun başarıyla okundu.",
        "(3, 2) ['station', 'temperature'] 2",
    ]


@pytest.mark.slow
def test_mypy_uses_the_installed_stub(fresh_install, tmp_path):
    # mypy from this venv, told to resolve imports in the new venv alone: it
    # finds the types only through what the wheel installed.
    _, python = fresh_install
    program = tmp_path / "use_varnel.py"
    program.write_text(
        textwrap.dedent(
            """
            import varnel_core
            table = varnel_core.VarnelDataFrame()
            reveal_type(table.describe())
            table.count_nan(name="rain_mm")
            """
        ),
        encoding="utf-8",
    )
    result = run(
        sys.executable,
        "-m",
        "mypy",
        "--python-executable",
        python,
        "--no-incremental",
        "--hide-error-context",
        "--no-error-summary",
        program.name,
        cwd=tmp_path,
    )
    assert result.stdout.splitlines() == [
        f'{program.name}:4: note: Revealed type is "dict[str, dict[str, float]]"',
        f'{program.name}:5: error: Unexpected keyword argument "name" for "count_nan" of '
        '"VarnelDataFrame"  [call-arg]',
        f'{program.name}:5: note: "count_nan" defined in "varnel_core"',
    ], result.stdout + result.stderr


# --- the demo -------------------------------------------------------------------------


def test_demo_runs_on_the_bundled_data(tmp_path):
    output = check(sys.executable, ROOT / "examples" / "demo.py", cwd=tmp_path).splitlines()
    data = ROOT / "examples" / "data" / "weather_station.csv"
    assert f"C++:  {data}  dosyası okunuyor..." in output
    assert "C++:  336  satır ve  7  sütun başarıyla okundu." in output
    assert output.count("C++: On isleme tamamladi.") == 1
    assert "missing values left: 0" in output
    assert "shape: (14, 7)" in output  # the noon rows, one a day
