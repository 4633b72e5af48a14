"""examples/many_files_with_dask.py: the header read by the module's rules, each
file loaded once, differing headers refused, and any folder, whatever its
columns, loaded partition by partition in worker processes equal to pandas
reading the same files."""

import contextlib
import io
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest
import varnel_core

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

# Imports dask and starts worker processes: seconds, not milliseconds.
pytestmark = pytest.mark.slow


@pytest.fixture
def example(monkeypatch):
    # Imported here, not at collection: dask takes a while to import, and
    # `make check` leaves these tests out.
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import many_files_with_dask

    return many_files_with_dask


def write_folder(folder: Path, header: str, rows: list[str], files: int = 3) -> None:
    for index in range(files):
        lines = [header, *rows[index::files]]
        (folder / f"cast-{index:02d}.csv").write_text("\n".join(lines) + "\n")


# Header lines as other tools write them; the example must name the columns as
# the module's load does.
HEADERS = {
    "plain": b"a,b\n1,2\n",
    "trailing_comma": b"a,b,\n1,2\n",
    "empty_middle_name": b"a,,b\n1,2,3\n",
    "crlf": b"a,b\r\n1,2\r\n",
    "cr_inside_names": b"a\r,\rb\n1,2\n",
    "cr_only_line_ends": b"a,b\r1,2\r3,4\r",
    "bom": b"\xef\xbb\xbfa,b\n1,2\n",
    "quoted": b'"a","b,c"\n1,2,3\n',
    "semicolons": b"a;b\n1;2\n",
    "spaces_kept": b" a , b\n1,2\n",
    "repeated_name": b"a,b,a\n1,2,3\n",
    "no_line_feed": b"a,b",
    "empty_first_line": b"\na,b\n1,2\n",
    "only_a_comma": b",\n1\n",
    "empty_file": b"",
    "non_ascii": "sıcaklık,yağış\n1,2\n".encode(),
}


@pytest.mark.parametrize("content", HEADERS.values(), ids=HEADERS.keys())
def test_header_is_read_as_the_module_reads_it(content, example, tmp_path):
    path = tmp_path / "table.csv"
    path.write_bytes(content)
    table = varnel_core.VarnelDataFrame()
    with contextlib.redirect_stdout(io.StringIO()):
        snapshot = table.read_csv(str(path))
    assert snapshot is not None
    names = example.header_names(path)
    assert names == snapshot["columns"]
    assert example.frame_columns(names) == list(pd.DataFrame.from_arrow(table).columns)


def test_each_file_is_loaded_once_in_its_partition(example, tmp_path, monkeypatch):
    import dask

    write_folder(tmp_path, "x,y", [f"{i},{i * 0.5}" for i in range(30)])
    loaded = []

    def counting_load(path, expected):
        loaded.append(Path(path).name)
        return load_partition(path, expected)

    load_partition = example.load_partition
    monkeypatch.setattr(example, "load_partition", counting_load)
    frame = example.read_folder(tmp_path)
    assert loaded == []  # meta came from the header lines
    assert list(frame.columns) == ["x", "y"] and list(frame.dtypes) == ["float64", "float64"]
    with dask.config.set(scheduler="synchronous"):
        result = frame.compute()
    assert sorted(loaded) == ["cast-00.csv", "cast-01.csv", "cast-02.csv"]
    assert sorted(result["x"]) == [float(i) for i in range(30)]


@pytest.mark.parametrize(
    "second_header",
    ["x,z", "x", "x,y,z", "y,x", "x,y,x", "\ufeffx,y"],
    ids=["other_name", "fewer", "more", "other_order", "repeated", "bom"],
)
def test_files_with_different_headers_are_refused(second_header, example, tmp_path):
    (tmp_path / "a.csv").write_text("x,y\n1,2\n", encoding="utf-8")
    (tmp_path / "b.csv").write_text(f"{second_header}\n1,2\n", encoding="utf-8")
    with pytest.raises(ValueError, match="different header lines") as error:
        example.read_folder(tmp_path)
    assert str(tmp_path / "a.csv") in str(error.value) and str(tmp_path / "b.csv") in str(error.value)


def test_same_header_with_other_line_ends_is_one_frame(example, tmp_path):
    (tmp_path / "a.csv").write_bytes(b"x,y\n1,2\n")
    (tmp_path / "b.csv").write_bytes(b"x,y\r\n3,4\r\n")
    assert list(example.read_folder(tmp_path).columns) == ["x", "y"]


def test_empty_folder_is_refused(example, tmp_path):
    (tmp_path / "notes.txt").write_text("not a csv\n")
    with pytest.raises(FileNotFoundError, match=r"no \*\.csv in"):
        example.read_folder(tmp_path)


def test_folder_as_one_dask_frame_in_worker_processes(example, tmp_path):
    from dask.distributed import Client, LocalCluster

    # Columns of other names than the example's own sample files.
    rows = [f"{d},{34 + d / 100:.2f},{'NaN' if d % 7 == 0 else d % 9}" for d in range(300)]
    write_folder(tmp_path, "depth_m,salinity,oxygen", rows)
    (tmp_path / "notes.txt").write_text("not a csv\n")
    expected = pd.concat(
        [pd.read_csv(path) for path in sorted(tmp_path.glob("*.csv"))], ignore_index=True
    ).astype("float64")

    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as cluster,
        Client(cluster, timeout=60) as client,
    ):
        frame = example.read_folder(tmp_path)
        assert frame.npartitions == 3
        result = client.compute(frame).result(timeout=120)
        # The partitions were loaded in the worker processes.
        loaded_in = client.run(lambda: "varnel_core" in sys.modules)
        assert len(loaded_in) == 2 and any(loaded_in.values())

    result = result.reset_index(drop=True)
    assert list(result.columns) == ["depth_m", "salinity", "oxygen"]
    pd.testing.assert_frame_equal(result, expected, check_dtype=False)


def test_script_runs_on_a_folder_of_its_own(tmp_path):
    write_folder(tmp_path, "id,score", ["1,0.5", "2,NaN", "3,1.5", "4,2.5"], files=2)
    result = subprocess.run(
        [sys.executable, EXAMPLES / "many_files_with_dask.py", tmp_path],
        capture_output=True,
        text=True,
        timeout=180,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "2 partitions, columns ['id', 'score']"
    assert lines[1].split() == ["id", "score"]
    label, *counts = lines[2].split()
    assert (label, [float(count) for count in counts]) == ("count", [4.0, 3.0])
    assert lines[-3:] == ["id       0", "score    1", "dtype: int64"]
