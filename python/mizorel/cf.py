"""The CF attributes and encodings of the variables that the xarray backend
gives and that convert writes: one place for both."""

import numpy as np

from ._version import __version__

CONVENTIONS = "CF-1.8"
# A missing cell as stored (int16), and the fill value written.
FILL_VALUE = np.int16(-1)

RAIN_ATTRS = {
    "long_name": "cell value of the RAP file (its level table's value for the cell)",
    "comment": "Values as the file's level table gives them, in the file's unit; "
    "negative cells (no observation) are -1, the fill value.",
}
# Of a GRIB2 file, by what its parameter says the values are.
QUANTITY_ATTRS = {
    "rain_rate": {
        "standard_name": "lwe_precipitation_rate",
        "long_name": "precipitation rate",
        "units": "mm h-1",
    },
    "rain_amount": {
        "standard_name": "lwe_thickness_of_precipitation_amount",
        "long_name": "precipitation amount",
        "units": "mm",
    },
}
GRIB2_COMMENT = ("Values of the field's level: its representative value times 10^-D; "
                 "level 0 (missing) is -1 as stored, NaN decoded.")
TIME_ATTRS = {"standard_name": "time", "long_name": "time stamp of the data part", "axis": "T"}
# The time stamps as numbers (decode_times=False, and in written outputs).
TIME_UNITS = "minutes since 1970-01-01 00:00:00"
TIME_CALENDAR = "proleptic_gregorian"
TIME_ENCODING = {"units": TIME_UNITS, "calendar": TIME_CALENDAR, "dtype": "int64"}
# Impossible stamps as numbers: NaT's own int64.
TIME_FILL = np.iinfo(np.int64).min
LAT_ATTRS = {
    "standard_name": "latitude",
    "long_name": "latitude of the cell centres",
    "units": "degrees_north",
    "axis": "Y",
}
LON_ATTRS = {
    "standard_name": "longitude",
    "long_name": "longitude of the cell centres",
    "units": "degrees_east",
    "axis": "X",
}
PART_ATTRIBUTE_ATTRS = {"long_name": "part attribute of the data part's index entry"}
GEOMETRY_UNIT_TEXT = "micro-degrees; row j lies at rap_lat0 - j * rap_dlat, column i at rap_lon0 + i * rap_dlon"


def rain_attrs(quantity, parameter=None):
    """The attributes of rain for parts of one quantity ("level" for RAP's
    values, which carry no unit)."""
    if quantity == "level":
        return dict(RAIN_ATTRS)
    if quantity in QUANTITY_ATTRS:
        return dict(QUANTITY_ATTRS[quantity], comment=GRIB2_COMMENT)
    category, number = parameter or (None, None)
    return {"long_name": f"GRIB2 parameter {category}.{number} of discipline 0", "comment": GRIB2_COMMENT}


def time_attrs(head):
    """The time's attributes; a GRIB2 file's times are UTC, as it says."""
    if head.format == "grib2":
        return dict(TIME_ATTRS, long_name="time of the field (UTC)")
    return dict(TIME_ATTRS)


def head_attrs(head):
    """The global attributes of a file's head: the conventions, the source
    and the grid as stored (micro-degrees) with the level table."""
    attrs = {
        "Conventions": CONVENTIONS,
        "source": f"JMA {head.format.upper()} file read by mizorel {__version__}",
        "rap_nx": int(head.nx),
        "rap_ny": int(head.ny),
        "rap_lat0": int(head.lat0),
        "rap_lon0": int(head.lon0),
        "rap_dlat": int(head.dlat),
        "rap_dlon": int(head.dlon),
        "rap_geometry_unit": GEOMETRY_UNIT_TEXT,
    }
    if head.format == "rap":
        attrs["rap_levels"] = np.asarray(head.levels, dtype=np.int16)
    return attrs
