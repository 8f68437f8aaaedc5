"""Conversion of RAP files to one Zarr store or NetCDF file along one time
axis, with a dask cluster doing the decoding (and, for Zarr, the writing).

Inputs are paths or URLs (read through fsspec, by the workers themselves,
so no shared file system is needed). Every time step is one chunk (1, lat,
lon). The parts: plan (what is written, checked first), outputs (the lock
and what every output shares), zarr_writer and netcdf_writer, and runner
(the dask cluster). An existing output that this conversion did not make
is left alone unless overwriting is asked for.
"""

import os
import sys

from .netcdf_writer import convert_netcdf
from .outputs import os_error_text, write_failure
from .plan import ConvertError, UsageError, make_plan, output_format, parse_bbox, parse_time
from .rapfile import is_url
from .runner import start_client
from .zarr_writer import convert_zarr
from ._errors import RapFileError

__all__ = ["ConvertError", "UsageError", "convert", "make_plan", "missing_module_text", "os_error_text",
           "output_format", "parse_bbox", "parse_time"]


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


def missing_module_text(error):
    """The line for a module that convert needs and cannot import, naming
    the Debian package that brings it; None for any other import error."""
    name = (getattr(error, "name", None) or "").partition(".")[0]
    if not isinstance(error, ModuleNotFoundError) or name not in MODULE_PACKAGES:
        return None
    return f"convert needs the Python module {name}: install the Debian package {MODULE_PACKAGES[name]}"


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
    client, cluster = start_client(workers, scheduler)
    try:
        write = convert_zarr if fmt == "zarr" else convert_netcdf
        try:
            return write(plan, out, client, log, overwrite)
        except RapFileError:
            raise
        except OSError as error:
            raise write_failure(out, os.path.dirname(os.path.abspath(out)), error) from None
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
