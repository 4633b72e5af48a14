"""Varnel'in C++ ile yazılmış performans çekirdeği."""

# Type information for the varnel_core extension module, checked against the
# built module by mypy.stubtest in tests/test_packaging.py.
#
# The wheel installs this file twice (see the install rules in CMakeLists.txt):
#   site-packages/varnel_core.pyi                beside the extension module
#   site-packages/varnel_core-stubs/__init__.pyi a stub-only package
# varnel_core is a single module, not a package, so it has no folder for a
# py.typed marker, and PEP 561 has no marker for a single module. A stub-only
# package is the PEP 561 arrangement that fits: mypy and jedi read the types of
# installed code from it and not from a .pyi beside a compiled module (the
# packaging test checks mypy against a fresh install). The copy beside the
# module serves tools that look next to the module, and readers of site-packages.
#
# The signatures follow the module's own: every parameter is positional-only and
# keeps the module's name for it. Results are what the methods really return,
# where the module's signature line says less: it shows `object` for a result
# built as a Python object (the snapshot, a column or None) and a bare `tuple`
# for shape(); tests/test_packaging.py holds each such narrowing in a table. A text
# parameter also accepts bytes and bytearray, as the module's converter does: the
# bytes are used as they are and decoded as strict UTF-8 where a console line
# shows them (invalid UTF-8 then raises UnicodeDecodeError).
#
# Console lines are written to sys.stdout, one print() per line, pieces joined
# with single spaces; hence the double spaces around names in the texts below.
# A missing value is a float NaN.

import collections.abc
import typing

# The runtime metaclass of VarnelDataFrame is pybind11's own subclass of `type`
# (stubtest reports a custom metaclass the stub leaves out). It cannot be
# imported, so it is declared for type checkers only.
@typing.type_check_only
class _pybind11_type(type): ...

# The project's version, compiled into the module ("0.1.0").
__version__: str

# What read_csv and auto_preprocess return. Not a name of the module: it exists
# for type checkers only (stubtest accepts no other name the module lacks), so
# user code names it under `if typing.TYPE_CHECKING:`.
@typing.type_check_only
class Snapshot(typing.TypedDict):
    # The header's names in header order, repeats kept.
    columns: list[str]
    # Each distinct name's values (NaN for a missing one), keys in byte order.
    data: dict[str, list[float]]

class VarnelDataFrame(metaclass=_pybind11_type):
    def __init__(self) -> None:
        """An empty table: no columns, shape() == (0, 0)."""

    def read_csv(self, arg0: str | bytes | bytearray, /) -> Snapshot | None:
        """Load the CSV file at path `arg0`, replacing the whole table.

        The first line names the columns; every later line is split at commas
        (no quoting, no trimming of spaces). Cell i of a line belongs to the
        column named by header entry i; cells past the last name are ignored,
        and a short line leaves later columns shorter. A comma at the very end
        of a line makes no further cell. A name repeated in the header is one
        column that takes a value from each of its positions.

        Numbers are read as in the "C" locale, whatever the process locale:
        leading spaces skipped, the longest numeric prefix taken ("12.5kg" is
        12.5; "inf" and hexadecimal forms are numbers).

        Missing values: an empty cell, "NaN" and "nan" are stored as NaN, and
        so are other spellings of NaN ("NAN", "Nan"); a cell with no numeric
        prefix is stored as NaN after a console line about it.

        Console lines:
            C++:  <path>  dosyası okunuyor...
            C++: ' <cell> ' double'a çevrilemedi. NaN olarak işaretleniyor.
                (once per unreadable cell, in file order)
            C++:  <rows>  satır ve  <columns>  sütun başarıyla okundu.
                (<rows>: values in the first column in byte order of the
                names; <columns>: number of header names)

        Returns a new dict {"columns": [names in header order, repeats kept],
        "data": {name: [floats], ...}} whose "data" keys are in byte order of
        the names.

        When the file cannot be opened (missing, not permitted, a directory) it
        prints "HATA: Dosya açılamadı!" and returns None; the table is kept.
        A number outside the range of a double (too large, or so small that
        it would become a subnormal or zero) raises IndexError("stod") with a
        note of where its cell stands (line 3, column 'b', cell '1e999'; the
        header is line 1), and a failed read raises OSError naming the file;
        the table then holds what was read before the failure and nothing of
        its earlier contents.
        """

    def auto_preprocess(self) -> Snapshot:
        """Fill every missing value with the mean of its column.

        Columns are visited in byte order of their names. The mean is taken
        over the column's present (non-NaN) values; a column with none is
        left as it is and not reported.

        Console lines:
            C++: Veri otomatik olarak ön isleniyor...
            C++: ' <name> ' sutununun ortalamasi hesaplandi:  <mean>
                (per column with a present value; <mean> as str(float))
            C++: ' <name> ' sutunundaki bir NaN degeri ortalama ile dolduruldu.
                (once per filled cell, after its column's mean line)
            C++: On isleme tamamladi.

        Returns the same snapshot dict as read_csv, of the filled table.
        """

    def get_column(self, arg0: str | bytes | bytearray, /) -> list[float] | None:
        """The values of column `arg0` as a new list of floats (NaN kept).

        Console lines:
            C++:  <name>  sutun verisi isteniyor.
            HATA:  <name>  sutunu bulunamadi.
                (only when there is no such column; it then returns None)
        """

    def describe(self) -> dict[str, dict[str, float]]:
        """Statistics of every column holding at least one present value.

        Returns {name: {"count", "max", "mean", "min", "std"}} in byte order of
        the names, the inner keys in that order too. Missing values are left
        out of every figure; "count" is the number of present values as a
        float and "std" the sample standard deviation (0.0 for one value). A
        column with no present value is absent from the result. Prints nothing.
        """

    def shape(self) -> tuple[int, int]:
        """(rows, columns) as two ints.

        rows: number of values in the column named first in the header (0 for
        an empty table); columns: number of header names, repeats counted.
        Prints nothing.
        """

    def count_nan(self, arg0: str | bytes | bytearray, /) -> int:
        """Number of missing (NaN) values in column `arg0`.

        When there is no such column it prints
            HATA: ' <name> ' sutunu bulunamadi.
        and returns 0. Prints nothing otherwise.
        """

    def filter_by(self, arg0: str | bytes | bytearray, arg1: typing.SupportsFloat, /) -> VarnelDataFrame:
        """A new, independent table of the rows whose value in column `arg0`
        equals the number `arg1` exactly.

        Equality is that of floats: a NaN never matches (so missing values
        cannot be selected) and -0.0 matches 0.0. The result has the same
        header; each column holds the kept rows in order, and a column too
        short to have a value at a kept row gets NaN there, so kept rows stay
        aligned.

        When there is no such column it prints
            HATA: ' <name> ' sutunu bulunamadi.
        and returns an empty table. Prints nothing otherwise.
        """

    def __arrow_c_schema__(self) -> object:
        """The table's Arrow schema, as a PyCapsule named "arrow_schema".

        A struct of nullable float64 fields, one per distinct column name in
        header order (a repeated name once, where it first stands). A name
        that is not valid UTF-8 raises UnicodeDecodeError. Prints nothing.
        """

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """The table as an Arrow C stream, a PyCapsule named "arrow_array_stream".

        This is what pyarrow.table(df), polars.DataFrame(df),
        pandas.DataFrame.from_arrow(df) and duckdb read. The data buffers are
        the columns' own memory, not copies; what a consumer holds stays valid
        and unchanged whatever happens to the table afterwards (the table
        copies a column before changing it while an export still shares it).

        Fields as in __arrow_c_schema__. Rows follow the longest column, which
        may differ from shape()[0]; shorter columns are padded with nulls. A
        NaN leaves as a null. `requested_schema` is taken as a wish: this table
        only has float64 columns, so its own schema is exported whatever is
        asked for. Raises RuntimeError while read_csv or auto_preprocess runs
        on the table. Prints nothing.
        """

def get_mean(arg0: collections.abc.Sequence[typing.SupportsFloat], /) -> float:
    """Get the mean of the specified column.

    The plain mean of the sequence `arg0` (a list such as get_column returns):
    0.0 when it is empty, NaN when any element is NaN. Prints nothing.
    """

def merhaba_varnel() -> None:
    """Print the greeting "Varnel'in C++ çekirdeği çalışıyor!"."""
