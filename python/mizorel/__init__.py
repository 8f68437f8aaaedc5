"""RAP files, the gridded rainfall files of the Japan Meteorological Agency
whose head begins with "JMARAP", and JMA's GRIB2 files of the same product,
for xarray.

``xarray.open_dataset("x.RAP")`` opens one through this package's backend
(engine ``mizorel``); ``python3 -m mizorel convert`` turns files into Zarr or
NetCDF along one time axis.
"""

from ._errors import FileChangedError, RapFileError
from ._version import __version__
from .cf import TERMS
from .rapfile import FileStamp, RapHead, is_rap_file, read_cells, read_head


def open_dataset(path, **kwargs):
    """``xarray.open_dataset(path, engine="mizorel", **kwargs)``."""
    import xarray

    return xarray.open_dataset(path, engine="mizorel", **kwargs)


def __getattr__(name):
    # total, max_total and TotalWarning come from mizorel.totals, imported
    # (with xarray) when first asked for.
    if name in ("total", "max_total", "TotalWarning"):
        from . import totals

        return getattr(totals, name)
    # zonal from mizorel.zones, the same way.
    if name == "zonal":
        from .zones import zonal

        return zonal
    raise AttributeError(f"module 'mizorel' has no attribute {name!r}")


# TERMS: {name: meaning} of every attribute name the head's fields go by.
__all__ = ["FileChangedError", "RapFileError", "RapHead", "FileStamp", "TERMS", "__version__", "is_rap_file", "open_dataset", "read_cells", "read_head",
           "total", "max_total", "TotalWarning", "zonal"]
