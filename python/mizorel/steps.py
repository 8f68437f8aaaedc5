"""The time axes of a grid's steps in the xarray backend's Dataset.

Every step of a GRIB2 grid is one time: its valid time (reference time plus
forecast time; for an interval, its end) is the time axis, with the
interval as time_bnds, and the reference time is the coordinate
``reference_time``: without a dimension when every step shares it (a
forecast, an analysis), along time when the steps differ in it but not in
their forecast time (analyses of several times). A file of several
reference times and several forecast times is laid out as cfgrib lays out
such a file: dimensions (``reference_time``, ``step``), the forecast time
``step`` as a duration, and a 2-D ``valid_time``; a (reference, step) that
the file holds no field for is all missing. RAP files state no reference
time: their Datasets keep their one time axis.
"""

from typing import NamedTuple, Optional

import numpy as np
import xarray as xr
from xarray.backends import BackendArray
from xarray.core import indexing

REFERENCE_TIME = "reference_time"
STEP = "step"
VALID_TIME = "valid_time"
VALID_TIME_BOUNDS = "valid_time_bnds"
REFERENCE_TIME_ATTRS = {"standard_name": "forecast_reference_time",
                        "long_name": "reference time of the field (GRIB2 section 1)"}
STEP_ATTRS = {"standard_name": "forecast_period", "long_name": "forecast time: the valid time less the reference time"}
VALID_TIME_ATTRS = {"standard_name": "time", "long_name": "valid time: reference time plus forecast time",
                    "axis": "T"}


class StepTable(NamedTuple):
    """The steps of a grid as (reference_time, step): the distinct
    reference times (int64 of datetime64[ns]) and forecast minutes, in
    ascending order, and the position along time of each pair (-1 where
    the file has no field for it)."""

    references: np.ndarray
    forecasts: np.ndarray
    position: np.ndarray  # (references, forecasts)


def step_table(head, parts) -> Optional[StepTable]:
    """The (reference_time, step) table of the steps `parts` of a GRIB2
    head, when they take two dimensions: several reference times and
    several forecast times, each pair once. None otherwise (one time axis)."""
    if head.format != "grib2" or len(parts) < 2:
        return None
    references = np.asarray(head.reference_time_ns, dtype=np.int64)[parts]
    forecasts = np.asarray(head.forecast_minutes, dtype=np.int64)[parts]
    if references.min() == np.iinfo(np.int64).min:
        return None  # a reference time that names no second
    unique_references, r = np.unique(references, return_inverse=True)
    unique_forecasts, s = np.unique(forecasts, return_inverse=True)
    if len(unique_references) < 2 or len(unique_forecasts) < 2:
        return None
    position = np.full((len(unique_references), len(unique_forecasts)), -1, dtype=np.int64)
    position[r, s] = np.arange(len(parts))
    if int((position >= 0).sum()) != len(parts):
        return None  # two steps of one pair (other parameters): left along time
    return StepTable(unique_references, unique_forecasts, position)


def _reference_variable(values_ns, dims, decode_times, units):
    values = np.asarray(values_ns, dtype=np.int64)
    if decode_times:
        return xr.Variable(dims, values.view("datetime64[ns]"), dict(REFERENCE_TIME_ATTRS))
    minutes = values.view("datetime64[ns]").astype("datetime64[m]").astype(np.int64)
    return xr.Variable(dims, minutes, dict(REFERENCE_TIME_ATTRS, units=units, calendar="proleptic_gregorian"))


def with_reference_time(ds, head, parts, decode_times=True):
    """ds (one time axis) with the steps' reference time as the coordinate
    reference_time: dimension-less when all steps share it, else along
    time. RAP files (no reference time) are left as they are."""
    if head.format != "grib2" or len(parts) == 0 or "time" not in ds.dims:
        return ds
    references = np.asarray(head.reference_time_ns, dtype=np.int64)[parts]
    if references.min() == np.iinfo(np.int64).min:
        return ds
    one = bool((references == references[0]).all())
    variable = _reference_variable(references[:1].reshape(()) if one else references, () if one else ("time",),
                                   decode_times, head.time_units)
    return ds.assign_coords({REFERENCE_TIME: variable})


class ReferenceStepArray(BackendArray):
    """The cells of (reference_time, step, rows, columns) over an array of
    the steps along time (rapfile's RapBackendArray): a pair the file has
    no field for is all missing."""

    def __init__(self, steps, table: StepTable):
        self.steps = steps
        self.position = table.position
        self.shape = table.position.shape + tuple(steps.shape[1:])
        self.dtype = steps.dtype
        self.fill = np.nan if steps.dtype.kind == "f" else np.int16(-1)

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._read)

    def _read(self, key):
        # The pairs asked for, as positions along time (-1 none); the steps
        # among them read in one call, then laid out.
        along = [_as_indexes(k, size) for k, size in zip(key[:2], self.shape[:2])]
        picked = self.position[np.ix_(along[0], along[1])]
        wanted = np.unique(picked[picked >= 0])
        window = tuple(key[2:])
        out_window = _window_shape(window, self.shape[2:])
        out = np.full(picked.shape + out_window, self.fill, dtype=self.dtype)
        if wanted.size:
            cells = np.asarray(self.steps[indexing.OuterIndexer((wanted,) + window)])
            have = picked >= 0
            out[have] = cells[np.searchsorted(wanted, picked[have])]
        drop = tuple(0 if isinstance(k, (int, np.integer)) else slice(None) for k in key[:2])
        return out[drop]


def _as_indexes(key, size):
    if isinstance(key, (int, np.integer)):
        return np.array([int(key) + size if key < 0 else int(key)])
    if isinstance(key, slice):
        return np.arange(*key.indices(size))
    key = np.asarray(key, dtype=np.int64)
    return np.where(key < 0, key + size, key)


def _window_shape(keys, sizes):
    """The shape that an outer key of rows and columns gives."""
    return tuple(len(_as_indexes(k, size)) for k, size in zip(keys, sizes) if not isinstance(k, (int, np.integer)))


def reference_step_dataset(ds, steps_array, table: StepTable, decode_times=True):
    """ds (its steps along time, rain read lazily from steps_array) laid
    out as (reference_time, step): rain over both, valid_time 2-D (with its
    bounds where ds has time_bnds)."""
    dims = (REFERENCE_TIME, STEP)
    rain = ds["rain"]
    data = indexing.LazilyIndexedArray(ReferenceStepArray(steps_array, table))
    encoding = dict(rain.encoding)
    chunks = dict(encoding.get("preferred_chunks") or {})
    chunks.pop("time", None)
    encoding["preferred_chunks"] = dict(chunks, **{REFERENCE_TIME: 1, STEP: 1})
    variables = {"rain": xr.Variable(dims + rain.dims[1:], data, rain.attrs, encoding)}
    position = table.position
    have = position >= 0

    def laid_out(values, fill):
        out = np.full(position.shape + values.shape[1:], fill, dtype=values.dtype)
        out[have] = values[position[have]]
        return out

    time = ds["time"].variable
    fill = np.datetime64("NaT", "ns") if time.dtype.kind == "M" else np.iinfo(np.int64).min
    valid_attrs = dict(time.attrs, **VALID_TIME_ATTRS)
    coords = {
        REFERENCE_TIME: _reference_variable(table.references, REFERENCE_TIME, decode_times, ds["time"].attrs.get(
            "units", "")),
        STEP: xr.Variable(STEP, table.forecasts.astype("timedelta64[m]").astype("timedelta64[ns]")
                          if decode_times else table.forecasts, dict(STEP_ATTRS, **({} if decode_times else
                                                                                       {"units": "minutes"}))),
    }
    bounds = ds.get("time_bnds")
    if bounds is not None:
        valid_attrs["bounds"] = VALID_TIME_BOUNDS
        coords[VALID_TIME_BOUNDS] = xr.Variable(dims + ("bnds",), laid_out(bounds.values, fill), bounds.attrs)
    if not decode_times and (~have).any():
        valid_attrs["_FillValue"] = fill
    coords[VALID_TIME] = xr.Variable(dims, laid_out(time.values, fill), valid_attrs)
    # The coordinates of the grid stay as they are, with their indexes (the
    # lazily read axes of a huge grid among them).
    out = ds.drop_vars([name for name, variable in ds.variables.items() if "time" in variable.dims])
    out = out.assign_coords(coords).assign(variables)
    out.attrs = dict(ds.attrs)
    out.encoding = dict(ds.encoding)
    out.set_close(getattr(ds, "_close", None))
    return out


def lay_out_steps(ds, head, parts, steps_array, decode_times=True):
    """ds, its steps along time, laid out as the steps' times say (see the
    top): one time axis with reference_time beside it, or (reference_time,
    step); a grid of a file of several named in the attributes grid and
    grid_count."""
    if head.grid_count > 1:
        ds.attrs.update(grid=f"grid{head.grid_index + 1}", grid_count=int(head.grid_count))
    table = step_table(head, parts)
    if table is None:
        return with_reference_time(ds, head, parts, decode_times)
    return reference_step_dataset(ds, steps_array, table, decode_times)


# ---- the grids of a file ----


def grid_text(grid):
    """A grid as the error listing a file's grids says it: its name, size,
    spacing, first cell centre and steps."""
    tiles = " (mosaics of tiles)" if grid["tiled"] else ""
    return (f"{grid['name']}: {grid['nx']} columns x {grid['ny']} rows of {grid['dlat'] / 1e6:.6f} x "
            f"{grid['dlon'] / 1e6:.6f} degrees from {grid['lat0'] / 1e6:.6f} N, {grid['lon0'] / 1e6:.6f} E, "
            f"{grid['steps']} step{'s' if grid['steps'] != 1 else ''}{tiles}")


def choose_grid(grids, group, name):
    """The index of the grid that group names ("grid1", "grid2", ...; a
    leading "/" as xarray's netCDF groups have it is taken too); with group
    None the file's one grid. ValueError, listing the file's grids, for a
    file of several with none chosen or a name that is none of them."""
    names = [g["name"] for g in grids]
    if group is None and len(grids) == 1:
        return 0
    if group is not None:
        wanted = str(group).lstrip("/").lower()
        if wanted in names:
            return names.index(wanted)
    listing = "; ".join(grid_text(g) for g in grids)
    if group is None:
        raise ValueError(f"{name} holds {len(grids)} grids: choose one with group= ({listing})")
    raise ValueError(f"group={group!r}: {name} has no such grid; its grids are {listing}")
