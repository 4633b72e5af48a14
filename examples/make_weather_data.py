"""Writes examples/data/weather_station.csv, the demo's bundled data.

Two weeks of hourly readings from one weather station (336 rows), made up but
shaped like the real thing: a daily temperature cycle, humidity that falls as
the air warms, slowly drifting pressure, gusty wind and the odd shower. Like a
real logger's export it has gaps: empty cells where a sensor dropped out, a few
"NaN" markers, and cells the logger wrote instead of a number ("ERR", "--",
"#N/A", "n/a"). The day and hour columns are always present; the last column
never ends a line with an empty cell (a line ending in a comma would make that
column shorter instead of holding a missing value).

The output is fixed by the seed; the CSV is committed, so the demo needs
nothing but the module. Run again only to change the data:

    .venv/bin/python examples/make_weather_data.py
"""

import math
import random
from pathlib import Path

OUTPUT = Path(__file__).resolve().parent / "data" / "weather_station.csv"
HEADER = ["day", "hour", "temperature_c", "humidity_pct", "pressure_hpa", "wind_ms", "rain_mm"]
DAYS = 14
SEED = 2024

# Gaps by column: (empty cells, "NaN" markers, logger error texts).
GAPS = {
    "temperature_c": (4, 1, ["ERR", "--"]),
    "humidity_pct": (6, 2, ["#N/A"]),
    "pressure_hpa": (3, 0, ["ERR"]),
    "wind_ms": (5, 1, ["n/a", "--"]),
    "rain_mm": (0, 3, []),
}


def readings(rng: random.Random) -> list[list[str]]:
    rows = []
    pressure = 1014.0
    for day in range(1, DAYS + 1):
        day_offset = rng.uniform(-2.5, 2.5)
        for hour in range(24):
            # Coldest around 05:00, warmest around 15:00.
            cycle = math.sin((hour - 9) / 24 * 2 * math.pi)
            temperature = 11.0 + day_offset + 6.5 * cycle + rng.gauss(0, 0.6)
            humidity = min(99.0, max(30.0, 72.0 - 18.0 * cycle + rng.gauss(0, 4)))
            pressure += rng.gauss(0, 0.35)
            wind = max(0.0, rng.gammavariate(2.0, 1.6) + 1.2 * max(cycle, 0))
            rain = rng.choice([0.2, 0.4, 0.6, 1.2, 2.8]) if rng.random() < 0.08 else 0.0
            rows.append(
                [
                    str(day),
                    str(hour),
                    f"{temperature:.1f}",
                    f"{humidity:.0f}",
                    f"{pressure:.1f}",
                    f"{wind:.1f}",
                    f"{rain:.1f}",
                ]
            )
    return rows


def punch_gaps(rows: list[list[str]], rng: random.Random) -> None:
    # Never the same cell twice: every gap stays visible in the counts.
    for name, (empty, nan_markers, error_texts) in GAPS.items():
        column = HEADER.index(name)
        fills = [""] * empty + ["NaN"] * nan_markers + error_texts
        for row, text in zip(rng.sample(range(len(rows)), len(fills)), fills):
            rows[row][column] = text


def main() -> None:
    rng = random.Random(SEED)
    rows = readings(rng)
    punch_gaps(rows, rng)
    OUTPUT.parent.mkdir(exist_ok=True)
    lines = [",".join(HEADER)] + [",".join(row) for row in rows]
    OUTPUT.write_text("\n".join(lines) + "\n", encoding="ascii")
    print(f"wrote {len(rows)} rows to {OUTPUT}")


if __name__ == "__main__":
    main()
