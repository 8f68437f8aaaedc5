"""Conversion of RAP files to one Zarr store or NetCDF file along one time
axis, with a dask cluster doing the decoding (and, for Zarr, the writing).

Every time step is one chunk (1, lat, lon). A Zarr store is built under the
name OUT.zarr.partial (marked as this command's by STORE_MARKER) and renamed
to OUT.zarr once every chunk is written, so an interrupted store is never
taken for a complete one; a rerun resumes it, keeping the chunks whose size
and checksum match those recorded in CHUNK_JOURNAL when they were written. A
NetCDF file is written under a temporary name beside OUT.nc and renamed into
place when complete. A finished output names what it was made of (PLAN_FILE
in a store, the NETCDF_PLAN_ATTR attribute of a NetCDF file): any other
existing output is left alone unless overwriting is asked for.

One conversion at a time writes an output: it holds a lock (fcntl) on the
file LOCK_PREFIX + name + LOCK_SUFFIX beside it, which records its pid and
its temporary file, so that the next run removes what a killed one left.
"""

import dataclasses
import errno
import fcntl
import json
import math
import os
import shutil
import sys
import tempfile
import zlib

import numpy as np

from ._errors import RapFileError
from ._version import __version__
from .cf import LAT_ATTRS, LON_ATTRS, PART_ATTRIBUTE_ATTRS, RAIN_ATTRS, TIME_ATTRS, TIME_ENCODING, head_attrs
from .rapfile import is_url, read_cells, read_head

ZARR_SUFFIXES = (".zarr",)
NETCDF_SUFFIXES = (".nc", ".nc4")
PARTIAL_SUFFIX = ".partial"
# Written into the store last when it is made; names what it is made of.
PLAN_FILE = ".mizorel-conversion.json"
# Written into a partial store first: a store that lacks it is not this
# command's to delete or resume.
STORE_MARKER = ".mizorel-partial-store"
# Of a partial store: "position size crc32" of each chunk as written.
CHUNK_JOURNAL = ".mizorel-chunks"
# The global attribute of a NetCDF file this command wrote: PLAN_FILE's text.
NETCDF_PLAN_ATTR = "mizorel_conversion"
LOCK_PREFIX = "."
LOCK_SUFFIX = ".mizorel-lock"
LOCK_KEY = "mizorel convert"
# The Debian package of each module that convert needs.
MODULE_PACKAGES = {
    "dask": "python3-dask",
    "distributed": "python3-distributed",
    "zarr": "python3-zarr",
    "numcodecs": "python3-numcodecs",
    "netCDF4": "python3-netcdf4",
    "xarray": "python3-xarray",
}
FORMAT_MODULES = {"zarr": ("dask", "distributed", "zarr", "numcodecs"), "netcdf": ("dask", "distributed", "netCDF4")}


class ConvertError(Exception):
    """A conversion that cannot be done; the message says why."""


class UsageError(ConvertError):
    """A wrong use of the command (bad or missing arguments)."""


def missing_module_text(error):
    """The line for a module that convert needs and cannot import, naming
    the Debian package that brings it; None for any other import error."""
    name = (getattr(error, "name", None) or "").partition(".")[0]
    if not isinstance(error, ModuleNotFoundError) or name not in MODULE_PACKAGES:
        return None
    return f"convert needs the Python module {name}: install the Debian package {MODULE_PACKAGES[name]}"


def os_error_text(error):
    """An OSError in one line: the file, then the cause."""
    if error.strerror and error.filename:
        return f"{os.fsdecode(error.filename)}: {error.strerror}"
    return str(error)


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
        }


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

    rows, columns = (0, first.shape[1]), (0, first.shape[2])
    if bbox is not None:
        window = first.window_of_box(*bbox)
        if window is None:
            raise UsageError(f"the box holds no cell of the grid of {first.path}")
        rows, columns = window
    return Plan(heads, times, sources, rows, columns)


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
            "time": xr.Variable("time", plan.times, TIME_ATTRS),
            "lat": xr.Variable("lat", first.latitudes()[slice(*plan.rows)], LAT_ATTRS),
            "lon": xr.Variable("lon", first.longitudes()[slice(*plan.columns)], LON_ATTRS),
        },
        attrs=attrs,
    )


def _step_cells(source, part, rows, columns):
    return read_cells(source, [part], rows, columns)[0]


def _chunk_name(position):
    return f"{position}.0.0"


def _chunk_record(chunk_path):
    """(size, crc32) of a chunk file."""
    with open(chunk_path, "rb") as f:
        data = f.read()
    return len(data), zlib.crc32(data)


def _write_zarr_step(array_path, position, source, part, rows, columns):
    """Decodes one data part and writes it as chunk `position` of the rain
    array (on a dask worker); returns the chunk's (size, crc32)."""
    import numcodecs.blosc
    import zarr

    numcodecs.blosc.use_threads = False  # the cluster's workers are the parallelism
    cells = read_cells(source, [part], rows, columns)
    zarr.open_array(array_path, mode="r+", write_empty_chunks=True)[position : position + 1] = cells
    return _chunk_record(os.path.join(array_path, _chunk_name(position)))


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


class OutputLock:
    """The lock of one output, held while a conversion writes it. The lock
    file records the holder's pid and temporary file; a lock left by a
    killed run is free (the lock dies with its process), and the temporary
    it records is removed."""

    def __init__(self, final, log):
        directory, name = os.path.split(final)
        self.output = final
        self.path = os.path.join(directory, LOCK_PREFIX + name + LOCK_SUFFIX)
        self.log = log
        self.fd = None

    def __enter__(self):
        while True:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as error:
                if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                    os.close(fd)
                    raise
                holder = self._record(fd).get("pid", "unknown")
                os.close(fd)
                raise ConvertError(
                    f"{self.output} is being written by another conversion (pid {holder}); "
                    "wait for it to end"
                ) from None
            # Locked, but the file may have been removed by a holder that
            # finished meanwhile: lock the one that is at the path now.
            try:
                if os.path.samestat(os.fstat(fd), os.stat(self.path)):
                    break
            except FileNotFoundError:
                pass
            os.close(fd)
        self.fd = fd
        previous = self._record(fd)
        if previous is None:
            self._release(remove=False)
            raise ConvertError(f"{self.path} is in the way and is not a lock of this command's; remove it")
        left = previous.get("temporary")
        if left and os.path.lexists(left):
            os.unlink(left)
            self.log(f"mizorel: removed {left}, left by a conversion that was stopped")
        self._write({})
        return self

    def _record(self, fd):
        """What the lock file holds: {} when empty, None when it is not ours."""
        os.lseek(fd, 0, os.SEEK_SET)
        data = os.read(fd, 65536)
        if not data:
            return {}
        try:
            record = json.loads(data)
        except ValueError:
            return None
        return record if isinstance(record, dict) and LOCK_KEY in record else None

    def _write(self, record):
        data = json.dumps(dict(record, **{LOCK_KEY: 1, "pid": os.getpid()})).encode()
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, data, 0)
        os.fsync(self.fd)

    def record_temporary(self, path):
        """Records a temporary file before it is made."""
        self._write({"temporary": path})

    def _release(self, remove):
        if remove:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
        os.close(self.fd)
        self.fd = None

    def __exit__(self, *exc):
        self._release(remove=True)


def _remove_output(path):
    """Removes an output that --overwrite replaces."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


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


def _read_chunk_journal(store):
    """{position: (size, crc32)} as recorded; the last record of a position
    counts, and a line cut by an interruption is left out."""
    records = {}
    try:
        with open(os.path.join(store, CHUNK_JOURNAL), encoding="ascii", errors="replace") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return records
    for line in lines[:-1]:  # the last is empty, or cut short
        fields = line.split()
        if len(fields) == 3 and all(f.isdigit() for f in fields):
            position, size, crc = (int(f) for f in fields)
            records[position] = (size, crc)
    return records


def _verified_steps(store, array_dir, log):
    """The time steps whose chunk is as recorded when written; the chunks
    of the others (emptied, cut, or written but never recorded) are removed,
    to be written again."""
    records = _read_chunk_journal(store)
    kept, bad = set(), 0
    for position in sorted(_zarr_step_keys(array_dir)):
        chunk = os.path.join(array_dir, _chunk_name(position))
        try:
            good = records.get(position) == _chunk_record(chunk)
        except FileNotFoundError:
            continue
        if good:
            kept.add(position)
        else:
            os.unlink(chunk)
            bad += 1
    if bad:
        log(f"mizorel: {bad} chunks of {store} are not as recorded when written (or were never recorded); "
            "they are written again")
    return kept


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
        before = {name: json.dumps(version) for name, version in previous["inputs"]}
    except (TypeError, ValueError):
        return None
    now = {name: json.dumps(version) for name, version in fingerprint["inputs"]}
    if set(before) != set(now):
        return None
    changed = {path for path in now if now[path] != before[path]}
    return [i for i, (number, _) in enumerate(plan.sources) if plan.heads[number].path in changed]


def _check_not_input(plan, *outputs):
    local = [h for h in plan.heads if h.source.kind == "path"]
    inputs = {os.path.realpath(h.path) for h in local}
    for output in outputs:
        if os.path.realpath(output) in inputs:
            raise ConvertError(f"{output} is one of the input files")
        for head in local:
            if os.path.exists(output) and os.path.samefile(output, head.path):
                raise ConvertError(f"{output} is the input file {head.path}")


def _report_failures(failures, log):
    for error in failures:
        log(f"mizorel: {error}")


def _not_ours_text(out):
    return f"{out} exists and is not this conversion's output; remove it, choose another name or give --overwrite"


def _is_own_store(work):
    return os.path.isfile(os.path.join(work, STORE_MARKER))


def _prepare_zarr_work(plan, work, fingerprint, log):
    """Makes the partial store ready to take the missing chunks: kept when
    begun on this conversion, started again when begun on other inputs."""
    import numcodecs
    import xarray as xr

    previous = _read_plan_file(work) if os.path.exists(work) else None
    if os.path.lexists(work):
        if not os.path.isdir(work) or os.path.islink(work) or (os.listdir(work) and not _is_own_store(work)):
            raise ConvertError(f"{work} is in the way and is not a store of this command's; remove it")
    if os.path.exists(work) and previous != fingerprint:
        stale = _stale_steps(previous, fingerprint, plan)
        if stale is not None:
            # The same steps from the same files, some of them changed since
            # (a damaged file mended): their steps are written again. The
            # chunks go before the new plan does, so that an interruption in
            # between leaves no stale chunk taken for a written one.
            for i in stale:
                try:
                    os.unlink(os.path.join(work, "rain", _chunk_name(i)))
                except FileNotFoundError:
                    pass
            _write_plan_file(work, fingerprint)
            log(f"mizorel: some inputs changed since {work} was begun; their {len(stale)} time steps are "
                "written again")
        else:
            if previous is not None:
                log(f"mizorel: {work} was made from other inputs; starting it again")
            shutil.rmtree(work)
    if os.path.exists(work):
        return
    import dask.array

    os.mkdir(work)
    with open(os.path.join(work, STORE_MARKER), "w", encoding="utf-8") as f:
        f.write(f"a store being written by mizorel convert {__version__}\n")
    ds = skeleton_dataset(plan)
    shape = (ds.sizes["time"], ds.sizes["lat"], ds.sizes["lon"])
    chunks = (1, shape[1], shape[2])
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
    # returned writes of the rain cells are never run. ("w-" keeps the
    # marker: "w" would empty the directory first.)
    ds.to_zarr(work, mode="w-", compute=False, encoding=encoding, consolidated=False)
    _write_plan_file(work, fingerprint)


def convert_zarr(plan, out, client, log, overwrite=False):
    final = os.path.abspath(out.rstrip("/"))
    work = final + PARTIAL_SUFFIX
    _check_not_input(plan, final, work)
    fingerprint = plan.fingerprint()
    with OutputLock(final, log):
        if os.path.lexists(final):
            if os.path.isdir(final) and _read_plan_file(final) == fingerprint:
                log(f"mizorel: {out} is complete already")
                return 0
            if not overwrite:
                raise ConvertError(_not_ours_text(out))
        _prepare_zarr_work(plan, work, fingerprint, log)
        array_dir = os.path.join(work, "rain")
        done = _verified_steps(work, array_dir, log)
        todo = [i for i in range(len(plan.sources)) if i not in done]
        if done:
            log(f"mizorel: resuming {out}: {len(done)} of {len(plan.sources)} time steps are written")
        with open(os.path.join(work, CHUNK_JOURNAL), "a", encoding="ascii") as journal:

            def record(position, chunk):
                journal.write(f"{position} {chunk[0]} {chunk[1]}\n")
                journal.flush()

            failures = _run_steps(
                client,
                {
                    i: (_write_zarr_step, array_dir, i, plan.heads[plan.sources[i][0]].source, plan.sources[i][1],
                        plan.rows, plan.columns)
                    for i in todo
                },
                record,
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
        for name in (CHUNK_JOURNAL, STORE_MARKER):
            os.unlink(os.path.join(work, name))
        if os.path.lexists(final):
            _remove_output(final)  # --overwrite
        os.rename(work, final)
    return 0


def _run_steps(client, calls, on_result, total, already, in_flight=None):
    """Runs calls {key: (function, args...)} on the cluster, at most
    `in_flight` at a time, handing each result to on_result(key, result) on
    this process. Returns the errors of the calls whose part could not be
    read; any other error ends the run."""
    from distributed import as_completed

    progress = Progress(total, already, "mizorel convert")
    workers = max(len(client.scheduler_info().get("workers", {})), 1)
    in_flight = in_flight or max(4 * workers, 16)
    failures = []
    pending = iter(calls.items())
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


def _netcdf_plan(path):
    """The plan recorded in a NetCDF file this command wrote, else None."""
    import netCDF4

    try:
        with netCDF4.Dataset(path, "r") as nc:
            return json.loads(nc.getncattr(NETCDF_PLAN_ATTR))
    except (OSError, RuntimeError, AttributeError, ValueError):
        return None


def _write_failure(out, directory, error):
    """A ConvertError for a write that failed: the library's words, and the
    full disk when that is why (HDF5 reports it as an "HDF error")."""
    if isinstance(error, OSError):
        return ConvertError(f"cannot write {out}: {os_error_text(error)}")
    cause = str(error)
    try:
        fs = os.statvfs(directory)
        if fs.f_bavail * fs.f_frsize < 1 << 20:
            cause += "; the disk is full"
    except OSError:
        pass
    return ConvertError(f"cannot write {out}: {cause}")


def convert_netcdf(plan, out, client, log, overwrite=False):
    import netCDF4

    final = os.path.abspath(out)
    directory = os.path.dirname(final)
    _check_not_input(plan, final)
    fingerprint = plan.fingerprint()
    with OutputLock(final, log) as lock:
        if os.path.lexists(final):
            if _netcdf_plan(final) == fingerprint:
                log(f"mizorel: {out} is complete already")
                return 0
            if not overwrite:
                raise ConvertError(_not_ours_text(out))
        work = tempfile.mktemp(dir=directory, prefix="." + os.path.basename(final) + ".", suffix=PARTIAL_SUFFIX)
        lock.record_temporary(work)
        fd = os.open(work, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
        os.close(fd)
        try:
            attrs = {NETCDF_PLAN_ATTR: json.dumps(fingerprint)}
            dataset = skeleton_dataset(plan)
            dataset.attrs.update(attrs)
            dataset.to_netcdf(work, mode="w", format="NETCDF4", engine="netcdf4", encoding={"time": TIME_ENCODING})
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
                    {
                        position: (_step_cells, plan.heads[number].source, part, plan.rows, plan.columns)
                        for position, (number, part) in enumerate(plan.sources)
                    },
                    store,
                    len(plan.sources),
                    0,
                )
            if failures:
                _report_failures(failures, log)
                raise ConvertError(f"{len(failures)} time steps could not be read; {out} is not written")
            if os.path.lexists(final):
                _remove_output(final)  # --overwrite (a directory is not replaced by a rename)
            os.replace(work, final)
            work = None
        except RuntimeError as error:  # netCDF4's, for HDF5's failures
            raise _write_failure(out, directory, error) from None
        finally:
            if work is not None and os.path.lexists(work):
                os.unlink(work)
    return 0


def convert(paths, out, workers=None, scheduler=None, bbox=None, time_from=None, time_to=None, log=None,
            overwrite=False):
    """Converts the RAP files `paths` to `out` (a .zarr store or a .nc file)
    along one time axis. Returns 0; raises ConvertError, and ImportError for
    a module it needs (see missing_module_text). An existing output that
    this conversion did not make is replaced only with `overwrite`."""
    log = log or (lambda text: print(text, file=sys.stderr))
    fmt = output_format(out)
    if fmt is None:
        raise UsageError(f"{out}: the output's name must end in .zarr or .nc")
    if not paths:
        raise UsageError("no input files")
    for module in FORMAT_MODULES[fmt]:
        __import__(module)
    plan = make_plan([p if is_url(p) else os.path.abspath(p) for p in paths], bbox, time_from, time_to)
    client, cluster = _start_client(workers, scheduler)
    try:
        write = convert_zarr if fmt == "zarr" else convert_netcdf
        try:
            return write(plan, out, client, log, overwrite)
        except RapFileError:
            raise
        except OSError as error:
            raise _write_failure(out, os.path.dirname(os.path.abspath(out)), error) from None
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
