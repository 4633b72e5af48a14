"""The module as the interpreter sees it: import, registration, docstrings,
argument handling, the class's lifecycle and the console's failure modes."""
import importlib
import subprocess
import sys

import pytest

import varnel_core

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


@pytest.mark.parametrize(
    "function, first_line",
    [
        (varnel_core.VarnelDataFrame.__init__, "__init__(self: varnel_core.VarnelDataFrame) -> None"),
        (varnel_core.VarnelDataFrame.read_csv, "read_csv(self: varnel_core.VarnelDataFrame, arg0: str) -> object"),
        (varnel_core.VarnelDataFrame.auto_preprocess, "auto_preprocess(self: varnel_core.VarnelDataFrame) -> object"),
        (varnel_core.VarnelDataFrame.get_column, "get_column(self: varnel_core.VarnelDataFrame, arg0: str) -> object"),
        (varnel_core.VarnelDataFrame.describe,
         "describe(self: varnel_core.VarnelDataFrame) -> dict[str, dict[str, float]]"),
        (varnel_core.VarnelDataFrame.shape, "shape(self: varnel_core.VarnelDataFrame) -> tuple"),
        (varnel_core.VarnelDataFrame.count_nan, "count_nan(self: varnel_core.VarnelDataFrame, arg0: str) -> int"),
        (varnel_core.VarnelDataFrame.filter_by,
         "filter_by(self: varnel_core.VarnelDataFrame, arg0: str, arg1: typing.SupportsFloat)"
         " -> varnel_core.VarnelDataFrame"),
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
    assert str(error.value) == "varnel_core.VarnelDataFrame.__init__() must be called when overriding __init__"


def test_instances_take_no_new_attributes():
    with pytest.raises(AttributeError):
        varnel_core.VarnelDataFrame().extra = 1


def test_init_again_keeps_the_table(load):
    table, _, _ = load("a,b\n1,2\n3,4\n")
    assert table.__init__() is None
    assert table.shape() == (2, 2)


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

    def test_none_stdout_raises_attribute_error(self, monkeypatch):
        monkeypatch.setattr(sys, "stdout", None)
        with pytest.raises(AttributeError):
            varnel_core.merhaba_varnel()

    def test_failing_write_propagates_its_own_error(self, monkeypatch):
        class Refuses:
            def write(self, text):
                raise UnicodeEncodeError("ascii", text, 0, 1, "no Turkish here")

        monkeypatch.setattr(sys, "stdout", Refuses())
        with pytest.raises(UnicodeEncodeError):
            varnel_core.merhaba_varnel()

    def test_line_and_newline_are_two_writes(self, monkeypatch):
        writes = []

        class Recorder:
            def write(self, text):
                writes.append(text)

        monkeypatch.setattr(sys, "stdout", Recorder())
        varnel_core.merhaba_varnel()
        assert writes == [GREETING, "\n"]

    def test_newline_write_failing_leaves_the_line(self, monkeypatch):
        writes = []

        class FailsOnNewline:
            def write(self, text):
                if text == "\n":
                    raise OSError("disk full")
                writes.append(text)

        monkeypatch.setattr(sys, "stdout", FailsOnNewline())
        with pytest.raises(OSError, match="disk full"):
            varnel_core.merhaba_varnel()
        assert writes == [GREETING]


def test_isolated_subinterpreters_are_refused():
    code = (
        "import _interpreters\n"
        "failure = _interpreters.run_string(_interpreters.create(), 'import varnel_core')\n"
        "print(failure.msg)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout == "module varnel_core does not support loading in subinterpreters\n"
