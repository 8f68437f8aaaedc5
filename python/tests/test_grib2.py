"""JMA GRIB2 files through the same engine: physical values with CF units,
UTC times, one series with RAP files, damaged fields refused alone, and
convert over both. The fixtures' fields are the RAP writer's rain field, so
a GRIB2 field equals the RAP part of the same step."""

import io

import numpy as np
import pytest
import xarray as xr

import mizorel

from test_convert import read_back, run_convert

GRID = ["--nx", 40, "--ny", 30]


@pytest.fixture
def series(tmp_path, rapgen, gribgen):
    """A RAP file of steps 0 to 2 (00:00 to 01:00), a GRIB2 file of steps 3
    to 5 (01:30 to 02:30), and a RAP file of all six steps to compare with."""
    rap = rapgen(tmp_path / "early.rap", *GRID, "--parts", 3)
    grib = gribgen(tmp_path / "late.grib2", *GRID, "--fields", 3, "--reference", "2015-07-01T01:30", "--step", 30,
                   "--first-step", 3)
    whole = rapgen(tmp_path / "whole.rap", *GRID, "--parts", 6)
    return rap, grib, whole


def test_a_field_gives_physical_values_units_and_utc_times(series):
    _, grib, whole = series
    ds = xr.open_dataset(grib)
    expected = xr.open_dataset(whole).rain.values[3:]
    assert ds.rain.dtype == np.float32 and ds.rain.dims == ("time", "lat", "lon")
    np.testing.assert_array_equal(ds.rain.values, expected)  # R_k * 10^-D
    # Parameter 1.52 is a rate; JMA's level values of rates are mm/h.
    assert (ds.rain.attrs["units"], ds.rain.attrs["standard_name"]) == ("mm h-1", "lwe_precipitation_rate")
    assert ds.time.values.tolist() == np.array(["2015-07-01T01:30", "2015-07-01T02:00", "2015-07-01T02:30"],
                                               dtype="datetime64[ns]").tolist()
    assert "comment" not in ds.time.attrs  # stated UTC, unlike a RAP file's clock
    assert "not UTC" in xr.open_dataset(whole).time.attrs["comment"]
    counts = xr.open_dataset(grib, decode_times=False).time
    assert counts.attrs["units"] == "minutes since 1970-01-01 00:00:00 UTC" and counts.values[0] == 23928570
    # As stored: the level values, scaled as CF says.
    raw = xr.open_dataset(grib, mask_and_scale=False)
    assert raw.rain.dtype == np.int16 and raw.rain.attrs["scale_factor"] == pytest.approx(0.1)
    np.testing.assert_array_equal(xr.decode_cf(raw).rain.values, ds.rain.values)
    # Its own unit and zone: a declaration without a glob (meant for RAP
    # files beside it) is never refused for it, and it keeps its own; one
    # with a glob that matches it must agree with it.
    for keywords in ({"unit": "mm/h", "zone": "UTC"}, {"unit": "mm", "zone": "JST"},
                     {"unit": "mm/h@late.*", "zone": "UTC@*.grib2"}):
        same = xr.open_dataset(grib, **keywords)
        np.testing.assert_array_equal(same.rain.values, ds.rain.values)
        assert same.time.values.tolist() == ds.time.values.tolist() and same.attrs["time_zone"] == "Z"
        assert same.rain.attrs["units"] == "mm h-1"
    for keywords, text in [({"unit": "mm@*.grib2"}, "'mm@"), ({"zone": "JST@late.grib2"}, "'JST@")]:
        with pytest.raises(ValueError, match=text) as caught:
            xr.open_dataset(grib, **keywords)
        assert "late.grib2" in str(caught.value)
    # From memory, the same.
    np.testing.assert_array_equal(xr.open_dataset(io.BytesIO(open(grib, "rb").read()), engine="mizorel").rain[1],
                                  ds.rain[1])


def test_amounts_are_in_mm(tmp_path, gribgen):
    path = gribgen(tmp_path / "amount.grib2", *GRID, "--fields", 2, "--amount", "--reference", "2015-07-01T03:00")
    ds = xr.open_dataset(path)
    assert (ds.rain.attrs["units"], ds.rain.attrs["standard_name"]) == ("mm", "lwe_thickness_of_precipitation_amount")
    assert ds.time.values[0] == np.datetime64("2015-07-01T03:00")  # the end of the hour


@pytest.mark.parametrize("decimal_scale", [-2, 0, 1, 3])
def test_values_are_the_levels_times_ten_to_minus_d_in_every_window(tmp_path, gribgen, decimal_scale):
    # 37 columns: rows of cells that are no multiple of a vector's width.
    path = gribgen(tmp_path / "d.grib2", "--nx", 37, "--ny", 30, "--fields", 2, "--decimal-scale", decimal_scale)
    raw = xr.open_dataset(path, mask_and_scale=False).rain.values
    levels = raw.astype(np.float64)
    power = 10.0 ** abs(decimal_scale)
    expected = (levels / power if decimal_scale >= 0 else levels * power).astype(np.float32)
    expected[raw < 0] = np.nan
    assert (raw < 0).any() and (raw > 0).any()
    rain = xr.open_dataset(path).rain
    # The whole grid, rows of the whole width, and a box: each its own path.
    for window in ({}, {"lat": slice(3, 9)}, {"lat": slice(3, 9), "lon": slice(5, 20)}):
        np.testing.assert_array_equal(rain.isel(**window).values, expected[:, window.get("lat", slice(None)),
                                                                           window.get("lon", slice(None))])


def test_rap_and_grib2_files_make_one_series(series):
    rap, grib, whole = series
    expected = xr.open_dataset(whole)
    # Raw RAP levels beside GRIB2 rates, or a RAP clock of no stated zone
    # beside UTC, cannot be one variable; declared, they join.
    for keywords, named in [({"zone": "UTC"}, "unit="), ({"unit": "mm/h"}, "zone=")]:
        with pytest.raises(ValueError, match=named) as caught:
            xr.open_mfdataset([grib, rap], chunks={"time": 1}, **keywords)
        assert "early.rap" in str(caught.value) and "late.grib2" in str(caught.value)
    declared = {"unit": "mm/h", "zone": "UTC"}
    for ds in (xr.open_mfdataset([grib, rap], chunks={"time": 1}, **declared),
               xr.concat([xr.open_dataset(rap, **declared), xr.open_dataset(grib)], "time",
                         combine_attrs="override")):
        assert ds.rain.dims == ("time", "lat", "lon") and ds.sizes["time"] == 6
        np.testing.assert_array_equal(ds.time.values, expected.time.values)
        np.testing.assert_array_equal(ds.rain.values, expected.rain.values)
        assert ds.lat.values.tolist() == expected.lat.values.tolist()


def test_a_damaged_field_is_refused_alone_in_windows_too(tmp_path, gribgen):
    path = gribgen(tmp_path / "damaged.grib2", *GRID, "--fields", 3, "--damage", 1)
    good = gribgen(tmp_path / "good.grib2", *GRID, "--fields", 3)
    ds, whole = xr.open_dataset(path), xr.open_dataset(good).rain.values
    np.testing.assert_array_equal(ds.rain.isel(time=[0, 2]).values, whole[[0, 2]])
    for window in ({}, {"lat": 0, "lon": 0}, {"lat": slice(0, 2)}):
        with pytest.raises(mizorel.RapFileError) as caught:
            ds.rain.isel(time=1, **window).values
        assert caught.value.part == 1 and caught.value.path == path
        assert "more cells than the grid has" in str(caught.value) and caught.value.message.startswith("GRIB2")


def test_convert_takes_rap_and_grib2_files(series, tmp_path):
    rap, grib, whole = series
    expected = xr.open_dataset(whole)
    for out in ("mixed.zarr", "mixed.nc"):
        # Raw RAP levels and a rate are refused together, and so are amounts
        # (mm) and rates; so is a clock of no stated zone beside UTC.
        # Declared a rate in UTC, they join.
        for options, status, words in [([], 1, ("--unit", "raw level values", "mm/h")), (["--unit", "mm"], 1,
                                        ("--unit", "in mm", "mm/h")), (["--unit", "mm/h"], 1, ("--zone",))]:
            got, err = run_convert(grib, rap, "-o", tmp_path / out, "--workers", 1, *options)
            assert got == status and "early.rap" in err and "late.grib2" in err, err
            assert all(word in err for word in words), err
        run_convert(grib, rap, "-o", tmp_path / out, "--workers", 1, "--unit", "mm/h", "--zone", "UTC",
                    check_status=0)
        back = read_back(tmp_path / out, tmp_path)
        with xr.open_dataset(tmp_path / out, decode_times=False, engine="zarr" if out.endswith(".zarr") else None) as f:
            assert f.time.attrs["units"] == "minutes since 1970-01-01 00:00:00 UTC" and "comment" not in f.time.attrs
            assert f.rain.attrs["units"] == "mm h-1"
        np.testing.assert_array_equal(back["decoded"], expected.rain.values)
        np.testing.assert_array_equal(back["time"], expected.time.values)
        # Stored in tenths, RAP's levels scaled to them.
        raw = expected.rain.values
        np.testing.assert_array_equal(back["rain"], np.where(np.isnan(raw), -1, raw * 10).astype(np.int16))


def test_the_engine_claims_the_grib_files_it_reads_only(tmp_path, gribgen):
    from mizorel.backend import MizorelBackendEntrypoint

    path = gribgen(tmp_path / "g.grib2", *GRID, "--fields", 1)
    data = open(path, "rb").read()
    edition_1 = tmp_path / "old.grib"
    edition_1.write_bytes(b"GRIB" + bytes([0, 0, 28, 1]) + bytes(20) + b"7777")
    backend = MizorelBackendEntrypoint()
    assert backend.guess_can_open(path) and backend.guess_can_open(io.BytesIO(data))
    assert not backend.guess_can_open(str(edition_1))
    assert not backend.guess_can_open(io.BytesIO(edition_1.read_bytes()))
    held = io.BytesIO(data)
    held.seek(3)
    backend.guess_can_open(held)
    assert held.tell() == 3  # left where it was
