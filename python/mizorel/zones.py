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

from .cf import BOUNDS_DIM, TIME_BOUNDS_ATTRS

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


_DAMAGED = ("fail", "mask", "skip")


def _declared_unit(array):
    """The unit a file's array was declared in, with its factor, or None
    where the file states its own."""
    from .cf import UNIT_DECLARATIONS

    if array.scale is None:
        return None
    units = sorted({s.units for s in array.steps.sources.values()})
    text = UNIT_DECLARATIONS.get(units[0], units[0]) if units else "raw"
    return text if array.scale == 1 or text == "raw" else f"{array.scale:g} {text}"


def _declared_of_array(array):
    """(unit, zone, period) that a file's array was opened with, each None
    where the file stated its own or nothing was declared."""
    sources = list(array.steps.sources.values())
    zone = getattr(array, "time_zone", None) or None
    periods = {s.period for s in sources} - {0}
    period = str(periods.pop()) if len(periods) == 1 else None
    return _declared_unit(array), zone, period


def _sources_of_dataset(ds, unit_given=False):
    """What zonal() reopens a Dataset that engine="mizorel" made (one file,
    or several combined along time) with: its files, in their order; the
    StepSource of its steps; for each file read by an array of the Dataset,
    the (unit, zone, period) it was opened with; and those of the Dataset as
    a whole, for files whose arrays it no longer holds (values loaded).
    ValueError for any other Dataset (or, unless unit_given, one whose
    unit cannot be known)."""
    from .combine import step_sources

    refusal = ("zonal() takes a Dataset only as engine=\"mizorel\" opens it (one file, or several combined "
               "with open_mfdataset): its files are reopened, and this one names none; give the paths of "
               "the files instead")
    if "time" not in ds.coords or "time" not in ds.xindexes:
        raise ValueError(refusal)
    found = {}
    for variable in ds.variables.values():
        _backend_arrays(variable._data, found)
    arrays = [a for a in found.values() if getattr(a, "steps", None) is not None and a.steps.sources]
    steps = step_sources(ds.xindexes["time"])
    if not steps or None in steps:
        # A selection (isel, sel) keeps no record of its steps: those of the
        # files its arrays read, wherever they are.
        steps = [s for array in arrays for s in array.steps.sources.values()]
    paths = list(dict.fromkeys(s.name for s in steps if s.name))
    if not paths:
        raise ValueError(refusal)
    # Each file as its own array was opened (a declaration per file, as
    # open_mfdataset's VALUE@GLOB lists resolve them), else as the whole.
    per_file = {}
    for array in arrays:
        name = next(iter(array.steps.sources.values())).name
        per_file[name] = _declared_of_array(array)
    if not unit_given and not per_file and any(s.units != "1" for s in steps):
        raise ValueError("the Dataset's values are in memory, not read from its files, so the unit they were "
                         "declared in is unknown here: give zonal() its unit=, or the paths of the files")
    zone = ds.attrs.get("time_zone") if steps and all(s.zone_known for s in steps) else None
    periods = {s.period for s in steps}
    period = str(periods.pop()) if len(periods) == 1 and 0 not in periods else None
    units = {d[0] for d in per_file.values()}
    whole = (units.pop() if len(units) == 1 else None, zone or None, period)
    return paths, steps, per_file, whole


def _paths_of(source, unit_given=False):
    """(paths, the Dataset or None, its steps, per-file declarations, the
    Dataset's own)."""
    import xarray as xr

    if isinstance(source, xr.DataArray):
        source = source._to_temp_dataset()
    if isinstance(source, xr.Dataset):
        paths, steps, per_file, whole = _sources_of_dataset(source, unit_given)
        return paths, source, steps, per_file, whole
    if isinstance(source, (str, os.PathLike)):
        return [os.fspath(source)], None, None, {}, None
    paths = [os.fspath(p) for p in source]
    if not paths:
        raise ValueError("zonal() wants at least one file")
    return paths, None, None, {}, None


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


def _file_stats(path, parts, seconds, weights, reading, min_valid, damaged="fail"):
    """A task: one file's statistics (statistic, area, step)."""
    from . import _zonal

    values, notes = _zonal.stats(path, parts, seconds, list(weights), reading, min_valid, damaged)
    _warn(notes)
    return values


_PER_PART = ("parts", "times", "seconds", "zone_known", "time_known", "periods", "units", "grids")


def _kept(file, keep):
    """The file's plan with only the parts where keep is true."""
    out = dict(file)
    for key in _PER_PART:
        out[key] = [v for v, k in zip(file[key], keep) if k]
    return out


def _damage_note(path, found, what):
    part, time, _code, reason, message = found
    message = message.decode("shift_jis", "replace").strip()
    said = f" ({message})" if message else ""
    return f"{path}: part {part} ({time or 'time unknown'}): {reason}{said}; {what}"


def _without_timeless(files, readings, damaged):
    """The files' plans without their parts of no time (bytes that are no
    message, a message cut before its time): damaged parts that make no
    step, each named in a note; with damaged "fail" the first raises."""
    from . import _errors, _zonal

    kept, notes = [], []
    for file in files:
        timeless = [p for p, known in zip(file["parts"], file["time_known"]) if not known]
        if not timeless:
            kept.append(file)
            continue
        found = _zonal.find_damaged(file["path"], timeless, readings[file["index"]])
        if damaged == "fail":
            part, time, code, reason, message = (found[0] if found else
                                                 (timeless[0], "", None, "its time cannot be read", b""))
            raise _errors.reader_error(os.fsencode(file["path"]), code, reason, part, time, message)
        notes += [_damage_note(file["path"], f, "it makes no step") for f in found]
        kept.append(_kept(file, [p not in timeless for p in file["parts"]]))
    return kept, notes


def _without_damaged(files, readings, threads):
    """The files' plans without their damaged parts (each decoded once,
    files in parallel), and a note for each part left out."""
    from concurrent.futures import ThreadPoolExecutor

    from . import _zonal

    def find(file):
        return _zonal.find_damaged(file["path"], file["parts"], readings[file["index"]])

    with ThreadPoolExecutor(max_workers=max(1, min(threads, len(files)))) as pool:
        found = list(pool.map(find, files))
    kept, notes = [], []
    for file, damaged in zip(files, found):
        bad = {d[0] for d in damaged}
        notes += [_damage_note(file["path"], d, "its step is left out") for d in damaged]
        kept.append(_kept(file, [p not in bad for p in file["parts"]]))
    return kept, notes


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


def _times_of(seconds):
    """datetime64[ns] of seconds since 1970 (NaT for a time unknown)."""
    seconds = np.asarray(seconds, dtype=np.int64)
    invalid = seconds == _INVALID_TIME
    return np.where(invalid, np.iinfo(np.int64).min, seconds * 1_000_000_000).view("datetime64[ns]")


def _file_stamp(path):
    try:
        stat = os.stat(path)
        return (stat.st_size, stat.st_mtime_ns)
    except OSError:
        return None


def zonal(paths_or_dataset, areas=None, area_field=None, *, areas_srs=None, circles=(), meshes=(),
          unit=None, zone=None, period=None, min_valid=0.0, geometry="mesh", datum="auto", threads=None,
          damaged=None, time_bounds=False, grid=None):
    """The statistics of every area at every step of the files, in time order.

    paths_or_dataset: a path, a list of paths (RAP and GRIB2 mixed), or a
    Dataset that ``engine="mizorel"`` opened, of one file or several
    combined along time (open_mfdataset): its files are reopened and only
    the steps of its time coordinate kept, with the unit, zone and interval
    it was opened with unless given here (each file's own, so that files
    opened with different declarations, VALUE@GLOB lists, are reopened as
    they were). areas: anything OGR opens (a path
    or a list), named by ``area_field`` (default: a field "name", else
    numbers); ``areas_srs`` states their CRS. ``circles``: (lat, lon,
    radius_km, name) tuples, geodesic circles on GRS80; ``meshes``: JIS X
    0410 codes. ``unit``, ``zone`` and ``period`` declare what files do not
    state (VALUE or VALUE@GLOB, or lists of them), as ``mizorel --unit``.
    ``min_valid`` blanks a step's mean and maximum where less of the area had
    a value; ``geometry`` "mesh" (the exact JIS X 0410 mesh where a grid lies
    on one) or "stored"; ``datum`` "auto", "tokyo" or "wgs84", as the
    engine's; ``threads`` for computing weights (default: one per core).
    ``damaged``, what a part the decode refuses becomes, as the package's
    readers and ``mizorel zonal --damaged``: "fail" (the default: computing
    its step raises mizorel.RapFileError, as does a file the reader
    refuses), "mask" (its step keeps masked_fraction, no values; a file the
    reader refuses is left out) or "skip" (no step: every part is decoded
    once when the Dataset is made, to find them; a refused file is left
    out); each part masked or left out comes as a warning. A Dataset whose
    steps were opened with damaged="mask" is reopened so unless given.
    ``time_bounds``: also the CF bounds of each step's interval, time_bnds
    over (time, bnds) (NaT where a step's interval is unknown), which adds
    the dimension bnds to the Dataset; by default the interval is said in
    the cell_methods of mean and max only, and the Dataset has the two
    dimensions area and time.
    A GRIB2 file of tiles gives one step per mosaic of its tiles (a damaged
    tile costs its cells: masked, or left out with "skip"); a file of
    several grids each step on its own grid's weights, and where two grids
    hold one time, ``grid`` ("grid1", "grid2", ..., as ``mizorel info`` lists
    them) names the one to read.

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

    paths, dataset, steps, per_file, whole = _paths_of(paths_or_dataset, unit is not None)
    if damaged is None:
        damaged = "mask" if dataset is not None and any(s is not None and s.masked for s in steps) else "fail"
    if damaged not in _DAMAGED:
        raise ValueError(f"damaged={damaged!r}: one of {', '.join(map(repr, _DAMAGED))}")
    given = (unit, zone, period)
    # Each file's declarations: those given here, else as the Dataset's
    # array of that file was opened with, else as the Dataset was.
    declared = []
    for path in paths:
        found = per_file.get(path) or whole or (None, None, None)
        declared.append(tuple(tuple(_listed(g if g is not None else f)) for g, f in zip(given, found)))
    readings = [_zonal.Reading(list(u), list(z), list(p), str(geometry), str(datum))
                for u, z, p in dict.fromkeys(declared)]
    reading_of = dict(zip(dict.fromkeys(declared), readings))
    readings = [reading_of[d] for d in declared]
    area_set = _zonal.Areas(_listed(areas), area_field or "", areas_srs or "",
                            [(float(c[0]), float(c[1]), float(c[2]), str(c[3]) if len(c) > 3 else f"circle{i + 1}")
                             for i, c in enumerate(circles)],
                            [str(m) for m in meshes])
    _warn(area_set.notes)
    files, grids, notes = _zonal.plan(paths, readings, damaged, grid or "")
    _warn(notes)
    if not files:
        raise ValueError(f"zonal() could read none of the files ({', '.join(paths)})")
    if dataset is None:
        files, notes = _without_timeless(files, readings, damaged)
        _warn(notes)
    else:
        # Only the steps of the Dataset's time coordinate, each found in its
        # file as reopened.
        wanted = np.unique(np.asarray(dataset["time"].values).astype("datetime64[ns]"))
        have = np.concatenate([_times_of(f["seconds"]) for f in files])
        lost = wanted[~np.isin(wanted, have)]
        if lost.size:
            raise ValueError(
                f"the Dataset's step at {lost[0]} is in none of its files reopened ({', '.join(paths)}) with "
                "its unit, zone and interval: give zonal() the unit=, zone= and period= they were opened with "
                "(VALUE@GLOB for files opened with different ones), or the paths of the files")
        # A part of no time is no step of the Dataset, whatever its stamp.
        files = [_kept(f, np.isin(_times_of(f["seconds"]), wanted) & np.asarray(f["time_known"], dtype=bool))
                 for f in files]
    threads = int(threads or os.cpu_count() or 1)
    if damaged == "skip":
        files, notes = _without_damaged(files, readings, threads)
        _warn(notes)
    # A file with no step left needs no task.
    files = [f for f in files if f["parts"]]
    units = sorted({u for f in files for u in f["units"]})
    if len(units) > 1:
        raise ValueError(f"the files' values are in different units ({', '.join(u or 'raw' for u in units)}); "
                         "declare the unit of those that state none (unit=)")
    unit_text = units[0] if units else ""
    seconds = np.asarray([s for f in files for s in f["seconds"]], dtype=np.int64)
    periods = np.asarray([p for f in files for p in f["periods"]], dtype=np.int64)
    known = all(k for f in files for k in f["zone_known"])
    time = _times_of(seconds)
    # The steps in time order (stable: a file's own order where times tie).
    order = np.argsort(seconds, kind="stable")

    n_areas = len(area_set.names)
    dask = _dask()
    if dask is not None:
        import dask.array as da
        from dask.base import tokenize

        token = tokenize([(p, _file_stamp(p)) for p in paths], _listed(areas), area_field, areas_srs,
                         list(circles), list(meshes), declared, geometry, datum, float(min_valid), damaged,
                         [(f["path"], f["parts"]) for f in files])
        weights = [dask.delayed(_weights, pure=True)(area_set, grid, threads,
                                                      dask_key_name=f"zonal-weights-{token}-{g}")
                   for g, grid in enumerate(grids)]
        blocks = []
        for n, f in enumerate(files):
            used = sorted(set(f["grids"]))
            task = dask.delayed(_file_stats, pure=True)(f["path"], f["parts"], f["seconds"], [weights[g] for g in used],
                                                        readings[f["index"]], float(min_valid), damaged,
                                                        dask_key_name=f"zonal-file-{token}-{n}")
            blocks.append(da.from_delayed(task, shape=(len(_zonal.STATISTICS), n_areas, len(f["parts"])),
                                          dtype=np.float64, name=f"zonal-stats-{token}-{n}"))
        stacked = da.concatenate(blocks, axis=2) if blocks else da.zeros((len(_zonal.STATISTICS), n_areas, 0))
        if not np.array_equal(order, np.arange(len(seconds))):
            stacked = stacked[:, :, order]
    else:
        used = sorted({g for f in files for g in f["grids"]})
        weights = dict(zip(used, (_weights(area_set, grids[g], threads) for g in used)))
        blocks = [_file_stats(f["path"], f["parts"], f["seconds"], [weights[g] for g in sorted(set(f["grids"]))],
                              readings[f["index"]], float(min_valid), damaged) for f in files]
        stacked = (np.concatenate(blocks, axis=2) if blocks
                   else np.zeros((len(_zonal.STATISTICS), n_areas, 0)))[:, :, order]

    time_attrs = {"standard_name": "time", "long_name": "end of the step's interval", "axis": "T"}
    if not known:
        time_attrs["comment"] = _reader.TIME_ZONE_UNSTATED_COMMENT
    kept_periods = periods[order]
    if time_bounds:
        time_attrs["bounds"] = "time_bnds"
    coords = {
        "area": ("area", np.asarray(area_set.names, dtype=object), {"long_name": "area"}),
        "time": ("time", time[order], time_attrs),
        "time_text": ("time", np.asarray([t for f in files for t in f["times"]], dtype=object)[order],
                      {"long_name": "the step's time as its file states it, with the zone where known"}),
    }
    if time_bounds:
        ends = time[order]
        starts = np.where(kept_periods > 0, ends - kept_periods.astype("timedelta64[m]"), np.datetime64("NaT"))
        coords["time_bnds"] = (("time", BOUNDS_DIM), np.stack([starts.astype("datetime64[ns]"), ends], axis=1),
                               dict(TIME_BOUNDS_ATTRS))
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
