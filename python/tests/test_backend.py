"""The xarray backend against the library's grid CSV, laziness, the damaged
part's error, and open_mfdataset over several files."""

import os
import subprocess
import sys

import numpy as np
import pytest
import xarray as xr

import mizorel
from mizorel.backend import MizorelBackendEntrypoint

# (name, rapgen options): both byte orders, a grid whose rows cross the
# equator (a latitude written -0.000000) and whose columns start west of 0,
# a grid of one column, and missing cells of -32768 and -2 (all are -1).
GEOMETRIES = [
    ("little", ["--parts", 5, "--start", "2015-07-01T00:00", "--attribute", 7]),
    ("big", ["--big-endian", "--nx", 37, "--ny", 23, "--lat0", 74997, "--dlat", 8333, "--lon0", -1000,
             "--dlon", 2500, "--parts", 4, "--start", "1999-12-31T23:00", "--step", 20, "--first-step", 9,
             "--missing-level", -32768]),
    ("one_column", ["--nx", 1, "--ny", 9, "--parts", 3, "--attribute", 65535, "--missing-level", -2]),
]


@pytest.mark.parametrize("name,options", GEOMETRIES, ids=[g[0] for g in GEOMETRIES])
def test_cells_and_coordinates_equal_the_grid_csv(tmp_path, rapgen, grid_csv, name, options):
    path = rapgen(tmp_path / f"{name}.rap", *options)
    raw = xr.open_dataset(path, mask_and_scale=False)
    decoded = xr.open_dataset(path)
    assert raw.rain.dtype == np.int16 and raw.rain.dims == ("time", "lat", "lon")
    assert raw.rain.attrs["_FillValue"] == -1 and decoded.rain.encoding["_FillValue"] == -1
    assert raw.time.dtype == np.dtype("datetime64[ns]")
    assert raw.rap_byte_order == ("big-endian" if name == "big" else "little-endian")
    seen_negative = False
    for index in range(raw.sizes["time"]):
        csv = grid_csv(path, index)
        cells = raw.rain[index].values
        np.testing.assert_array_equal(cells, csv.cells.astype(np.int16))
        # Negative cells are -1 raw and NaN decoded; the rest keep their value.
        rain = decoded.rain[index].values
        np.testing.assert_array_equal(np.isnan(rain), cells == -1)
        np.testing.assert_array_equal(rain[cells >= 0], cells[cells >= 0])
        seen_negative |= bool((cells == -1).any())
        assert raw.time.values[index] == csv.time
        assert int(raw.part_attribute[index]) == csv.part_attribute
        assert raw.lon.values.tolist() == csv.longitudes
        if csv.latitudes is not None:
            assert raw.lat.values.tolist() == csv.latitudes
        assert raw.sizes["lat"] == csv.ny and raw.sizes["lon"] == csv.nx
    assert seen_negative, "the fixture holds missing cells"
    assert raw.rap_levels.tolist() == mizorel.read_head(path).levels.tolist()  # as stored


def test_coordinates_are_the_stored_micro_degrees_and_cf(tmp_path, rapgen):
    path = rapgen(tmp_path / "geo.rap", *GEOMETRIES[1][1])
    ds = xr.open_dataset(path)
    j = np.arange(23)
    assert ds.lat.values.tolist() == ((74997 - j * 8333) / 1e6).tolist()
    assert ds.lon.values.tolist() == ((-1000 + np.arange(37) * 2500) / 1e6).tolist()
    assert (np.diff(ds.lat.values) < 0).all()
    assert ds.time.values[1] - ds.time.values[0] == np.timedelta64(20, "m")
    assert ds.lat.attrs["units"] == "degrees_north" and ds.lat.attrs["standard_name"] == "latitude"
    assert ds.lon.attrs["units"] == "degrees_east" and ds.time.attrs["standard_name"] == "time"
    assert ds.attrs["Conventions"].startswith("CF-")
    assert (ds.rap_lat0, ds.rap_lon0, ds.rap_dlat, ds.rap_dlon) == (74997, -1000, 8333, 2500)
    assert ds.rap_head.startswith("JMARAP") and len(ds.rap_levels) > 2
    assert ds.rain.encoding["preferred_chunks"] == {"time": 1, "lat": 23, "lon": 37}


def test_the_engine_is_found_by_the_file_head(tmp_path, rapgen):
    path = rapgen(tmp_path / "no_extension", "--parts", 2)
    other = tmp_path / "other.RAP"
    other.write_bytes(b"JMARAQ" + bytes(200))
    backend = MizorelBackendEntrypoint()
    assert backend.guess_can_open(path)
    assert not backend.guess_can_open(str(other))
    assert not backend.guess_can_open(str(tmp_path / "missing.RAP"))
    assert xr.open_dataset(path).sizes["time"] == 2  # no engine argument
    # The entry point, as xarray sees it in a process of its own.
    check = "import xarray.backends.plugins as p; print('mizorel' in p.list_engines())"
    out = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_windows_and_time_steps_decode_only_what_they_touch(tmp_path, rapgen):
    # Part 2's stream holds an invalid code in its middle: reading the other
    # parts, or part 2's first rows, never decodes it.
    path = rapgen(tmp_path / "damaged.rap", "--nx", 50, "--ny", 40, "--parts", 4, "--damage", 2)
    good = rapgen(tmp_path / "good.rap", "--nx", 50, "--ny", 40, "--parts", 4)
    ds = xr.open_dataset(path, mask_and_scale=False)
    whole = xr.open_dataset(good, mask_and_scale=False).rain.values
    np.testing.assert_array_equal(ds.rain.isel(time=[0, 3]).values, whole[[0, 3]])
    np.testing.assert_array_equal(ds.rain.isel(time=2, lat=slice(0, 3)).values, whole[2, :3])
    np.testing.assert_array_equal(ds.rain.isel(time=2, lat=slice(1, 4), lon=slice(10, 20)).values,
                                  whole[2, 1:4, 10:20])
    with pytest.raises(mizorel.RapFileError):
        ds.rain.isel(time=2, lat=slice(30, 40), lon=slice(10, 20)).values
    # Windows, steps, negative and fancy indices (orthogonal, as xarray's
    # are) agree with the whole array.
    cases = [
        ((1, slice(5, 17), slice(30, 50)), whole[1, 5:17, 30:50]),
        ((slice(None, None, 3), slice(None, None, -4), 7), whole[::3, ::-4, 7]),
        ((-1, [0, 39, 3], [49, 0, 0]), whole[-1][np.ix_([0, 39, 3], [49, 0, 0])]),
        (([0, 3], slice(None, None, -4), 7), whole[[0, 3], ::-4, 7]),
        ((slice(3, 1, -1), slice(10, 10), slice(None)), whole[3:1:-1, 10:10, :]),
    ]
    decoded = xr.open_dataset(path)
    for key, expected in cases:
        np.testing.assert_array_equal(ds.rain[key].values, expected)
        cells = decoded.rain[key].values
        assert cells.dtype == np.float32
        np.testing.assert_array_equal(cells, np.where(expected < 0, np.nan, expected).astype(np.float32))
    ds_good = xr.open_dataset(good, mask_and_scale=False)
    np.testing.assert_array_equal(
        ds_good.rain.isel(time=[3, 0], lat=[5, 1], lon=[2, 49]).values, whole[np.ix_([3, 0], [5, 1], [2, 49])]
    )
    np.testing.assert_array_equal(ds_good.rain.sel(lat=ds_good.lat[10:20]).values, whole[:, 10:20])


def test_a_damaged_part_raises_when_read_naming_file_and_part(tmp_path, rapgen, capfd):
    path = rapgen(tmp_path / "damaged.rap", "--parts", 3, "--damage", 1, "--start", "2016-01-02T03:00")
    ds = xr.open_dataset(path)  # opening reads the head only
    with pytest.raises(mizorel.RapFileError) as caught:
        ds.rain[1].values
    error = caught.value
    assert (error.path, error.part, error.code) == (path, 1, 101)
    assert str(error) == (f"{path}: data part 1 (2016-01-02T03:30): "
                          "the data part's stream holds an invalid code (code 101)")
    assert isinstance(error, OSError)
    assert "rapfUnComp()" in capfd.readouterr().err  # the reader's own diagnostic stays
    with pytest.raises(mizorel.RapFileError, match="data part 1"):
        xr.open_mfdataset([path], chunks={"time": 1}).rain.sum().compute()


def test_a_refused_file_names_it(tmp_path):
    path = tmp_path / "bad.RAP"
    path.write_bytes(b"JMARAP" + bytes(10))
    with pytest.raises(mizorel.RapFileError) as caught:
        xr.open_dataset(path)
    assert str(caught.value) == f"{path}: the file ends inside its head or tables (code -12)"
    assert caught.value.part is None


def test_open_mfdataset_sorts_by_time_over_gaps_and_names(tmp_path, rapgen):
    # Names out of time order, a gap of a day between the last two files,
    # and the files in both byte orders.
    files = [
        ("a_third.rap", "2015-07-05T00:00", []),
        ("b_first.rap", "2015-07-01T00:00", ["--big-endian"]),
        ("c_second.rap", "2015-07-01T02:00", []),
    ]
    paths = [rapgen(tmp_path / name, "--parts", 4, "--start", start, "--first-step", k * 4, *extra)
             for k, (name, start, extra) in enumerate(files)]
    ds = xr.open_mfdataset(sorted(paths), parallel=True, chunks={"time": 1}, mask_and_scale=False)
    times = ds.time.values
    assert (np.diff(times) > np.timedelta64(0)).all()
    assert times[0] == np.datetime64("2015-07-01T00:00") and times[-1] == np.datetime64("2015-07-05T01:30")
    assert ds.rain.chunks[0] == (1,) * 12 and ds.rain.dtype == np.int16
    expected = np.concatenate([xr.open_dataset(p, mask_and_scale=False).rain.values
                               for p in (paths[1], paths[2], paths[0])])
    np.testing.assert_array_equal(ds.rain.values, expected)


def test_installed_package_imports_and_registers_the_engine(tmp_path, rapgen):
    build = os.environ.get("MIZOREL_BUILD_DIR")
    if not build:
        pytest.skip("MIZOREL_BUILD_DIR not given")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = prefix / "lib" / "python3" / "dist-packages"
    path = rapgen(tmp_path / "x.rap", "--parts", 2)
    check = ("import sys, xarray as xr; ds = xr.open_dataset(sys.argv[1]); "
             "import mizorel; assert mizorel.__file__.startswith(sys.argv[2]), mizorel.__file__; "
             "print(ds.sizes['time'], mizorel.__version__)")
    env = dict(os.environ, PYTHONPATH=str(site))
    out = subprocess.run([sys.executable, "-c", check, path, str(site)], env=env, capture_output=True,
                         text=True, check=True)
    assert out.stdout.split()[0] == "2"
