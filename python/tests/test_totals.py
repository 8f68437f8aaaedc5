"""mizorel.total and mizorel.max_total against totals added up in the test
from the decoded cells: each window's hours found by hand (the values that
end at its end, one period before, ...), each once; declarations per file
(VALUE@GLOB) and the refusal of files that cannot share one variable in
open_mfdataset and concat; the same numbers from convert's outputs read
back by xarray alone and by CDO."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
import xarray as xr

import mizorel
from mizorel.totals import TotalWarning

GRID = ["--nx", 12, "--ny", 8]
MINUTE = np.timedelta64(1, "m")
JST = np.timedelta64(9 * 60, "m")


def cells(path, factor, zone, **keywords):
    """(UTC times, float64 values) of a file from its level values as
    stored: level x factor, NaN where negative (no observation)."""
    raw = xr.open_dataset(path, mask_and_scale=False, zone=zone, **keywords)
    levels = raw.rain.values.astype(np.float64)
    # Each cell as the decode gives it: the float32 nearest to level x factor.
    values = np.where(levels < 0, np.nan, (levels * factor).astype(np.float32).astype(np.float64))
    return raw.time.values.astype("datetime64[m]"), values


def reference_windows(times, values, period, weight, hours, offset, masked=()):
    """{window end (UTC, minutes): total} of the fixed windows of `hours`
    that a value ends in, from first principles: the window (E - L, E] is
    the values that end at E, E - P, ..., E - L + P, each present and
    unmasked, times their weight; NaN (a blank window) otherwise. Ends are
    multiples of L from 00:00 of the zone `offset` east of UTC."""
    length = np.timedelta64(hours * 60, "m")
    at = {t: k for k, t in enumerate(times)}
    out = {}
    for t in times:
        local = (t + offset - np.datetime64("1970-01-01T00:00")) // MINUTE
        end = t + (-local) % (hours * 60) * MINUTE
        if end in out:
            continue
        needed = [end - k * np.timedelta64(period, "m") for k in range(int(length // np.timedelta64(period, "m")))]
        tiles = length % np.timedelta64(period, "m") == np.timedelta64(0, "m") and needed
        if tiles and all(n in at and at[n] not in masked for n in needed):
            out[end] = sum(values[at[n]] * weight for n in needed)  # NaN where any value is
        else:
            out[end] = np.full(values.shape[1:], np.nan)
    return out


def assert_totals_equal(result, reference):
    ends = result.time.values.astype("datetime64[m]")
    assert sorted(reference) == ends.tolist(), (sorted(reference), ends)
    for k, end in enumerate(ends):
        np.testing.assert_allclose(result.values[k], reference[end], rtol=1e-6, atol=1e-9, equal_nan=True)


# (name, files: [(name, rapgen options)], open keywords, factor, period, weight, window, blank windows)
RAP_CASES = [
    ("half_hourly_1h", [("a.RAP", ["--parts", 12, "--start", "2015-07-01T00:30"])],
     {"unit": "0.1 mm/h", "period": 60}, 0.1, 60, 1.0, 1, 0),
    ("half_hourly_3h", [("a.RAP", ["--parts", 16, "--start", "2015-07-01T01:30"])],
     {"unit": "0.1 mm/h", "period": 60}, 0.1, 60, 1.0, 3, 1),
    ("rates_of_30_minutes", [("a.RAP", ["--parts", 8, "--start", "2015-07-01T00:30"])],
     {"unit": "0.1 mm/h", "period": 30}, 0.1, 30, 0.5, 1, 0),
    ("amounts_1h", [("a.RAP", ["--parts", 8, "--start", "2015-07-01T00:30"])],
     {"unit": "0.5 mm", "period": 60}, 0.5, 60, 1.0, 1, 0),
    ("hourly_era_day", [("h.RAP", ["--parts", 48, "--step", 60, "--start", "2015-06-30T00:00"])],
     {"unit": "0.1 mm/h", "period": 60}, 0.1, 60, 1.0, "day", 2),
    ("gap_in_an_archive", [("x.RAP", ["--parts", 6, "--start", "2015-07-01T00:30"]),
                           ("y.RAP", ["--parts", 6, "--start", "2015-07-01T05:00", "--first-step", 9])],
     {"unit": "0.1 mm/h", "period": 60}, 0.1, 60, 1.0, 2, 2),
    ("intervals_longer_than_the_window", [("a.RAP", ["--parts", 6, "--step", 60, "--start", "2015-07-01T01:00"])],
     {"unit": "0.1 mm/h", "period": 120}, 0.1, 120, 2.0, 1, 6),
]


@pytest.mark.parametrize("name,files,keywords,factor,period,weight,window,blank", RAP_CASES,
                         ids=[c[0] for c in RAP_CASES])
def test_totals_of_rap_archives_equal_the_hours_added_by_hand(tmp_path, rapgen, name, files, keywords, factor, period,
                                                              weight, window, blank):
    paths = [rapgen(tmp_path / f, *GRID, *options) for f, options in files]
    times, values = zip(*(cells(p, factor, "JST", unit=keywords["unit"]) for p in paths))
    times, values = np.concatenate(times), np.concatenate(values)
    assert np.isnan(values).any() and (values > 0).any()
    ds = xr.open_mfdataset(paths, zone="JST", chunks={"time": 4}, **keywords)
    hours = 24 if window == "day" else window
    spec = "day" if window == "day" else f"{window}h"
    reference = reference_windows(times, values, period, weight, hours, JST)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = mizorel.total(ds, spec)
    assert_totals_equal(result, reference)
    blanks = [k for k, e in enumerate(sorted(reference)) if np.isnan(reference[e]).all()]
    assert len(result.attrs["untiled_windows"]) == len(blanks) == blank
    assert [w.category for w in caught] == ([TotalWarning] if blank else [])
    assert result.attrs["units"] == "mm" and result.dtype == np.float64
    # The labels are the window's end in JST, as JMA writes them.
    local = result.time.values[0].astype("datetime64[m]") + JST
    if spec == "day":
        assert result.label.values.tolist()[0] == str(local.astype("datetime64[D]") - np.timedelta64(1, "D"))
    else:
        assert result.label.values[0] == f"{str(local)[:16]}+09:00" or result.label.values[0].endswith("T24:00+09:00")
    # The DataArray alone gives the same: its steps know their interval.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TotalWarning)
        np.testing.assert_array_equal(mizorel.total(ds.rain, spec).values, result.values)


def test_a_jst_day_of_utc_grib2_amounts_across_a_utc_date(tmp_path, gribgen):
    # Amounts (template 4.8: 60 minutes, stated) from 15:00 UTC on 30 June,
    # 00:00 JST on 1 July, to 15:00 UTC on 1 July: the JST day of 1 July is
    # the 24 values ending 16:00 UTC on 30 June to 15:00 UTC on 1 July.
    paths = [gribgen(tmp_path / "0630.grib2", *GRID, "--fields", 9, "--amount", "--reference", "2015-06-30T15:00",
                     "--step", 60),
             gribgen(tmp_path / "0701.grib2", *GRID, "--fields", 16, "--amount", "--reference", "2015-07-01T00:00",
                     "--step", 60, "--first-step", 9)]
    values = []
    for path in paths:
        raw = xr.open_dataset(path, mask_and_scale=False)
        values.append(np.where(raw.rain.values < 0, np.nan, xr.decode_cf(raw).rain.values.astype(np.float64)))
    values = np.concatenate(values)
    # No declaration: GRIB2 states its unit, UTC and its interval.
    ds = xr.open_mfdataset(paths, chunks={"time": 6})
    assert ds.rain.attrs["cell_methods"] == "time: sum (interval: 60 minutes)"
    with pytest.warns(TotalWarning, match="2015-06-30"):
        day = mizorel.total(ds, "day")
    assert day.label.values.tolist() == ["2015-06-30", "2015-07-01"]
    assert day.time.values.astype("datetime64[m]").tolist() == \
        np.array(["2015-06-30T15:00", "2015-07-01T15:00"], dtype="datetime64[m]").tolist()
    expected = values[1:25].sum(axis=0)
    np.testing.assert_allclose(day.values[1], expected, rtol=1e-6, equal_nan=True)
    assert np.isnan(day.values[0]).all()  # 30 June has one value: never a partial day
    # The UTC day instead: the day's zone is the caller's, not the file's.
    with pytest.warns(TotalWarning, match="2015-07-01: no value covers"):
        utc = mizorel.total(ds, "day", zone="UTC")
    assert utc.label.values.tolist() == ["2015-06-30", "2015-07-01"] and np.isnan(utc.values[1]).all()
    # 24h windows are the same windows as days, labelled by their end.
    with pytest.warns(TotalWarning):
        hours = mizorel.total(ds, "24h")
    assert hours.label.values.tolist()[1] == "2015-07-01T24:00+09:00"
    np.testing.assert_array_equal(hours.values, day.values)


def test_masked_steps_and_missing_cells_blank_what_they_touch(tmp_path, rapgen):
    path = rapgen(tmp_path / "d.RAP", *GRID, "--parts", 8, "--start", "2015-07-01T00:30", "--damage", 3)
    ds = xr.open_dataset(path, unit="0.1 mm/h", zone="JST", period=60, damaged="mask")
    times, values = cells(rapgen(tmp_path / "good.RAP", *GRID, "--parts", 8, "--start", "2015-07-01T00:30"), 0.1,
                          "JST")
    reference = reference_windows(times, values, 60, 1.0, 1, JST, masked={3})
    with pytest.warns(TotalWarning, match="masked|damaged|unusable|cannot be read"):
        result = mizorel.total(ds, "1h")
    assert_totals_equal(result, reference)
    assert np.isnan(reference[times[3]]).all() and len(result.attrs["untiled_windows"]) == 1
    # A cell never observed in one value: missing in its window's total only.
    rain = ds.rain.copy()
    wet = np.argwhere(np.nan_to_num(values[5]) > 0)[0]
    mask = xr.zeros_like(rain, dtype=bool)
    mask[5, wet[0], wet[1]] = True
    holed = rain.where(~mask)
    values[5, wet[0], wet[1]] = np.nan
    with warnings.catch_warnings():
        # A DataArray made anew: its masked step is all missing, no longer named.
        warnings.simplefilter("ignore", TotalWarning)
        result = mizorel.total(holed, "1h")
    assert_totals_equal(result, reference_windows(times, values, 60, 1.0, 1, JST, masked={3}))
    assert np.isnan(result.sel(time=times[5]).values[wet[0], wet[1]])


def test_maxima_slide_by_the_step_and_name_the_end_of_their_window(tmp_path, rapgen):
    path = rapgen(tmp_path / "m.RAP", *GRID, "--parts", 20, "--start", "2015-07-01T00:30")
    ds = xr.open_dataset(path, unit="0.1 mm/h", zone="JST", period=60)
    times, values = cells(path, 0.1, "JST")
    at = {t: k for k, t in enumerate(times)}
    # Every window of 3 hours ending at a step: the values ending at its
    # end, 1 h and 2 h before; the greatest of each cell, the first of equals.
    totals, ends = [], []
    for t in times:
        needed = [t - np.timedelta64(60 * k, "m") for k in range(3)]
        if all(n in at for n in needed):
            totals.append(sum(values[at[n]] for n in needed))
            ends.append(t)
    totals = np.array(totals)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TotalWarning)
        result = mizorel.max_total(ds, "3h")
        lazy = mizorel.max_total(ds.chunk({"time": 4}), "3h")  # dask's way: the same
    np.testing.assert_array_equal(lazy.values, result.values)
    np.testing.assert_array_equal(lazy.end_time.values, result.end_time.values)
    assert lazy.end_label.values.tolist() == result.end_label.values.tolist()
    expected = np.where(np.isnan(totals).all(axis=0), np.nan, np.nanmax(np.where(np.isnan(totals), -np.inf, totals),
                                                                          axis=0))
    np.testing.assert_allclose(result.values, expected, rtol=1e-6, equal_nan=True)
    first = np.argmax(np.where(np.isnan(totals), -np.inf, totals) >= np.nan_to_num(expected, nan=np.inf) - 1e-9,
                      axis=0)
    wet = ~np.isnan(expected)
    assert wet.any() and (~wet).any()
    np.testing.assert_array_equal(result.end_time.values.astype("datetime64[m]")[wet], np.array(ends)[first][wet])
    assert np.isnat(result.end_time.values[~wet]).all()
    k = tuple(np.argwhere(wet)[0])
    local = result.end_time.values[k].astype("datetime64[m]") + JST
    assert result.end_label.values[k] in (f"{str(local)[:16]}+09:00",) or result.end_label.values[k].endswith("T24:00+09:00")
    with pytest.raises(ValueError, match="'day'"):
        mizorel.max_total(ds, "day")


def test_totals_refuse_what_they_cannot_know_saying_what_to_declare(tmp_path, rapgen, gribgen):
    path = rapgen(tmp_path / "r.RAP", *GRID, "--parts", 4)
    rates = gribgen(tmp_path / "rates.grib2", *GRID, "--fields", 3)
    cases = [
        ({"unit": "0.1 mm/h", "zone": "JST"}, "period="),  # a RAP file states no interval
        ({"unit": "0.1 mm/h", "period": 60}, "zone="),  # nor a zone: the JST day cannot be found
        ({"zone": "JST", "period": 60}, "unit="),  # raw levels are no rainfall
    ]
    for keywords, named in cases:
        ds = xr.open_dataset(path, **keywords)
        with pytest.raises(ValueError, match=named) as caught:
            mizorel.total(ds, "1h")
        assert "r.RAP" in str(caught.value)
    with pytest.raises(ValueError, match="period="):
        mizorel.total(xr.open_dataset(rates), "1h")  # template 4.0 states none
    ds = xr.open_dataset(path, unit="0.1 mm/h", zone="JST", period=60)
    for spec in ("5h", "90m", "0h", "weekly"):
        with pytest.raises(ValueError, match=f"'{spec}'"):
            mizorel.total(ds, spec)


def test_declarations_per_file_fill_what_a_file_does_not_state(tmp_path, rapgen, gribgen):
    # A RAP archive on JST and today's GRIB2 in UTC: one series in UTC.
    rap = rapgen(tmp_path / "0701.RAP", *GRID, "--parts", 4, "--start", "2015-07-01T09:00")
    grib = gribgen(tmp_path / "late.grib2", *GRID, "--fields", 2, "--reference", "2015-07-01T02:00", "--step", 30)
    expected = np.array(["2015-07-01T00:00", "2015-07-01T00:30", "2015-07-01T01:00", "2015-07-01T01:30",
                         "2015-07-01T02:00", "2015-07-01T02:30"], dtype="datetime64[ns]")
    for keywords in ({"zone": "JST", "unit": "0.1 mm/h"}, {"zone": "JST@*.RAP", "unit": ["0.1 mm/h@*.RAP"]},
                     {"zone": ["JST@0701.RAP"], "unit": "0.1 mm/h", "period": ["60@*.RAP", "60@*.grib2"]}):
        ds = xr.open_mfdataset([grib, rap], chunks={"time": 1}, **keywords)
        np.testing.assert_array_equal(ds.time.values, expected)
        assert ds.rain.attrs["units"] == "mm h-1" and "comment" not in ds.time.attrs
    # A GRIB2 file keeps its own: a declaration without a glob only fills.
    kept = xr.open_dataset(grib, zone="JST", unit="mm")
    assert kept.time.values[0] == np.datetime64("2015-07-01T02:00") and kept.rain.attrs["units"] == "mm h-1"
    assert "time_bnds" not in kept.variables  # template 4.0 states no interval ...
    filled = xr.open_dataset(grib, period=10)  # ... which a declaration fills
    assert (filled.time.values - filled.time_bnds.values[:, 0] == np.timedelta64(10, "m")).all()
    # With a glob that matches it, a contradiction refuses it, by name.
    for keywords, named in [({"zone": "JST@*.grib2"}, "zone="), ({"unit": "mm@late.*"}, "unit=")]:
        with pytest.raises(ValueError, match=named) as caught:
            xr.open_dataset(grib, **keywords)
        assert "late.grib2" in str(caught.value)
    # Declarations the grammar refuses.
    for keywords, named in [({"zone": "Mars@*.RAP"}, "Mars"), ({"period": "0"}, "'0'"), ({"unit": "mm/d"}, "mm/d")]:
        with pytest.raises(ValueError, match=named):
            xr.open_dataset(rap, **keywords)


def test_files_that_cannot_share_one_variable_are_refused_naming_them(tmp_path, rapgen, gribgen):
    # 1-hour amounts (mm) beside rates (mm/h): no one variable says both.
    amounts = gribgen(tmp_path / "amounts.grib2", *GRID, "--fields", 2, "--amount", "--reference", "2015-07-01T01:00")
    rates = gribgen(tmp_path / "rates.grib2", *GRID, "--fields", 2, "--reference", "2015-07-01T03:00")
    rap = rapgen(tmp_path / "r.RAP", *GRID, "--parts", 2, "--start", "2015-07-01T05:00")
    cases = [
        ([amounts, rates], {}, ("amounts.grib2", "rates.grib2")),
        ([amounts, rap], {"zone": "UTC"}, ("amounts.grib2", "r.RAP")),  # raw levels beside mm
        ([rates, rap], {"unit": "mm/h"}, ("rates.grib2", "r.RAP")),  # a stated zone beside none
        ([amounts, rap], {"unit": "mm", "zone": "UTC", "period": 30}, ("amounts.grib2", "r.RAP")),  # 60 and 30 min
    ]
    for paths, keywords, names in cases:
        with pytest.raises(ValueError) as caught:
            xr.open_mfdataset(paths, chunks={"time": 1}, **keywords)
        assert all(name in str(caught.value) for name in names), caught.value
        with pytest.raises(ValueError):
            xr.concat([xr.open_dataset(p, **keywords) for p in paths], "time")
    # Declared alike, they join; their time index is pandas' own, so they
    # align with data of any other reader as before.
    joined = xr.open_mfdataset([amounts, rap], unit="mm", zone="UTC", period=60, chunks={"time": 1})
    assert joined.sizes["time"] == 4 and joined.time_bnds.shape == (4, 2)
    other = xr.Dataset({"x": ("time", np.arange(4.0))}, coords={"time": joined.time.values})
    for ds in (joined, xr.open_dataset(amounts)):
        point = ds.rain.isel(lat=3, lon=3)
        assert (point + other.x).sizes["time"] == point.sizes["time"]
        np.testing.assert_array_equal(ds.rain.where(xr.zeros_like(ds.rain, dtype=bool)).count(), 0)


def test_time_bounds_and_cell_methods_as_cf_says(tmp_path, rapgen):
    path = rapgen(tmp_path / "b.RAP", *GRID, "--parts", 3, "--start", "2015-07-01T09:30")
    for unit, method in [("0.1 mm/h", "mean"), ("mm", "sum")]:
        ds = xr.open_dataset(path, unit=unit, zone="JST", period=60)
        assert ds.time.attrs["bounds"] == "time_bnds" and ds.time_bnds.dims == ("time", "bnds")
        assert ds.rain.attrs["cell_methods"] == f"time: {method} (interval: 60 minutes)"
        np.testing.assert_array_equal(ds.time_bnds.values[:, 1], ds.time.values)
        np.testing.assert_array_equal(ds.time_bnds.values[:, 0], ds.time.values - np.timedelta64(60, "m"))
        assert list(ds.data_vars) == ["rain"]
        # As numbers, in the time's own units; CF decoding gives the same.
        counts = xr.open_dataset(path, unit=unit, zone="JST", period=60, decode_times=False)
        assert counts.time_bnds.attrs["units"] == counts.time.attrs["units"]
        np.testing.assert_array_equal(xr.decode_cf(counts).time_bnds.values, ds.time_bnds.values)
        # Written by xarray and read back, the bounds are still the bounds.
        out = tmp_path / f"{method}.nc"
        ds.to_netcdf(out)
        with xr.open_dataset(out, decode_coords="all") as back:
            np.testing.assert_array_equal(back.time_bnds.values, ds.time_bnds.values)
    raw = xr.open_dataset(path, zone="JST", period=60)  # raw levels: an interval, no method
    assert "cell_methods" not in raw.rain.attrs and "time_bnds" in raw.coords
    assert "time_bnds" not in xr.open_dataset(path, unit="mm").variables  # no period, no bounds


def _convert(*args):
    done = subprocess.run([sys.executable, "-m", "mizorel", "convert", *[str(a) for a in args]], capture_output=True,
                          text=True, timeout=300)
    return done.returncode, done.stderr


READ_BACK = """
import sys
import numpy as np
import xarray as xr
path, out = sys.argv[1:3]
ds = xr.open_zarr(path) if path.endswith(".zarr") else xr.open_dataset(path)
assert "mizorel" not in sys.modules
np.savez(out, rain=ds.rain.values, time=ds.time.values, bounds=ds.time_bnds.values,
         cell_methods=ds.rain.attrs["cell_methods"], units=ds.rain.attrs["units"], bounds_name=ds.time.attrs.get("bounds",
         ds.time.encoding.get("bounds", "")))
"""


@pytest.mark.parametrize("name", ["day.nc", "day.zarr"])
def test_convert_writes_bounds_and_gives_the_same_totals(tmp_path, rapgen, gribgen, name):
    # A JST RAP archive (JST declared by glob) and a UTC GRIB2 file of
    # rates: one output in UTC, each value's interval in time_bnds.
    rap = rapgen(tmp_path / "0701.RAP", *GRID, "--parts", 40, "--start", "2015-07-01T00:30")
    grib = gribgen(tmp_path / "late.grib2", *GRID, "--fields", 10, "--reference", "2015-07-01T11:30", "--step", 30,
                   "--first-step", 40)
    out = tmp_path / name
    status, err = _convert(rap, grib, "-o", out, "--workers", 1, "--zone", "JST@*.RAP", "--unit", "0.1 mm/h",
                           "--period", "60")
    assert status == 0, err
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    saved = tmp_path / "back.npz"
    subprocess.run([sys.executable, "-c", READ_BACK, str(out), str(saved)], env=env, check=True, timeout=120)
    back = dict(np.load(saved))
    assert str(back["cell_methods"]) == "time: mean (interval: 60 minutes)" and str(back["units"]) == "mm h-1"
    np.testing.assert_array_equal(back["bounds"][:, 1], back["time"])
    np.testing.assert_array_equal(back["bounds"][:, 0], back["time"] - np.timedelta64(60, "m"))
    source = xr.open_mfdataset([rap, grib], zone="JST@*.RAP", unit="0.1 mm/h", period=60, chunks={"time": 8})
    np.testing.assert_array_equal(back["time"], source.time.values)
    assert back["time"][0] == np.datetime64("2015-06-30T15:30")  # 00:30 JST, in UTC
    # The same totals from the output as xarray alone reads it, and from the inputs.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TotalWarning)
        from_inputs = mizorel.total(source, "day")
        read = xr.open_zarr(out) if name.endswith(".zarr") else xr.open_dataset(out)
        from_output = mizorel.total(read, "day")
    np.testing.assert_allclose(from_output.values, from_inputs.values, rtol=1e-6, equal_nan=True)
    times = back["time"].astype("datetime64[m]")
    hourly = [k for k, t in enumerate(times) if (t + JST).astype(object).minute == 0
              and np.datetime64("2015-06-30T15:00") < t <= np.datetime64("2015-07-01T15:00")]
    expected = back["rain"][hourly].astype(np.float64).sum(axis=0)
    day = from_output.sel(time=np.datetime64("2015-07-01T15:00"))
    assert day.label.item() == "2015-07-01"
    np.testing.assert_allclose(day.values, expected, rtol=1e-5, equal_nan=True)
    if name.endswith(".nc"):
        _cdo_reads_the_bounds(tmp_path, out, hourly, day.values)


def _cdo_reads_the_bounds(tmp_path, out, hourly, day):
    """cdo timsum over the hourly values of the day gives the day's total,
    and its output's bounds span the day (CDO read each value's interval)."""
    summed = tmp_path / "timsum.nc"
    steps = ",".join(str(k + 1) for k in hourly)
    subprocess.run(["cdo", "-s", "-timsum", f"-seltimestep,{steps}", str(out), str(summed)], check=True,
                   capture_output=True, timeout=120)
    with xr.open_dataset(summed, decode_coords="all") as ds:
        np.testing.assert_allclose(ds.rain.values[0], day, rtol=1e-5, equal_nan=True)
        bounds_name = ds.time.attrs.get("bounds") or ds.time.encoding.get("bounds")
        bounds = ds[bounds_name].values[0]
    assert bounds.astype("datetime64[m]").tolist() == \
        np.array(["2015-06-30T15:00", "2015-07-01T15:00"], dtype="datetime64[m]").tolist()


def test_convert_refuses_mixes_naming_the_files(tmp_path, rapgen, gribgen):
    amounts = gribgen(tmp_path / "amounts.grib2", *GRID, "--fields", 2, "--amount", "--reference", "2015-07-01T01:00")
    rates = gribgen(tmp_path / "rates.grib2", *GRID, "--fields", 2, "--reference", "2015-07-01T03:00")
    rap = rapgen(tmp_path / "r.RAP", *GRID, "--parts", 2, "--start", "2015-07-01T05:00")
    cases = [
        ([amounts, rates], [], 1, ("amounts.grib2", "rates.grib2")),
        ([rates, rap], ["--unit", "mm/h"], 1, ("rates.grib2", "r.RAP")),  # UTC beside no stated zone
        ([rates], ["--zone", "JST@*.grib2"], 2, ("rates.grib2",)),
        ([rap], ["--period", "sixty"], 2, ("--period",)),
    ]
    for paths, options, status, names in cases:
        got, err = _convert(*paths, "-o", tmp_path / "out.nc", "--workers", 1, *options)
        assert got == status and all(n in err for n in names), err
        assert not os.path.exists(tmp_path / "out.nc")


def _tool(*args):
    tool = os.path.join(os.environ.get("MIZOREL_BUILD_DIR", ""), "tools", "mizorel", "mizorel")
    if not os.path.exists(tool):
        pytest.fail("MIZOREL_BUILD_DIR names no build with the mizorel tool")
    done = subprocess.run([tool, *[str(a) for a in args]], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.strip().splitlines()
    return lines[0].split(","), [line.split(",") for line in lines[1:]]


def _number(text):
    return np.nan if text == "" else float(text)


def test_the_tool_gives_the_same_totals_and_maxima(tmp_path, rapgen, gribgen):
    # A JST RAP archive to 15:00 JST and UTC GRIB2 rates on to 24:00 JST:
    # one series in UTC, the JST day of 1 July whole.
    rap = rapgen(tmp_path / "0701.RAP", *GRID, "--parts", 30, "--start", "2015-07-01T00:30")
    grib = gribgen(tmp_path / "late.grib2", *GRID, "--fields", 18, "--reference", "2015-07-01T06:30", "--step", 30,
                   "--first-step", 30)
    declared = {"zone": "JST@*.RAP", "unit": "0.1 mm/h", "period": 60}
    options = ["--zone", "JST@*.RAP", "--unit", "0.1 mm/h", "--period", 60]
    ds = xr.open_mfdataset([rap, grib], chunks={"time": 8}, **declared)
    values = ds.rain.values
    wet = [tuple(c) for c in np.argwhere(np.nansum(values, axis=0) > 0)[:3]]
    dry = [tuple(c) for c in np.argwhere(np.isnan(values).all(axis=0))[:1]]
    cells = wet + dry
    assert len(wet) == 3 and len(dry) == 1
    points = []
    for k, (row, col) in enumerate(cells):
        points += ["--at", f"{ds.lat.values[row]},{ds.lon.values[col]},c{k}"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TotalWarning)
        for spec in ("day", "3h", "1h"):
            header, rows = _tool("series", rap, grib, *options, *points, "--total", spec)
            assert header == ["time"] + [f"c{k} [mm]" for k in range(len(cells))]
            result = mizorel.total(ds, spec)
            assert [r[0] for r in rows] == result.label.values.tolist(), spec
            for k, (row, col) in enumerate(cells):
                np.testing.assert_allclose([_number(r[k + 1]) for r in rows], result.values[:, row, col], rtol=1e-6,
                                           atol=1e-9, equal_nan=True, err_msg=f"{spec} c{k}")
            if spec == "day":
                assert "2015-07-01" in [r[0] for r in rows] and not np.isnan(result.sel(time="2015-07-01T15:00")
                                                                              .values[wet[0]])
        header, rows = _tool("series", rap, grib, *options, *points, "--max-total", "3h")
        assert header == ["name", "max_total [mm]", "end_time"]
        greatest = mizorel.max_total(ds, "3h")
    for k, (row, col) in enumerate(cells):
        name, value, end = rows[k]
        assert name == f"c{k}"
        np.testing.assert_allclose(_number(value), greatest.values[row, col], rtol=1e-6, equal_nan=True)
        assert end == greatest.end_label.values[row, col]


def test_files_opened_on_a_clusters_workers_are_refused_alike(tmp_path, rapgen, gribgen):
    # open_mfdataset(parallel=True) opens each file on a worker process and
    # pickles its Dataset back: what its steps are travels with it.
    from dask.distributed import Client, LocalCluster

    rates = gribgen(tmp_path / "rates.grib2", *GRID, "--fields", 2, "--reference", "2015-07-01T03:00")
    rap = rapgen(tmp_path / "r.RAP", *GRID, "--parts", 2, "--start", "2015-07-01T05:00")
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster):
        with pytest.raises(ValueError) as caught:
            xr.open_mfdataset([rates, rap], parallel=True, zone="UTC")  # raw levels beside mm/h
        assert "rates.grib2" in str(caught.value) and "r.RAP" in str(caught.value)
        joined = xr.open_mfdataset([rates, rap], parallel=True, zone="UTC", unit="0.1 mm/h", period=60)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", TotalWarning)
            assert mizorel.total(joined, "1h").sizes["time"] >= 2
