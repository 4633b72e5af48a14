"""How the bench's tables print their figures: one layout for every table."""

from __future__ import annotations

NOT_MEASURED = {"rule": "not measured", "met": None, "value": None}


def ratio(slower: float | None, faster: float | None) -> float | None:
    if slower is None or faster is None:
        return None
    return slower / faster if faster > 0 else float("inf")


def times(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}x"


def seconds_text(value: float | None) -> str:
    return "failed" if value is None else f"{value:.3f}"


def milliseconds_text(value: float | None) -> str:
    return "failed" if value is None else f"{value * 1000:.1f}"


def verdict(met: bool | None) -> str:
    return "n/a" if met is None else ("met" if met else "MISSED")


def print_table(title: str, rows: list[tuple[str, ...]], headers: tuple[str, ...]) -> None:
    widths = [max([len(headers[i]), *(len(row[i]) for row in rows)]) for i in range(len(headers))]
    print(f"\n{title}")
    for cells in (headers, *rows):
        print(
            "  "
            + "  ".join(
                c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))
            ).rstrip()
        )


def print_operations(title: str, operations: dict, decimals: int):
    """Prints each operation's median in ms; returns a lookup of the medians."""
    print_table(
        title,
        [(name, f"{figures['median'] * 1000:.{decimals}f}") for name, figures in operations.items()],
        ("operation", "ms"),
    )
    return lambda name: operations[name]["median"]
