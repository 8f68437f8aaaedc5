"""Conversion of RAP files to one Zarr store or NetCDF file along one time
axis, with a dask cluster doing the decoding (and, for Zarr, the writing).

Every time step is one chunk (1, lat, lon). A Zarr store is built under the
name OUT.zarr.partial and renamed to OUT.zarr once every chunk is written, so
an interrupted store is never taken for a complete one; a rerun resumes it,
skipping the chunks already there (each chunk file is written under a
temporary name and renamed into place by zarr, so a chunk that exists is
whole). A NetCDF file is written under a temporary name beside OUT.nc and
renamed into place when complete.
"""

import dataclasses
import json
import math
import os
import shutil
import sys
import tempfile
from fractions import Fraction

import numpy as np

from ._errors import RapFileError
from ._version import __version__
from .rapfile import read_cells, read_head

ZARR_SUFFIXES = (".zarr",)
NETCDF_SUFFIXES = (".nc", ".nc4")
PARTIAL_SUFFIX = ".partial"
# Written into the store last when it is made; names what it is made of.
PLAN_FILE = ".mizorel-conversion.json"
TIME_ENCODING = {"units": "minutes since 1970-01-01 00:00:00", "calendar": "proleptic_gregorian", "dtype": "int64"}


class ConvertError(Exception):
    """A conversion that cannot be done; the message says why."""


class UsageError(ConvertError):
    """A wrong use of the command (bad or missing arguments)."""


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
    """S,W,N,E in degrees, as exact fractions."""
    try:
        south, west, north, east = (Fraction(v.strip()) for v in text.split(","))
    except ValueError:
        raise UsageError(f"--bbox wants SOUTH,WEST,NORTH,EAST in degrees, not {text!r}") from None
    if south > north or west > east:
        raise UsageError(f"the box {text} has its south above its north or its west east of its east")
    return south, west, north, east


def _range_inside(micro_degrees, low, high):
    """(begin, end) of the run of centres (whole micro-degrees, monotonic)
    that lie inside [low, high] degrees, edges included; None when none do."""
    low_u, high_u = math.ceil(low * 1_000_000), math.floor(high * 1_000_000)
    inside = np.nonzero((micro_degrees >= low_u) & (micro_degrees <= high_u))[0]
    if inside.size == 0:
        return None
    return int(inside[0]), int(inside[-1]) + 1


@dataclasses.dataclass
class Plan:
    """What a conversion writes: the time steps in time order, each a data
    part of an input file, and the window of the grid."""

    heads: list
    times: np.ndarray  # datetime64[ns], increasing
    sources: list  # (input number, part) for each time step
    rows: tuple
    columns: tuple

    def fingerprint(self):
        inputs = []
        for head in self.heads:
            stat = os.stat(head.path)
            inputs.append([head.path, stat.st_size, stat.st_mtime_ns])
        return {
            "mizorel": __version__,
            "inputs": sorted(inputs),
            "rows": list(self.rows),
            "columns": list(self.columns),
            "times": [str(t) for t in self.times.astype("datetime64[m]")],
        }


def _grid_text(head):
    return (
        f"{head.nx} x {head.ny} cells from {head.lat0 / 1e6:f} N {head.lon0 / 1e6:f} E, "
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

    rows, columns = (0, first.shape[1]), (0, first.shape[2])
    if bbox is not None:
        south, west, north, east = bbox
        rows = _range_inside(first.row_micro_degrees(), south, north)
        columns = _range_inside(first.column_micro_degrees(), west, east)
        if rows is None or columns is None:
            raise UsageError(f"the box holds no cell centre of the grid of {first.path}")
    return Plan(heads, times, sources, rows, columns)


def skeleton_dataset(plan):
    """The output's Dataset without the rain cells: coordinates, the part
    attributes and the first file's head as attributes."""
    import xarray as xr

    from .backend import LAT_ATTRS, LON_ATTRS, PART_ATTRIBUTE_ATTRS, TIME_ATTRS, _head_attrs

    first = plan.heads[0]
    attributes = np.array(
        [plan.heads[number].part_attribute[part] for number, part in plan.sources], dtype=np.uint16
    )
    attrs = _head_attrs(first)
    attrs["history"] = f"converted from {len(plan.heads)} RAP files by mizorel {__version__}"
    return xr.Dataset(
        {"part_attribute": xr.Variable("time", attributes, PART_ATTRIBUTE_ATTRS)},
        coords={
            "time": xr.Variable("time", plan.times, TIME_ATTRS),
            "lat": xr.Variable("lat", first.latitudes()[slice(*plan.rows)], LAT_ATTRS),
            "lon": xr.Variable("lon", first.longitudes()[slice(*plan.columns)], LON_ATTRS),
        },
        attrs=attrs,
    )


def _step_cells(path, part, rows, columns):
    return read_cells(path, [part], rows, columns)[0]


def _write_zarr_step(array_path, position, path, part, rows, columns):
    """Decodes one data part and writes it as chunk `position` of the rain
    array (on a dask worker)."""
    import numcodecs.blosc
    import zarr

    numcodecs.blosc.use_threads = False  # the cluster's workers are the parallelism
    cells = read_cells(path, [part], rows, columns)
    zarr.open_array(array_path, mode="r+", write_empty_chunks=True)[position : position + 1] = cells
    return position


class Progress:
    """A progress line on standard error when it is a terminal."""

    def __init__(self, total, done, label, stream=None):
        self.total, self.done, self.label = total, done, label
        self.stream = stream or sys.stderr
        self.shown = self.stream.isatty()
        self._show()

    def _show(self):
        if self.shown:
            width = 30
            filled = width * self.done // max(self.total, 1)
            self.stream.write(
                f"\r{self.label} [{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} time steps"
            )
            self.stream.flush()

    def step(self):
        self.done += 1
        self._show()

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _start_client(workers, scheduler):
    """A dask client: of the cluster at `scheduler`, or of a new LocalCluster
    of `workers` processes (default: one per core)."""
    import logging

    from distributed import Client, LocalCluster

    if scheduler:
        return Client(scheduler), None
    if workers is None:
        workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    cluster = LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address="127.0.0.1:0",  # any free port, on this machine only
        silence_logs=logging.ERROR,
    )
    return Client(cluster), cluster


def _zarr_step_keys(array_dir):
    """The time steps whose chunk is in the store."""
    done = set()
    try:
        names = os.listdir(array_dir)
    except FileNotFoundError:
        return done
    for name in names:
        first, _, rest = name.partition(".")
        if first.isdigit() and rest == "0.0":
            done.add(int(first))
    return done


def _read_plan_file(store):
    try:
        with open(os.path.join(store, PLAN_FILE), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _write_plan_file(store, fingerprint):
    path = os.path.join(store, PLAN_FILE)
    with open(path + PARTIAL_SUFFIX, "w", encoding="utf-8") as f:
        json.dump(fingerprint, f)
    os.replace(path + PARTIAL_SUFFIX, path)


def _stale_steps(previous, fingerprint, plan):
    """When a partial store was begun on the same steps of the same files
    and only some files changed since (size or modification time), the time
    steps of those files; else None."""
    if not isinstance(previous, dict) or set(previous) != set(fingerprint):
        return None
    if any(previous[k] != fingerprint[k] for k in fingerprint if k != "inputs"):
        return None
    try:
        before = {path: (size, mtime) for path, size, mtime in previous["inputs"]}
    except (TypeError, ValueError):
        return None
    now = {path: (size, mtime) for path, size, mtime in fingerprint["inputs"]}
    if set(before) != set(now):
        return None
    changed = {path for path in now if now[path] != before[path]}
    return [i for i, (number, _) in enumerate(plan.sources) if plan.heads[number].path in changed]


def _check_not_input(plan, *outputs):
    inputs = {os.path.realpath(h.path) for h in plan.heads}
    for output in outputs:
        if os.path.realpath(output) in inputs:
            raise ConvertError(f"{output} is one of the input files")
        for head in plan.heads:
            if os.path.exists(output) and os.path.samefile(output, head.path):
                raise ConvertError(f"{output} is the input file {head.path}")


def _report_failures(failures, log):
    for error in failures:
        log(f"mizorel: {error}")


def convert_zarr(plan, out, client, log):
    import numcodecs
    import xarray as xr

    final = os.path.abspath(out.rstrip("/"))
    work = final + PARTIAL_SUFFIX
    _check_not_input(plan, final, work)
    fingerprint = plan.fingerprint()
    if os.path.exists(final):
        if _read_plan_file(final) == fingerprint:
            log(f"mizorel: {out} is complete already")
            return 0
        raise ConvertError(f"{out} exists and is not this conversion's output; remove it or choose another name")
    previous = _read_plan_file(work) if os.path.exists(work) else None
    if os.path.exists(work) and previous != fingerprint:
        stale = _stale_steps(previous, fingerprint, plan)
        if stale is not None:
            # The same steps from the same files, some of them changed since
            # (a damaged file mended): their steps are written again. The
            # chunks go before the new plan does, so that an interruption in
            # between leaves no stale chunk taken for a written one.
            for i in stale:
                try:
                    os.unlink(os.path.join(work, "rain", f"{i}.0.0"))
                except FileNotFoundError:
                    pass
            _write_plan_file(work, fingerprint)
            log(f"mizorel: some inputs changed since {work} was begun; their {len(stale)} time steps are "
                "written again")
        else:
            if not os.path.isdir(work) or (os.listdir(work) and not os.path.exists(os.path.join(work, ".zgroup"))):
                raise ConvertError(f"{work} is in the way and is not a store of this command's; remove it")
            log(f"mizorel: {work} was made from other inputs; starting it again")
            shutil.rmtree(work)
    if not os.path.exists(work):
        import dask.array

        ds = skeleton_dataset(plan)
        shape = (ds.sizes["time"], ds.sizes["lat"], ds.sizes["lon"])
        chunks = (1, shape[1], shape[2])
        from .backend import RAIN_ATTRS

        ds["rain"] = xr.Variable(
            ("time", "lat", "lon"), dask.array.empty(shape, chunks=chunks, dtype=np.int16), RAIN_ATTRS
        )
        encoding = {
            "time": TIME_ENCODING,
            "rain": {
                "chunks": chunks,
                "compressor": numcodecs.Blosc(cname="zstd", clevel=3, shuffle=numcodecs.Blosc.SHUFFLE),
                "_FillValue": np.int16(-1),
                "dtype": np.dtype(np.int16),
            },
        }
        # Only the metadata and the coordinates are written here; the
        # returned writes of the rain cells are never run.
        ds.to_zarr(work, mode="w", compute=False, encoding=encoding, consolidated=False)
        _write_plan_file(work, fingerprint)

    array_dir = os.path.join(work, "rain")
    done = _zarr_step_keys(array_dir)
    todo = [i for i in range(len(plan.sources)) if i not in done]
    if done:
        log(f"mizorel: resuming {out}: {len(done)} of {len(plan.sources)} time steps are written")
    failures = _run_steps(
        client,
        [
            (_write_zarr_step, array_dir, i, plan.heads[plan.sources[i][0]].path, plan.sources[i][1],
             plan.rows, plan.columns)
            for i in todo
        ],
        lambda position, result: None,
        len(plan.sources),
        len(done),
    )
    if failures:
        _report_failures(failures, log)
        raise ConvertError(
            f"{len(failures)} time steps could not be read; {work} holds the rest, and a rerun "
            "writes only what is missing"
        )
    import zarr

    zarr.consolidate_metadata(work)
    os.rename(work, final)
    return 0


def _run_steps(client, calls, on_result, total, already, in_flight=None):
    """Runs calls (function, args...) on the cluster, at most `in_flight` at
    a time, handing each result to on_result(i, result) on this process.
    Returns the errors of the calls that failed."""
    from distributed import as_completed

    progress = Progress(total, already, "mizorel convert")
    workers = max(len(client.scheduler_info().get("workers", {})), 1)
    in_flight = in_flight or max(4 * workers, 16)
    failures = []
    pending = iter(enumerate(calls))
    futures = as_completed()
    index_of = {}

    def submit_next():
        for i, (function, *args) in pending:
            future = client.submit(function, *args, pure=False)
            index_of[future.key] = i
            futures.add(future)
            return True
        return False

    for _ in range(in_flight):
        if not submit_next():
            break
    try:
        for future in futures:
            i = index_of.pop(future.key)
            try:
                result = future.result()
            except RapFileError as error:
                failures.append(error)
            else:
                on_result(i, result)
            future.release()
            progress.step()
            submit_next()
    finally:
        progress.close()
    return failures


def convert_netcdf(plan, out, client, log):
    import netCDF4

    from .backend import RAIN_ATTRS

    final = os.path.abspath(out)
    directory = os.path.dirname(final)
    _check_not_input(plan, final)
    fd, work = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(final) + ".", suffix=PARTIAL_SUFFIX)
    os.close(fd)
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(work, 0o666 & ~umask)
    try:
        skeleton_dataset(plan).to_netcdf(work, mode="w", format="NETCDF4", engine="netcdf4",
                                         encoding={"time": TIME_ENCODING})
        with netCDF4.Dataset(work, "a") as nc:
            nlat, nlon = plan.rows[1] - plan.rows[0], plan.columns[1] - plan.columns[0]
            rain = nc.createVariable(
                "rain", "i2", ("time", "lat", "lon"), zlib=True, complevel=4, shuffle=True,
                chunksizes=(1, nlat, nlon), fill_value=np.int16(-1),
            )
            rain.setncatts(RAIN_ATTRS)

            def store(position, cells):
                rain[position, :, :] = cells

            failures = _run_steps(
                client,
                [
                    (_step_cells, plan.heads[number].path, part, plan.rows, plan.columns)
                    for number, part in plan.sources
                ],
                store,
                len(plan.sources),
                0,
            )
        if failures:
            _report_failures(failures, log)
            raise ConvertError(f"{len(failures)} time steps could not be read; {out} is not written")
        os.replace(work, final)
        work = None
    finally:
        if work is not None and os.path.exists(work):
            os.unlink(work)
    return 0


def convert(paths, out, workers=None, scheduler=None, bbox=None, time_from=None, time_to=None, log=None):
    """Converts the RAP files `paths` to `out` (a .zarr store or a .nc file)
    along one time axis. Returns 0; raises ConvertError."""
    log = log or (lambda text: print(text, file=sys.stderr))
    fmt = output_format(out)
    if fmt is None:
        raise UsageError(f"{out}: the output's name must end in .zarr or .nc")
    if not paths:
        raise UsageError("no input files")
    plan = make_plan([os.path.abspath(p) for p in paths], bbox, time_from, time_to)
    client, cluster = _start_client(workers, scheduler)
    try:
        if fmt == "zarr":
            return convert_zarr(plan, out, client, log)
        return convert_netcdf(plan, out, client, log)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
