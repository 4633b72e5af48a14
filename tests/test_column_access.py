"""get_column and count_nan: exact byte-wise lookup and their two not-found lines."""

import math

import pytest
import varnel_core
from helpers import same_floats


@pytest.fixture
def table(load):
    table, _, _ = load("a,inf,empty,a \n1,inf\nNaN,-inf\n3\n")
    return table


def test_existing_column(table, console):
    assert same_floats(table.get_column("a"), [1.0, math.nan, 3.0])
    assert console.take() == ["C++:  a  sutun verisi isteniyor."]
    assert table.count_nan("a") == 1
    assert console.take() == []


@pytest.mark.parametrize("name, column, missing", [("empty", [], 0), ("inf", [math.inf, -math.inf], 0)])
def test_columns_without_missing_values(table, name, column, missing):
    assert table.get_column(name) == column
    assert table.count_nan(name) == missing


@pytest.mark.parametrize("name", ["A", "a  ", " a", "", "ab"])
def test_missing_name(table, console, name):
    assert table.get_column(name) is None
    assert console.take() == [f"C++:  {name}  sutun verisi isteniyor.", f"HATA:  {name}  sutunu bulunamadi."]
    assert table.count_nan(name) == 0
    assert console.take() == [f"HATA: ' {name} ' sutunu bulunamadi."]


def test_name_with_trailing_space_is_its_own_column(table):
    assert table.get_column("a ") == [] and table.count_nan("a ") == 0


@pytest.mark.parametrize("name", ["a", b"a", bytearray(b"a")])
def test_name_types(table, name):
    assert table.count_nan(name) == 1
    assert same_floats(table.get_column(name), [1.0, math.nan, 3.0])


def test_every_call_returns_a_fresh_list(table):
    first, second = table.get_column("inf"), table.get_column("inf")
    assert first is not second
    first.append(0.0)
    assert second == table.get_column("inf") == [math.inf, -math.inf]


def test_invalid_utf8_name(load, console):
    table, _, _ = load(b"a\n1\n")
    with pytest.raises(UnicodeDecodeError):
        table.get_column(b"\xff")
    assert console.take() == []
    with pytest.raises(UnicodeDecodeError):
        table.count_nan(b"\xff")


def test_invalid_utf8_name_of_an_existing_column_is_counted(write_csv, console):
    table = varnel_core.VarnelDataFrame()
    with pytest.raises(UnicodeDecodeError):
        table.read_csv(write_csv(b"\xff\n1\nx1\n"))
    console.take()
    assert table.count_nan(b"\xff") == 1
    assert table.filter_by(b"\xff", 1).shape() == (1, 1)
    assert console.take() == []
