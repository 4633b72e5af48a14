"""examples/many_files_with_dask.py on a cluster of worker processes on this
machine: the folder loaded partition by partition in the workers equals pandas
reading the same files."""

import sys
from pathlib import Path

import pandas as pd
import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

# Starts worker processes: seconds, not milliseconds.
pytestmark = pytest.mark.slow


def test_folder_as_one_dask_frame(tmp_path, monkeypatch):
    # Imported here, not at collection: dask takes a while to import, and
    # `make check` leaves this test out.
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import many_files_with_dask
    from dask.distributed import Client, LocalCluster

    many_files_with_dask.write_sample_files(tmp_path, files=3, rows=2_000)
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
        frame = many_files_with_dask.read_folder(tmp_path)
        assert frame.npartitions == 3
        result = client.compute(frame).result(timeout=120)
        # The partitions were loaded in the worker processes.
        loaded_in = client.run(lambda: "varnel_core" in sys.modules)
        assert len(loaded_in) == 2 and any(loaded_in.values())

    result = result.reset_index(drop=True)
    assert list(result.columns) == ["station", "temp", "rain"]
    pd.testing.assert_frame_equal(result, expected, check_dtype=False)
