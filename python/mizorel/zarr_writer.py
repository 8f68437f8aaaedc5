"""The Zarr writer: every time step one chunk (1, lat, lon), written by the
dask workers into a store built under the name OUT.zarr.partial (marked as
this command's by STORE_MARKER) and renamed to OUT.zarr once every chunk is
written, so an interrupted store is never taken for a complete one. A rerun
resumes it, keeping the chunks whose size and checksum match those recorded
in CHUNK_JOURNAL when they were written. A finished store names what it was
made of in PLAN_FILE."""

import json
import os
import shutil
import zlib

import numpy as np

from ._version import __version__
from .cf import time_encoding
from .outputs import PARTIAL_SUFFIX, OutputLock, check_not_input, not_ours_text, remove_output
from .plan import ConvertError, skeleton_dataset, step_cells
from .runner import report_failures, run_steps


# Written into the store last when it is made; names what it is made of.
PLAN_FILE = ".mizorel-conversion.json"


# Written into a partial store first: a store that lacks it is not this
# command's to delete or resume.
STORE_MARKER = ".mizorel-partial-store"


# Of a partial store: "position size crc32" of each chunk as written.
CHUNK_JOURNAL = ".mizorel-chunks"


def _chunk_name(position):
    return f"{position}.0.0"


def _chunk_record(chunk_path):
    """(size, crc32) of a chunk file."""
    with open(chunk_path, "rb") as f:
        data = f.read()
    return len(data), zlib.crc32(data)


def _write_zarr_step(array_path, position, source, part, factor, rows, columns):
    """Decodes one data part and writes it as chunk `position` of the rain
    array (on a dask worker); returns the chunk's (size, crc32)."""
    import numcodecs.blosc
    import zarr

    numcodecs.blosc.use_threads = False  # the cluster's workers are the parallelism
    cells = step_cells(source, part, rows, columns, factor)
    zarr.open_array(array_path, mode="r+", write_empty_chunks=True)[position : position + 1] = cells
    return _chunk_record(os.path.join(array_path, _chunk_name(position)))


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
        ("time", "lat", "lon"), dask.array.empty(shape, chunks=chunks, dtype=np.int16),
        plan.rain_attrs()
    )
    encoding = {
        "time": time_encoding(plan.heads),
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
    check_not_input(plan, final, work)
    fingerprint = plan.fingerprint()
    with OutputLock(final, log):
        if os.path.lexists(final):
            if os.path.isdir(final) and _read_plan_file(final) == fingerprint:
                log(f"mizorel: {out} is complete already")
                return 0
            if not overwrite:
                raise ConvertError(not_ours_text(out))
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

            failures = run_steps(
                client,
                {
                    i: (_write_zarr_step, array_dir, i, *plan.step(i), plan.rows, plan.columns)
                    for i in todo
                },
                record,
                len(plan.sources),
                len(done),
            )
        if failures:
            report_failures(failures, log)
            raise ConvertError(
                f"{len(failures)} time steps could not be read; {work} holds the rest, and a rerun "
                "writes only what is missing"
            )
        import zarr

        zarr.consolidate_metadata(work)
        for name in (CHUNK_JOURNAL, STORE_MARKER):
            os.unlink(os.path.join(work, name))
        if os.path.lexists(final):
            remove_output(final)  # --overwrite
        os.rename(work, final)
    return 0
