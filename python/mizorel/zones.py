"""Rainfall over areas (basins, circles, mesh squares) as an xarray Dataset
over (area, time): the engine of ``mizorel zonal`` run through the extension
``mizorel._zonal`` (weights once per distinct grid, every part decoded once
with all areas laid on its runs), not a second implementation in NumPy.
"""

import os
import warnings

import numpy as np

__all__ = ["zonal"]


def _paths_of(source):
    import xarray as xr

    if isinstance(source, (xr.Dataset, xr.DataArray)):
        path = source.encoding.get("source")
        if not path or not os.path.exists(path) or "time" not in source.coords:
            raise ValueError(
                "zonal() takes a Dataset only as engine=\"mizorel\" opens it (its source is reopened); "
                "give the paths of the files instead")
        return [os.fspath(path)], source
    if isinstance(source, (str, os.PathLike)):
        return [os.fspath(source)], None
    return [os.fspath(p) for p in source], None


def _listed(value):
    if value is None:
        return []
    if isinstance(value, (str, os.PathLike)):
        return [os.fspath(value)]
    return [os.fspath(v) for v in value]


def zonal(paths_or_dataset, areas=None, area_field=None, *, areas_srs=None, circles=(), meshes=(),
          unit=None, zone=None, period=None, min_valid=0.0, geometry="mesh", threads=None):
    """The statistics of every area at every step of the files, in time order.

    paths_or_dataset: a path, a list of paths (RAP and GRIB2 mixed), or a
    Dataset that ``engine="mizorel"`` opened (its file is reopened; only the
    steps of its time coordinate are kept). areas: anything OGR opens (a path
    or a list), named by ``area_field`` (default: a field "name", else
    numbers); ``areas_srs`` states their CRS. ``circles``: (lat, lon,
    radius_km, name) tuples, geodesic circles on GRS80; ``meshes``: JIS X
    0410 codes. ``unit``, ``zone`` and ``period`` declare what files do not
    state (VALUE or VALUE@GLOB, or lists of them), as ``mizorel --unit``.
    ``min_valid`` blanks a step's mean and maximum where less of the area had
    a value; ``geometry`` "mesh" (the exact JIS X 0410 mesh where a grid lies
    on one) or "stored".

    Returns a Dataset over (area, time): mean and max in the values' unit,
    max_row and max_col (the cell of the maximum, the first in row order),
    valid_area (m2), valid_fraction, missing_fraction, masked_fraction (of
    the area's whole area) and volume (m3, where the unit is mm, or mm/h
    with a known period). Notes (areas mended, outside a grid, damaged parts)
    come as warnings.
    """
    import xarray as xr

    from . import _zonal

    paths, dataset = _paths_of(paths_or_dataset)
    out = _zonal.zonal(
        paths, _listed(areas), area_field or "", areas_srs or "",
        [(float(c[0]), float(c[1]), float(c[2]), str(c[3]) if len(c) > 3 else f"circle{i + 1}")
         for i, c in enumerate(circles)],
        [str(m) for m in meshes], _listed(unit), _listed(zone), _listed(period), float(min_valid), geometry,
        int(threads or os.cpu_count() or 1))
    for note in out["notes"]:
        warnings.warn(note, stacklevel=2)
    units = sorted(set(out["units"]))
    if len(units) > 1:
        raise ValueError(f"the files' values are in different units ({', '.join(u or 'raw' for u in units)}); "
                         "declare the unit of those that state none (unit=)")
    unit_text = units[0] if units else ""
    known = all(out["zone_known"])
    seconds = np.asarray(out["seconds"], dtype=np.int64)
    time = seconds.astype("datetime64[s]").astype("datetime64[ns]")
    keep = np.ones(len(time), dtype=bool)
    if dataset is not None:
        wanted = np.asarray(dataset["time"].values).astype("datetime64[ns]")
        keep = np.isin(time, wanted)
    time_attrs = {"standard_name": "time", "long_name": "end of the step's interval"}
    if not known:
        time_attrs["comment"] = "the files' own clock: their zone is not stated nor declared (zone=)"

    def var(name, attrs):
        return (("area", "time"), np.asarray(out[name])[:, keep], attrs)

    value_attrs = {"units": unit_text} if unit_text else {}
    ds = xr.Dataset(
        {
            "mean": var("mean", dict(value_attrs, long_name="area-weighted mean over the cells with values",
                                     cell_methods="area: mean where valid")),
            "max": var("max", dict(value_attrs, long_name="largest value of a cell the area touches",
                                   cell_methods="area: maximum")),
            "max_row": var("max_row", {"long_name": "row of the cell of the maximum"}),
            "max_col": var("max_col", {"long_name": "column of the cell of the maximum"}),
            "valid_area": var("valid_area", {"units": "m2", "long_name": "area of the cells with values"}),
            "valid_fraction": var("valid_fraction", {"units": "1", "long_name": "share of the area with values"}),
            "missing_fraction": var("missing_fraction",
                                    {"units": "1", "long_name": "share of the area in missing cells"}),
            "masked_fraction": var("masked_fraction",
                                   {"units": "1", "long_name": "share of the area in a damaged part, masked"}),
            "volume": var("volume", {"units": "m3", "long_name": "volume of the rain over the cells with values"}),
        },
        coords={
            "area": ("area", np.asarray(out["names"], dtype=object), {"long_name": "area"}),
            "time": ("time", time[keep], time_attrs),
            "time_text": ("time", np.asarray(out["times"], dtype=object)[keep],
                          {"long_name": "the step's time as its file states it, with the zone where known"}),
        },
        attrs={"title": "rainfall over areas (mizorel zonal)", "geometry": geometry,
               "source": ", ".join(paths)},
    )
    return ds
