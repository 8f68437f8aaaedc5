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


# ---- tiled and multi-grid files ----

TILED = ["--lattice", "250m", "--origin", "1200,2000", "--nx", 100, "--ny", 70, "--fields", 2, "--step", 5]


def cover(nx, ny, size, overlap=0):
    """The writer's cover of tiles in row order: (row, column, rows, columns)
    each, as the tiles of N x N cells from the mosaic's origin, the last
    of a row or column cut at the edge, each reaching `overlap` more cells
    east and south."""
    tiles = []
    for row in range(0, ny, size):
        for col in range(0, nx, size):
            tiles.append((row, col, min(size + overlap, ny - row), min(size + overlap, nx - col)))
    return tiles


def mosaic(whole, tiles, gaps=()):
    """The bands of the whole field where some tile has cells, missing
    (NaN) elsewhere: the mosaic laid tile by tile."""
    out = np.full_like(whole, np.nan)
    for k, (row, col, rows, cols) in enumerate(tiles):
        if k not in gaps:
            out[:, row:row + rows, col:col + cols] = whole[:, row:row + rows, col:col + cols]
    return out


@pytest.fixture(scope="module")
def whole(tmp_path_factory):
    """The same cells as one field of the whole grid a time."""
    path = gribgen(tmp_path_factory.mktemp("whole") / "whole.grib2", *TILED)
    return path, bands_of(gdal.Open(str(path)))


@pytest.mark.parametrize("options, gaps", [
    (["--tile", 40], ()),
    (["--tile", 40, "--overlap", 3], ()),
    (["--tile", 40, "--tile-order", "reverse"], ()),
    (["--tile", 40, "--tile-order", "interleaved", "--overlap", 5], ()),
    (["--tile", 40, "--gap", 1, "--gap", 4], (1, 4)),
    (["--tile", 64, "--overlap", 1], ()),
])
def test_a_tiled_file_is_one_grid_of_its_mosaic(tmp_path, whole, options, gaps):
    path = gribgen(tmp_path / "tiled.grib2", *TILED, *options)
    reference, cells = whole
    ds = gdal.Open(str(path))
    one = gdal.Open(str(reference))
    assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (100, 70, 2)
    assert ds.GetGeoTransform() == one.GetGeoTransform() and ds.GetMetadata("SUBDATASETS") == {}
    size = options[1]
    overlap = options[options.index("--overlap") + 1] if "--overlap" in options else 0
    expected = mosaic(cells, cover(100, 70, size, overlap), gaps)
    np.testing.assert_array_equal(bands_of(ds), expected)
    # A tiled grid reads in blocks of 160 x 160 cells (here the whole grid),
    # every window the mosaic's own.
    assert ds.GetRasterBand(1).GetBlockSize() == [100, 70]
    for x, y, w, h in [(0, 0, 1, 1), (37, 21, 30, 40), (99, 69, 1, 1), (5, 0, 90, 70)]:
        np.testing.assert_array_equal(ds.GetRasterBand(2).ReadAsArray(x, y, w, h), expected[1, y:y + h, x:x + w])
    # The band items of each step: its time, from the first tile.
    for band in (1, 2):
        assert ds.GetRasterBand(band).GetMetadata()["time"] == one.GetRasterBand(band).GetMetadata()["time"]


def test_blocks_of_a_national_tiled_grid_decode_only_the_tiles_they_meet(tmp_path):
    # 480 x 320 cells in tiles of 160 (3 x 2 of them): tile 4 (second row,
    # second column) damaged. A block is a tile: the others read, its own
    # fails naming the field, and so does the whole band.
    path = gribgen(tmp_path / "big.grib2", "--lattice", "250m", "--nx", 480, "--ny", 320, "--tile", 160,
                   "--fields", 1, "--damage", 4)
    sound = gribgen(tmp_path / "sound.grib2", "--lattice", "250m", "--nx", 480, "--ny", 320, "--fields", 1)
    ds, reference = gdal.Open(str(path)), bands_of(gdal.Open(str(sound)))[0]
    band = ds.GetRasterBand(1)
    assert band.GetBlockSize() == [160, 160]
    for bx, by in [(0, 0), (1, 0), (2, 0), (0, 1), (2, 1)]:
        np.testing.assert_array_equal(band.ReadAsArray(160 * bx, 160 * by, 160, 160),
                                      reference[160 * by:160 * by + 160, 160 * bx:160 * bx + 160])
    for window in [(160, 160, 160, 160), (150, 150, 20, 20), (0, 0, 480, 320)]:
        with pytest.raises(RuntimeError, match="field 4 .*cannot be read"):
            band.ReadAsArray(*window)
    # Block by block, and resampled through the blocks, as the one-grid file.
    sound_ds = gdal.Open(str(sound))
    sound_band = sound_ds.GetRasterBand(1)
    np.testing.assert_array_equal(np.frombuffer(band.ReadBlock(2, 1), dtype=np.float32).reshape(160, 160),
                                  reference[160:, 320:])
    with pytest.raises(RuntimeError, match="field 4 .*cannot be read"):
        band.ReadBlock(1, 1)
    np.testing.assert_array_equal(band.ReadAsArray(0, 0, 160, 320, buf_xsize=80, buf_ysize=160),
                                  sound_band.ReadAsArray(0, 0, 160, 320, buf_xsize=80, buf_ysize=160))


def test_an_overlap_that_disagrees_is_damage_of_the_later_tile(tmp_path):
    # Tiles of 160 reaching 4 cells further: tile 2 (the third of the first
    # row) disagrees where tile 1 reaches into it. Blocks that meet neither
    # read; one that meets both fails, naming tile 2.
    grid = ["--lattice", "250m", "--nx", 480, "--ny", 320, "--fields", 1]
    path = gribgen(tmp_path / "disagree.grib2", *grid, "--tile", 160, "--overlap", 4, "--disagree", 2)
    ds = gdal.Open(str(path))
    band = ds.GetRasterBand(1)
    reference = bands_of(gdal.Open(str(gribgen(tmp_path / "w.grib2", *grid))))[0]
    np.testing.assert_array_equal(band.ReadAsArray(0, 0, 160, 320), reference[:, :160])
    with pytest.raises(RuntimeError, match=r"field 2 \(band 1\) .*cannot be read"):
        band.ReadAsArray(320, 0, 160, 160)


@pytest.fixture(scope="module")
def nowcast(tmp_path_factory):
    """A nowcast: 250 m tiles up to 30 minutes ahead, 1 km tiles of the same
    area from 35 to 60 minutes; and the same area's 1 km field alone."""
    root = tmp_path_factory.mktemp("nowcast")
    options = ["--lattice", "250m", "--nx", 80, "--ny", 64, "--tile", 32, "--fields", 13, "--step", 5]
    return gribgen(root / "nowcast.grib2", *options, "--coarse-from", 35), root


def test_a_nowcast_lists_its_two_grids_as_subdatasets(nowcast):
    path, _ = nowcast
    listing = run("gdalinfo", path).stdout
    assert "Subdatasets:" in listing and "Band 1" not in listing
    subdatasets = gdal.Open(str(path)).GetMetadata("SUBDATASETS")
    assert subdatasets["SUBDATASET_1_NAME"] == f'RAP:"{path}":grid1'
    assert subdatasets["SUBDATASET_2_NAME"] == f'RAP:"{path}":grid2'
    assert subdatasets["SUBDATASET_1_DESC"].startswith("[7x64x80] grid1: cells of 0.002083 x 0.003125 degrees")
    assert subdatasets["SUBDATASET_2_DESC"].startswith("[6x16x20] grid2: cells of 0.008333 x 0.012500 degrees")
    assert len(subdatasets) == 4
    fine, coarse = (gdal.Open(subdatasets[f"SUBDATASET_{g}_NAME"]) for g in (1, 2))
    assert (fine.RasterXSize, fine.RasterYSize, fine.RasterCount) == (80, 64, 7)
    assert (coarse.RasterXSize, coarse.RasterYSize, coarse.RasterCount) == (20, 16, 6)
    for g, ds in enumerate((fine, coarse), start=1):
        assert (ds.GetMetadataItem("grid"), ds.GetMetadataItem("grid_count")) == (f"grid{g}", "2")
        # 3 x 2 tiles a step: of 32 cells at 250 m, of 8 at 1 km.
        assert ds.GetRasterBand(1).GetMetadataItem("tile_count") == "6"
    assert gdal.Open(str(path)).GetMetadataItem("grid_count") == "2"
    # Each grid's steps are its times: 0 to 30 minutes ahead, then 35 to 60.
    forecasts = [[int(ds.GetRasterBand(b).GetMetadataItem("forecast_minutes")) for b in range(1, ds.RasterCount + 1)]
                 for ds in (fine, coarse)]
    assert forecasts == [list(range(0, 35, 5)), list(range(35, 65, 5))]
    # The same area at either resolution.
    f, c = fine.GetGeoTransform(), coarse.GetGeoTransform()
    assert (f[0], f[3]) == pytest.approx((c[0], c[3])) and c[1] == pytest.approx(4 * f[1])
    assert c[5] == pytest.approx(4 * f[5])
    np.testing.assert_array_equal(np.isnan(bands_of(fine)).all(axis=(1, 2)), False)


def test_gdal_translate_copies_a_grid_of_several(nowcast, tmp_path):
    path, _ = nowcast
    out = tmp_path / "coarse.tif"
    run("gdal_translate", "-q", f'RAP:"{path}":grid2', out)
    copied, source = gdal.Open(str(out)), gdal.Open(f'RAP:"{path}":grid2')
    assert copied.RasterCount == 6
    np.testing.assert_array_equal(bands_of(copied), bands_of(source))
    with pytest.raises(RuntimeError, match="has 2 grids \\(grid1 to grid2\\)"):
        gdal.Open(f'RAP:"{path}":grid3')


def test_a_grid_of_a_file_in_an_archive_and_its_own_sidecar(nowcast, tmp_path):
    import zipfile

    path, _ = nowcast
    with zipfile.ZipFile(tmp_path / "nowcast.zip", "w") as z:
        z.write(path, "in/nowcast.grib2")
    inside = f"/vsizip/{tmp_path}/nowcast.zip/in/nowcast.grib2"
    names = gdal.Open(inside).GetMetadata("SUBDATASETS")
    assert names["SUBDATASET_2_NAME"] == f'RAP:"{inside}":grid2'
    np.testing.assert_array_equal(bands_of(gdal.Open(names["SUBDATASET_2_NAME"])),
                                  bands_of(gdal.Open(f'RAP:"{path}":grid2')))
    # What the user sets on a grid is kept for that grid alone, in the file's .aux.xml.
    copy = tmp_path / "copy.grib2"
    copy.write_bytes(path.read_bytes())
    ds = gdal.Open(f'RAP:"{copy}":grid2')
    ds.GetRasterBand(1).SetDescription("the 1 km step")
    ds = None
    assert '<Subdataset name="grid2">' in (tmp_path / "copy.grib2.aux.xml").read_text()
    one, two = gdal.Open(f'RAP:"{copy}":grid1'), gdal.Open(f'RAP:"{copy}":grid2')
    assert two.GetRasterBand(1).GetDescription() == "the 1 km step"
    assert one.GetRasterBand(1).GetDescription() == "2015-07-01T00:00Z"
