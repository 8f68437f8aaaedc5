"""What a conversion writes: the inputs' heads, their time steps in time
order and the window of the grid, checked before anything is written."""

import dataclasses
import math
import os

import numpy as np

from . import _reader
from ._errors import RapFileError
from ._version import __version__
from .cf import (BOUNDS_DIM, COORDINATE_ENCODING, LAT_ATTRS, LON_ATTRS, PART_ATTRIBUTE, PART_ATTRIBUTE_ATTRS,
                 TIME_BOUNDS, TIME_BOUNDS_ATTRS, cell_methods, damaged_attrs, head_attrs, rain_attrs, time_attrs,
                 time_counts)
from .declarations import CONVERT_NAMES, declarations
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


def parse_time(text, end, zone=None):
    """A time bound in the library's one time grammar (YYYY, YYYY-MM,
    YYYY-MM-DD, YYYY-MM-DDThh:mm[:ss], an optional Z or offset), in the
    frame of the declared zone. A bound names a period: --from takes parts
    from its first second on, --to up to its last, so --to 2015-07-31
    takes in the whole day. Returns nanoseconds since 1970: the period's
    first instant, or for an end bound the first instant after it. An
    offset that the zone contradicts (or any offset without a zone) is
    refused, never applied."""
    try:
        first, after = _reader.time_period(text, zone)
    except ValueError as error:
        raise UsageError(f"{'--to' if end else '--from'} {error}") from None
    return after if end else first


# --chunks: a preset or T,Y,X. "step" is one time step a chunk, the whole
# window; "tiles" one step of 256 x 256 cells; "series" many steps of small
# tiles (the series of a point or a small box), as many steps as
# SERIES_BLOCK_BYTES of int16 cells of the window hold, up to
# SERIES_CHUNKS[0]. The default is by format (measured on a month of 1 km
# files: the benchmark's point-series table): Zarr "step" (its readers
# take a point's series of whole-step chunks as fast as of tiles, and
# maps faster), NetCDF "tiles" (HDF5 reads a point's series of whole-step
# chunks 100 times slower; tiles cost a map nothing).
CHUNK_PRESETS = ("step", "tiles", "series")
TILE_CHUNKS = (1, 256, 256)
SERIES_CHUNKS = (256, 64, 64)
SERIES_BLOCK_BYTES = 256 << 20
DEFAULT_CHUNKS = {"zarr": "step", "netcdf": "tiles"}


def parse_chunks(text):
    """A preset name, or (T, Y, X) of positive counts."""
    if text in CHUNK_PRESETS:
        return text
    try:
        counts = tuple(int(v) for v in text.split(","))
    except ValueError:
        counts = ()
    if len(counts) != 3 or min(counts) < 1:
        raise UsageError(f"--chunks wants {' or '.join(CHUNK_PRESETS)} or T,Y,X (counts of 1 or more), "
                         f"not {text!r}")
    return counts


def chunk_shape(chunks, steps, rows, columns):
    """(T, Y, X) of a preset or of counts, within the output's shape."""
    if chunks == "step":
        counts = (1, rows, columns)
    elif chunks == "tiles":
        counts = TILE_CHUNKS
    elif chunks == "series":
        t, y, x = SERIES_CHUNKS
        fits = max(1, SERIES_BLOCK_BYTES // (2 * rows * columns))
        counts = (min(t, fits), y, x)
    else:
        counts = chunks
    return (min(counts[0], steps), min(counts[1], rows), min(counts[2], columns))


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
    part of an input file, the window of the grid, the chunks, and the
    steps written as missing (damaged parts, masked)."""

    heads: list
    times: np.ndarray  # datetime64[ns], increasing
    sources: list  # (input number, part) for each time step
    rows: tuple
    columns: tuple
    # The output's int16 cells times scale plus offset are values in units.
    scale: float = 1.0
    offset: float = 0.0
    units: str = "1"
    chunks: tuple = (1, 1, 1)
    masked: frozenset = frozenset()  # time steps of damaged parts, all missing
    skipped: list = dataclasses.field(default_factory=list)  # (input number, part) of damaged parts left out
    damaged_mode: str = "fail"
    history: str = ""
    periods: np.ndarray = None  # minutes each step's value covers, when every one is known; else None
    starts: np.ndarray = None  # datetime64[ns]: the start of each step's interval, with periods
    place: object = None  # mizorel.place.Place of the grid: datum, mesh, geometry

    def rain_attrs(self):
        """The attributes of the written rain cells (int16)."""
        attrs = rain_attrs(self.heads[0])
        if self.place is not None:
            from .place import SPATIAL_REF

            attrs["grid_mapping"] = SPATIAL_REF
        attrs.pop("cell_methods", None)
        if self.periods is not None:
            one = set(int(p) for p in self.periods)
            methods = cell_methods(self.units, one.pop() if len(one) == 1 else None)
            if methods:
                attrs["cell_methods"] = methods
        if self.scale != 1 or any(head.format != "rap" or head.unit["declared"] for head in self.heads):
            attrs["scale_factor"] = self.scale
        if self.offset:
            attrs["add_offset"] = self.offset
        return attrs

    def step(self, position):
        """(source, part, factor) of time step `position`: its cells times
        factor are the output's level values."""
        number, part = self.sources[position]
        head = self.heads[number]
        return head.source, part, _factor(_scale_of(head, part), self.scale)

    def masked_whole(self, position):
        """Whether time step `position` is written all missing: a masked
        step, unless its grid is of tiles (its damaged tiles' cells alone
        are missing, as the source reads them)."""
        return position in self.masked and not self.heads[self.sources[position][0]].tiled

    def blocks(self):
        """[first, end) of the time steps of each chunk along time."""
        step = self.chunks[0]
        return [(t, min(t + step, len(self.sources))) for t in range(0, len(self.sources), step)]

    def damaged_times(self):
        """(time text, file, part) of every damaged part, masked or skipped."""
        found = [(self.heads[n].time_text[p], self.heads[n].path, p)
                 for n, p in [self.sources[i] for i in sorted(self.masked)] + self.skipped]
        return sorted(found)

    def summary(self, out):
        """The line that ends a conversion."""
        line = f"mizorel: wrote {out}: {len(self.sources)} time steps"
        damaged = self.damaged_times()
        if damaged:
            verb = "masked" if self.damaged_mode == "mask" else "skipped"
            line += f"; {len(damaged)} damaged parts {verb}: " + ", ".join(
                f"{time} ({path} part {part})" for time, path, part in damaged)
        return line

    def fingerprint(self):
        # As the files were when their heads were read: the workers refuse
        # any that changed since.
        inputs = [[head.path, _version_of(head)] for head in self.heads]
        fingerprint = {
            "mizorel": __version__,
            "inputs": sorted(inputs),
            "rows": list(self.rows),
            "columns": list(self.columns),
            "times": [str(t) for t in self.times.astype("datetime64[s]")],
            "scale": self.scale,
            "offset": self.offset,
            "units": self.units,
            "chunks": list(self.chunks),
            "masked": sorted(self.masked),
            "time_units": time_attrs(self.heads, encoded=True)["units"],
            "datum": self.place.datum["name"] if self.place is not None else None,
            "geometry": self.place.geometry if self.place is not None else None,
        }
        if self.periods is not None:  # (outputs without bounds are fingerprinted as before)
            fingerprint["periods"] = sorted(set(int(p) for p in self.periods))
        return fingerprint


def _scale_of(head, part):
    """The value of one level unit of a part: the declared unit's scale
    (RAP), 10^-D (GRIB2)."""
    if head.format == "rap" or head.unit["declared"]:
        return float(head.unit["scale"])
    return 10.0 ** -int(head.decimal_scale[part])


def _factor(scale, output_scale):
    """The whole number a part's level values are multiplied by to be the
    output's, or None when there is none."""
    factor = round(scale / output_scale)
    return factor if factor >= 1 and abs(factor * output_scale - scale) <= 1e-9 * scale else None


def step_cells(source, part, rows, columns, factor):
    """The cells of one time step as the output stores them (on a dask
    worker): int16 level values times factor, -1 for missing cells."""
    return scaled_cells(read_cells(source, [part], rows, columns), factor, source.name, part)


def scaled_cells(cells, factor, name, part):
    """int16 level values times factor, -1 kept for missing cells: in
    place, so that a step of a 250 m grid is never held twice."""
    if factor == 1:
        return cells
    if int(cells.max(initial=0)) * factor > np.iinfo(np.int16).max:
        raise RapFileError(name, None, f"data part {part}'s values do not fit int16 at the output's scale")
    np.multiply(cells, np.int16(factor), out=cells, where=cells > 0)
    return cells


def block_cells(plan_steps, rows, columns):
    """The cells of consecutive time steps as the output stores them, one
    array (steps, rows, columns) (on a dask worker): each input opened once
    for all its steps; a step of None (a masked one) all missing."""
    if len(plan_steps) == 1 and plan_steps[0] is not None:
        # A block of one step is the step's array as read.
        source, part, factor = plan_steps[0]
        with source.opened() as reader:
            cells = reader.read([part], rows[0], rows[1], columns[0], columns[1], grid=source.grid,
                                    mask_damaged=source.mask_damaged)
        return scaled_cells(cells, factor, source.name, part)
    shape = (len(plan_steps), rows[1] - rows[0], columns[1] - columns[0])
    out = np.full(shape, -1, dtype=np.int16)
    by_source = {}
    for k, step in enumerate(plan_steps):
        if step is not None:
            by_source.setdefault(id(step[0]), (step[0], []))[1].append((k, step[1], step[2]))
    for source, steps in by_source.values():
        with source.opened() as reader:
            for k, part, factor in steps:
                cells = reader.read([part], rows[0], rows[1], columns[0], columns[1], grid=source.grid,
                                    mask_damaged=source.mask_damaged)
                out[k] = scaled_cells(cells, factor, source.name, part)[0]
    return out


# A task of the cluster takes consecutive blocks of up to this many steps
# (a day of half-hourly parts), so that a file's head is read once a task.
TASK_STEPS = 48


def work_groups(plan, blocks, workers=1):
    """The blocks (numbers of plan.blocks()) in tasks: consecutive blocks
    together, each block as (first, end, steps), a step None when masked.
    A task takes about the steps still left over twice the workers, at most
    TASK_STEPS: the tasks shrink towards the end, so that the workers,
    taking the next task as they finish one, finish together."""
    spans = plan.blocks()
    masked_whole = getattr(plan, "masked_whole", plan.masked.__contains__)
    blocks = list(blocks)
    left = sum(spans[b][1] - spans[b][0] for b in blocks)
    share = 2 * max(workers, 1)
    groups, group, count, last, target = [], [], 0, None, 0
    for b in blocks:
        first, end = spans[b]
        if group and (count + end - first > target or b != last + 1):
            groups.append(group)
            left -= count
            group, count = [], 0
        if not group:
            target = max(plan.chunks[0], min(TASK_STEPS, -(-left // share)))
        group.append((first, end, [None if masked_whole(i) else plan.step(i) for i in range(first, end)]))
        count += end - first
        last = b
    if group:
        groups.append(group)
    return groups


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


def make_plan(paths, bbox=None, time_from=None, time_to=None, unit=None, zone=None, chunks="step",
              damaged="fail", find_damaged=None, history="", period=None, datum=None, geometry=None,
              group=None):
    """The plan of converting `paths`: their heads read under the declared
    unit, zone and period (each a value, "VALUE@GLOB" or a list, as
    convert's --unit, --zone, --period), their steps from time_from to
    before time_to (nanoseconds in that zone's frame) in time order. With
    damaged "mask" or "skip", find_damaged(heads) gives {input number:
    {part: reason}} and those parts are written as missing steps or left
    out. Inputs of different units, or of a known zone beside inputs of
    none, are refused naming them. datum and geometry as the backend's:
    every file's grid must lie on one datum. group: the grid of files of
    several (read_head's)."""
    try:
        declared = declarations(unit, zone, period, CONVERT_NAMES)
    except ValueError as error:
        raise UsageError(str(error)) from None
    heads = []
    for path in paths:
        try:
            heads.append(read_head(path, declared=declared, group=group))
        except RapFileError as error:
            raise ConvertError(str(error)) from None
        except ValueError as error:  # a declaration the file contradicts
            raise UsageError(str(error)) from None
    first = heads[0]
    unlike = [h for h in heads[1:] if h.grid != first.grid]
    if unlike:
        lines = [f"{first.path}: {_grid_text(first)}"] + [f"{h.path}: {_grid_text(h)}" for h in unlike]
        raise ConvertError("the files do not share one grid:\n  " + "\n  ".join(lines))
    if first.shape[1] == 0 or first.shape[2] == 0:
        raise ConvertError(f"{first.path}: the grid has no cells")
    for head in heads:
        if head.other_grid_part >= 0:
            raise ConvertError(f"{head.path}: part {head.other_grid_part} lies on another grid than part 0")
        if head.other_quantity_part >= 0:
            raise ConvertError(f"{head.path}: part {head.other_quantity_part} holds another quantity than part 0")
    refusal = _reader.units_agree([(head.path, head.unit["declaration"]) for head in heads], declared)
    if refusal is not None:
        raise ConvertError(refusal)
    units = {head.unit["units"] for head in heads}
    zoned = {head.time_units.endswith("UTC"): head.path for head in reversed(heads)}
    if len(zoned) > 1:
        raise ConvertError(f"the times of {zoned[False]} are in no stated zone and those of {zoned[True]} are in "
                           "UTC: declare the zone of the files that state none (--zone, e.g. --zone 'JST@*.RAP')")
    offsets = {float(head.unit["offset"]) for head in heads}
    if len(offsets) > 1:
        raise ConvertError("the files' values have several offsets; they cannot share one encoding")
    place = _place_of_files(heads, datum, geometry)
    for head in heads:
        # A grid of tiles masks a damaged tile's cells, not its step.
        head.source.mask_damaged = damaged == "mask" and head.tiled

    bad = find_damaged(heads) if damaged != "fail" and find_damaged is not None else {}
    times, sources, skipped = [], [], []
    for number, head in enumerate(heads):
        part_times = head.times()
        for part in np.nonzero(np.isnat(part_times))[0]:
            raise ConvertError(f"{head.path}: data part {part} has an impossible time stamp")
        no_time = head.parts_of_no_time()
        if no_time and damaged == "fail":
            read_cells(head, no_time[:1])  # raises with the reader's reason
        for part in range(head.n_parts):
            if (damaged == "skip" and part in bad.get(number, {})) or part in no_time:
                skipped.append((number, part))
            else:
                times.append(part_times[part])
                sources.append((number, part))
    times = np.array(times, dtype="datetime64[ns]")
    stamps = times.astype(np.int64)
    keep = np.ones(times.shape, dtype=bool)
    if time_from is not None:
        keep &= stamps >= time_from
    if time_to is not None:
        keep &= stamps < time_to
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
            f"the time {heads[a_file].time_text[a_part]} is in both {heads[a_file].path} "
            f"(data part {a_part}) and {heads[b_file].path} (data part {b_part})"
        )
    in_range = {tuple(step) for step in sources}
    skipped = [step for step in skipped if _in_range(heads[step[0]], step[1], time_from, time_to)]
    masked = frozenset(i for i, (number, part) in enumerate(sources) if part in bad.get(number, {}))

    scales = {_scale_of(heads[number], part) for number, part in in_range}
    scale = min(scales)
    if any(_factor(s, scale) is None for s in scales):
        raise ConvertError("the files' level values have scales (" + ", ".join(f"{s:g}" for s in sorted(scales))
                           + ") that share no int16 encoding")

    rows, columns = (0, first.shape[1]), (0, first.shape[2])
    if bbox is not None:
        # Given on JGD2011 / WGS 84, as the tool's boxes: moved onto the
        # grid's datum, then compared with the stored centres.
        try:
            window = first.window_of_box(*place.move_box(*bbox))
        except ValueError as error:
            raise UsageError(f"the box {','.join(f'{v:g}' for v in bbox)}: {error}") from None
        if window is None:
            raise UsageError(f"the box holds no cell of the grid of {first.path}")
        rows, columns = window
    shape = chunk_shape(chunks, len(sources), rows[1] - rows[0], columns[1] - columns[0])
    periods = np.array([int(heads[number].period_minutes[part]) for number, part in sources], dtype=np.int64)
    bounded = bool((periods > 0).all())
    starts = np.array([heads[number].starts()[part] for number, part in sources], dtype="datetime64[ns]")
    return Plan(heads, times, sources, rows, columns, scale, offsets.pop(), units.pop(), shape, masked, skipped,
                damaged, history, periods if bounded else None, starts if bounded else None, place=place)

def _place_of_files(heads, datum, geometry):
    """The Place of the files' grid: the first file's, on whose datum every
    other file's grid must lie (WGS 84 and JGD2011, within a metre of each
    other, are taken as one, as the library takes points given on either)."""
    from .place import place_of

    places = []
    for head in heads:
        try:
            places.append(place_of(head, datum, geometry, declare="--datum tokyo or --datum wgs84"))
        except RapFileError as error:
            raise ConvertError(str(error)) from None
    unlike = [(h, p) for h, p in zip(heads[1:], places[1:]) if not p.joins(places[0])]
    if unlike:
        lines = [f"{h.path}: {p.datum['name']}" for h, p in [(heads[0], places[0])] + unlike]
        raise ConvertError("the files' grids lie on different datums:\n  " + "\n  ".join(lines)
                           + "\n  (RAP files before 2003-06-01 are on the Tokyo datum, later ones on WGS 84); "
                           "convert them apart, or declare one with --datum")
    return places[0]


def _in_range(head, part, time_from, time_to):
    stamp = int(head.time_ns[part])
    return (time_from is None or stamp >= time_from) and (time_to is None or stamp < time_to)


def skeleton_dataset(plan):
    """The output's Dataset without the rain cells: coordinates (the part
    attributes among them), the first file's head as attributes with the
    window's geometry, the command in history, the masked steps."""
    import xarray as xr

    from .place import SPATIAL_REF

    first = plan.heads[0]
    attributes = np.array(
        [plan.heads[number].part_attribute[part] for number, part in plan.sources], dtype=np.uint16
    )
    attrs = head_attrs(first, plan.rows, plan.columns)
    attrs["part_count"] = len(plan.sources)
    attrs["history"] = plan.history or f"converted from {len(plan.heads)} files by mizorel {__version__}"
    if plan.damaged_mode != "fail":
        damaged = plan.damaged_times()
        attrs.update(damaged_attrs([time for time, _, _ in damaged],
                                   sorted(plan.masked) if plan.damaged_mode == "mask" else []))
    ds = xr.Dataset(
        coords={
            "time": time_counts(plan.heads, plan.times),
            "lat": xr.Variable("lat", plan.place.latitudes(first, plan.rows), LAT_ATTRS, COORDINATE_ENCODING),
            "lon": xr.Variable("lon", plan.place.longitudes(first, plan.columns), LON_ATTRS, COORDINATE_ENCODING),
            PART_ATTRIBUTE: xr.Variable("time", attributes, PART_ATTRIBUTE_ATTRS),
            SPATIAL_REF: plan.place.spatial_ref(),
        },
        attrs=dict(attrs, **plan.place.attrs()),
    )
    if plan.periods is not None:
        # Each step's interval, as minute counts in the time's own units.
        time = ds["time"]
        time.attrs["bounds"] = TIME_BOUNDS
        ends = time.values.astype(np.int64)
        bounds = np.stack([plan.starts.astype("datetime64[m]").astype(np.int64), ends], axis=1)
        ds[TIME_BOUNDS] = xr.Variable(("time", BOUNDS_DIM), bounds,
                                      dict(TIME_BOUNDS_ATTRS, units=time.attrs["units"],
                                           calendar=time.attrs["calendar"]), COORDINATE_ENCODING)
    return ds
