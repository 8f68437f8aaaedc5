"""JMA's products through the driver: the grids of a file as subdatasets
(RAP:"file":gridN, listed by gdalinfo as GDAL's netCDF and HDF drivers list
theirs), every forecast step a band with its reference and forecast time,
and a tiled grid read in blocks of 160 x 160 that decode only the tiles
they meet. Fixtures: the project's GRIB2 writer (mizorel_gribgen); a file
of several reference times is the writer's files one after the other, as
GRIB2 files are messages laid end to end.

Run by ctest with GDAL_DRIVER_PATH at the build's plugin directory and the
paths of the programs in MIZOREL_* variables (gdal/tests/CMakeLists.txt)."""

import datetime
import os
import subprocess

import numpy as np
import pytest
from osgeo import gdal

gdal.UseExceptions()

GRIBGEN = os.environ["MIZOREL_GRIBGEN"]
GRID = ["--nx", 24, "--ny", 18]


def run(*args, check=True):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, errors="replace")
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def gribgen(path, *options):
    run(GRIBGEN, *GRID, *options, path)
    return path


def concatenated(path, *parts):
    path.write_bytes(b"".join(p.read_bytes() for p in parts))
    return path


def bands_of(ds):
    return np.stack([ds.GetRasterBand(b).ReadAsArray() for b in range(1, ds.RasterCount + 1)])


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Runs of 01:00 (forecasts 0, 30 minutes) and 00:00 (0, 30, 60) in
    one file, and each run's own file."""
    root = tmp_path_factory.mktemp("products")
    late = gribgen(root / "late.grib2", "--fields", 2, "--step", 30, "--reference", "2015-07-01T01:00",
                   "--first-step", 5)
    early = gribgen(root / "early.grib2", "--fields", 3, "--step", 30, "--reference", "2015-07-01T00:00")
    return concatenated(root / "runs.grib2", late, early), early, late


@pytest.mark.parametrize("name", ['RAP:"{}":grid1', "RAP:{}:grid1", 'rap:"{}":GRID1'])
def test_a_files_one_grid_opens_by_its_subdataset_name_too(runs, name):
    path = runs[0]
    plain, named = gdal.Open(str(path)), gdal.Open(name.format(path))
    assert named.RasterCount == plain.RasterCount == 5 and named.GetDriver().ShortName == "RAP"
    np.testing.assert_array_equal(bands_of(named), bands_of(plain))
    assert named.GetGeoTransform() == plain.GetGeoTransform()
    assert named.GetMetadata("SUBDATASETS") == {} == plain.GetMetadata("SUBDATASETS")  # one grid: none listed
    assert str(path) in named.GetFileList()


@pytest.mark.parametrize("name, words", [
    ('RAP:"{}":grid2', "has 1 grid (grid1)"),
    ('RAP:"{}":grid0', "named RAP:\"PATH\":gridN"),
    ('RAP:"{}"', "named RAP:\"PATH\":gridN"),
    ('RAP:"{}":rain', "named RAP:\"PATH\":gridN"),
    ('RAP:"{}.missing":grid1', "is no RAP or JMA GRIB2 file"),
])
def test_a_subdataset_name_the_file_has_no_grid_for_is_refused(runs, name, words):
    with pytest.raises(RuntimeError) as caught:
        gdal.Open(name.format(runs[0]))
    assert words in str(caught.value)


def test_every_band_says_its_reference_and_forecast_time(runs):
    path, early, late = runs
    ds = gdal.Open(str(path))
    # In the file's order: the 01:00 run's two steps, then the 00:00 run's three.
    expected = [("2015-07-01T01:00", 0), ("2015-07-01T01:00", 30), ("2015-07-01T00:00", 0),
                ("2015-07-01T00:00", 30), ("2015-07-01T00:00", 60)]
    for band, (reference, forecast) in enumerate(expected, start=1):
        items = ds.GetRasterBand(band).GetMetadata()
        assert items["reference_time"] == reference + "Z" and items["forecast_minutes"] == str(forecast)
        valid = datetime.datetime.fromisoformat(reference) + datetime.timedelta(minutes=forecast)
        assert items["time"] == valid.isoformat(timespec="minutes") + "Z", band
        # The time axis GDAL's netCDF writer takes: the valid time in minutes.
        epoch = datetime.datetime(1970, 1, 1)
        assert items["NETCDF_DIM_time"] == str(int((valid - epoch).total_seconds() // 60))
    np.testing.assert_array_equal(bands_of(ds), np.concatenate([bands_of(gdal.Open(str(late))),
                                                                bands_of(gdal.Open(str(early)))]))


def test_gdal_translate_copies_a_grid_by_its_subdataset_name(runs, tmp_path):
    path = runs[0]
    out = tmp_path / "grid1.tif"
    run("gdal_translate", "-q", "-b", 3, f'RAP:"{path}":grid1', out)
    source = gdal.Open(str(path))
    np.testing.assert_array_equal(gdal.Open(str(out)).ReadAsArray(), source.GetRasterBand(3).ReadAsArray())
