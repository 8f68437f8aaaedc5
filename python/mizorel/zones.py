"""Rainfall over areas (basins, circles, mesh squares) as an xarray Dataset
over (area, time): the engine of ``mizorel zonal`` run through the extension
``mizorel._zonal`` (weights once per distinct grid, every part decoded once
with all areas laid on its runs), not a second implementation in NumPy.

The Dataset is lazy where dask is installed: the files' heads are read when
it is made (its times, units and grids), and its variables are dask arrays
of one task per file, each computing that file's statistics through the
extension on the weights of its grids, which are tasks of their own, one
per distinct grid, shared by every file on that grid. Without dask the same
pieces run at once and the variables are NumPy arrays.
"""

import os
import warnings

import numpy as np

__all__ = ["zonal"]

# The variables, in the order of the extension's statistics.
_VARIABLES = {
    "mean": {"long_name": "area-weighted mean over the cells with values", "cell_methods": "area: mean"},
    "max": {"long_name": "largest value of a cell the area covers", "cell_methods": "area: maximum"},
    "max_row": {"long_name": "row of the cell of the maximum (the first in row order), from 0 at the north"},
    "max_col": {"long_name": "column of the cell of the maximum, from 0 at the west"},
    "valid_area": {"units": "m2", "long_name": "area of the cells with values"},
    "valid_fraction": {"units": "1", "long_name": "share of the area with values"},
    "missing_fraction": {"units": "1", "long_name": "share of the area in missing cells"},
    "masked_fraction": {"units": "1", "long_name": "share of the area in a damaged part, masked"},
    "volume": {"units": "m3", "long_name": "volume of the rain over the cells with values"},
}
_INVALID_TIME = np.iinfo(np.int64).max


def _backend_arrays(value, found, depth=0):
    """Every RapBackendArray reachable from value: a variable's data through
    xarray's wrappers, or a dask graph's tasks."""
    from .backend import RapBackendArray

    if depth > 12 or value is None:
        return
    if isinstance(value, RapBackendArray):
        found[id(value)] = value
    elif isinstance(value, (tuple, list)):
        for item in value:
            _backend_arrays(item, found, depth + 1)
    elif isinstance(value, dict):
        for item in value.values():
            _backend_arrays(item, found, depth + 1)
    elif hasattr(value, "__dask_graph__") and depth == 0:
        for item in dict(value.__dask_graph__()).values():
            _backend_arrays(item, found, depth + 1)
    elif hasattr(value, "array") and not isinstance(value, np.ndarray):
        _backend_arrays(getattr(value, "array", None), found, depth + 1)


def _sources_of_dataset(ds, unit_given=False):
    """The files of a Dataset that engine="mizorel" made (one file, or
    several combined along time), in their order, the StepSource of its
    steps, and the unit its files were declared in (None: none declared);
    ValueError for any other Dataset (or, unless unit_given, one whose
    unit cannot be known)."""
    from .cf import UNIT_DECLARATIONS
    from .combine import step_sources

    refusal = ("zonal() takes a Dataset only as engine=\"mizorel\" opens it (one file, or several combined "
               "with open_mfdataset): its files are reopened, and this one names none; give the paths of "
               "the files instead")
    if "time" not in ds.coords or "time" not in ds.xindexes:
        raise ValueError(refusal)
    found = {}
    for variable in ds.variables.values():
        _backend_arrays(variable._data, found)
    arrays = [a for a in found.values() if getattr(a, "steps", None) is not None]
    steps = step_sources(ds.xindexes["time"])
    if not steps or None in steps:
        # A selection (isel, sel) keeps no record of its steps: those of the
        # files its arrays read, wherever they are.
        steps = [s for array in arrays for s in array.steps.sources.values()]
    paths = list(dict.fromkeys(s.name for s in steps if s.name))
    if not paths:
        raise ValueError(refusal)
    # The unit declared for the files that state none, with its factor, as
    # each file's array holds it (the Dataset's attributes name no factor).
    declared = set()
    for array in arrays:
        if array.scale is not None:
            units = {s.units for s in array.steps.sources.values()}
            for unit in units:
                text = UNIT_DECLARATIONS.get(unit, unit)
                declared.add(text if array.scale == 1 or text == "raw" else f"{array.scale:g} {text}")
    if unit_given:
        return paths, steps, None
    if len(declared) > 1:
        raise ValueError(f"the Dataset's files were opened in different units ({', '.join(sorted(declared))}): "
                         "give zonal() the unit= of each (UNIT@GLOB), or the paths of the files")
    if not arrays and any(s.units != "1" for s in steps):
        raise ValueError("the Dataset's values are in memory, not read from its files, so the unit they were "
                         "declared in is unknown here: give zonal() its unit=, or the paths of the files")
    return paths, steps, next(iter(declared), None)


def _declared_by_dataset(ds, steps, unit):
    """The unit, zone and period that the Dataset's files were opened with,
    as declarations that fill what a file does not state."""
    zone = ds.attrs.get("time_zone") if steps and all(s.zone_known for s in steps) else None
    periods = {s.period for s in steps}
    period = str(periods.pop()) if len(periods) == 1 and 0 not in periods else None
    return unit, zone or None, period


def _paths_of(source, unit_given=False):
    """(paths, the Dataset or None, its declarations or None)."""
    import xarray as xr

    if isinstance(source, xr.DataArray):
        source = source._to_temp_dataset()
    if isinstance(source, xr.Dataset):
        paths, steps, unit = _sources_of_dataset(source, unit_given)
        return paths, source, _declared_by_dataset(source, steps, unit)
    if isinstance(source, (str, os.PathLike)):
        return [os.fspath(source)], None, None
    paths = [os.fspath(p) for p in source]
    if not paths:
        raise ValueError("zonal() wants at least one file")
    return paths, None, None


def _listed(value):
    if value is None:
        return []
    if isinstance(value, (str, os.PathLike, int)):
        return [os.fspath(value) if not isinstance(value, int) else str(value)]
    return [os.fspath(v) if not isinstance(v, int) else str(v) for v in value]


def _warn(notes):
    for note in notes:
        warnings.warn(note, UserWarning, stacklevel=3)


def _weights(areas, grid, threads):
    """A task: the weights of the areas on one grid."""
    from . import _zonal

    made = _zonal.Weights(areas, grid, threads)
    _warn(made.notes)
    return made


def _file_stats(path, parts, seconds, weights, reading, min_valid):
    """A task: one file's statistics (statistic, area, step)."""
    from . import _zonal

    values, notes = _zonal.stats(path, parts, seconds, list(weights), reading, min_valid)
    _warn(notes)
    return values


def _in_time_order(files):
    """The files' paths by their first step's time (files of no step last)."""
    first = [min(f["seconds"], default=_INVALID_TIME) for f in files]
    return [files[k]["path"] for k in sorted(range(len(files)), key=lambda k: first[k])]


def _dask():
    """dask with its array module, or None where it is not installed."""
    try:
        import dask
        import dask.array
    except ImportError:
        return None
    return dask


def _file_stamp(path):
    try:
        stat = os.stat(path)
        return (stat.st_size, stat.st_mtime_ns)
    except OSError:
        return None


def zonal(paths_or_dataset, areas=None, area_field=None, *, areas_srs=None, circles=(), meshes=(),
          unit=None, zone=None, period=None, min_valid=0.0, geometry="mesh", datum="auto", threads=None):
    """The statistics of every area at every step of the files, in time order.

    paths_or_dataset: a path, a list of paths (RAP and GRIB2 mixed), or a
    Dataset that ``engine="mizorel"`` opened, of one file or several
    combined along time (open_mfdataset): its files are reopened and only
    the steps of its time coordinate kept, with the unit, zone and interval
    it was opened with unless given here. areas: anything OGR opens (a path
    or a list), named by ``area_field`` (default: a field "name", else
    numbers); ``areas_srs`` states their CRS. ``circles``: (lat, lon,
    radius_km, name) tuples, geodesic circles on GRS80; ``meshes``: JIS X
    0410 codes. ``unit``, ``zone`` and ``period`` declare what files do not
    state (VALUE or VALUE@GLOB, or lists of them), as ``mizorel --unit``.
    ``min_valid`` blanks a step's mean and maximum where less of the area had
    a value; ``geometry`` "mesh" (the exact JIS X 0410 mesh where a grid lies
    on one) or "stored"; ``datum`` "auto", "tokyo" or "wgs84", as the
    engine's; ``threads`` for computing weights (default: one per core).

    Returns a Dataset over (area, time): mean and max in the values' unit,
    max_row and max_col (the cell of the maximum, the first in row order),
    valid_area (m2), valid_fraction, missing_fraction, masked_fraction (of
    the area's whole area) and volume (m3, where the unit is mm, or mm/h
    with a known interval); where every step's interval is the same, the
    cell_methods of mean and max say it. With dask installed the variables
    are dask arrays, one task per file; weights are computed once per
    distinct grid. Notes (areas mended,
    outside a grid, damaged parts masked) come as warnings, those of the
    weights and of the parts when they are computed.
    """
    import xarray as xr

    from . import _reader, _zonal

    paths, dataset, inferred = _paths_of(paths_or_dataset, unit is not None)
    if inferred is not None:
        unit = inferred[0] if unit is None else unit
        zone = inferred[1] if zone is None else zone
        period = inferred[2] if period is None else period
    reading = _zonal.Reading(_listed(unit), _listed(zone), _listed(period), str(geometry), str(datum))
    area_set = _zonal.Areas(_listed(areas), area_field or "", areas_srs or "",
                            [(float(c[0]), float(c[1]), float(c[2]), str(c[3]) if len(c) > 3 else f"circle{i + 1}")
                             for i, c in enumerate(circles)],
                            [str(m) for m in meshes])
    _warn(area_set.notes)
    files, grids, notes = _zonal.plan(paths, reading)
    _warn(notes)
    units = sorted({u for f in files for u in f["units"]})
    if len(units) > 1:
        raise ValueError(f"the files' values are in different units ({', '.join(u or 'raw' for u in units)}); "
                         "declare the unit of those that state none (unit=)")
    unit_text = units[0] if units else ""
    seconds = np.concatenate([np.asarray(f["seconds"], dtype=np.int64) for f in files])
    periods = np.concatenate([np.asarray(f["periods"], dtype=np.int64) for f in files])
    known = all(k for f in files for k in f["zone_known"])
    invalid = seconds == _INVALID_TIME
    time = np.where(invalid, np.iinfo(np.int64).min, seconds * 1_000_000_000).view("datetime64[ns]")
    keep = np.ones(len(time), dtype=bool)
    if dataset is not None:
        wanted = np.unique(np.asarray(dataset["time"].values).astype("datetime64[ns]"))
        keep = np.isin(time, wanted)
        lost = wanted[~np.isin(wanted, time)]
        if lost.size:
            raise ValueError(
                f"the Dataset's step at {lost[0]} is in none of its files reopened ({', '.join(paths)}) with "
                "its unit, zone and interval: give zonal() the unit=, zone= and period= they were opened with, "
                "or the paths of the files")
    # The steps kept, in time order (stable: a file's own order where times tie).
    order = np.argsort(seconds, kind="stable")
    order = order[keep[order]]

    threads = int(threads or os.cpu_count() or 1)
    n_areas = len(area_set.names)
    dask = _dask()
    if dask is not None:
        import dask.array as da
        from dask.base import tokenize

        token = tokenize([(p, _file_stamp(p)) for p in paths], _listed(areas), area_field, areas_srs,
                         list(circles), list(meshes), _listed(unit), _listed(zone), _listed(period), geometry,
                         datum, float(min_valid))
        weights = [dask.delayed(_weights, pure=True)(area_set, grid, threads,
                                                      dask_key_name=f"zonal-weights-{token}-{g}")
                   for g, grid in enumerate(grids)]
        blocks = []
        for n, f in enumerate(files):
            used = sorted(set(f["grids"]))
            task = dask.delayed(_file_stats, pure=True)(f["path"], f["parts"], f["seconds"], [weights[g] for g in used],
                                                        reading, float(min_valid),
                                                        dask_key_name=f"zonal-file-{token}-{n}")
            blocks.append(da.from_delayed(task, shape=(len(_zonal.STATISTICS), n_areas, len(f["parts"])),
                                          dtype=np.float64, name=f"zonal-stats-{token}-{n}"))
        stacked = da.concatenate(blocks, axis=2) if blocks else da.zeros((len(_zonal.STATISTICS), n_areas, 0))
        if not np.array_equal(order, np.arange(len(seconds))):
            stacked = stacked[:, :, order]
    else:
        weights = [_weights(area_set, grid, threads) for grid in grids]
        blocks = [_file_stats(f["path"], f["parts"], f["seconds"], [weights[g] for g in sorted(set(f["grids"]))],
                              reading, float(min_valid)) for f in files]
        stacked = np.concatenate(blocks, axis=2)[:, :, order]

    time_attrs = {"standard_name": "time", "long_name": "end of the step's interval", "axis": "T"}
    if not known:
        time_attrs["comment"] = _reader.TIME_ZONE_UNSTATED_COMMENT
    kept_periods = periods[order]
    coords = {
        "area": ("area", np.asarray(area_set.names, dtype=object), {"long_name": "area"}),
        "time": ("time", time[order], time_attrs),
        "time_text": ("time", np.asarray([t for f in files for t in f["times"]], dtype=object)[order],
                      {"long_name": "the step's time as its file states it, with the zone where known"}),
    }
    # What a value was over time before it was over the area: one interval
    # for every step, as the backend's cell_methods words it.
    over_time = None
    if kept_periods.size and len(set(kept_periods.tolist())) == 1 and unit_text in ("mm", "mm/h"):
        over_time = _reader.cell_methods(unit_text, int(kept_periods[0])) or None
    variables = {}
    for k, name in enumerate(_zonal.STATISTICS):
        attrs = dict(_VARIABLES[name])
        if name in ("mean", "max") and unit_text:
            attrs["units"] = unit_text
        if name in ("mean", "max") and over_time:
            attrs["cell_methods"] = f"{over_time} {attrs['cell_methods']}"
        variables[name] = (("area", "time"), stacked[k], attrs)
    return xr.Dataset(
        variables,
        coords=coords,
        attrs={"Conventions": "CF-1.8", "title": "rainfall over areas (mizorel zonal)", "geometry": str(geometry),
               "source": ", ".join(_in_time_order(files))},
    )
