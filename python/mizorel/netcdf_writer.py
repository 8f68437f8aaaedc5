"""The NetCDF writer: the dask workers decode the time steps, this process
writes them, one chunk (1, lat, lon) each, into a temporary file beside
OUT.nc that is renamed into place when complete. A finished file names what
it was made of in its NETCDF_PLAN_ATTR attribute."""

import json
import os
import tempfile

import numpy as np

from .cf import time_encoding
from .outputs import PARTIAL_SUFFIX, OutputLock, check_not_input, not_ours_text, remove_output, write_failure
from .plan import ConvertError, skeleton_dataset, step_cells
from .runner import report_failures, run_steps


# The global attribute of a NetCDF file this command wrote: PLAN_FILE's text.
NETCDF_PLAN_ATTR = "mizorel_conversion"


def _step_cells(source, part, rows, columns, factor):
    return step_cells(source, part, rows, columns, factor)[0]


def _step_arguments(plan, position):
    source, part, factor = plan.step(position)
    return source, part, plan.rows, plan.columns, factor


def _netcdf_plan(path):
    """The plan recorded in a NetCDF file this command wrote, else None."""
    import netCDF4

    try:
        with netCDF4.Dataset(path, "r") as nc:
            return json.loads(nc.getncattr(NETCDF_PLAN_ATTR))
    except (OSError, RuntimeError, AttributeError, ValueError):
        return None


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
        work = tempfile.mktemp(dir=directory, prefix="." + os.path.basename(final) + ".", suffix=PARTIAL_SUFFIX)
        lock.record_temporary(work)
        fd = os.open(work, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
        os.close(fd)
        try:
            attrs = {NETCDF_PLAN_ATTR: json.dumps(fingerprint)}
            dataset = skeleton_dataset(plan)
            dataset.attrs.update(attrs)
            dataset.to_netcdf(work, mode="w", format="NETCDF4", engine="netcdf4", encoding={"time": time_encoding(plan.heads)})
            with netCDF4.Dataset(work, "a") as nc:
                nlat, nlon = plan.rows[1] - plan.rows[0], plan.columns[1] - plan.columns[0]
                rain = nc.createVariable(
                    "rain", "i2", ("time", "lat", "lon"), zlib=True, complevel=4, shuffle=True,
                    chunksizes=(1, nlat, nlon), fill_value=np.int16(-1),
                )
                rain.setncatts(plan.rain_attrs())
                rain.set_auto_maskandscale(False)  # the cells are written as stored, level values

                def store(position, cells):
                    rain[position, :, :] = cells

                failures = run_steps(
                    client,
                    {
                        position: (_step_cells, *_step_arguments(plan, position))
                        for position in range(len(plan.sources))
                    },
                    store,
                    len(plan.sources),
                    0,
                )
            if failures:
                report_failures(failures, log)
                raise ConvertError(f"{len(failures)} time steps could not be read; {out} is not written")
            if os.path.lexists(final):
                remove_output(final)  # --overwrite (a directory is not replaced by a rename)
            os.replace(work, final)
            work = None
        except RuntimeError as error:  # netCDF4's, for HDF5's failures
            raise write_failure(out, directory, error) from None
        finally:
            if work is not None and os.path.lexists(work):
                os.unlink(work)
    return 0
