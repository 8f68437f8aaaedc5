"""The NetCDF writer: the dask workers decode the time steps of each block
and compress its chunks as HDF5's filters would (shuffle, then deflate);
this process writes those chunks whole into the file (HDF5's direct chunk
write, through h5py), a temporary beside OUT.nc that is renamed into place
when complete. Without h5py the workers hand over the cells and this
process compresses them (netCDF4), one at a time. A finished file names
what it was made of in its NETCDF_PLAN_ATTR attribute."""

import json
import os
import tempfile
import zlib

import numpy as np

from ._errors import RapFileError
from .cf import COORDINATE_ENCODING, FILL_VALUE
from .outputs import PARTIAL_SUFFIX, OutputLock, check_not_input, not_ours_text, remove_output, write_failure
from .outputs import check_overwritable
from .plan import ConvertError, block_cells, skeleton_dataset, work_groups
from .runner import report_failures, run_steps, worker_count

# The deflate level of the rain chunks.
DEFLATE_LEVEL = 4


# The global attribute of a NetCDF file this command wrote: PLAN_FILE's text.
NETCDF_PLAN_ATTR = "mizorel_conversion"


def _chunks_of(cells, first, chunks):
    """The chunks (offset, int16 array of the chunk's full shape) of a
    block of cells starting at time step `first`: HDF5 stores an edge chunk
    whole, its cells beyond the array unused (here the fill value)."""
    t, y, x = chunks
    out = []
    for row in range(0, cells.shape[1], y):
        for col in range(0, cells.shape[2], x):
            tile = cells[:, row : row + y, col : col + x]
            if tile.shape != (t, y, x):
                full = np.full((t, y, x), FILL_VALUE, dtype=np.int16)
                full[: tile.shape[0], : tile.shape[1], : tile.shape[2]] = tile
                tile = full
            out.append(((first, row, col), tile))
    return out


def _compressed(tile):
    """A chunk's bytes through HDF5's shuffle filter, then deflate (zlib)."""
    planes = np.ascontiguousarray(tile, dtype="<i2").view(np.uint8).reshape(-1, 2).T
    return zlib.compress(planes.tobytes(), DEFLATE_LEVEL)


def _netcdf_blocks(blocks, rows, columns, chunks, compress):
    """The chunks of each block (first, end, steps) (on a dask worker):
    compressed, or as cells; and the errors of blocks whose parts could
    not be read."""
    out, failures = [], []
    for first, _, steps in blocks:
        try:
            cells = block_cells(steps, rows, columns)
        except RapFileError as error:
            failures.append(error)
            continue
        if compress:
            out.extend((offset, _compressed(tile)) for offset, tile in _chunks_of(cells, first, chunks))
            del cells  # before the next block is read: a step is held once
        else:
            out.append((first, cells))
    return out, failures


def _direct_chunk_write():
    try:
        import h5py  # noqa: F401
    except ImportError:
        return False
    return True


def _netcdf_plan(path):
    """The plan recorded in a NetCDF file this command wrote, else None."""
    import netCDF4

    try:
        with netCDF4.Dataset(path, "r") as nc:
            return json.loads(nc.getncattr(NETCDF_PLAN_ATTR))
    except (OSError, RuntimeError, AttributeError, ValueError):
        return None


class _rain_writer:
    """Writes rain's chunks into the file at path: compressed chunks whole
    (h5py), or blocks of cells (netCDF4 compresses them)."""

    def __init__(self, path, direct):
        self.path, self.direct = path, direct

    def __enter__(self):
        if self.direct:
            import h5py

            self.file = h5py.File(self.path, "r+")
            chunk_id = self.file["rain"].id
            return lambda offset, data: chunk_id.write_direct_chunk(offset, data)
        import netCDF4

        self.file = netCDF4.Dataset(self.path, "a")
        rain = self.file["rain"]
        rain.set_auto_maskandscale(False)

        def store(first, cells):
            rain[first : first + cells.shape[0], :, :] = cells

        return store

    def __exit__(self, kind, error, trace):
        if error is None:
            self.file.close()
            return
        # A failed write (a full disk): the temporary is given up. Emptied
        # first, so that HDF5 can flush and close it now, in order, rather
        # than fail at the interpreter's exit.
        try:
            os.truncate(self.path, 0)
        except OSError:
            pass
        try:
            self.file.close()
        except Exception:  # the write's own error is the one told
            pass


def convert_netcdf(plan, out, client, log, overwrite=False):
    import netCDF4

    final = os.path.abspath(out)
    directory = os.path.dirname(final)
    check_not_input(plan, final)
    fingerprint = plan.fingerprint()
    with OutputLock(final, log) as lock:
        if os.path.lexists(final):
            if _netcdf_plan(final) == fingerprint:
                log(f"mizorel: {out} is complete already")
                return 0
            if not overwrite:
                raise ConvertError(not_ours_text(out))
            check_overwritable(out, final, lambda path: _netcdf_plan(path) is not None)
        work = tempfile.mktemp(dir=directory, prefix="." + os.path.basename(final) + ".", suffix=PARTIAL_SUFFIX)
        lock.record_temporary(work)
        fd = os.open(work, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
        os.close(fd)
        try:
            attrs = {NETCDF_PLAN_ATTR: json.dumps(fingerprint)}
            dataset = skeleton_dataset(plan)
            dataset.attrs.update(attrs)
            encoding = {name: COORDINATE_ENCODING for name in dataset.coords}
            dataset.to_netcdf(work, mode="w", format="NETCDF4", engine="netcdf4", encoding=encoding)
            with netCDF4.Dataset(work, "a") as nc:
                rain = nc.createVariable(
                    "rain", "i2", ("time", "lat", "lon"), zlib=True, complevel=DEFLATE_LEVEL, shuffle=True,
                    chunksizes=plan.chunks, fill_value=FILL_VALUE,
                )
                # The non-dimension coordinates (part_attribute, spatial_ref),
                # not the bounds of one.
                bounds = {v.attrs.get("bounds") for v in dataset.coords.values()}
                others = sorted(name for name in dataset.coords
                                if name not in ("time", "lat", "lon") and name not in bounds)
                rain.setncatts(dict(plan.rain_attrs(), coordinates=" ".join(others)))
                rain.set_auto_maskandscale(False)  # the cells are written as stored, level values
            direct = _direct_chunk_write()
            unread = []
            with _rain_writer(work, direct) as store:

                def write(_, result):
                    chunks, errors = result
                    for offset, data in chunks:
                        store(offset, data)
                    unread.extend(errors)

                failures = run_steps(
                    client,
                    {
                        k: (_netcdf_blocks, group, plan.rows, plan.columns, plan.chunks, direct)
                        for k, group in enumerate(work_groups(plan, range(len(plan.blocks())),
                                                              worker_count(client)))
                    },
                    write,
                    len(plan.sources),
                    0,
                    steps_of=lambda call: sum(end - first for first, end, _ in call[1]),
                )
            failures += unread
            if failures:
                report_failures(failures, log)
                raise ConvertError(f"{len(failures)} time steps could not be read; {out} is not written")
            if os.path.lexists(final):
                remove_output(final)  # --overwrite (a directory is not replaced by a rename)
            os.replace(work, final)
            work = None
            log(plan.summary(out))
        except RuntimeError as error:  # netCDF4's, for HDF5's failures
            raise write_failure(out, directory, error) from None
        finally:
            if work is not None and os.path.lexists(work):
                os.unlink(work)
    return 0
