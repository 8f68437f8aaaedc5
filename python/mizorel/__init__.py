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


def total(data, window, zone="JST", period=None):
    """The rainfall totals of fixed windows ("Nh" or "day"): see mizorel.totals.total."""
    from .totals import total as fixed

    return fixed(data, window, zone=zone, period=period)


def max_total(data, window, zone="JST", period=None):
    """The greatest N-hour total ("Nh") in each cell: see mizorel.totals.max_total."""
    from .totals import max_total as greatest

    return greatest(data, window, zone=zone, period=period)


# TERMS: {name: meaning} of every attribute name the head's fields go by.
__all__ = ["FileChangedError", "RapFileError", "RapHead", "FileStamp", "TERMS", "__version__", "is_rap_file", "open_dataset", "read_cells", "read_head",
           "total", "max_total"]
