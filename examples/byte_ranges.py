"""A CSV file cut into byte ranges that start and end at line ends, each loaded
by varnel_core on its own: the file's header line, then the range's lines, fed
through a pipe by a thread of the loading process. read_csv reads the pipe as it
reads a file, and nothing is copied to disk.

A range gives the rows that a load of the whole file gives for its lines only
when every line has a cell for every header name: a short line (or one ending
in a comma, which makes no last cell) gives the later columns no value, so they
come out shorter and their values move up within the range, where a load of the
whole file pads only at its very end. A range whose columns differ in length is
therefore refused (ValueError naming the file and the range's first byte), and
so is a header that repeats a name, whose column gets more values per line than
the others. Used by many_files_with_dask.py; the workers that load ranges must
be able to import this module.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import threading
from dataclasses import dataclass

import varnel_core

# Dask's own default for dd.read_csv.
DEFAULT_BLOCKSIZE = 64_000_000

# A pipe of 64 KiB (Linux's default) wakes the load for every few lines; 1 MiB
# is the most an unprivileged process may ask for by default.
PIPE_BYTES = 1 << 20
SCAN_BYTES = 1 << 16


@dataclass(frozen=True)
class ByteRange:
    """Lines [start, stop) of path, loaded under its header line [0, header_stop)."""

    path: str
    header_stop: int
    start: int
    stop: int
    # The file as it was split: a file changed since then has other line ends.
    size: int
    mtime_ns: int


def past_line_feed(fd: int, position: int, size: int) -> int:
    """The offset just past the first line feed at or after position, or size when there is none."""
    while position < size:
        data = os.pread(fd, SCAN_BYTES, position)
        if not data:
            break
        found = data.find(b"\n")
        if found >= 0:
            return position + found + 1
        position += len(data)
    return size


def split_file(path: str, blocksize: int = DEFAULT_BLOCKSIZE) -> list[ByteRange]:
    """The byte ranges of a file larger than blocksize, in file order: each holds
    whole lines, at least blocksize bytes of them (a line longer than a block
    makes its range longer), the last one what is left. An empty list for a file
    of at most blocksize bytes, or one whose only line is its header: such a
    file loads whole."""
    if blocksize < 1:
        raise ValueError(f"blocksize must be at least 1 byte, not {blocksize}")
    with open(path, "rb") as file:
        fd = file.fileno()
        status = os.fstat(fd)
        size = status.st_size
        if size <= blocksize:
            return []
        header_stop = past_line_feed(fd, 0, size)
        ranges = []
        start = header_stop
        while start < size:
            stop = past_line_feed(fd, start + blocksize - 1, size)
            ranges.append(ByteRange(path, header_stop, start, stop, size, status.st_mtime_ns))
            start = stop
    return ranges if len(ranges) > 1 else []


class Feeder:
    """Writes byte spans of a file into a pipe, then closes the pipe's write end."""

    def __init__(self, source: int, pipe: int, spans: list[tuple[int, int]]) -> None:
        self.source, self.pipe, self.spans = source, pipe, spans
        self.error: BaseException | None = None

    def run(self) -> None:
        try:
            for offset, stop in self.spans:
                while offset < stop:
                    # From the page cache into the pipe, with no copy through Python.
                    moved = os.splice(self.source, self.pipe, stop - offset, offset_src=offset)
                    if moved == 0:
                        raise ValueError(f"the file ended at byte {offset}, before {stop}: it changed")
                    offset += moved
        except BaseException as error:  # handed to the loading thread, which raises it
            self.error = error
        finally:
            os.close(self.pipe)


def load_range(table: varnel_core.VarnelDataFrame, piece: ByteRange) -> None:
    """Loads the header line and the lines of piece into table, replacing its contents.

    Raises ValueError when the file changed since it was split or the range's
    columns differ in length; an error of the load itself (an out-of-range
    number's IndexError, whose note counts the header as line 1 and the range's
    first line as line 2) gets a note naming the file and the range's offset."""
    where = f"{piece.path}, byte range from offset {piece.start}"
    with open(piece.path, "rb") as file:
        status = os.fstat(file.fileno())
        if (status.st_size, status.st_mtime_ns) != (piece.size, piece.mtime_ns):
            raise ValueError(f"{where}: the file changed since it was split; split it again")
        read_end, write_end = os.pipe()
        with contextlib.suppress(OSError):
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        spans = [(0, piece.header_stop), (piece.start, piece.stop)]
        if piece.start == piece.header_stop:
            spans = [(0, piece.stop)]  # the first range follows the header
        feeder = Feeder(file.fileno(), write_end, spans)
        thread = threading.Thread(target=feeder.run, name="byte range feeder", daemon=True)
        thread.start()
        try:
            # The load opens the pipe anew through its path; read_csv lets other
            # threads run while it waits for the pipe, so the feeder keeps up.
            snapshot = table.read_csv(f"/proc/self/fd/{read_end}")
        except Exception as error:
            error.add_note(f"in {where} (line 1 is the header line, line 2 the range's first line)")
            raise
        finally:
            # With no reader left, a feeder still writing after a failed load gets
            # EPIPE at once instead of waiting for room in the pipe.
            os.close(read_end)
            thread.join()
    if feeder.error is not None:
        feeder.error.add_note(f"in {where}")
        raise feeder.error
    if snapshot is None:
        raise OSError(f"{where}: the pipe could not be opened")
    lengths = {name: len(values) for name, values in snapshot["data"].items()}
    del snapshot  # the lists of floats; the table keeps its own columns
    if len(set(lengths.values())) > 1:
        shortest = min(lengths, key=lengths.__getitem__)
        longest = max(lengths, key=lengths.__getitem__)
        raise ValueError(
            f"{where}: columns of unequal lengths ({shortest!r}: {lengths[shortest]} values, "
            f"{longest!r}: {lengths[longest]}), so the range cannot line up with a load of the "
            "whole file: a line lacks cells (a short line, or an empty last cell; write missing "
            "values as NaN) or the header repeats a name"
        )
