"""The module as the interpreter sees it: import, registration, docstrings,
argument handling, the class's lifecycle and the console's failure modes."""

import contextlib
import importlib
import importlib.metadata
import pickle
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest
import varnel_core

ROOT = Path(__file__).resolve().parents[1]
GREETING = "Varnel'in C++ çekirdeği çalışıyor!"


def test_import_prints_nothing_and_sets_the_docstring():
    code = "import varnel_core; print(repr(varnel_core.__doc__), end='')"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout == repr("Varnel'in C++ ile yazılmış performans çekirdeği.")
    assert result.stderr == ""


def test_public_attributes():
    public = {name for name in dir(varnel_core) if not name.startswith("__")}
    assert public == {"VarnelDataFrame", "get_mean", "merhaba_varnel"}
    cls = varnel_core.VarnelDataFrame
    assert (cls.__module__, cls.__qualname__) == ("varnel_core", "VarnelDataFrame")
    assert cls.__doc__ is None


def test_version_is_the_project_version_without_a_metadata_look_up():
    # The build compiles pyproject.toml's version in; the installed metadata
    # says the same, and importing the module loads no other module.
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    assert varnel_core.__version__ == pyproject["project"]["version"]
    assert varnel_core.__version__ == importlib.metadata.version("varnel_core")
    code = "import sys; old = set(sys.modules); import varnel_core; print(sorted(set(sys.modules) - old))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout == "['varnel_core']\n"


@pytest.mark.parametrize(
    "function, first_line",
    [
        (varnel_core.VarnelDataFrame.__init__, "__init__(self: varnel_core.VarnelDataFrame) -> None"),
        (
            varnel_core.VarnelDataFrame.read_csv,
            "read_csv(self: varnel_core.VarnelDataFrame, arg0: str) -> object",
        ),
        (
            varnel_core.VarnelDataFrame.auto_preprocess,
            "auto_preprocess(self: varnel_core.VarnelDataFrame) -> object",
        ),
        (
            varnel_core.VarnelDataFrame.get_column,
            "get_column(self: varnel_core.VarnelDataFrame, arg0: str) -> object",
        ),
        (
            varnel_core.VarnelDataFrame.describe,
            "describe(self: varnel_core.VarnelDataFrame) -> dict[str, dict[str, float]]",
        ),
        (varnel_core.VarnelDataFrame.shape, "shape(self: varnel_core.VarnelDataFrame) -> tuple"),
        (
            varnel_core.VarnelDataFrame.count_nan,
            "count_nan(self: varnel_core.VarnelDataFrame, arg0: str) -> int",
        ),
        (
            varnel_core.VarnelDataFrame.filter_by,
            "filter_by(self: varnel_core.VarnelDataFrame, arg0: str, arg1: typing.SupportsFloat)"
            " -> varnel_core.VarnelDataFrame",
        ),
    ],
)
def test_method_docstrings(function, first_line):
    assert function.__doc__ == first_line + "\n"


def test_function_docstrings():
    assert varnel_core.merhaba_varnel.__doc__ == "merhaba_varnel() -> None\n"
    assert varnel_core.get_mean.__doc__ == (
        "get_mean(arg0: collections.abc.Sequence[typing.SupportsFloat]) -> float\n"
        "\nGet the mean of the specified column.\n"
    )


def test_greeting(console):
    assert varnel_core.merhaba_varnel() is None
    assert console.take() == [GREETING]


@pytest.mark.parametrize(
    "call",
    [
        lambda t: varnel_core.merhaba_varnel(1),
        lambda t: varnel_core.VarnelDataFrame(1),
        lambda t: t.read_csv(),
        lambda t: t.read_csv("a", "b"),
        lambda t: t.read_csv(path="x.csv"),
        lambda t: t.get_column(5),
        lambda t: t.get_column(None),
        lambda t: t.get_column("\ud800"),
        lambda t: t.count_nan(arg0="a"),
        lambda t: t.filter_by("a", "30"),
        lambda t: t.filter_by("a", 10**400),
        lambda t: t.filter_by("a", 1j),
        lambda t: t.shape(1),
        lambda t: varnel_core.VarnelDataFrame.shape(5),
        lambda t: varnel_core.get_mean(),
    ],
)
def test_bad_arguments_raise_type_error_before_any_report(console, call):
    table = varnel_core.VarnelDataFrame()
    with pytest.raises(TypeError):
        call(table)
    assert console.take() == []


def test_reimport_and_reload_give_the_same_module_and_class():
    module, cls = varnel_core, varnel_core.VarnelDataFrame
    instance = cls()
    del sys.modules["varnel_core"]
    again = importlib.import_module("varnel_core")
    assert again is module and again.VarnelDataFrame is cls
    assert importlib.reload(again) is module and module.VarnelDataFrame is cls
    assert isinstance(instance, module.VarnelDataFrame)


def test_subclass_must_call_init():
    class Calls(varnel_core.VarnelDataFrame):
        def __init__(self):
            super().__init__()

    class Skips(varnel_core.VarnelDataFrame):
        def __init__(self):
            pass

    assert Calls().shape() == (0, 0)
    with pytest.raises(TypeError) as error:
        Skips()
    assert (
        str(error.value) == "varnel_core.VarnelDataFrame.__init__() must be called when overriding __init__"
    )


def test_instances_take_no_new_attributes():
    with pytest.raises(AttributeError):
        varnel_core.VarnelDataFrame().extra = 1


def test_init_again_keeps_the_table(load):
    table, _, _ = load("a,b\n1,2\n3,4\n")
    assert table.__init__() is None
    assert table.shape() == (2, 2)


def outcome_in_a_child(statements: str) -> str:
    """Runs `statements` in a fresh interpreter and returns what ended them.

    "no error", or the exception's type and message. A crash must show as the
    death of that process, not of the test run, hence the child.
    """
    code = textwrap.dedent("""
        import copy, pickle, varnel_core
        V = varnel_core.VarnelDataFrame
        class Sub(V):
            pass
        try:
        {}
        except Exception as error:
            print(f"{{type(error).__name__}}: {{error}}")
        else:
            print("no error")
    """).format(textwrap.indent(textwrap.dedent(statements), "    "))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", (result.returncode, result.stderr)
    return result.stdout.removesuffix("\n")


NOT_INITIALISED = "TypeError: varnel_core.VarnelDataFrame.__init__() has not been called on this object"
CANNOT_PICKLE = "TypeError: cannot pickle 'varnel_core.VarnelDataFrame' object"


class TestUnconstructedInstances:
    """`__new__` alone makes an instance with no C++ table: every method refuses it
    before touching anything (no console line either), and `__init__` still makes it whole."""

    @pytest.mark.parametrize(
        "call",
        [
            "shape()",
            "describe()",
            "read_csv('/dev/null')",
            "get_column('a')",
            "count_nan('a')",
            "filter_by('a', 1.0)",
            "auto_preprocess()",
        ],
    )
    def test_methods_raise_type_error(self, call):
        assert outcome_in_a_child(f"V.__new__(V).{call}") == NOT_INITIALISED

    def test_a_subclass_instance_is_refused_too(self):
        assert outcome_in_a_child("Sub.__new__(Sub).shape()") == NOT_INITIALISED

    def test_init_after_a_refused_call_makes_a_usable_table(self):
        statements = """
            table = V.__new__(V)
            try:
                table.shape()
            except TypeError:
                pass
            table.__init__()
            assert table.shape() == (0, 0) and table.describe() == {}
        """
        assert outcome_in_a_child(statements) == "no error"


class TestPicklingAndCopying:
    """Tables cannot be pickled or copied: every protocol raises the interpreter's own
    TypeError (protocols 0 and 1 used to abort the process)."""

    @pytest.mark.parametrize(
        "statement",
        [
            *(f"pickle.dumps(V(), protocol={protocol})" for protocol in range(pickle.HIGHEST_PROTOCOL + 1)),
            "copy.copy(V())",
            "copy.deepcopy(V())",
            "pickle.dumps(V.__new__(V), protocol=0)",
        ],
    )
    def test_is_refused(self, statement):
        assert outcome_in_a_child(statement) == CANNOT_PICKLE

    @pytest.mark.parametrize("protocol", [0, 1, 2])
    def test_subclass_gets_the_same_refusal_under_its_own_name(self, protocol):
        assert outcome_in_a_child(f"pickle.dumps(Sub(), protocol={protocol})") == (
            "TypeError: cannot pickle 'Sub' object"
        )

    @pytest.mark.parametrize("protocol", [0, 1, 2])
    def test_subclass_reduction_of_its_own_is_used(self, protocol):
        statements = f"""
            class Remade(V):
                def __reduce__(self):
                    return (Remade, ())

            copy_ = pickle.loads(pickle.dumps(Remade(), protocol={protocol}))
            assert type(copy_) is Remade and copy_.shape() == (0, 0)
        """
        assert outcome_in_a_child(statements) == "no error"


def test_subclass_and_filter_results_are_whole_tables(write_csv):
    class Table(varnel_core.VarnelDataFrame):
        def width(self):
            return self.shape()[1]

    table = Table()
    table.read_csv(write_csv("a,b\n1,2\n1,3\n4,5\n"))
    picked = table.filter_by("a", 1.0)
    assert type(picked) is varnel_core.VarnelDataFrame
    assert table.width() == 2 and picked.shape() == (2, 2)
    assert picked.describe()["b"]["max"] == 3.0
    twice = picked.filter_by("b", 3.0)
    assert twice.shape() == (1, 2) and twice.get_column("a") == [1.0] and twice.get_column("b") == [3.0]


class Stream:
    """A sys.stdout that keeps the texts it accepts and raises `error` at the write of `fails_on`."""

    def __init__(self, fails_on: str | None = None, error: Exception | None = None) -> None:
        self.fails_on, self.error = fails_on, error
        self.accepted: list[str] = []

    def write(self, text: str) -> int:
        if text == self.fails_on:
            raise self.error
        self.accepted.append(text)
        return len(text)


class TestConsoleFailures:
    """Where sys.stdout is missing the line is dropped; where it cannot write, its error propagates."""

    def test_deleted_stdout_drops_lines_and_operations_carry_on(self, monkeypatch, write_csv):
        path = write_csv("a\n1\nabc\n")
        monkeypatch.delattr(sys, "stdout")
        varnel_core.merhaba_varnel()
        table = varnel_core.VarnelDataFrame()
        assert table.read_csv(path) is not None
        assert table.get_column("missing") is None
        assert table.auto_preprocess()["data"] == {"a": [1.0, 1.0]}

    @pytest.mark.parametrize(
        "make_stream, exception, writes",
        [
            (lambda: None, AttributeError, []),
            (lambda: Stream(), None, [GREETING, "\n"]),
            (
                lambda: Stream(GREETING, UnicodeEncodeError("ascii", GREETING, 0, 1, "no Turkish here")),
                UnicodeEncodeError,
                [],
            ),
            (lambda: Stream("\n", OSError("disk full")), OSError, [GREETING]),
        ],
        ids=["None", "line and newline are two writes", "failing write", "failing newline"],
    )
    def test_report_to_a_stream(self, monkeypatch, make_stream, exception, writes):
        stream = make_stream()
        monkeypatch.setattr(sys, "stdout", stream)
        with pytest.raises(exception) if exception else contextlib.nullcontext() as raised:
            assert varnel_core.merhaba_varnel() is None
        if isinstance(stream, Stream) and stream.error is not None:
            assert raised.value is stream.error  # its own error, not a translation of it
        assert getattr(stream, "accepted", []) == writes


def test_isolated_subinterpreters_are_refused():
    code = (
        "import _interpreters\n"
        "failure = _interpreters.run_string(_interpreters.create(), 'import varnel_core')\n"
        "print(failure.msg)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout == "module varnel_core does not support loading in subinterpreters\n"
