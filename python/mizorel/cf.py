"""The CF attributes and encodings of the variables that the xarray backend
gives and that convert writes: one place for both. The head's own fields
are named as the library names them for every front end (the vocabulary,
mizorel.TERMS), geometry in degrees."""

import numpy as np

from . import _reader
from ._version import __version__

CONVENTIONS = "CF-1.8"
# A missing cell as stored (int16), and the fill value written.
FILL_VALUE = np.int16(-1)

RAW_LEVEL_COMMENT = ("Level values as the file's level table gives them: the file states no unit, and none "
                     "was declared (declare one with unit=, or convert --unit, e.g. '0.1 mm/h'); negative "
                     "cells (no observation) are -1, the fill value.")
DECLARED_COMMENT = ("Level values of the file times {scale:g}{offset}, the unit declared for files that state "
                    "none ({declaration!r}); cells with no observation are missing.")
GRIB2_COMMENT = ("Values of the field's level: its representative value times 10^-D; "
                 "level 0 (missing) is -1 as stored, NaN decoded.")
DAMAGED_COMMENT = "time steps of parts the decode refused, masked (all cells missing): {}"
TIME_ATTRS = {"standard_name": "time", "long_name": "time stamp of the data part", "axis": "T"}
# The bounds of each time step's interval (with a known period): the N
# minutes that end at its time.
TIME_BOUNDS = "time_bnds"
BOUNDS_DIM = "bnds"
TIME_BOUNDS_ATTRS = {"long_name": "the interval each value covers: the minutes that end at its time"}
# The library's unit declarations of the CF units the backend gives.
UNIT_DECLARATIONS = {"mm": "mm", "mm h-1": "mm/h", "1": "raw"}
# The time stamps as numbers (decode_times=False, and in written outputs).
TIME_UNITS = "minutes since 1970-01-01 00:00:00"
TIME_CALENDAR = "proleptic_gregorian"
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
# Coordinates carry no fill value: every one of them is a value.
COORDINATE_ENCODING = {"_FillValue": None}
PART_ATTRIBUTE = "part_attribute"
PART_ATTRIBUTE_ATTRS = {"long_name": "part attribute of the data part's index entry"}
# The attribute listing the masked steps (ISO times), and their indexes.
DAMAGED_PARTS = "damaged_parts"
DAMAGED_INDEXES = "damaged_part_indexes"

TERMS = dict(_reader.terms())


def _term(name):
    # Every attribute name of the head is one of the library's.
    assert name in TERMS, name
    return name


def rain_attrs(head):
    """The attributes of rain: its CF units, standard_name and long_name as
    the library names the file's own unit (GRIB2) or the declared one
    (RAP), raw level values said to be so."""
    unit = head.unit
    attrs = {"units": unit["units"], "long_name": unit["long_name"]}
    if unit["standard_name"]:
        attrs["standard_name"] = unit["standard_name"]
    methods = cell_methods(unit["units"], head.period) if head.period else None
    if methods:
        attrs["cell_methods"] = methods
    if head.format == "rap":
        if unit["declared"]:
            offset = f" plus {unit['offset']:g}" if unit["offset"] else ""
            attrs["comment"] = DECLARED_COMMENT.format(scale=unit["scale"], offset=offset,
                                                       declaration=_declaration_text(unit))
        else:
            attrs["comment"] = RAW_LEVEL_COMMENT
        return attrs
    if not unit["standard_name"]:
        category, number = head.parameter
        attrs["long_name"] = f"GRIB2 parameter {category}.{number} of discipline 0: {unit['long_name']}"
    attrs["comment"] = GRIB2_COMMENT if not unit["declared"] else RAW_LEVEL_COMMENT
    return attrs


def cell_methods(units, period):
    """CF cell_methods of values in units (CF) over intervals of period
    minutes, as the library words it: "time: sum (interval: 60 minutes)"
    for amounts, "time: mean (...)" for rates; None for raw levels or an
    unknown period (or periods that differ)."""
    declaration = UNIT_DECLARATIONS.get(units)
    if declaration is None or not period:
        return None
    return _reader.cell_methods(declaration, int(period)) or None


def time_bounds(head, parts):
    """(steps, 2) datetime64[ns] of the parts' intervals, from the start the
    library gives (the time shifted back by the period) to the time."""
    return np.stack([head.starts()[parts], head.times()[parts]], axis=1)


def _declaration_text(unit):
    scale = unit["scale"]
    return unit["declaration"] if scale == 1 else f"{scale:g} {unit['declaration']}"


def stored_scale(head):
    """(scale_factor, add_offset) of the int16 level values: the declared
    unit's (RAP) or 10^-D (GRIB2); (1, 0) for raw levels."""
    if head.format == "rap" or head.unit["declared"]:
        return float(head.unit["scale"]), float(head.unit["offset"])
    return head.scale_factor, 0.0


def time_attrs(heads, encoded=False):
    """The time's attributes over files' heads: with encoded, the CF units
    of minute counts, in UTC when every file's zone is known (times
    converted to UTC); else the files' clock, said to be no UTC."""
    utc = all(head.time_units.endswith("UTC") for head in heads)
    attrs = dict(TIME_ATTRS)
    if not utc:
        attrs["comment"] = _reader.TIME_ZONE_UNSTATED_COMMENT
    if encoded:
        attrs.update(units=heads[0].time_units if utc else TIME_UNITS, calendar=TIME_CALENDAR)
    return attrs


def time_counts(heads, times):
    """The time coordinate as convert writes it: int64 minutes since 1970
    with their CF units and calendar as attributes, written as they are
    (xarray's own encoding would respell "UTC" as an offset)."""
    import xarray as xr

    minutes = np.asarray(times, dtype="datetime64[ns]").astype("datetime64[m]").astype(np.int64)
    return xr.Variable("time", minutes, time_attrs(heads, encoded=True), COORDINATE_ENCODING)


def _text(data):
    """Bytes of a head as text: Shift_JIS, undecodable bytes escaped."""
    return data.decode("shift_jis", "backslashreplace")


def head_attrs(head, rows=None, columns=None):
    """The global attributes of a file's head, named as the vocabulary
    names them: the format, the grid (of the window rows x columns, when
    given) in degrees, the level table, the unit and the time zone, and
    for RAP what its head holds."""
    rows = rows or (0, head.shape[1])
    columns = columns or (0, head.shape[2])
    grid = (head.lat0, head.lon0, head.dlat, head.dlon, head.nx, head.ny)
    # The first row's and column's centres alone: an axis may be too long to hold.
    latitudes = _reader.axis_centres(grid, None, True, rows[0], rows[0] + 1)
    longitudes = _reader.axis_centres(grid, None, False, columns[0], columns[0] + 1)
    attrs = {
        "Conventions": CONVENTIONS,
        "source": f"JMA {head.format.upper()} file read by mizorel {__version__}",
        _term("format"): head.format.upper(),
        _term("part_count"): int(head.n_parts if head.file_part_count is None else head.file_part_count),
        _term("nx"): int(columns[1] - columns[0]),
        _term("ny"): int(rows[1] - rows[0]),
        _term("lat0"): float(latitudes[0]) if rows[1] > rows[0] and latitudes.size else float(head.lat0) / 1e6,
        _term("lon0"): float(longitudes[0]) if columns[1] > columns[0] and longitudes.size else float(head.lon0) / 1e6,
        _term("dlat"): float(head.dlat) / 1e6,
        _term("dlon"): float(head.dlon) / 1e6,
        _term("level_count"): int(len(head.levels)),
        _term("levels"): np.asarray(head.levels, dtype=np.int16),
        _term("unit"): head.unit["text"],
        _term("time_zone"): head.time_zone,
    }
    if head.format == "rap":
        attrs[_term("byte_order")] = head.byte_order
        attrs[_term("compress_method")] = int(head.compress_method)
        attrs[_term("head_text")] = _text(head.head_text)
        attrs[_term("level_rep_count")] = int(head.level_rep_count)
    else:
        scale = sorted(set(int(d) for d in head.decimal_scale))
        attrs[_term("decimal_scale")] = scale[0] if len(scale) == 1 else np.asarray(scale, dtype=np.int32)
        attrs[_term("parameter_category")], attrs[_term("parameter_number")] = (int(v) for v in head.parameter)
    return attrs


def damaged_attrs(times, indexes):
    """The attributes recording masked steps: their times (ISO text) and
    their indexes along time."""
    return {DAMAGED_PARTS: [str(t) for t in times], DAMAGED_INDEXES: np.asarray(indexes, dtype=np.int32)}
