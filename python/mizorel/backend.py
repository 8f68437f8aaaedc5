"""The xarray backend: a RAP or JMA GRIB2 file as a Dataset with
``rain(time, lat, lon)``.

Cells are read lazily: indexing one time step or a window decodes only the
data parts it touches (each validated whole, storing only the window's
cells), from the file as it was opened: a file replaced or rewritten since
raises mizorel.FileChangedError.

A file is opened from a path, an os.PathLike, a URL (read through fsspec,
with ``storage_options``) or a binary file object (io.BytesIO, gzip.open,
fsspec.open(...).open()). A path or URL is read where it lies, only the
parts wanted, and opened again by each dask worker that reads it; a file
object is read whole into memory once, at open, and its bytes travel with
the lazy array to the workers.
"""

import os

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from ._errors import RapFileError
from .cf import (BOUNDS_DIM, FILL_VALUE, LAT_ATTRS, LON_ATTRS, PART_ATTRIBUTE, PART_ATTRIBUTE_ATTRS, TIME_BOUNDS,
                 TIME_BOUNDS_ATTRS, TIME_CALENDAR, TIME_FILL, TIME_UNITS, damaged_attrs, head_attrs, rain_attrs, stored_scale,
                 time_attrs, time_bounds)
from .combine import StepSource, with_sources
from .axes import WindowedArray, axis_coords, with_axis_indexes
from .declarations import declarations
from . import _reader
from .place import apply_place, check_datum, check_geometry, place_of
from .rapfile import RapHead, is_rap_file, read_cells, read_head
from .steps import lay_out_steps

RAP_MAGIC, GRIB_MAGIC = _reader.RAP_MAGIC, _reader.GRIB_MAGIC


def _axis_window(key, size):
    """For one axis key (int, slice or 1-D integer array): the range
    (begin, end) of the grid to read, the index into that range that gives the
    key's elements, and whether the axis is dropped (an int key)."""
    if isinstance(key, (int, np.integer)):
        i = int(key) + size if key < 0 else int(key)
        return (i, i + 1), slice(None), True
    if isinstance(key, slice):
        start, stop, step = key.indices(size)
        if step == 1:
            return (start, max(start, stop)), slice(None), False
        wanted = np.arange(start, stop, step)
    else:
        wanted = np.asarray(key, dtype=np.int64)
        wanted = np.where(wanted < 0, wanted + size, wanted)
    if wanted.size == 0:
        return (0, 0), slice(None), False
    begin = int(wanted.min())
    return (begin, int(wanted.max()) + 1), wanted - begin, False


def _axis_parts(key, size):
    """For the time axis key: the time indices to decode, and whether the
    axis is dropped."""
    if isinstance(key, (int, np.integer)):
        return [int(key) + size if key < 0 else int(key)], True
    if isinstance(key, slice):
        return list(range(*key.indices(size))), False
    wanted = np.asarray(key, dtype=np.int64)
    return [int(i) for i in np.where(wanted < 0, wanted + size, wanted)], False


class RapBackendArray(BackendArray):
    """The cells of a RAP file, (parts, rows, columns): int16 with negative
    cells as -1, or (masked) float32 with NaN for them, made by the reader.
    Holds the file's source only (a path or URL with its stamp, or the bytes
    of a file object), so it pickles to dask workers, which open the file
    again and refuse it if it changed."""

    # The record of the Dataset's time steps (mizorel.combine), made again
    # where the array is unpickled with its Dataset.
    steps = None
    # Of a tiled grid under damaged="mask": a damaged tile's cells are
    # missing, the rest of its step read.
    mask_tiles = False

    def __init__(self, head: RapHead, masked=False, parts=None, missing=()):
        self.source = head.source
        self.grid = head.grid_index  # of a file of several grids
        # The file's part of each time step, and the parts read as missing
        # (damaged ones, masked).
        self.parts = np.arange(head.n_parts) if parts is None else np.asarray(parts, dtype=np.int64)
        self.missing = frozenset(int(p) for p in missing)
        self.shape = (len(self.parts),) + head.shape[1:]
        self.masked = masked
        self.dtype = np.dtype(np.float32 if masked else np.int16)
        declared = head.unit["declared"]
        self.scale = float(head.unit["scale"]) if declared else None
        self.offset = float(head.unit["offset"]) if declared else 0.0
        # The zone its times were read in ("" unstated), which zonal() reopens it with.
        self.time_zone = head.time_zone

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(
            self._without_negative_steps(key), self.shape, indexing.IndexingSupport.OUTER, self._read
        )

    def _without_negative_steps(self, key):
        # Slices of negative step become index arrays: xarray's own split of
        # such a slice (into a forward slice and a reversal) can pick other
        # elements than the slice does, e.g. for ::-4 of 40.
        if not isinstance(key, (indexing.BasicIndexer, indexing.OuterIndexer)):
            return key
        if not any(isinstance(k, slice) and (k.step or 1) < 0 for k in key.tuple):
            return key
        return indexing.OuterIndexer(
            tuple(
                np.arange(*k.indices(size)) if isinstance(k, slice) and (k.step or 1) < 0 else k
                for k, size in zip(key.tuple, self.shape)
            )
        )

    def _read(self, key):
        parts, drop_time = _axis_parts(key[0], self.shape[0])
        rows, row_pick, drop_row = _axis_window(key[1], self.shape[1])
        cols, col_pick, drop_col = _axis_window(key[2], self.shape[2])
        parts = [int(self.parts[p]) for p in parts]
        read = [p for p in parts if p not in self.missing]
        cells = read_cells(self.source, read, rows=rows, columns=cols, as_float=self.masked, scale=self.scale,
                           offset=self.offset, grid=self.grid, mask_damaged=self.mask_tiles)
        if len(read) != len(parts):
            full = np.full((len(parts),) + cells.shape[1:], np.nan if self.masked else FILL_VALUE, cells.dtype)
            full[[k for k, p in enumerate(parts) if p not in self.missing]] = cells
            cells = full
        if not isinstance(row_pick, slice):
            cells = cells[:, row_pick, :]
        if not isinstance(col_pick, slice):
            cells = cells[:, :, col_pick]
        drop = tuple(0 if d else slice(None) for d in (drop_time, drop_row, drop_col))
        return cells[drop]


def _time_variable(head: RapHead, decode_times, parts):
    """The time stamps as datetime64[ns] (NaT for impossible ones), or with
    decode_times False as int64 minutes since 1970 (TIME_FILL for them);
    with the bounds of their intervals where every part's is known."""
    times = head.times()[parts]
    bounded = head.n_parts > 0 and bool((head.period_minutes > 0).all())
    extra = {"bounds": TIME_BOUNDS} if bounded else {}
    if decode_times:
        time = xr.Variable("time", times, dict(time_attrs([head]), **extra))
        if not bounded:
            return time, None
        # Written back, the time and its bounds share one encoding, as CF
        # wants: minute counts in the time's own units.
        encoding = {"units": time_attrs([head], encoded=True)["units"], "calendar": TIME_CALENDAR,
                    "dtype": np.dtype(np.int64)}
        time.encoding.update(encoding)
        return time, xr.Variable(("time", BOUNDS_DIM), time_bounds(head, parts), TIME_BOUNDS_ATTRS, encoding)
    minutes = times.astype("datetime64[m]").astype(np.int64)  # NaT stays TIME_FILL
    attrs = dict(time_attrs([head], encoded=True), **extra)
    if np.isnat(times).any():
        attrs["_FillValue"] = TIME_FILL
    time = xr.Variable("time", minutes, attrs)
    if not bounded:
        return time, None
    starts = head.starts()[parts].astype("datetime64[m]").astype(np.int64)  # NaT stays TIME_FILL
    return time, xr.Variable(("time", BOUNDS_DIM), np.stack([starts, minutes], axis=1),
                             dict(TIME_BOUNDS_ATTRS, units=attrs["units"], calendar=attrs["calendar"]))


DAMAGED_CHOICES = ("fail", "mask", "skip")


def build_dataset(head: RapHead, mask_and_scale=True, drop_variables=None, decode_times=True, damaged="fail",
                  place=None):
    """The Dataset of a file's head, its rain read lazily: decoded (float32
    values of the quantity, NaN for missing cells) with mask_and_scale, else
    as stored (int16 level values, -1 for missing cells, _FillValue and the
    unit's scale_factor among the attributes). Either way it is written
    back as int16 with _FillValue -1 (and that scale_factor).

    With damaged "mask" or "skip" (head.damaged known), the steps of
    damaged parts are all missing, or left out; either way recorded in the
    attributes damaged_parts (times) and damaged_part_indexes."""
    bad = sorted(head.damaged or ())
    # A damaged part whose time cannot be read makes no step: with "fail" it
    # raises here, with its reason; else it is named among the damaged.
    no_time = head.parts_of_no_time()
    if no_time and damaged == "fail":
        read_cells(head, no_time[:1])
    parts = np.array([p for p in range(head.n_parts) if not (damaged == "skip" and p in bad) and p not in no_time],
                     dtype=np.int64)
    # A tiled grid's damage is its tiles': masked, a tile costs its own cells.
    tile_mask = damaged == "mask" and head.tiled
    cells = RapBackendArray(head, masked=mask_and_scale, parts=parts,
                            missing=bad if damaged == "mask" and not tile_mask else ())
    cells.mask_tiles = tile_mask
    data = WindowedArray(cells)
    attrs = rain_attrs(head)
    stored = {"_FillValue": FILL_VALUE}
    scale, offset = stored_scale(head)
    if scale != 1 or head.format == "grib2":
        stored["scale_factor"] = scale
    if offset:
        stored["add_offset"] = offset
    # Every variable along time prefers one step a chunk, so that chunks={}
    # gives one chunking of the time axis.
    step_chunks = {"time": 1}
    encoding = {
        "dtype": np.dtype(np.int16),
        "preferred_chunks": dict(step_chunks, lat=data.shape[1], lon=data.shape[2]),
    }
    if mask_and_scale:
        # The reader does what xarray's CF decoding would, in one pass.
        rain = xr.Variable(("time", "lat", "lon"), data, attrs, dict(encoding, **stored))
    else:
        rain = xr.Variable(("time", "lat", "lon"), data, dict(attrs, **stored), encoding)
    attrs = head_attrs(head)
    if damaged != "fail":
        attrs.update(damaged_attrs([head.time_text[p] for p in bad],
                                   [int(np.searchsorted(parts, p)) for p in bad if p not in no_time]
                                   if damaged == "mask" else []))
    time, bounds = _time_variable(head, decode_times, parts)
    extra = {TIME_BOUNDS: bounds} if bounds is not None else {}
    # The coordinates are built once, as the place has them (8 bytes a row
    # and a column; the grid's cells are read only when indexed).
    place = place if place is not None else place_of(head)
    ds = xr.Dataset(
        {"rain": rain},
        coords={
            "time": time,
            **extra,
            **axis_coords(head, place, LAT_ATTRS, LON_ATTRS),
            # A coordinate, not data: a step's attribute is no value to sum.
            PART_ATTRIBUTE: xr.Variable("time", np.asarray(head.part_attribute, dtype=np.uint16)[parts],
                                        PART_ATTRIBUTE_ATTRS, {"preferred_chunks": step_chunks}),
        },
        attrs=attrs,
    )
    # The steps laid out by their times first; the lazily read axes take
    # their names last: a coordinate named as its dimension is held whole by
    # the merges that assign others.
    ds = lay_out_steps(apply_place(ds, place), head, parts, cells, decode_times)
    ds = with_axis_indexes(ds, head, place)
    if drop_variables:
        ds = ds.drop_vars(drop_variables, errors="ignore")
    if "time" in ds.xindexes:
        known = head.time_units.endswith("UTC")
        masked = frozenset(bad) if damaged == "mask" else frozenset()
        ds = with_sources(ds, [StepSource(head.path, head.unit["units"], int(head.period_minutes[p]), known,
                                          int(p) in masked) for p in parts], keeper=cells)
    ds.encoding["source"] = head.path
    return ds


def _refuse_no_cells(head: RapHead):
    # As the library and the GDAL driver refuse them: no row or column to
    # put a cell in, whatever the stream describes.
    if head.nx <= 0 or head.ny <= 0:
        raise RapFileError(head.path, None, f"its grid has no cells (nx {head.nx}, ny {head.ny})")


def _refuse_unlike_parts(head: RapHead):
    # One variable on one grid, of one quantity: a GRIB2 file may hold
    # fields of several.
    if head.other_grid_part >= 0:
        raise RapFileError(head.path, None, f"its part {head.other_grid_part} lies on another grid than part 0; "
                           "the mizorel engine reads files of one grid")
    if head.other_quantity_part >= 0:
        raise RapFileError(head.path, None, f"its part {head.other_quantity_part} holds another quantity or "
                           "decimal scale than part 0; the mizorel engine reads files of one quantity "
                           "and decimal scale")


def _refuse_cftime(use_cftime):
    if use_cftime:
        raise ValueError(
            "the mizorel engine gives times as datetime64[ns] only (use_cftime=True is not supported: "
            "a RAP time stamp is a minute of the proleptic Gregorian calendar; decode_times=False gives "
            f"it as {TIME_UNITS})"
        )


class MizorelBackendEntrypoint(BackendEntrypoint):
    """xarray's engine "mizorel": RAP files and JMA GRIB2 files (run-length
    packing), recognised by their first bytes ("JMARAP", "GRIB").

    Decoder keywords: mask_and_scale (float32 with NaN, else int16 with
    _FillValue -1), decode_times (datetime64[ns], else minutes since 1970),
    drop_variables; use_cftime=True is refused; decode_coords,
    concat_characters and decode_timedelta change nothing (the Dataset has
    no bounds, characters or durations). storage_options go to fsspec for a
    URL.

    The files' own keywords, each a value, "VALUE@GLOB" (the glob matched
    on the file's base name or a URL's last path segment) or a list of
    them: unit, the unit of the values ("raw": level values as stored,
    units "1", for every file it is given for; "mm/h", "mm", or either
    after a factor: "0.1 mm/h"); zone, the zone of the time stamps ("JST",
    "UTC", "+09:00"): with a known zone the times are converted to UTC,
    without one they are the file's clock and the time coordinate says so;
    period, the minutes each value covers, ending at its time (60 for
    JMA's 1-hour totals): with it the Dataset has time_bnds and rain CF
    cell_methods. A GRIB2 file states its unit, UTC, and with template 4.8
    its interval: a declaration without a glob fills only what a file does
    not state (RAP files state none of the three), one with a glob that
    contradicts a matching file's own refuses the file (ValueError naming
    it). damaged, what a part the decode refuses becomes: "fail" (the
    default: reading it raises RapFileError), "mask" (a step of missing
    cells) or "skip" (no step); masked or skipped parts are named in the
    damaged_parts attribute, and finding them decodes every part once at
    open. Each time step records what it is (mizorel.combine): xarray's
    concatenation along time (open_mfdataset, concat) refuses files of
    different units, intervals, or stated and unstated zones, naming them.

    Where the cells lie: datum, the datum of the grid ("auto", the default:
    a RAP file whose parts all lie before 2003-06-01 on the Tokyo datum,
    EPSG:4301, later ones on WGS 84, a GRIB2 file on the earth it states,
    JGD2011 for JMA's; a RAP file whose parts straddle the date is refused
    at open; "tokyo" or "wgs84" overrides), given as the spatial_ref
    coordinate (crs_wkt, as rioxarray reads it); geometry, "mesh" (the
    default: a grid that is a JIS X 0410 mesh gets the mesh's exact cell
    centres) or "stored" (the file's micro-degrees).

    Grids: a file of several (the 250 m and 1 km steps of one nowcast) is
    one Dataset per grid, group="grid1", "grid2", ... choosing it (as
    gdalinfo lists them: RAP:"file":grid1); without group such a file
    raises ValueError listing its grids. Time: every step is a time (see
    mizorel.steps): a GRIB2 file's reference time is the coordinate
    reference_time, and a file of several reference and forecast times has
    dimensions (reference_time, step) with a 2-D valid_time."""

    description = "RAP and JMA GRIB2 files of gridded rainfall through the Mizorel reader"
    open_dataset_parameters = (
        "filename_or_obj",
        "drop_variables",
        "mask_and_scale",
        "decode_times",
        "use_cftime",
        "decode_coords",
        "concat_characters",
        "decode_timedelta",
        "storage_options",
        "unit",
        "zone",
        "period",
        "damaged",
        "datum",
        "geometry",
        "group",
    )

    def open_dataset(
        self,
        filename_or_obj,
        *,
        drop_variables=None,
        mask_and_scale=True,
        decode_times=True,
        use_cftime=None,
        decode_coords=None,
        concat_characters=None,
        decode_timedelta=None,
        storage_options=None,
        unit=None,
        zone=None,
        period=None,
        damaged="fail",
        datum=None,
        geometry=None,
        group=None,
    ):
        _refuse_cftime(use_cftime and decode_times)
        if damaged not in DAMAGED_CHOICES:
            raise ValueError(f"damaged={damaged!r}: one of {', '.join(map(repr, DAMAGED_CHOICES))}")
        check_geometry(geometry)
        check_datum(datum)
        head = read_head(filename_or_obj, storage_options, declared=declarations(unit, zone, period),
                         find_damaged=damaged != "fail", group=group)
        _refuse_no_cells(head)
        _refuse_unlike_parts(head)
        place = place_of(head, datum, geometry)
        ds = build_dataset(head, mask_and_scale, drop_variables, decode_times, damaged, place)
        # Dataset.close() (and open_mfdataset's) lets go of what the source
        # holds open; a later read opens it again.
        ds.set_close(head.source.close)
        return ds

    def guess_can_open(self, filename_or_obj):
        if isinstance(filename_or_obj, (str, os.PathLike)):
            return is_rap_file(filename_or_obj)
        if hasattr(filename_or_obj, "read") and hasattr(filename_or_obj, "seek"):
            return _file_object_is_readable(filename_or_obj)
        return False


def _file_object_is_readable(f):
    """As is_rap_file, for a file object, left where it was."""
    try:
        here = f.tell()
    except (OSError, ValueError):
        return False
    try:
        start = f.read(len(RAP_MAGIC))
        if not isinstance(start, bytes) or not start.startswith((RAP_MAGIC, GRIB_MAGIC)):
            return False
        if start.startswith(RAP_MAGIC):
            return True
        f.seek(here)
        _reader.Reader.open_file(f, "<file object>").close()
        return True
    except (OSError, ValueError):
        return False
    finally:
        f.seek(here)
