"""describe, get_mean, auto_preprocess and filter_by, to the last bit."""

import math
import random

import pytest
import varnel_core
from helpers import bits, same_floats

NAN, INF = math.nan, math.inf
KEYS = ["count", "max", "mean", "min", "std"]


def column_csv(*columns: list[str]) -> str:
    """A CSV with one column per argument, named c0, c1, ...; short columns leave cells out."""
    header = ",".join(f"c{i}" for i in range(len(columns)))
    rows = max(len(c) for c in columns)
    lines = [",".join(c[r] if r < len(c) else "" for c in columns).rstrip(",") for r in range(rows)]
    return "\n".join([header, *lines]) + "\n"


DESCRIBE_CASES = {
    "missing value skipped": (["1", "NaN", "3"], [2.0, 3.0, 2.0, 1.0, 1.4142135623730951]),
    "single value": (["", "5", "nan"], [1.0, 5.0, 5.0, 5.0, 0.0]),
    "sample divisor": (["2", "4", "4", "4", "5", "5", "7", "9"], [8.0, 9.0, 5.0, 2.0, 2.138089935299395]),
    "sequential sums": (["0.1", "0.2", "0.3"], [3.0, 0.3, 0.20000000000000004, 0.1, 0.09999999999999999]),
    "infinity and a number": (["1", "inf"], [2.0, INF, INF, 1.0, NAN]),
    "only infinity": (["inf"], [1.0, INF, INF, INF, 0.0]),
    "first of equal zeros stays": (["-0", "0"], [2.0, -0.0, 0.0, -0.0, 0.0]),
}


@pytest.mark.parametrize("cells, expected", list(DESCRIBE_CASES.values()), ids=list(DESCRIBE_CASES))
def test_describe_column(load, console, cells, expected):
    table, _, _ = load(column_csv(cells))
    statistics = table.describe()
    assert list(statistics) == ["c0"] and list(statistics["c0"]) == KEYS
    assert same_floats([statistics["c0"][k] for k in KEYS], expected)
    assert console.take() == []


def test_describe_skips_empty_and_all_missing_columns_and_orders_names(load):
    table, _, _ = load("b,empty,nans,B,ab,a\n1,,NaN,2,3,4\n")
    assert list(table.describe()) == ["B", "a", "ab", "b"]
    assert varnel_core.VarnelDataFrame().describe() == {}


def test_describe_invalid_utf8_name(write_csv, console):
    table = varnel_core.VarnelDataFrame()
    with pytest.raises(UnicodeDecodeError):
        table.read_csv(write_csv(b"a,\xff\n1,2\n"))
    with pytest.raises(UnicodeDecodeError):
        table.describe()


def test_describe_counts_are_floats(load):
    table, _, _ = load("a\n1\n2\n")
    assert type(table.describe()["a"]["count"]) is float


def one_value_at_a_time(values: list[float]) -> dict[str, float] | None:
    """describe() of one column as plain Python arithmetic: sequential sums in
    stored order, missing values skipped, strict comparisons."""
    count, total, low, high = 0, 0.0, INF, -INF
    for value in values:
        if math.isnan(value):
            continue
        count += 1
        total += value
        if value > high:
            high = value
        if value < low:
            low = value
    if count == 0:
        return None
    mean = total / count
    squares = 0.0
    for value in values:
        if not math.isnan(value):
            squares += (value - mean) * (value - mean)
    std = 0.0 if count == 1 else math.sqrt(squares / (count - 1))
    return {"count": float(count), "max": high, "mean": mean, "min": low, "std": std}


# Kinds of cell a generated column draws from, in proportions of its own.
CELL_KINDS = {
    "plain": lambda rng: f"{rng.uniform(-1000, 1000):.6f}",
    "exact": lambda rng: repr(rng.uniform(-1e6, 1e6)),
    "missing": lambda rng: rng.choice(["nan", "NaN"]),
    "zero": lambda rng: rng.choice(["0", "-0", "0.0", "-0.0"]),
    "infinity": lambda rng: rng.choice(["inf", "-inf"]),
    "huge": lambda rng: f"{rng.uniform(-9, 9):.17f}e300",
    "tiny": lambda rng: f"{rng.uniform(-9, 9):.17f}e-300",
    "limit": lambda rng: rng.choice(
        [
            "1.7976931348623157e+308",
            "-1.7976931348623157e+308",
            "2.2250738585072014e-308",
            "-2.2250738585072014e-308",
        ]
    ),
}
COLUMN_MIXES = [
    {"plain": 200, "missing": 1},
    {"exact": 10, "missing": 1, "zero": 1},
    {"zero": 4, "missing": 1},
    {"huge": 5, "tiny": 5, "plain": 1, "zero": 1, "missing": 1},
    {"plain": 20, "limit": 1, "infinity": 1, "zero": 2, "missing": 2},
]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_describe_matches_one_value_at_a_time(load, seed):
    """Thirteen columns (summed side by side in groups of every width), of unequal
    lengths, compared with the plain model above by their bits."""
    rng = random.Random(seed)
    # Longest first: a short column's row ends early, where a later one would
    # leave it an empty cell (a missing value) instead.
    lengths = sorted(
        (rng.choice([1500, 1500, 1499, rng.randrange(1500), rng.randrange(5)]) for _ in range(13)),
        reverse=True,
    )
    columns = []
    for length in lengths:
        mix = rng.choice(COLUMN_MIXES)
        kinds = rng.choices(list(mix), weights=list(mix.values()), k=length)
        columns.append([CELL_KINDS[kind](rng) for kind in kinds])
    table, _, _ = load(column_csv(*columns))
    expected = {}
    for name in sorted(f"c{i}" for i in range(len(columns))):
        summary = one_value_at_a_time(table.get_column(name))
        if summary is not None:
            expected[name] = summary
    statistics = table.describe()
    assert list(statistics) == list(expected)
    for name, summary in expected.items():
        assert [bits(statistics[name][k]) for k in KEYS] == [bits(summary[k]) for k in KEYS], name


class TestGetMean:
    @pytest.mark.parametrize(
        "argument",
        [
            [1, 2, 3],
            (1.0, 2.0, 3.0),
            range(1, 4),
            (x for x in (1, 2, 3)),
            {1, 2, 3},
            frozenset({1, 3}),
            {"a": 1, "b": 3}.values(),
            {1: 0, 3: 0}.keys(),
            map(float, "13"),
            bytearray(b"\x01\x03"),
            [True, 3],
        ],
    )
    def test_accepted_arguments(self, argument):
        assert varnel_core.get_mean(argument) == 2.0

    @pytest.mark.parametrize(
        "values, mean",
        [
            ([], 0.0),
            ([1, 2], 1.5),
            ([1.0, NAN], NAN),
            ([0.1, 0.2, 0.3], 0.20000000000000004),
            ([1e16, 1.0, -1e16], 0.0),
            ([INF, -INF], NAN),
        ],
    )
    def test_plain_sequential_mean(self, values, mean):
        assert same_floats([varnel_core.get_mean(values)], [mean])

    @pytest.mark.parametrize("argument", ["123", b"123", {"a": 1}, [1, "a"], [1, None], 5, None, [10**400]])
    def test_refused_arguments(self, argument):
        with pytest.raises(TypeError):
            varnel_core.get_mean(argument)

    def test_generator_error_reaches_the_caller(self):
        def failing():
            yield 1.0
            raise LookupError("from the generator")

        with pytest.raises(LookupError, match="from the generator"):
            varnel_core.get_mean(failing())


def mean_line(name: str, mean: float) -> str:
    return f"C++: ' {name} ' sutununun ortalamasi hesaplandi:  {mean!r}"


def fill_line(name: str) -> str:
    return f"C++: ' {name} ' sutunundaki bir NaN degeri ortalama ile dolduruldu."


START, END = "C++: Veri otomatik olarak ön isleniyor...", "C++: On isleme tamamladi."


class TestAutoPreprocess:
    def test_reports_and_fills_in_byte_order(self, load, console):
        table, _, _ = load("b,a,nans,empty\nNaN,1,NaN\n2,NaN\nNaN,3\n")
        snapshot = table.auto_preprocess()
        assert console.take() == [
            START,
            mean_line("a", 2.0),
            fill_line("a"),
            mean_line("b", 2.0),
            fill_line("b"),
            fill_line("b"),
            END,
        ]
        assert snapshot["columns"] == ["b", "a", "nans", "empty"]
        assert list(snapshot["data"]) == ["a", "b", "empty", "nans"]
        assert snapshot["data"]["a"] == [1.0, 2.0, 3.0] and snapshot["data"]["b"] == [2.0, 2.0, 2.0]
        assert snapshot["data"]["empty"] == [] and same_floats(snapshot["data"]["nans"], [NAN])
        assert table.get_column("b") == [2.0, 2.0, 2.0]

    @pytest.mark.parametrize(
        "cells, mean, filled",
        [
            (["1e16", "1.0", "-1e16", "NaN"], 0.0, [1e16, 1.0, -1e16, 0.0]),
            (["5", "inf", "NaN"], INF, [5.0, INF, INF]),
            (["inf", "-inf", "NaN"], NAN, [INF, -INF, NAN]),
            (["1", "2"], 1.5, [1.0, 2.0]),
            (["0.1", "0.2", "0.3", "nan"], 0.20000000000000004, [0.1, 0.2, 0.3, 0.20000000000000004]),
            (["20", "NaN"], 20.0, [20.0, 20.0]),
            (["1", "0", "0", "NaN"], 1 / 3, [1.0, 0.0, 0.0, 1 / 3]),
        ],
    )
    def test_mean_is_the_sequential_sum_over_count(self, load, console, cells, mean, filled):
        table, _, _ = load(column_csv(cells))
        snapshot = table.auto_preprocess()
        fills = sum(1 for c in cells if c in ("nan", "NaN"))
        assert console.take() == [START, mean_line("c0", mean), *[fill_line("c0")] * fills, END]
        assert same_floats(snapshot["data"]["c0"], filled)

    def test_second_call_fills_nothing(self, load, console):
        table, _, _ = load("a\n1\nNaN\n")
        first = table.auto_preprocess()
        console.take()
        assert table.auto_preprocess() == first
        assert console.take() == [START, mean_line("a", 1.0), END]

    def test_empty_table(self, console):
        assert varnel_core.VarnelDataFrame().auto_preprocess() == {"columns": [], "data": {}}
        assert console.take() == [START, END]

    def test_failing_report_leaves_the_cells_before_it_filled(self, load, monkeypatch):
        table, _, _ = load("a,b\nNaN,NaN\n1,NaN\n3,2\n")
        written = []

        class FailsOnSecondFill:
            def write(self, text):
                if "dolduruldu" in text and sum("dolduruldu" in w for w in written) == 1:
                    raise OSError("stream closed")
                written.append(text)

        monkeypatch.setattr("sys.stdout", FailsOnSecondFill())
        with pytest.raises(OSError, match="stream closed"):
            table.auto_preprocess()
        monkeypatch.undo()
        assert table.get_column("a") == [2.0, 1.0, 3.0]
        assert same_floats(table.get_column("b"), [2.0, NAN, 2.0])

    def test_invalid_utf8_name_fails_at_its_mean_line(self, write_csv, console):
        table = varnel_core.VarnelDataFrame()
        with pytest.raises(UnicodeDecodeError):
            table.read_csv(write_csv(b"a,\xff\nNaN,NaN\n1,2\n"))
        console.take()
        with pytest.raises(UnicodeDecodeError):
            table.auto_preprocess()
        assert console.take() == [START, mean_line("a", 1.0), fill_line("a")]
        assert table.count_nan("a") == 0 and table.count_nan(b"\xff") == 1


class TestFilterBy:
    @pytest.fixture
    def source(self, load):
        table, _, _ = load("x,y\n1,10\n2,20\n1,30\n-0,NaN\n")
        return table

    @pytest.mark.parametrize(
        "column, value, x, y",
        [
            ("x", 1, [1.0, 1.0], [10.0, 30.0]),
            ("x", 1.0, [1.0, 1.0], [10.0, 30.0]),
            ("x", True, [1.0, 1.0], [10.0, 30.0]),
            ("x", 2, [2.0], [20.0]),
            ("x", 0.0, [-0.0], [NAN]),
            ("x", 1.5, [], []),
            ("x", NAN, [], []),
            ("y", NAN, [], []),
        ],
    )
    def test_exact_equality(self, source, console, column, value, x, y):
        result = source.filter_by(column, value)
        assert console.take() == []
        assert type(result) is varnel_core.VarnelDataFrame
        assert result.shape() == (len(x), 2)
        assert same_floats(result.get_column("x"), x) and same_floats(result.get_column("y"), y)
        assert console.take() == ["C++:  x  sutun verisi isteniyor.", "C++:  y  sutun verisi isteniyor."]

    def test_missing_column(self, source, console):
        result = source.filter_by("z", 1)
        assert console.take() == ["HATA: ' z ' sutunu bulunamadi."]
        assert result.shape() == (0, 0) and result.describe() == {}
        assert source.shape() == (4, 2)
        assert varnel_core.VarnelDataFrame().filter_by("x", 1).shape() == (0, 0)

    def test_result_and_source_are_independent(self, source, console):
        result = source.filter_by("x", 1.0)
        source.auto_preprocess()
        source.read_csv("/nonexistent")  # a failed open changes nothing
        assert result.get_column("y") == [10.0, 30.0]
        result.filter_by("x", 1).auto_preprocess()
        other = source.filter_by("y", 20)
        other.auto_preprocess()
        assert source.get_column("y") == [10.0, 20.0, 30.0, 20.0]

    @pytest.mark.parametrize("value, data", [(1, {"x": [1.0], "y": [5.0]}), (2, {"x": [], "y": []})])
    def test_header_order_kept(self, load, value, data):
        # Only a snapshot shows the header; no missing value here for auto_preprocess to fill.
        table, _, _ = load("y,x\n5,1\n")
        assert table.filter_by("x", value).auto_preprocess() == {"columns": ["y", "x"], "data": data}

    def test_short_columns_get_missing_values_so_rows_stay_aligned(self, load, console):
        table, _, _ = load("k,v,w\n1,10,100\n1,11\n2\n1\n")
        result = table.filter_by("k", 1)
        assert console.take() == []
        assert result.shape() == (3, 3)
        assert same_floats(result.get_column("v"), [10.0, 11.0, NAN])
        assert same_floats(result.get_column("w"), [100.0, NAN, NAN])

    def test_repeated_name_gets_a_value_per_occurrence(self, load, console):
        # Column a holds 1, 2, 3, 4 (two cells per line); x holds 5, 6.
        table, _, _ = load("x,a,a\n5,1,2\n6,3,4\n")
        result = table.filter_by("a", 4)
        assert console.take() == []
        assert result.shape() == (1, 3)
        assert same_floats(result.get_column("x"), [NAN])
        assert result.get_column("a") == [4.0, 4.0]
        # The header shows only in a snapshot; read last, as auto_preprocess changes the table.
        assert result.auto_preprocess()["columns"] == ["x", "a", "a"]
