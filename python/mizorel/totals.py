"""Totals of rainfall over windows of time, and the greatest total of a
window length, from values whose intervals tile each window exactly.

JMA's analysed rainfall is a 1-hour total every 30 minutes (one an hour
before June 2003): the value at 09:30 covers 08:30-09:30, the one at 09:00
08:00-09:00, so summing every value of a day counts each half hour twice.
The windows come from the library (the one home of the rule, shared with
the tool's --total and --max-total): each is tiled by values whose
intervals are disjoint and are the window together (every other value of a
30-minute series for hourly windows, each hour once), labelled by the
window's end, as JMA labels its totals. A window that the values cannot
tile (a gap, a masked step, intervals longer than the window) is left
blank (all NaN) and reported, never summed in part; a cell missing in any
value of a window is missing in its total. Sums are numpy's (or dask's),
in float64: a value in mm adds itself, a value in mm/h its mean rate times
the interval (value x period / 60).
"""

import warnings

import numpy as np
import xarray as xr

from . import _reader
from .cf import TIME_BOUNDS
from .combine import step_sources
from .declarations import declarations

# The CF units of the values that can be summed, as the library's unit
# declarations name them.
UNIT_DECLARATIONS = {"mm": "mm", "mm h-1": "mm/h", "mm/h": "mm/h", "1": "raw"}
TOTAL_ATTRS = {"units": "mm", "standard_name": "lwe_thickness_of_precipitation_amount"}
NANOSECONDS_PER_MINUTE = 60_000_000_000


class TotalWarning(UserWarning):
    """Some windows could not be tiled by the values: they are left blank."""


def _rain_of(data):
    """(the DataArray of values, the Dataset it came from or None)."""
    if isinstance(data, xr.Dataset):
        if "rain" not in data.data_vars:
            raise ValueError("the Dataset has no variable rain: give the DataArray of the values")
        return data["rain"], data
    if isinstance(data, xr.DataArray):
        return data, None
    raise TypeError("total and max_total take an xarray DataArray of rainfall (or a Dataset with rain)")


def _steps_of(rain, dataset, period):
    """For each time step: (end in minutes since 1970 UTC, period in minutes,
    usable) and the name of a source to name in messages, the periods
    coming from the steps' sources, time_bnds, cell_methods or `period`."""
    if "time" not in rain.dims:
        raise ValueError("the values have no time dimension")
    times = np.asarray(rain["time"].values)
    if times.dtype.kind != "M":
        raise ValueError("the time coordinate is not decoded (open with decode_times=True)")
    ns = times.astype("datetime64[ns]").view(np.int64)
    known = ~np.isnat(times)
    index = rain.xindexes.get("time")
    sources = step_sources(index) if index is not None else []
    sources = sources if len(sources) == len(ns) else [None] * len(ns)
    periods = np.zeros(len(ns), dtype=np.int64)
    if dataset is not None and TIME_BOUNDS in dataset.variables and dataset[TIME_BOUNDS].dims[0] == "time":
        bounds = np.asarray(dataset[TIME_BOUNDS].sel(time=rain["time"]).values).astype("datetime64[ns]")
        periods = (bounds[:, 1] - bounds[:, 0]).astype("timedelta64[m]").astype(np.int64)
    for k, source in enumerate(sources):
        if source is not None and source.period and not periods[k]:
            periods[k] = source.period
    if not periods.all():
        stated = _interval_of_cell_methods(rain.attrs.get("cell_methods", ""))
        if period is not None:
            stated = int(period)
        periods[periods == 0] = stated or 0
    usable = [not (source is not None and source.masked) for source in sources]
    named = next((s.name for s in sources if s is not None), None) or str(rain.name or "the values")
    ends = ns // NANOSECONDS_PER_MINUTE
    return ends, periods, np.asarray(usable, dtype=bool), known, named, sources


def _interval_of_cell_methods(text):
    """N of "time: ... (interval: N minutes)", else None."""
    marker = "(interval: "
    at = text.find(marker)
    if at < 0:
        return None
    words = text[at + len(marker):].split()
    if len(words) >= 2 and words[0].isdigit() and words[1].startswith("minute"):
        return int(words[0])
    return None


def _zone_known(rain, sources):
    """Whether the times are instants (UTC): a stated or declared zone."""
    if any(s is not None for s in sources):
        return all(s.zone_known for s in sources if s is not None)
    return rain["time"].attrs.get("comment") != _reader.TIME_ZONE_UNSTATED_COMMENT


def _unit_of(rain):
    units = rain.attrs.get("units")
    if units not in UNIT_DECLARATIONS:
        raise ValueError(f"{rain.name or 'the values'} are in {units!r}, which is no unit of rainfall to sum "
                         "(mm or mm h-1); declare the unit when opening (unit=)")
    return UNIT_DECLARATIONS[units]


def _checked(rain, dataset, period):
    """The steps, the unit and the weights, once the library agrees that
    the values can go into totals (else ValueError saying what to declare)."""
    ends, periods, usable, known, named, sources = _steps_of(rain, dataset, period)
    unit = _unit_of(rain)
    zone = "UTC" if _zone_known(rain, sources) else None
    names = declarations()
    for value in sorted(set(int(p) for p in periods)) or [0]:
        refusal = _reader.total_check(named, unit, zone, value, names)
        if refusal is not None:
            raise ValueError(refusal)
    weights = np.array([_reader.total_weight(unit, int(p)) for p in periods], dtype=np.float64)
    return ends, periods, usable & known, known, weights


def _window_sums(rain, windows, weights, keep):
    """The sum of each tiled window's values times their weights (NaN where
    any of them is), and all NaN for the others, one window after the other
    (float64; lazy where the values are dask arrays)."""
    template = xr.full_like(rain.isel(time=0, drop=True), np.nan, dtype=np.float64)
    for start, end, tiled, steps, why, label in windows:
        if not tiled:
            yield template
            continue
        picked = [int(keep[k]) for k in steps]
        part = rain.isel(time=picked).astype(np.float64)
        weight = xr.DataArray(weights[[k for k in steps]], dims="time")
        yield (part * weight).sum("time", skipna=False).drop_vars(
            [c for c in part.coords if "time" in part[c].dims], errors="ignore")


def _report(windows, window_text):
    blank = [f"{label}: {why}" for start, end, tiled, steps, why, label in windows if not tiled]
    if blank:
        warnings.warn(f"{len(blank)} windows of {window_text} could not be tiled by the values and are left blank: "
                      + "; ".join(blank[:5]) + ("; ..." if len(blank) > 5 else ""), TotalWarning, stacklevel=3)
    return blank


def _plan(data, window, zone, period, sliding):
    rain, dataset = _rain_of(data)
    hours, day = _reader.total_length(str(window), not sliding)
    offset = _reader.zone_offset(zone)
    ends, periods, usable, known, weights = _checked(rain, dataset, period)
    keep = np.nonzero(known)[0]  # steps of NaT times take no part
    windows = _reader.total_windows(hours, day, offset, ends[keep].tolist(), periods[keep].tolist(),
                                    usable[keep].tolist(), sliding)
    return rain, windows, weights[keep], keep, _reader.zone_text(zone), offset


def _window_coords(windows, zone_text):
    ends = np.array([end for _, end, _, _, _, _ in windows], dtype=np.int64) * NANOSECONDS_PER_MINUTE
    starts = np.array([start for start, _, _, _, _, _ in windows], dtype=np.int64) * NANOSECONDS_PER_MINUTE
    return ends.view("datetime64[ns]"), starts.view("datetime64[ns]")


def total(data, window, zone="JST", period=None):
    """The totals (mm) of fixed windows: window "Nh" (N a whole number of
    hours that divides 24 or is a multiple of 24; windows end on multiples
    of N hours from 00:00 of the day's zone) or "day" (00:00 to 24:00 of
    the day's zone, whatever zone the file is in). zone names the day's
    zone (default JST, JMA's daily totals), not the input's: the input's
    times must be instants (declared zone= for RAP files; GRIB2 states
    UTC). The values' interval comes from the data (time_bnds, GRIB2
    template 4.8, period= declared at open); `period` gives it for data
    that carry none.

    Returns a DataArray `total` (time, ...) of float64 mm, time the end of
    each window (UTC), with coordinates `window_start` and `label` (the
    window's end as JMA labels it, in the day's zone: "2015-07-01" for a
    day, "2015-07-01T24:00+09:00" for a window ending at midnight); the
    windows that could not be tiled are all NaN, named in the attribute
    untiled_windows and in a TotalWarning. ValueError when the unit, the
    period or the zone is unknown, saying what to declare."""
    rain, windows, weights, keep, zone_text, offset = _plan(data, window, zone, period, sliding=False)
    window_text = str(window)
    blank = _report(windows, window_text)
    ends, starts = _window_coords(windows, zone_text)
    labels = [label for *_, label in windows]
    if windows:
        out = xr.concat(list(_window_sums(rain, windows, weights, keep)), dim="time", coords="minimal",
                        compat="override")
    else:
        out = xr.full_like(rain.isel(time=slice(0, 0)), np.nan, dtype=np.float64).drop_vars(
            [c for c in rain.coords if "time" in rain[c].dims])
    out = out.assign_coords(time=("time", ends), window_start=("time", starts), label=("time", labels))
    out.name = "total"
    words = _window_words(window_text)
    out.attrs = dict(TOTAL_ATTRS, long_name=f"rainfall total of each {words} window ending at time",
                     cell_methods="time: sum", window=window_text, day_zone=zone_text, untiled_windows=blank)
    return out


def max_total(data, window, zone="JST", period=None):
    """The greatest total (mm) of `window` ("Nh") hours in each cell, over
    the windows of N hours ending at each step (any start, sliding by the
    data's step), as JMA's maxima of N-hour totals: a DataArray `max_total`
    (float64 mm) with the coordinates `end_time` (UTC) and `end_label` (in
    zone, default JST) of the window it ends, the earliest among equals.
    Windows that cannot be tiled take no part (named in untiled_windows and
    a TotalWarning); a cell missing in a window is not compared there, and
    one missing in every window is NaN (end_time NaT)."""
    rain, windows, weights, keep, zone_text, offset = _plan(data, window, zone, period, sliding=True)
    window_text = str(window)
    blank = _report(windows, window_text)
    tiled = [w for w in windows if w[2]]
    if not tiled:
        raise ValueError(f"no window of {window_text} could be tiled by the values"
                         + (f" ({blank[0]})" if blank else ""))
    ends, _ = _window_coords(tiled, zone_text)
    if rain.chunks is None:
        # In memory: one window's sums at a time, the greatest kept so far.
        best, at = None, None
        for k, sums in enumerate(_window_sums(rain, tiled, weights, keep)):
            values = sums.values
            if best is None:
                greatest, best, at = sums, np.full(values.shape, np.nan), np.zeros(values.shape, dtype=np.int64)
            better = values > np.where(np.isnan(best), -np.inf, best)  # the first of equals stays; NaN never wins
            best, at = np.where(better, values, best), np.where(better, k, at)
        greatest = greatest.copy(data=best)
        observed = ~np.isnan(best)
    else:
        sums = xr.concat(list(_window_sums(rain, tiled, weights, keep)), dim="time", coords="minimal",
                         compat="override")
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "All-NaN slice", RuntimeWarning)  # a cell never observed: NaN
            found = xr.Dataset({"greatest": sums.max("time", skipna=True), "observed": sums.notnull().any("time"),
                                "at": sums.fillna(-np.inf).argmax("time")}).compute()
        greatest, observed, at = found["greatest"], found["observed"].values, found["at"].values
    labels = np.array([label for *_, label in tiled] + [""], dtype=object)
    picked = np.where(observed, at, len(tiled))
    end_time = np.append(ends, np.datetime64("NaT", "ns"))[picked]
    dims = greatest.dims
    out = greatest.assign_coords(end_time=(dims, end_time), end_label=(dims, labels[picked]))
    out.name = "max_total"
    out.attrs = dict(TOTAL_ATTRS, long_name=f"greatest {_window_words(window_text)} rainfall total",
                     cell_methods="time: maximum", window=window_text, day_zone=zone_text, untiled_windows=blank)
    return out


def _window_words(window_text):
    return "day" if window_text == "day" else f"{window_text[:-1]}-hour"
