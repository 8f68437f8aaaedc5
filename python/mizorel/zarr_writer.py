"""The Zarr writer: the chunks of each block of time steps (the plan's
chunks along time, all of their tiles) decoded, compressed and written by
one dask worker, into a store built under the name OUT.zarr.partial
(marked as this command's by STORE_MARKER) and renamed to OUT.zarr once
every block is written, so an interrupted store is never taken for a
complete one. A rerun resumes it, keeping the blocks whose chunks' size and
checksum match those recorded in CHUNK_JOURNAL when they were written. A
finished store names what it was made of in PLAN_FILE."""

import json
import os
import shutil
import zlib

import numpy as np

from ._version import __version__
from .cf import COORDINATE_ENCODING
from .outputs import PARTIAL_SUFFIX, OutputLock, check_not_input, not_ours_text, remove_output
from .outputs import check_overwritable
from .plan import ConvertError, block_cells, skeleton_dataset, work_groups
from .runner import report_failures, run_steps, worker_count
from ._errors import RapFileError


# Written into the store last when it is made; names what it is made of.
PLAN_FILE = ".mizorel-conversion.json"


# Written into a partial store first: a store that lacks it is not this
# command's to delete or resume.
STORE_MARKER = ".mizorel-partial-store"


# Of a partial store: "position size crc32" of each chunk as written.
CHUNK_JOURNAL = ".mizorel-chunks"


def _block_chunks(array_dir, block):
    """The chunk files of time block `block`, in name order."""
    prefix = f"{block}."
    try:
        names = os.listdir(array_dir)
    except FileNotFoundError:
        return []
    return sorted(n for n in names if n.startswith(prefix) and n[len(prefix):].replace(".", "").isdigit())


def _block_record(array_dir, block):
    """(size, crc32) of a block's chunk files, one after the other in name order."""
    size, crc = 0, 0
    for name in _block_chunks(array_dir, block):
        with open(os.path.join(array_dir, name), "rb") as f:
            data = f.read()
        size += len(data)
        crc = zlib.crc32(data, crc)
    return size, crc


def _write_zarr_blocks(array_path, blocks, rows, columns):
    """Decodes the steps of each block (first, end, steps) and writes its
    chunks, compressed here (on a dask worker); returns (block number,
    (size, crc32)) of each written, and the errors of the blocks whose
    parts could not be read."""
    import numcodecs.blosc
    import zarr

    numcodecs.blosc.use_threads = False  # the cluster's workers are the parallelism
    array = zarr.open_array(array_path, mode="r+", write_empty_chunks=True)
    records, failures = [], []
    for first, end, steps in blocks:
        try:
            cells = block_cells(steps, rows, columns)
        except RapFileError as error:  # this block only: the others are written
            failures.append(error)
            continue
        array[first:end] = cells
        del cells  # before the next block is read: a step is held once
        number = first // array.chunks[0]
        records.append((number, _block_record(array_path, number)))
    return records, failures


def _zarr_block_keys(array_dir):
    """The time blocks of which a chunk is in the store."""
    done = set()
    try:
        names = os.listdir(array_dir)
    except FileNotFoundError:
        return done
    for name in names:
        fields = name.split(".")
        if len(fields) == 3 and all(f.isdigit() for f in fields):
            done.add(int(fields[0]))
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


def _verified_blocks(store, array_dir, log):
    """The time blocks whose chunks are as recorded when written; the
    chunks of the others (emptied, cut, or written but never recorded) are
    removed, to be written again."""
    records = _read_chunk_journal(store)
    kept, bad = set(), 0
    for block in sorted(_zarr_block_keys(array_dir)):
        if records.get(block) == _block_record(array_dir, block):
            kept.add(block)
            continue
        for name in _block_chunks(array_dir, block):
            os.unlink(os.path.join(array_dir, name))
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
    steps = [i for i, (number, _) in enumerate(plan.sources) if plan.heads[number].path in changed]
    return sorted({i // plan.chunks[0] for i in steps}), len(steps)


def _is_own_store(work):
    return os.path.isfile(os.path.join(work, STORE_MARKER))


def _prepare_zarr_work(plan, work, fingerprint, log):
    """Makes the partial store ready to take the missing chunks: kept when
    begun on this conversion, started again when begun on other inputs."""
    import numcodecs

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
            blocks, steps = stale
            array_dir = os.path.join(work, "rain")
            for block in blocks:
                for name in _block_chunks(array_dir, block):
                    os.unlink(os.path.join(array_dir, name))
            _write_plan_file(work, fingerprint)
            log(f"mizorel: some inputs changed since {work} was begun; their {steps} time steps are "
                "written again")
        else:
            if previous is not None:
                log(f"mizorel: {work} was made from other inputs; starting it again")
            shutil.rmtree(work)
    if os.path.exists(work):
        return
    import zarr

    os.mkdir(work)
    with open(os.path.join(work, STORE_MARKER), "w", encoding="utf-8") as f:
        f.write(f"a store being written by mizorel convert {__version__}\n")
    ds = skeleton_dataset(plan)
    # The coordinates and the attributes through xarray ("w-" keeps the
    # marker: "w" would empty the directory first); the rain array, whose
    # chunks the workers write, straight through zarr, with what xarray
    # would give it. (Through xarray it would be a dask array never
    # computed, and dask.array takes a third of a second to import.)
    ds.to_zarr(work, mode="w-", encoding={name: COORDINATE_ENCODING for name in ds.coords}, consolidated=False)
    group = zarr.open_group(work, mode="r+")
    if "coordinates" in group.attrs:  # the coordinates that no variable named: rain's
        del group.attrs["coordinates"]
    rain = group.create_dataset(
        "rain",
        shape=(ds.sizes["time"], ds.sizes["lat"], ds.sizes["lon"]),
        chunks=plan.chunks,
        dtype=np.int16,
        compressor=numcodecs.Blosc(cname="zstd", clevel=3, shuffle=numcodecs.Blosc.SHUFFLE),
        fill_value=np.int16(-1),
        order="C",
        filters=None,
    )
    attrs = {"_ARRAY_DIMENSIONS": ["time", "lat", "lon"], **plan.rain_attrs()}
    others = sorted(name for name in ds.coords if name not in ("time", "lat", "lon"))
    if others:
        attrs["coordinates"] = " ".join(others)
    rain.attrs.update({k: v.item() if isinstance(v, np.generic) else v for k, v in attrs.items()})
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
            from .netcdf_writer import _netcdf_plan

            check_overwritable(out, final, lambda path: _netcdf_plan(path) is not None)
        _prepare_zarr_work(plan, work, fingerprint, log)
        array_dir = os.path.join(work, "rain")
        done = _verified_blocks(work, array_dir, log)
        blocks = plan.blocks()
        todo = [b for b in range(len(blocks)) if b not in done]
        if done:
            written = sum(blocks[b][1] - blocks[b][0] for b in done)
            log(f"mizorel: resuming {out}: {written} of {len(plan.sources)} time steps are written")
        with open(os.path.join(work, CHUNK_JOURNAL), "a", encoding="ascii") as journal:

            unread = []

            def record(_, result):
                records, errors = result
                for block, chunk in records:
                    journal.write(f"{block} {chunk[0]} {chunk[1]}\n")
                journal.flush()
                unread.extend(errors)

            failures = run_steps(
                client,
                {
                    k: (_write_zarr_blocks, array_dir, group, plan.rows, plan.columns)
                    for k, group in enumerate(work_groups(plan, todo, worker_count(client)))
                },
                record,
                len(plan.sources),
                len(plan.sources) - sum(blocks[b][1] - blocks[b][0] for b in todo),
                steps_of=lambda call: sum(end - first for first, end, _ in call[2]),
            )
            failures += unread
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
    log(plan.summary(out))
    return 0
