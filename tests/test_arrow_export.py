"""The table handed to pyarrow, polars, pandas and duckdb through the Arrow
PyCapsule interface: the same values as get_column, a NaN as a null, short
columns padded with nulls, a repeated name once, no copy of the values, and
exported data that outlives any later change of the table."""

import ctypes
import gc
import math
import sys

import duckdb
import pandas
import polars
import pyarrow
import pytest
import varnel_core
from test_memory import quiet, resident_kib


def expected_lists(table, header):
    """Per distinct name in header order: get_column's values with NaN as None,
    padded with None to the longest column."""
    with quiet():
        columns = {name: table.get_column(name) for name in dict.fromkeys(header)}
    longest = max((len(values) for values in columns.values()), default=0)
    return {
        name: [None if math.isnan(v) else v for v in values] + [None] * (longest - len(values))
        for name, values in columns.items()
    }


def nulls_as_none(values):
    return [
        None if value is None or (isinstance(value, float) and math.isnan(value)) else value
        for value in values
    ]


# Each consumer's view of an exported table as {name: list with None for null}.
CONSUMERS = {
    "pyarrow": lambda table: pyarrow.table(table).to_pydict(),
    "polars": lambda table: polars.DataFrame(table).to_dict(as_series=False),
    # pandas has no nulls in a float64 column: they arrive as NaN.
    "pandas": lambda table: {
        name: nulls_as_none(column.tolist()) for name, column in pandas.DataFrame.from_arrow(table).items()
    },
    # duckdb finds the table by its variable name.
    "duckdb": lambda exported: duckdb.sql("SELECT * FROM exported").to_arrow_table().to_pydict(),
}

TABLES = {
    "complete": "a,b\n1,2\n3.5,-4\n",
    "missing values": "a,b\n1,\nNaN,2\nabc,3\n",
    "short columns": "a,b,c\n1,2,3\n4,,\n5\n",
    "repeated name": "a,b,a\n1,2,3\n4\n",
    "header only": "x,y\n",
    "only missing": "m\n\n,\nnan\n",
}


@pytest.fixture
def loaded(write_csv):
    def load(content):
        table = varnel_core.VarnelDataFrame()
        with quiet():
            header = table.read_csv(write_csv(content))["columns"]
        return table, header

    return load


@pytest.mark.parametrize("consumer", list(CONSUMERS))
@pytest.mark.parametrize("content", list(TABLES.values()), ids=list(TABLES))
def test_consumers_see_the_values_of_get_column(loaded, consumer, content):
    table, header = loaded(content)
    expected = expected_lists(table, header)
    got = CONSUMERS[consumer](table)
    assert list(got) == list(expected)
    assert {name: nulls_as_none(values) for name, values in got.items()} == expected


@pytest.mark.parametrize(
    "content",
    [
        "a,b\n1,\n,2\n3,4\n",
        # The mean of infinities of both signs is a NaN: filling leaves a missing value.
        "a,b\ninf,1\n-inf,\nnan,3\n",
    ],
)
def test_after_filling_missing_values(loaded, content):
    table, header = loaded(content)
    with quiet():
        table.auto_preprocess()
    expected = expected_lists(table, header)
    for consumer in ("pyarrow", "polars"):
        assert CONSUMERS[consumer](table) == expected


@pytest.mark.parametrize("consumer", ["pyarrow", "polars", "pandas"])
def test_an_empty_table(consumer):
    got = CONSUMERS[consumer](varnel_core.VarnelDataFrame())
    assert got == {}


def test_schema_and_nulls(loaded):
    table, _ = loaded("b,a,b\n1,x\n2,3\n")
    schema = pyarrow.schema(table)
    assert schema.names == ["b", "a"]
    assert all(field.type == pyarrow.float64() and field.nullable for field in schema)
    exported = pyarrow.table(table)
    assert exported.column("a").null_count == 1 and exported.column("b").null_count == 0
    # A column with no missing value carries no validity bitmap.
    assert all(chunk.buffers()[0] is None for chunk in exported.column("b").chunks)


def test_values_are_shared_not_copied(loaded):
    table, _ = loaded("a\n" + "1.5\n" * 1000)
    first, second = pyarrow.table(table), pyarrow.table(table)
    address = first.column("a").chunks[0].buffers()[1].address
    assert second.column("a").chunks[0].buffers()[1].address == address
    assert polars.DataFrame(table).to_arrow().column("a").chunks[0].buffers()[1].address == address


@pytest.mark.parametrize("change", ["read_csv", "auto_preprocess", "del"])
def test_an_export_outlives_changes_to_the_table(loaded, write_csv, change):
    table, header = loaded("a,b\n1,\n,2\n3,4\n")
    before = expected_lists(table, header)
    exported = pyarrow.table(table)
    stream = pyarrow.RecordBatchReader.from_stream(table)  # batches not read yet
    with quiet():
        if change == "read_csv":
            table.read_csv(write_csv("a,b\n9,9\n"))
        elif change == "auto_preprocess":
            table.auto_preprocess()
            # The table changed its own values, not the exported ones.
            assert table.get_column("a") == [1.0, 2.0, 3.0]
        else:
            del table
            gc.collect()
    assert exported.to_pydict() == before
    assert stream.read_all().to_pydict() == before


def test_export_is_refused_while_the_table_is_busy(loaded):
    table, _ = loaded("a\n1\n")
    refusals = []

    class Writer:
        def write(self, text):
            for export in (pyarrow.table, pyarrow.schema):
                try:
                    export(table)
                except RuntimeError as error:
                    refusals.append(str(error))
            return len(text)

    original, sys.stdout = sys.stdout, Writer()
    try:
        table.auto_preprocess()
    finally:
        sys.stdout = original
    assert refusals and set(refusals) == {
        "VarnelDataFrame is busy: another call on this table is in progress"
    }


def test_a_name_that_is_not_utf8(write_csv):
    table = varnel_core.VarnelDataFrame()
    with quiet(), pytest.raises(UnicodeDecodeError):
        table.read_csv(write_csv(b"ok,\xff\n1,2\n"))  # loaded; its snapshot fails
    with pytest.raises(UnicodeDecodeError):
        table.__arrow_c_stream__()
    with pytest.raises(UnicodeDecodeError):
        table.__arrow_c_schema__()


EXPORTS = {
    "schema": lambda table: table.__arrow_c_schema__(),
    "stream": lambda table: table.__arrow_c_stream__(),
    "pyarrow": pyarrow.table,
    "polars": polars.DataFrame,
}


@pytest.mark.parametrize("export", list(EXPORTS))
def test_a_name_holding_a_nul_byte_is_refused(loaded, export):
    # Arrow names are C strings: exported, all three would read "a".
    table, header = loaded(b"a\0x,a\0y,a\n1,2,3\n")
    assert header == ["a\0x", "a\0y", "a"]
    with pytest.raises(ValueError, match=r"column 'a\\x00x'.*NUL byte"):
        EXPORTS[export](table)
    # Refused, not broken: the table is as it was.
    with quiet():
        assert table.get_column("a\0y") == [2.0]
    assert table.shape() == (1, 3)


def test_requested_schema_is_best_effort(loaded):
    table, _ = loaded("a\n1\n")
    other = pyarrow.schema([("z", pyarrow.int8())])
    stream = pyarrow.RecordBatchReader._import_from_c_capsule(
        table.__arrow_c_stream__(other.__arrow_c_schema__())
    )
    assert stream.read_all().to_pydict() == {"a": [1.0]}


def test_export_and_drop_does_not_grow_memory(loaded):
    table, _ = loaded("a,b\n" + "1,\n2,3\n" * 50_000)

    def exercise(rounds):
        for _ in range(rounds):
            pyarrow.table(table)
            table.__arrow_c_stream__()  # a capsule dropped unread
            table.__arrow_c_schema__()

    # The least growth of three stretches: a leak grows memory in every one,
    # while the allocator's caches (AddressSanitizer's quarantine above all,
    # after the consumers' thread pools have run) move it by megabytes now and then.
    exercise(100)
    growths = []
    for _ in range(3):
        gc.collect()
        before = resident_kib()
        exercise(1_000)
        gc.collect()
        growths.append(resident_kib() - before)
    grown = min(growths)
    assert grown < 1024, f"resident memory grew by {grown} KiB in each of {growths}"


def test_memory_of_a_dropped_table_returns_with_its_last_consumer(loaded):
    rows = 2_000_000  # 16 MB of values
    table, _ = loaded("a\n" + "1.25\n" * rows)
    exported = pyarrow.table(table)
    gc.collect()
    # Freed heap memory (a load's blocks, one per worker and more) goes back
    # to the system at some later free, which may be the table's own: given
    # back now, so that only what the table holds can leave with it.
    ctypes.CDLL(None).malloc_trim(0)
    holding = resident_kib()
    del table
    gc.collect()
    # The values (16 MB) live on in the export.
    assert resident_kib() > holding - 12_000
    assert exported.column("a")[rows - 1].as_py() == 1.25
    del exported
    gc.collect()
    assert resident_kib() < holding - 12_000
