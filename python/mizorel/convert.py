"""Conversion of RAP files to one Zarr store or NetCDF file along one time
axis, with a dask cluster doing the decoding (and, for Zarr, the writing).

Inputs are paths or URLs (read through fsspec, by the workers themselves,
so no shared file system is needed). The chunks are the plan's (--chunks):
one step a chunk, or many steps of small tiles. The parts: plan (what is written, checked first), outputs (the lock
and what every output shares), zarr_writer and netcdf_writer, and runner
(the dask cluster). An existing output that this conversion did not make
is left alone unless overwriting is asked for.
"""

import os
import sys

from .netcdf_writer import convert_netcdf
from .outputs import os_error_text, write_failure
from . import _reader
from .plan import (DEFAULT_CHUNKS, ConvertError, UsageError, make_plan, output_format, parse_bbox, parse_chunks,
                   parse_time)
from .declarations import CONVERT_NAMES, declarations, unpatterned
from .rapfile import is_url
from .runner import start_client
from .zarr_writer import convert_zarr
from ._errors import RapFileError

__all__ = ["ConvertError", "UsageError", "convert", "make_plan", "missing_module_text", "os_error_text",
           "output_format", "parse_bbox", "parse_chunks", "parse_datum", "parse_declarations", "parse_geometry",
           "parse_time", "parse_unit",
           "parse_zone"]


def parse_zone(text):
    """A zone declaration as the library takes it (JST, UTC, +09:00)."""
    try:
        return _reader.zone_text(text)
    except ValueError as error:
        raise UsageError(f"--zone {error}") from None


def parse_datum(text):
    """A datum declaration as the library takes it (tokyo, wgs84, auto)."""
    from .place import check_datum

    try:
        return check_datum(text)
    except ValueError:
        raise UsageError(f"--datum {text!r}: the datum is tokyo, wgs84 or auto") from None


def parse_geometry(text):
    """mesh or stored."""
    from .place import check_geometry

    try:
        return check_geometry(text)
    except ValueError:
        raise UsageError(f"--geometry {text!r}: the geometry is mesh (the exact JIS X 0410 mesh where the grid "
                         "is one) or stored (the files' micro-degrees)") from None


def parse_unit(text):
    """A unit declaration as the library takes it (raw, mm/h, 0.1 mm/h)."""
    try:
        _reader.unit_of(text)
    except ValueError as error:
        raise UsageError(f"--unit {error}") from None
    return text


def parse_declarations(units, zones, periods):
    """--unit, --zone and --period (lists of "VALUE" or "VALUE@GLOB"),
    checked by the library's grammar; returns them, and the zone that
    --from and --to are read in: the one given without a glob, else UTC
    when zones are given by glob (the output's times are then UTC), else
    none."""
    try:
        declarations(units, zones, periods, CONVERT_NAMES)
    except ValueError as error:
        raise UsageError(str(error)) from None
    frame = unpatterned(zones)
    if frame is None and zones:
        frame = "UTC"
    return units or None, zones or None, periods or None, parse_zone(frame) if frame is not None else None


def _damaged_of(source):
    """{part: reason} of a file's parts (the steps of its grid) the decode
    refuses (on a worker)."""
    import os as _os

    grid = source.grid
    return {int(p): _os.fsdecode(r) for p, r in source.read(lambda reader: reader.damaged(
        list(range(reader.head(None, grid)["n_parts"])), grid))}


def _finder(client):
    """find_damaged for make_plan: every file walked whole by a worker."""

    def find(heads):
        futures = client.map(_damaged_of, [head.source for head in heads], pure=False)
        return dict(enumerate(client.gather(futures)))

    return find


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
            overwrite=False, unit=None, zone=None, chunks=None, damaged="fail", history="", period=None,
            datum=None, geometry=None, group=None):
    """Converts the RAP files `paths` to `out` (a .zarr store or a .nc file)
    along one time axis. Returns 0; raises ConvertError, and ImportError for
    a module it needs (see missing_module_text). An existing output that
    this conversion did not make is replaced only with `overwrite`. unit,
    zone, period (each a value, "VALUE@GLOB" or a list), chunks (None: the
    format's default) and damaged as the command's --unit, --zone,
    --period, --chunks and --damaged; time_from and time_to from
    parse_time in that zone; datum and geometry as --datum and --geometry
    (the backend's datum= and geometry=); group the grid of files of
    several (--group)."""
    log = log or (lambda text: print(text, file=sys.stderr))
    fmt = output_format(out)
    if fmt is None:
        raise UsageError(f"{out}: the output's name must end in .zarr or .nc")
    if not paths:
        raise UsageError("no input files")
    for module in FORMAT_MODULES[fmt]:
        __import__(module)
    names = [p if is_url(p) else os.path.abspath(p) for p in paths]
    chunks = chunks or DEFAULT_CHUNKS[fmt]
    cluster_of = []  # the client and its cluster, once started

    def client():
        if not cluster_of:
            cluster_of.append(start_client(workers, scheduler))
        return cluster_of[0][0]

    try:
        plan = make_plan(names, bbox, time_from, time_to, unit=unit, zone=zone, chunks=chunks, damaged=damaged,
                         find_damaged=lambda heads: _finder(client())(heads), history=history, period=period,
                         datum=datum, geometry=geometry, group=group)
        write = convert_zarr if fmt == "zarr" else convert_netcdf
        try:
            return write(plan, out, client(), log, overwrite)
        except RapFileError:
            raise
        except OSError as error:
            raise write_failure(out, os.path.dirname(os.path.abspath(out)), error) from None
    finally:
        for started, cluster in cluster_of:
            started.close()
            if cluster is not None:
                cluster.close()
