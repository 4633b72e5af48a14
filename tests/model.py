"""A small Python model of how read_csv splits a file into a header and cells.

Lines end at newlines and lose every carriage return; the first line is the
header, even when it is empty; a comma at the very end of a line makes no further cell; an empty
line has no cells; cells past the last header name are dropped.
"""


def model_lines(content: str) -> list[str]:
    lines = content.split("\n")
    if content.endswith("\n") or content == "":
        lines.pop()
    return [line.replace("\r", "") for line in lines]


def model_cells(line: str) -> list[str]:
    if line == "":
        return []
    cells = line.split(",")
    if line.endswith(","):
        cells.pop()
    return cells


def model_table(content: str) -> tuple[list[str], dict[str, list[str]]]:
    """(header names in order, cell texts by name); a repeated name shares one list."""
    lines = model_lines(content)
    if not lines:
        return [], {}
    names = model_cells(lines[0])
    columns: dict[str, list[str]] = {name: [] for name in names}
    for line in lines[1:]:
        for name, cell in zip(names, model_cells(line)):
            columns[name].append(cell)
    return names, columns
