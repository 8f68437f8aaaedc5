"""The head of a RAP file and its data parts, through the project's reader
(the extension mizorel._reader): no decoding happens in Python."""

import dataclasses
import os
from typing import NamedTuple, Optional

import numpy as np

from . import _reader
from ._errors import FileChangedError

MAGIC = _reader.MAGIC
# The geometry is stored in whole micro-degrees.
MICRO_DEGREES = 1_000_000


class FileStamp(NamedTuple):
    """What tells one file, as it was, from another or from itself rewritten:
    its identity (device, inode), size and modification time. (Not its
    status change: renaming another file over its name leaves an open
    file as it was.)"""

    device: int
    inode: int
    size: int
    mtime_ns: int


def file_stamp(path):
    """The FileStamp of the file at path now."""
    st = os.stat(path)
    return FileStamp(st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def check_unchanged(path, stamp):
    """Raises FileChangedError unless the file at path is still the one
    stamped, as it was then."""
    try:
        unchanged = file_stamp(path) == stamp
    except OSError:
        unchanged = False
    if not unchanged:
        raise FileChangedError(path)


def is_rap_file(path):
    """True when path names a readable file whose first bytes are "JMARAP"."""
    try:
        with open(path, "rb") as f:
            return f.read(len(MAGIC)) == MAGIC
    except (OSError, TypeError, ValueError):
        return False


def _part_times(year, month, day, hour, minute):
    """The time stamps of the index as datetime64[ns]; NaT for a stamp that
    names no minute (month 13, 31 June, hour 24, ...) or lies outside the
    years that datetime64[ns] holds."""
    y, m, d = (np.asarray(a, dtype=np.int64) for a in (year, month, day))
    h, mi = (np.asarray(a, dtype=np.int64) for a in (hour, minute))
    valid = (m >= 1) & (m <= 12) & (d >= 1) & (h < 24) & (mi < 60) & (y >= 1678) & (y <= 2261)
    months = np.where(valid, (y - 1970) * 12 + (m - 1), 0).astype("datetime64[M]")
    first_day = months.astype("datetime64[D]")
    days_in_month = ((months + 1).astype("datetime64[D]") - first_day).astype(np.int64)
    valid &= d <= days_in_month
    minutes = (first_day.astype("datetime64[m]") + np.where(valid, (d - 1) * 1440 + h * 60 + mi, 0)).astype(
        "datetime64[ns]"
    )
    minutes[~valid] = np.datetime64("NaT")
    return minutes


@dataclasses.dataclass(frozen=True, eq=False)
class RapHead:
    """What the head of a RAP file says: the index (one entry per data part),
    the grid in micro-degrees, the level and repetition tables."""

    path: str
    head: bytes
    big_endian: bool
    n_parts: int
    year: np.ndarray
    month: np.ndarray
    day: np.ndarray
    hour: np.ndarray
    minute: np.ndarray
    stamp: FileStamp
    part_attribute: np.ndarray
    part_offset: np.ndarray
    lat0: int
    lon0: int
    dlat: int
    dlon: int
    nx: int
    ny: int
    compress_method: int
    levels: np.ndarray
    level_reps: np.ndarray

    @property
    def grid(self):
        """(nx, ny, lat0, lon0, dlat, dlon): files of the same grid share it."""
        return (self.nx, self.ny, self.lat0, self.lon0, self.dlat, self.dlon)

    @property
    def shape(self):
        """(parts, rows, columns) of the file's cells."""
        return (self.n_parts, max(self.ny, 0) if self.nx > 0 else 0, max(self.nx, 0) if self.ny > 0 else 0)

    def row_micro_degrees(self):
        """Latitude of each row's cell centres in micro-degrees: lat0 - j * dLat."""
        return self.lat0 - np.arange(self.shape[1], dtype=np.int64) * self.dlat

    def column_micro_degrees(self):
        """Longitude of each column's cell centres in micro-degrees: lon0 + i * dLon."""
        return self.lon0 + np.arange(self.shape[2], dtype=np.int64) * self.dlon

    def latitudes(self):
        """Row latitudes in degrees: the stored micro-degrees divided by 1e6,
        the nearest double to the exact value (the grid CSV's text of it)."""
        return self.row_micro_degrees() / MICRO_DEGREES

    def longitudes(self):
        """Column longitudes in degrees, as latitudes()."""
        return self.column_micro_degrees() / MICRO_DEGREES

    def times(self):
        """The time stamp of each data part, datetime64[ns] (NaT when impossible)."""
        return _part_times(self.year, self.month, self.day, self.hour, self.minute)

    def head_text(self):
        """The 80-byte head as text: printable ASCII kept, other bytes as
        \\xNN, trailing NUL bytes dropped."""
        kept = self.head.rstrip(b"\0")
        return "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else f"\\x{b:02x}" for b in kept)


def read_head(path):
    """The head of the RAP file at path; RapFileError when the reader refuses
    it. Its ``stamp`` is the file's as the head was read: reads given it
    refuse a file changed since."""
    path = os.path.abspath(os.fsdecode(path))
    stamp = file_stamp(path)
    values = _reader.read_head(os.fsencode(path))
    check_unchanged(path, stamp)  # the head came from the file stamped
    return RapHead(path=path, stamp=stamp, **values)


def read_cells(path, parts, rows=None, columns=None, as_float=False, stamp: Optional[FileStamp] = None):
    """The cells of data parts ``parts`` (time indices) of the file at path,
    as an array (parts, rows, columns): int16 with negative cells as -1, or
    with ``as_float`` float32 with NaN for them.

    ``rows`` and ``columns`` are (begin, end) ranges of the grid (default the
    whole grid). Every part read is validated whole, whatever the window; only
    the window's cells are stored. A part that the full decode refuses raises
    RapFileError naming the file and the part. With ``stamp`` (a RapHead's),
    a file that is no longer the one stamped raises FileChangedError.
    """
    row_begin, row_end = rows if rows is not None else (0, -1)
    col_begin, col_end = columns if columns is not None else (0, -1)
    parts = [int(p) for p in np.asarray(parts, dtype=np.int64).reshape(-1)]
    read = _reader.read_parts_float if as_float else _reader.read_parts
    if stamp is not None:
        check_unchanged(path, stamp)
    cells = read(os.fsencode(path), parts, int(row_begin), int(row_end), int(col_begin), int(col_end))
    if stamp is not None:
        # Replaced or rewritten while the reader had it open: what it read
        # may belong to the new file.
        check_unchanged(path, stamp)
    return cells
