"""What a conversion writes: the inputs' heads, their time steps in time
order and the window of the grid, checked before anything is written."""

import dataclasses
import math
import os

import numpy as np

from ._errors import RapFileError
from ._version import __version__
from .cf import LAT_ATTRS, LON_ATTRS, PART_ATTRIBUTE_ATTRS, head_attrs, rain_attrs, time_attrs
from .rapfile import read_cells, read_head


class ConvertError(Exception):
    """A conversion that cannot be done; the message says why."""


class UsageError(ConvertError):
    """A wrong use of the command (bad or missing arguments)."""


ZARR_SUFFIXES = (".zarr",)


NETCDF_SUFFIXES = (".nc", ".nc4")


def output_format(path):
    """"zarr" or "netcdf" by the output name's suffix, else None."""
    name = os.fspath(path).rstrip("/").lower()
    if name.endswith(ZARR_SUFFIXES):
        return "zarr"
    if name.endswith(NETCDF_SUFFIXES):
        return "netcdf"
    return None


def parse_time(text, end):
    """A time bound: YYYY, YYYY-MM, YYYY-MM-DD or YYYY-MM-DDThh:mm. A bound
    covers the whole of the period it names, so an end bound of 2015-07-31
    takes in the last minute of that day. Returns datetime64[ns]: the first
    instant of the period, or for an end bound the first instant after it."""
    try:
        value = np.datetime64(text)
    except ValueError:
        raise UsageError(f"{text!r} is no time (YYYY-MM-DD or YYYY-MM-DDThh:mm)") from None
    if np.isnat(value):
        raise UsageError(f"{text!r} is no time (YYYY-MM-DD or YYYY-MM-DDThh:mm)")
    if end:
        value = value + np.timedelta64(1, np.datetime_data(value.dtype)[0])
    return value.astype("datetime64[ns]")


def parse_bbox(text):
    """S,W,N,E in degrees."""
    try:
        south, west, north, east = (float(v) for v in text.split(","))
    except ValueError:
        raise UsageError(f"--bbox wants SOUTH,WEST,NORTH,EAST in degrees, not {text!r}") from None
    if not all(math.isfinite(v) for v in (south, west, north, east)):
        raise UsageError(f"--bbox wants SOUTH,WEST,NORTH,EAST in degrees, not {text!r}")
    if south > north or west > east:
        raise UsageError(f"the box {text} has its south above its north or its west east of its east")
    return south, west, north, east


@dataclasses.dataclass
class Plan:
    """What a conversion writes: the time steps in time order, each a data
    part of an input file, and the window of the grid."""

    heads: list
    times: np.ndarray  # datetime64[ns], increasing
    sources: list  # (input number, part) for each time step
    rows: tuple
    columns: tuple
    # The output's cells are level values times 10^-decimal_scale, of quantity.
    decimal_scale: int = 0
    quantity: str = "level"

    def rain_attrs(self):
        """The attributes of the written rain cells (int16)."""
        measured = [head for head in self.heads if head.format != "rap"]
        attrs = rain_attrs(measured[0] if measured else self.heads[0])
        if measured or self.decimal_scale != 0:
            attrs["scale_factor"] = 10.0 ** -self.decimal_scale
        return attrs

    def step(self, position):
        """(source, part, factor) of time step `position`: its cells times
        factor are the output's level values."""
        number, part = self.sources[position]
        head = self.heads[number]
        return head.source, part, 10 ** (self.decimal_scale - int(head.decimal_scale[part]))

    def fingerprint(self):
        # As the files were when their heads were read: the workers refuse
        # any that changed since.
        inputs = [[head.path, _version_of(head)] for head in self.heads]
        return {
            "mizorel": __version__,
            "inputs": sorted(inputs),
            "rows": list(self.rows),
            "columns": list(self.columns),
            "times": [str(t) for t in self.times.astype("datetime64[m]")],
            "decimal_scale": self.decimal_scale,
            "quantity": self.quantity,
        }


def step_cells(source, part, rows, columns, factor):
    """The cells of one time step as the output stores them (on a dask
    worker): int16 level values times factor, -1 for missing cells."""
    cells = read_cells(source, [part], rows, columns)
    if factor == 1:
        return cells
    wide = cells.astype(np.int64) * factor
    if wide.max(initial=0) > np.iinfo(np.int16).max:
        raise RapFileError(source.name, None, f"data part {part}'s values do not fit int16 at the output's "
                           "decimal scale")
    return np.where(cells < 0, cells, wide).astype(np.int16)


def _version_of(head):
    """What tells the input as it was from itself changed: a file's size and
    modification time, or what the store says of an object's version."""
    if head.source.kind == "path":
        return [head.stamp.size, head.stamp.mtime_ns]
    return [list(item) for item in head.stamp]


def _grid_text(head):
    return (
        f"{head.nx} x {head.ny} cells from {head.latitudes()[0]:f} N {head.longitudes()[0]:f} E, "
        f"spacing {head.dlat} x {head.dlon} micro-degrees"
    )


def make_plan(paths, bbox=None, time_from=None, time_to=None):
    heads = []
    for path in paths:
        try:
            heads.append(read_head(path))
        except RapFileError as error:
            raise ConvertError(str(error)) from None
    first = heads[0]
    unlike = [h for h in heads[1:] if h.grid != first.grid]
    if unlike:
        lines = [f"{first.path}: {_grid_text(first)}"] + [f"{h.path}: {_grid_text(h)}" for h in unlike]
        raise ConvertError("the files do not share one grid:\n  " + "\n  ".join(lines))
    if first.shape[1] == 0 or first.shape[2] == 0:
        raise ConvertError(f"{first.path}: the grid has no cells")

    times, sources = [], []
    for number, head in enumerate(heads):
        part_times = head.times()
        for part in np.nonzero(np.isnat(part_times))[0]:
            raise ConvertError(f"{head.path}: data part {part} has an impossible time stamp")
        times.append(part_times)
        sources.extend((number, part) for part in range(head.n_parts))
    times = np.concatenate(times) if times else np.array([], dtype="datetime64[ns]")
    keep = np.ones(times.shape, dtype=bool)
    if time_from is not None:
        keep &= times >= time_from
    if time_to is not None:
        keep &= times < time_to
    order = np.nonzero(keep)[0]
    order = order[np.argsort(times[order], kind="stable")]
    times = times[order]
    sources = [sources[i] for i in order]
    if times.size == 0:
        raise ConvertError("no data part lies in the time range")
    same = np.nonzero(times[1:] == times[:-1])[0]
    if same.size:
        (a_file, a_part), (b_file, b_part) = sources[same[0]], sources[same[0] + 1]
        raise ConvertError(
            f"the time {str(times[same[0]].astype('datetime64[m]'))} is in both {heads[a_file].path} "
            f"(data part {a_part}) and {heads[b_file].path} (data part {b_part})"
        )

    for head in heads:
        if head.other_grid_part >= 0:
            raise ConvertError(f"{head.path}: part {head.other_grid_part} lies on another grid than part 0")
        if head.other_quantity_part >= 0:
            raise ConvertError(f"{head.path}: part {head.other_quantity_part} holds another quantity than part 0")
    units = {head.unit["units"] for head in heads if head.format != "rap"}
    if len(units) > 1:
        raise ConvertError("the files hold values of several units (" + ", ".join(sorted(units)) + ")")
    quantity = units.pop() if units else "level"
    decimal_scale = max(int(heads[number].decimal_scale[part]) for number, part in sources)

    rows, columns = (0, first.shape[1]), (0, first.shape[2])
    if bbox is not None:
        window = first.window_of_box(*bbox)
        if window is None:
            raise UsageError(f"the box holds no cell of the grid of {first.path}")
        rows, columns = window
    return Plan(heads, times, sources, rows, columns, decimal_scale, quantity)


def skeleton_dataset(plan):
    """The output's Dataset without the rain cells: coordinates, the part
    attributes and the first file's head as attributes."""
    import xarray as xr

    first = plan.heads[0]
    attributes = np.array(
        [plan.heads[number].part_attribute[part] for number, part in plan.sources], dtype=np.uint16
    )
    attrs = head_attrs(first)
    attrs["history"] = f"converted from {len(plan.heads)} RAP files by mizorel {__version__}"
    return xr.Dataset(
        {"part_attribute": xr.Variable("time", attributes, PART_ATTRIBUTE_ATTRS)},
        coords={
            "time": xr.Variable("time", plan.times, time_attrs(plan.heads)),
            "lat": xr.Variable("lat", first.latitudes()[slice(*plan.rows)], LAT_ATTRS),
            "lon": xr.Variable("lon", first.longitudes()[slice(*plan.columns)], LON_ATTRS),
        },
        attrs=attrs,
    )
