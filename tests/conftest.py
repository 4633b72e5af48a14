import pytest
import varnel_core


class Console:
    """What the module printed on sys.stdout; `take()` returns the lines since the last take."""

    def __init__(self, capsys) -> None:
        self.capsys = capsys

    def take(self) -> list[str]:
        text = self.capsys.readouterr().out
        assert text == "" or text.endswith("\n"), f"unterminated line in {text!r}"
        return text.split("\n")[:-1]


@pytest.fixture
def console(capsys) -> Console:
    return Console(capsys)


@pytest.fixture
def write_csv(tmp_path):
    """Writes bytes (or text as UTF-8) to a file in tmp_path and returns its path as str."""
    counter = iter(range(1_000_000))

    def write(content: bytes | str, name: str | None = None) -> str:
        path = tmp_path / (name or f"table{next(counter)}.csv")
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    return write


@pytest.fixture
def load(write_csv, console):
    """Loads CSV content into a new table; returns (table, snapshot, lines printed)."""

    def load_content(content: bytes | str):
        table = varnel_core.VarnelDataFrame()
        snapshot = table.read_csv(write_csv(content))
        return table, snapshot, console.take()

    return load_content
