"""The head of a file of gridded rainfall and its parts, through the
project's reader (the extension mizorel._reader): no decoding and no
geometry happen in Python.

A file comes from a source: a path, a URL read through fsspec, or bytes in
memory (what a file object is read into). A Source pickles to dask workers
and opens its file again there: a path or URL is checked to be the file
stamped when its head was read, and refused with FileChangedError if not.
"""

import contextlib
import dataclasses
import os
import threading
from typing import NamedTuple, Optional

import numpy as np

from . import _reader
from ._errors import FileChangedError

MAGIC = _reader.RAP_MAGIC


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


def is_url(name):
    """True for a name of the form PROTOCOL://..., read through fsspec."""
    return isinstance(name, str) and "://" in name and not os.path.exists(name)


# What an object store says of an object that changes when it is replaced.
_URL_STAMP_KEYS = ("size", "ETag", "etag", "Content-MD5", "Digest", "LastModified", "last_modified", "mtime", "md5Hash",
                   "generation")


def _stamp_of_info(info):
    """The stamp of an object as a store's info describes it: its size and
    whatever the store tells of its version, as a sorted tuple."""
    return tuple(sorted((k, str(info[k])) for k in _URL_STAMP_KEYS if info.get(k) is not None))


def _url_stamp(url, storage_options):
    """The stamp of the object at url: its size and whatever the store tells
    of its version (an ETag, a modification time), as a sorted tuple."""
    import fsspec

    fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
    return _stamp_of_info(fs.info(path))


class _CheckedReads:
    """A file object of a store whose every read is followed by check()."""

    def __init__(self, file, check):
        self._file, self._check = file, check

    def read(self, n=-1):
        try:
            data = self._file.read(n)
        except Exception:
            self._check()
            raise
        self._check()
        return data

    def __getattr__(self, name):
        return getattr(self._file, name)


def _watched_store_file(source, file, fs, path):
    """file (opened through fsspec from a store other than HTTP: S3, GCS, a
    local or memory file system) made to compare the object's stamp with
    source.stamp after every fetch from the store, and once now: a change
    raises FileChangedError naming the URL, so that no read mixes two
    versions. A buffered file (fsspec's AbstractBufferedFile) is checked at
    each range it fetches, which its cache then serves; any other file at
    each read."""

    def check():
        fs.invalidate_cache(path)  # the store's answer now, not a listing kept
        try:
            now = _stamp_of_info(fs.info(path))
        except FileNotFoundError:
            raise FileChangedError(source.name) from None
        if now != source.stamp:
            raise FileChangedError(source.name)

    check()
    cache = getattr(file, "cache", None)
    fetcher = getattr(cache, "fetcher", None)
    if callable(fetcher):
        def fetch(start, end):
            try:
                data = fetcher(start, end)
            except Exception:
                check()  # a fetch that fails for the object's change or removal says so
                raise
            check()
            return data

        cache.fetcher = fetch
        return file
    return _CheckedReads(file, check)


def response_stamp(status, headers):
    """What an HTTP response says of the version of the object it comes
    from: its ETag, or else the object's total size (of Content-Range, or
    Content-Length of a whole response) and its Last-Modified; None for a
    response that is no part of the object."""
    if status not in (200, 206):
        return None
    total = None
    if status == 206:
        _, _, of = (headers.get("Content-Range") or "").rpartition("/")
        total = of if of and of != "*" else None
    else:
        total = headers.get("Content-Length")
    return (headers.get("ETag") or None, total, headers.get("Last-Modified"))


def same_version(a, b):
    """Two response stamps of one version: the same ETag where both have
    one, else the same total size and Last-Modified."""
    if a[0] and b[0]:
        return a[0] == b[0]
    return a[1:] == b[1:]


def _is_http(url):
    return url.split("://", 1)[0].lower() in ("http", "https")


def _watched_options(source):
    """storage_options for fsspec's HTTP file system whose session hands
    every response to source.check_response: a file that changes between
    two range requests raises FileChangedError at the second."""
    import aiohttp

    async def on_request_end(session, context, params):
        source.check_response(params.response.status, params.response.headers)

    trace = aiohttp.TraceConfig()
    trace.on_request_end.append(on_request_end)
    options = dict(source.storage_options or {})
    client_kwargs = dict(options.get("client_kwargs") or {})
    client_kwargs["trace_configs"] = list(client_kwargs.get("trace_configs") or ()) + [trace]
    options["client_kwargs"] = client_kwargs
    options["skip_instance_cache"] = True  # a session of this source's own
    return options


class _IdleReaders:
    """Readers of paths kept open between reads, the last few used: a step
    after a step of the same file reads it with the reader (and the decode
    buffer) the last one used. A kept reader still checks, at every
    decode, that its file is the one opened."""

    CAPACITY = 2

    def __init__(self):
        self._lock = threading.Lock()
        self._idle = []  # (key, reader), the last used last

    def take(self, key):
        with self._lock:
            for k, (held, reader) in enumerate(self._idle):
                if held == key:
                    del self._idle[k]
                    return reader
        return None

    def give(self, key, reader):
        with self._lock:
            self._idle.append((key, reader))
            evicted = self._idle[: -self.CAPACITY]
            del self._idle[: -self.CAPACITY]
        for _, old in evicted:
            old.close()


_IDLE_READERS = _IdleReaders()


@dataclasses.dataclass(eq=False)
class Source:
    """Where a file's bytes are: kind "path" (name a local path), "url"
    (name a URL, with storage_options for fsspec) or "memory" (data). A
    path is opened for each read; a URL or memory once per process."""

    kind: str
    name: str
    stamp: object = None
    data: Optional[bytes] = None
    storage_options: Optional[dict] = None
    # Of a URL over HTTP: the stamp of the first response (response_stamp),
    # which every later response, in any process, must repeat.
    first_response: object = None
    # The grid its reads are of (a file of several grids), and whether a
    # damaged tile's cells are read as missing: as its head was read.
    grid: int = 0
    mask_damaged: bool = False

    def __post_init__(self):
        self._reader = None
        self._url_file = None
        self._changed = False
        self._lock = threading.Lock()

    def __getstate__(self):
        state = dict(self.__dict__)
        for key in ("_reader", "_url_file", "_lock", "_changed"):
            state.pop(key)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self.__post_init__()

    def _open_url(self):
        import fsspec

        if self.stamp is not None and _url_stamp(self.name, self.storage_options) != self.stamp:
            raise FileChangedError(self.name)
        options = self.storage_options or {}
        if _is_http(self.name):
            options = _watched_options(self)
        self._changed = False
        opened = fsspec.open(self.name, mode="rb", **options)
        try:
            self._url_file = opened.open()
        except Exception:
            # fsspec reports a failed look at the object as its absence.
            if self._changed:
                raise FileChangedError(self.name) from None
            raise
        if not _is_http(self.name) and self.stamp is not None:
            try:
                self._url_file = _watched_store_file(self, self._url_file, opened.fs, opened.path)
            except BaseException:
                self._url_file.close()
                raise
        return _reader.Reader.open_file(self._url_file, self.name)

    def check_response(self, status, headers):
        """Raises FileChangedError, naming the URL, when an HTTP response
        comes from another version of the object than the first one did."""
        stamp = response_stamp(status, headers)
        if stamp is None:
            return
        if self.first_response is None:
            self.first_response = stamp
        elif not same_version(stamp, self.first_response):
            self._changed = True
            raise FileChangedError(self.name)

    def close(self):
        """Lets go of what this source holds open: the reader of a URL or
        of bytes, a URL's file (a path's readers are the process's idle
        ones). A later read opens it again."""
        with self._lock:
            reader, self._reader = self._reader, None
            url_file, self._url_file = self._url_file, None
        if reader is not None:
            reader.close()
        if url_file is not None:
            url_file.close()

    def read(self, read):
        """read(reader) with a reader of this source's file, as it was stamped."""
        with self.opened() as reader:
            return read(reader)

    @contextlib.contextmanager
    def opened(self):
        """A reader of this source's file, as it was stamped, for several
        reads (a path's head is read once for all of them)."""
        if self.kind == "path":
            if self.stamp is not None:
                check_unchanged(self.name, self.stamp)
            key = (self.name, self.stamp)
            reader = _IDLE_READERS.take(key)
            if reader is None:
                reader = _reader.Reader.open_path(os.fsencode(self.name))
                if self.stamp is not None:
                    try:
                        check_unchanged(self.name, self.stamp)  # the file opened is the one stamped
                    except FileChangedError:
                        reader.close()
                        raise
            try:
                yield reader
            except BaseException:
                reader.close()
                raise
            _IDLE_READERS.give(key, reader)
            return
        with self._lock:
            if self._reader is None:
                if self.kind == "memory":
                    self._reader = _reader.Reader.open_bytes(self.data, self.name)
                else:
                    self._reader = self._open_url()
            yield self._reader


def source_of(obj, storage_options=None):
    """The Source of a path, os.PathLike, URL, bytes or binary file object.
    A file object is read whole into memory here, once."""
    if isinstance(obj, Source):
        return obj
    if isinstance(obj, (bytes, bytearray, memoryview)):
        return Source("memory", "<bytes>", data=bytes(obj))
    if hasattr(obj, "read"):
        name = os.fsdecode(getattr(obj, "name", None) or "<file object>") if isinstance(
            getattr(obj, "name", None), (str, bytes)) else "<file object>"
        if hasattr(obj, "seek"):
            try:
                obj.seek(0)
            except (OSError, ValueError):
                pass
        data = obj.read()
        if not isinstance(data, bytes):
            raise TypeError("the file object must be opened in binary mode")
        return Source("memory", name, data=data)
    name = os.fspath(obj)
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    if is_url(name):
        return Source("url", name, stamp=_url_stamp(name, storage_options), storage_options=storage_options)
    path = os.path.abspath(name)
    return Source("path", path, stamp=file_stamp(path))


def is_rap_file(path):
    """True when path names a file the reader reads: one that begins with
    "JMARAP", or a GRIB file whose messages the reader takes (JMA's GRIB2
    subset; other GRIB files are left to other readers)."""
    try:
        with open(path, "rb") as f:
            start = f.read(len(MAGIC))
    except (OSError, TypeError, ValueError):
        return False
    if start.startswith(_reader.RAP_MAGIC):
        return True
    if not start.startswith(_reader.GRIB_MAGIC):
        return False
    try:
        _reader.Reader.open_path(os.fsencode(path)).close()
    except OSError:
        return False
    return True


@dataclasses.dataclass(frozen=True, eq=False)
class RapHead:
    """What the head of a file says: the grid in micro-degrees, and for each
    part (time step) its time, attribute and quantity."""

    source: Source
    format: str
    n_parts: int
    lat0: int
    lon0: int
    dlat: int
    dlon: int
    nx: int
    ny: int
    time_ns: np.ndarray
    reference_time_ns: np.ndarray
    part_attribute: np.ndarray
    decimal_scale: np.ndarray
    forecast_minutes: np.ndarray
    period_minutes: np.ndarray  # the interval each value covers, ending at its time; 0 where unknown
    start_ns: np.ndarray  # the start of each value's interval as time_ns gives its end (NaT where unknown)
    quantity: list
    utc: list
    time_text: list
    levels: np.ndarray
    other_grid_part: int
    parameter: tuple
    other_quantity_part: int
    unit: dict  # CF units, standard_name, long_name, text, declaration, scale, offset, declared
    time_units: str  # CF units of minute counts, "... UTC" where the zone is known (times in UTC)
    time_zone: str  # "Z", "+09:00", or "" where the files' zone is unstated
    # RAP only (None for GRIB2): what the head itself holds.
    head_bytes: Optional[bytes] = None
    head_text: Optional[bytes] = None
    byte_order: Optional[str] = None
    compress_method: Optional[int] = None
    level_rep_count: Optional[int] = None
    # Parts the full decode refuses, {part: reason}, when they were looked for.
    damaged: Optional[dict] = None
    # Of each part: False where its time cannot be read (a GRIB2 part that
    # stands for a cut message or bytes that are no message). Such a part
    # is damaged and makes no time step.
    time_known: Optional[list] = None
    # The grid this head describes, of the file's grids (grid1 is 0), and
    # whether its steps are mosaics of tiles.
    grid_index: int = 0
    grid_count: int = 1
    tiled: bool = False
    # The file's parts (fields), of every grid and tile: n_parts where each
    # step is one field of a file of one grid.
    file_part_count: Optional[int] = None

    def parts_of_no_time(self):
        """The parts whose time cannot be read."""
        return [p for p, known in enumerate(self.time_known or ()) if not known]

    @property
    def path(self):
        """The file's name: its absolute path, its URL, or a file object's name."""
        return self.source.name

    @property
    def stamp(self):
        return self.source.stamp

    @property
    def scale_factor(self):
        """10^-D when every part's values are level values times it (RAP: 1),
        else None."""
        scales = set(int(d) for d in self.decimal_scale)
        return None if len(scales) > 1 else 10.0 ** -(scales.pop() if scales else 0)

    @property
    def grid(self):
        """(nx, ny, lat0, lon0, dlat, dlon): files of the same grid share it."""
        return (self.nx, self.ny, self.lat0, self.lon0, self.dlat, self.dlon)

    @property
    def _grid_args(self):
        return (self.lat0, self.lon0, self.dlat, self.dlon, self.nx, self.ny)

    @property
    def shape(self):
        """(parts, rows, columns) of the file's cells."""
        cells = self.nx > 0 and self.ny > 0
        return (self.n_parts, self.ny if cells else 0, self.nx if cells else 0)

    def row_micro_degrees(self):
        """Latitude of each row's cell centres in micro-degrees."""
        return _reader.row_centres(*self._grid_args)

    def column_micro_degrees(self):
        """Longitude of each column's cell centres in micro-degrees."""
        return _reader.column_centres(*self._grid_args)

    def latitudes(self):
        """Row latitudes in degrees: the nearest double to the stored
        micro-degrees (the grid CSV's text of them)."""
        return _reader.latitudes(*self._grid_args)

    def longitudes(self):
        """Column longitudes in degrees, as latitudes()."""
        return _reader.longitudes(*self._grid_args)

    def window_of_box(self, south, west, north, east):
        """((row_begin, row_end), (col_begin, col_end)) of the cells whose
        centres lie in the box (degrees, edges included; along an axis where
        the box is smaller than a cell, the cell holding its centre), or None
        when it takes no cell."""
        found = _reader.window_of_box(*self._grid_args, float(south), float(west), float(north), float(east))
        return None if found is None else found[:2]

    @property
    def period(self):
        """The minutes every part's value covers, when all state or are
        declared one and the same; else None."""
        periods = set(int(p) for p in self.period_minutes)
        return periods.pop() if len(periods) == 1 and 0 not in periods else None

    def starts(self):
        """The start of each part's interval, datetime64[ns] (NaT when unknown)."""
        return np.asarray(self.start_ns, dtype=np.int64).view("datetime64[ns]")

    def times(self):
        """The time of each part, datetime64[ns] (NaT when impossible)."""
        return np.asarray(self.time_ns, dtype=np.int64).view("datetime64[ns]")


def read_head(obj, storage_options=None, unit=None, zone=None, find_damaged=False, period=None, declared=None,
              group=None):
    """The head of the file at a path, os.PathLike or URL (read through
    fsspec with storage_options), or of bytes or a binary file object (read
    whole into memory now); RapFileError when the reader refuses it.

    unit, zone and period are the declarations of the files' unit, time
    zone and interval (see mizorel.declarations: a value, "VALUE@GLOB" or a
    list), or `declared` the library's Declarations made of them: they fill
    what the file does not state (RAP files state none of them), and one
    with a glob that the file contradicts is refused with ValueError naming
    the file. With find_damaged every part is walked whole and the ones the
    decode refuses are in the head's `damaged`.

    A file of several grids (the 250 m and 1 km steps of one nowcast) has
    a head for each: group ("grid1", "grid2", ... as gdalinfo lists them
    too) chooses one; without it such a file raises ValueError listing its
    grids. Its parts are then the grid's steps, in the file's order."""
    from .declarations import declarations

    source = source_of(obj, storage_options)
    if declared is None:
        declared = declarations(unit, zone, period)

    def read(reader):
        from .steps import choose_grid

        grid = choose_grid(reader.grids(), group, source.name)
        source.grid = grid
        values = reader.head(declared, grid)
        if find_damaged:
            values["damaged"] = {int(part): os.fsdecode(reason)
                                 for part, reason in reader.damaged(list(range(values["n_parts"])), grid)}
        return values

    return RapHead(source=source, **source.read(read))


def read_cells(source, parts, rows=None, columns=None, as_float=False, stamp: Optional[FileStamp] = None,
               scale=None, offset=0.0, grid=None, mask_damaged=False):
    """The cells of parts ``parts`` (time indices) of a file, as an array
    (parts, rows, columns): int16 with missing cells as -1, or with
    ``as_float`` float32 with NaN for them.

    ``source`` is a RapHead, a Source or a path (with ``stamp``, a path
    that is no longer the file stamped raises FileChangedError). ``rows``
    and ``columns`` are (begin, end) ranges of the grid (default the whole
    grid). Every part read is validated whole, whatever the window; a part
    that the full decode refuses raises RapFileError naming the file and
    the part. A declared unit's ``scale`` and ``offset`` make float values
    of level * scale + offset (default: as the part states them). ``grid``
    is the grid, of a file of several, whose steps ``parts`` are (default:
    a head's own, else grid1). With ``mask_damaged`` the cells of a
    step's damaged tiles are missing instead (the rest of the step read),
    and a step of which nothing can be read is all missing.
    """
    if isinstance(source, RapHead):
        grid = source.grid_index if grid is None else grid
        source = source.source
    elif not isinstance(source, Source):
        source = Source("path", os.path.abspath(os.fsdecode(source)), stamp=stamp)
    row_begin, row_end = rows if rows is not None else (0, -1)
    col_begin, col_end = columns if columns is not None else (0, -1)
    parts = [int(p) for p in np.asarray(parts, dtype=np.int64).reshape(-1)]
    window = (parts, int(row_begin), int(row_end), int(col_begin), int(col_end))
    grid = int(grid if grid is not None else source.grid)
    mask_damaged = bool(mask_damaged or source.mask_damaged)
    if as_float:
        return source.read(lambda reader: reader.read_float(*window, scale, offset, grid, bool(mask_damaged)))
    return source.read(lambda reader: reader.read(*window, grid=grid, mask_damaged=bool(mask_damaged)))
