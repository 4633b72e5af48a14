"""read_csv against a small Python model of its splitting rules, on generated files."""

import math
import re

import varnel_core
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from model import model_table

ALPHABET = "0123456789+-.eExXabinfAN ,\r\n"
NUMBER_WORDS = st.sampled_from(
    ["1", "-2.5", ".5", "3.", "1e3", "-0", "inf", "nan", "NaN", "0x1A", " 4", "7e"]
)
CELL_TEXT = st.one_of(
    st.text(ALPHABET.replace(",", "").replace("\n", ""), max_size=6),
    NUMBER_WORDS,
    st.floats(allow_nan=False, allow_infinity=False, width=64).map(repr),
)
LINE = st.lists(CELL_TEXT, max_size=5).map(",".join)
FILE = st.one_of(st.text(ALPHABET, max_size=80), st.lists(LINE, max_size=6).map("\n".join))

# Cells whose meaning Python's float() and the C conversion share: a plain decimal
# or an infinity or NaN word, with nothing after it. Anything else is only checked
# for landing in the right column.
COMPARABLE = re.compile(
    r"\s*[+-]?(\d+\.?\d*([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?|inf|infinity|nan)\s*", re.IGNORECASE
)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(content=FILE)
def test_read_csv_matches_the_model(write_csv, capsys, content):
    table = varnel_core.VarnelDataFrame()
    try:
        snapshot = table.read_csv(write_csv(content))
    except IndexError:
        assume(False)  # a generated exponent left the range of a double
    capsys.readouterr()
    names, cells = model_table(content)
    assert snapshot["columns"] == names
    assert list(snapshot["data"]) == sorted(cells, key=lambda n: n.encode())
    for name, texts in cells.items():
        values = snapshot["data"][name]
        assert len(values) == len(texts)
        for text, value in zip(texts, values):
            if text in ("", "NaN", "nan"):
                assert math.isnan(value)
            elif COMPARABLE.fullmatch(text):
                expected = float(text)
                assert math.isnan(value) if math.isnan(expected) else value == expected, text
                assert math.copysign(1, value) == math.copysign(1, expected) or math.isnan(expected)
