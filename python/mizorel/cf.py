"""The CF attributes and encodings of the variables that the xarray backend
gives and that convert writes: one place for both."""

import numpy as np

from . import _reader
from ._version import __version__

CONVENTIONS = "CF-1.8"
# A missing cell as stored (int16), and the fill value written.
FILL_VALUE = np.int16(-1)

RAIN_ATTRS = {
    "long_name": "cell value of the RAP file (its level table's value for the cell)",
    "comment": "Values as the file's level table gives them, in the file's unit; "
    "negative cells (no observation) are -1, the fill value.",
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


def rain_attrs(head):
    """The attributes of rain: for RAP's values, which carry no unit, what
    they are; for GRIB2 the unit its parameter states, as the library names
    it for every front end."""
    if head.format == "rap":
        return dict(RAIN_ATTRS)
    attrs = {k: head.unit[k] for k in ("standard_name", "long_name", "units") if head.unit[k]}
    if not head.unit["standard_name"]:
        category, number = head.parameter
        attrs["long_name"] = f"GRIB2 parameter {category}.{number} of discipline 0: {head.unit['long_name']}"
    attrs["comment"] = GRIB2_COMMENT
    return attrs


def time_attrs(heads, encoded=False):
    """The time's attributes over files' heads: with encoded, the CF units
    of minute counts, in UTC when every file states UTC; else the files'
    clock, said to be no UTC."""
    utc = all(head.time_units.endswith("UTC") for head in heads)
    attrs = dict(TIME_ATTRS)
    if not utc:
        attrs["comment"] = _reader.TIME_ZONE_UNSTATED_COMMENT
    if encoded:
        attrs.update(units=heads[0].time_units if utc else TIME_UNITS, calendar=TIME_CALENDAR)
    return attrs


def time_encoding(heads):
    """How convert writes the time: int64 minutes since 1970, in UTC when
    every input states UTC."""
    return dict(TIME_ENCODING, units=time_attrs(heads, encoded=True)["units"])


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
