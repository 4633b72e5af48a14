"""Expected console lines and float comparisons shared by the tests."""

import math
import os
import struct

QUIET_NAN_BITS = 0x7FF8000000000000


def bits(value: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def same_floats(actual, expected) -> bool:
    """Element-wise equality that treats NaN as equal to NaN and tells -0.0 from 0.0."""
    if len(actual) != len(expected):
        return False
    for a, e in zip(actual, expected):
        if math.isnan(e):
            if not math.isnan(a):
                return False
        elif a != e or math.copysign(1.0, a) != math.copysign(1.0, e):
            return False
    return True


def start_line(path: str) -> str:
    return f"C++:  {path}  dosyası okunuyor..."


def summary_line(rows: int, columns: int) -> str:
    return f"C++:  {rows}  satır ve  {columns}  sütun başarıyla okundu."


def unconvertible_line(cell: str) -> str:
    return f"C++: ' {cell} ' double'a çevrilemedi. NaN olarak işaretleniyor."


def assert_table_holds(table, snapshot) -> None:
    """That `table` holds what `snapshot` shows: its shape and every column, read
    through shape() and get_column, which leave the table as it is (get_column prints)."""
    columns, data = snapshot["columns"], snapshot["data"]
    assert table.shape() == (len(data[columns[0]]) if columns else 0, len(columns))
    for name, values in data.items():
        column = table.get_column(name)
        assert column is not None and same_floats(column, values), (name, column, values)


def under_memory_checker() -> bool:
    """True under the sanitizer run (its runtime preloaded into the
    interpreter) and the valgrind run (the interpreter's own allocator off):
    there timings and address space say nothing of the module's."""
    return "asan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("PYTHONMALLOC", "").startswith(
        "malloc"
    )
