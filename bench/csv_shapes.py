"""The CSV files that bench/run.py loads: seven shapes of about 10 million values.

Every file is generated from a fixed seed with numpy (numbers made and formatted
in bulk: each cell is a row of bytes in a matrix, padding bytes dropped at the
end), once, and cached in the output folder with a manifest of what made it; a
file whose recipe changed is made again. A --quick run uses a tenth of the rows.

  base    1,000,000 x 10   values like -123.456789: up to three integer digits
                           and exactly six fraction digits, signs mixed;
                           about 0.1% empty cells
  ints    1,000,000 x 10   integers uniform in [-1,000,000, 1,000,000]; no empty
                           cells (the peers would read int64 columns: they are
                           told the columns are float64 on this shape)
  narrow  3,000,000 x 3    base values and empty cells, long thin table
  wide      100,000 x 100  base values and empty cells, short wide table
  long    1,000,000 x 10   repr() of doubles uniform in [-1000, 1000), the
                           shortest text that reads back to the same double:
                           mostly 16 or 17 significant digits, like
                           -123.45678901234567 (what Python's csv module or a
                           numpy computation written with repr leaves);
                           about 0.1% empty cells
  sci     1,000,000 x 10   "%.6e" of doubles whose magnitudes are log-uniform
                           in [1e-6, 1e6), signs mixed, like -1.234568e+03;
                           about 0.1% empty cells
  sparse  1,000,000 x 10   base values, 30% empty cells

Two more files are measured on their own, outside the tables of those seven:

  big        16,000,000 x 5        values like 7.123 (one integer digit, three
                                   fraction digits, none empty), 480 MB: a
                                   load long enough to stop at 10%, 50% and
                                   90% of it (bench/stops.py)
  wideheader          2 x 300,000  base values under a header line of 300,000
                                   names (about 9 MB): a file whose first line
                                   alone spans many chunks

and one more by bench/ablation.py alone:

  verywide        2,500 x 4,000    base values in a table wider than 1,024
                                   columns

Empty cells never stand last in a line: a comma that ends a line gives our
reader no further cell (that column simply gets no value in that row), while
the peers read a missing value there, and the tables would differ. The share
of empty cells in the other columns is raised so that the share over the whole
file is the one above.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, replace
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import numpy

# Part of every file's recipe: raise it when the formatting code changes, so that
# cached files made by the old code are made again.
GENERATOR_VERSION = 1
MANIFEST = "generated.json"


@dataclass(frozen=True)
class Shape:
    name: str
    rows: int
    columns: int
    kind: str  # "fixed6", "fixed3", "int", "repr" or "sci": how a value is written
    empty_share: float  # over all cells of the file
    seed: int
    about: str

    @property
    def values(self) -> int:
        return self.rows * self.columns

    @property
    def file_name(self) -> str:
        # The base file keeps the name it has always had (bench/time_read_csv.py
        # reads it by default).
        stem = "numbers" if self.name in ("base", "base_half", "tiny") else self.name
        return f"{stem}_{count_label(self.rows)}_x{self.columns}.csv"

    def recipe(self) -> dict:
        return {
            "generator": GENERATOR_VERSION,
            "rows": self.rows,
            "columns": self.columns,
            "kind": self.kind,
            "empty_share": self.empty_share,
            "seed": self.seed,
        }


SHAPES: tuple[Shape, ...] = (
    Shape("base", 1_000_000, 10, "fixed6", 0.001, 1, "values like -123.456789, 0.1% empty"),
    Shape("ints", 1_000_000, 10, "int", 0.0, 2, "integers in +-1e6, none empty"),
    Shape("narrow", 3_000_000, 3, "fixed6", 0.001, 3, "base values, 3 columns"),
    Shape("wide", 100_000, 100, "fixed6", 0.001, 4, "base values, 100 columns"),
    Shape("long", 1_000_000, 10, "repr", 0.001, 5, "repr() of doubles in +-1000, 17 digits"),
    Shape("sci", 1_000_000, 10, "sci", 0.001, 6, "%.6e, magnitudes 1e-6 to 1e6"),
    Shape("sparse", 1_000_000, 10, "fixed6", 0.30, 7, "base values, 30% empty"),
)
SHAPE_NAMES = tuple(shape.name for shape in SHAPES)

BIG = Shape("big", 16_000_000, 5, "fixed3", 0.0, 8, "values like 7.123, 16,000,000 x 5")
WIDE_HEADER = Shape("wideheader", 2, 300_000, "fixed6", 0.001, 9, "300,000 names, two rows")
# For bench/ablation.py alone: wider than any table of the seven, where column
# runs take another regime (tables of 1,025 to 16,384 columns).
VERY_WIDE = Shape("verywide", 2_500, 4_000, "fixed6", 0.001, 10, "base values, 4,000 columns")


def count_label(count: int) -> str:
    for divisor, suffix in ((1_000_000, "m"), (1_000, "k")):
        if count >= divisor and count % divisor == 0:
            return f"{count // divisor}{suffix}"
    return str(count)


def scaled(shape: Shape, divisor: int) -> Shape:
    return replace(shape, rows=max(1, shape.rows // divisor))


def scaled_columns(shape: Shape, divisor: int) -> Shape:
    """A tenth of the columns where a tenth of the rows would change nothing (the
    wide header's two rows)."""
    return replace(shape, columns=max(1, shape.columns // divisor))


def base_half(base: Shape) -> Shape:
    """The base values with half the rows: with the base file it separates what the
    loading core spends per value from what it spends whatever the size."""
    return replace(base, name="base_half", rows=base.rows // 2)


def tiny(base: Shape) -> Shape:
    """100 rows of base values: every child loads it once before the measured call."""
    return replace(base, name="tiny", rows=100, seed=base.seed + 100)


# ------------------------------------------------------------------ formatting


# numpy is imported where numbers are made: the benchmark's child processes load
# this module too and should not pay for numpy at start-up.


def fixed_point_cells(units: numpy.ndarray, fraction_digits: int, integer_digits: int) -> numpy.ndarray:
    """Cells of integers counted in units of 10**-fraction_digits, one row of bytes
    each: sign, integer digits without leading zeros, point, every fraction digit.
    Bytes that hold no character are 0."""
    import numpy

    width = 1 + integer_digits + (1 + fraction_digits if fraction_digits else 0)
    cells = numpy.zeros((units.size, width), numpy.uint8)
    magnitude = numpy.abs(units)
    whole, fraction = numpy.divmod(magnitude, 10**fraction_digits)
    cells[:, 0] = numpy.where(units < 0, ord("-"), 0)
    for position in range(integer_digits):
        power = 10 ** (integer_digits - 1 - position)
        digit = (whole // power % 10 + ord("0")).astype(numpy.uint8)
        if position == integer_digits - 1:
            cells[:, 1 + position] = digit  # the units digit, written even when 0
        else:
            cells[:, 1 + position] = numpy.where(whole >= power, digit, 0)
    if fraction_digits:
        cells[:, 1 + integer_digits] = ord(".")
        for position in range(fraction_digits):
            power = 10 ** (fraction_digits - 1 - position)
            cells[:, 2 + integer_digits + position] = fraction // power % 10 + ord("0")
    return cells


def text_cells(texts: list[str], width: int) -> numpy.ndarray:
    """Cells from Python strings: numpy's bytes dtype pads each to width with 0."""
    import numpy

    longest = max(map(len, texts), default=0)
    if longest > width:
        raise ValueError(f"a cell of {longest} characters does not fit in {width}")
    array = numpy.array(texts, dtype=f"S{width}")
    return array.view(numpy.uint8).reshape(len(texts), width)


def make_cells(shape: Shape, generator: numpy.random.Generator) -> numpy.ndarray:
    import numpy

    count = shape.values
    if shape.kind == "fixed6":
        units = generator.integers(-999_999_999, 1_000_000_000, count, dtype=numpy.int64)
        return fixed_point_cells(units, fraction_digits=6, integer_digits=3)
    if shape.kind == "fixed3":
        units = generator.integers(0, 10_000, count, dtype=numpy.int64)
        return fixed_point_cells(units, fraction_digits=3, integer_digits=1)
    if shape.kind == "int":
        units = generator.integers(-1_000_000, 1_000_001, count, dtype=numpy.int64)
        return fixed_point_cells(units, fraction_digits=0, integer_digits=7)
    if shape.kind == "repr":
        numbers = generator.uniform(-1000.0, 1000.0, count)
        return text_cells(list(map(repr, numbers.tolist())), 24)
    if shape.kind == "sci":
        magnitudes = 10.0 ** generator.uniform(-6.0, 6.0, count)
        signs = numpy.where(generator.random(count) < 0.5, -1.0, 1.0)
        return text_cells(list(map("{:.6e}".format, (signs * magnitudes).tolist())), 16)
    raise ValueError(f"unknown kind of value {shape.kind!r}")


# Rows are made this many values at a time: every file of the seven fits in one
# such block (made as it always was), and the big one's memory stays bounded.
BLOCK_VALUES = 10_000_000


def block_text(shape: Shape, rows: int, generator: numpy.random.Generator) -> bytes:
    """`rows` lines of the shape's values, without the header."""
    import numpy

    cells = make_cells(replace(shape, rows=rows), generator)
    if shape.empty_share > 0:
        # Never the last column (see the module's docstring).
        inner_share = shape.empty_share * shape.columns / max(1, shape.columns - 1)
        empty = generator.random((rows, shape.columns)) < inner_share
        if shape.columns > 1:
            empty[:, -1] = False
        cells[empty.ravel()] = 0
    separators = numpy.full((rows, shape.columns), ord(","), numpy.uint8)
    separators[:, -1] = ord("\n")
    text = numpy.concatenate([cells, separators.reshape(-1, 1)], axis=1).ravel()
    return text[text != 0].tobytes()


def write_shape(path: Path, shape: Shape) -> None:
    import numpy

    generator = numpy.random.default_rng(shape.seed)
    block_rows = max(1, BLOCK_VALUES // shape.columns)
    header = ",".join(f"c{i}" for i in range(shape.columns)) + "\n"
    temporary = path.with_suffix(".tmp")
    with open(temporary, "wb") as file:
        file.write(header.encode("ascii"))
        for first in range(0, shape.rows, block_rows):
            file.write(block_text(shape, min(block_rows, shape.rows - first), generator))
    temporary.replace(path)


def ensure_file(folder: Path, shape: Shape, announce=print) -> Path:
    """The file of this shape in folder, made now unless a file of the same recipe
    is there already."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / shape.file_name
    manifest_path = folder / MANIFEST
    try:
        manifest = json.loads(manifest_path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        manifest = {}
    if path.exists() and manifest.get(path.name) == shape.recipe():
        return path
    announce(f"Generating {path.name} ({shape.rows:,} rows x {shape.columns} columns, {shape.kind})...")
    write_shape(path, shape)
    manifest[path.name] = shape.recipe()
    manifest_path.write_text(json.dumps(manifest, indent=2, sort_keys=True) + "\n", encoding="utf-8")
    return path
