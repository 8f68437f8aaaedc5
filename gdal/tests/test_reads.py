"""How the driver RAP serves resampled reads and windows asked again: held to
GDAL's own nearest-neighbour and average resampling of the same cells (the
full decode of each band, written by the test into a GeoTIFF), to the full
decode for cached windows, and to what the debug log says was decoded.

Run by ctest with GDAL_DRIVER_PATH at the build's plugin directory and the
writers' paths in MIZOREL_* variables (gdal/tests/CMakeLists.txt)."""

import os
import subprocess

import numpy as np
import pytest
from osgeo import gdal

gdal.UseExceptions()

RAPGEN = os.environ["MIZOREL_RAPGEN"]
GRIBGEN = os.environ["MIZOREL_GRIBGEN"]


def run(*args):
    subprocess.run([str(a) for a in args], check=True, capture_output=True)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("reads")
    made = {
        # Odd sizes: no factor of a buffer size divides them.
        "rap": (RAPGEN, "--nx", "257", "--ny", "199", "--parts", "3"),
        "grib2": (GRIBGEN, "--nx", "257", "--ny", "199", "--fields", "2", "--decimal-scale", "1"),
        # Windows of 200 x 200 are 5 % of a part: four of each part are kept.
        "budget": (RAPGEN, "--nx", "1000", "--ny", "800", "--parts", "64"),
    }
    paths = {}
    for name, (writer, *options) in made.items():
        paths[name] = root / f"{name}.{'grib2' if name == 'grib2' else 'rap'}"
        run(writer, *options, paths[name])
    return paths


def full_decode(path):
    """Every band read whole, each from a fresh dataset."""
    count = gdal.Open(str(path)).RasterCount
    bands = []
    for b in range(1, count + 1):
        ds = gdal.Open(str(path))  # kept open while its band is read
        bands.append(ds.GetRasterBand(b).ReadAsArray())
    return np.stack(bands)


def as_geotiff(cells, nodata, path):
    """The cells as a band-interleaved GeoTIFF with the driver's NoData value."""
    count, ny, nx = cells.shape
    kind = gdal.GDT_Int16 if cells.dtype == np.int16 else gdal.GDT_Float32
    tif = gdal.GetDriverByName("GTiff").Create(str(path), nx, ny, count, kind, ["INTERLEAVE=BAND"])
    for b in range(count):
        tif.GetRasterBand(b + 1).SetNoDataValue(nodata)
        tif.GetRasterBand(b + 1).WriteArray(cells[b])
    tif = None
    return gdal.Open(str(path))


class DebugLog:
    """The driver's "decoded data part" debug messages of the code inside the block."""

    def __enter__(self):
        self.messages = []
        gdal.SetConfigOption("CPL_DEBUG", "RAP")
        gdal.PushErrorHandler(lambda klass, code, message: self.messages.append(message)
                              if klass == gdal.CE_Debug and "decoded data part" in message else None)
        return self

    def __exit__(self, *exc):
        gdal.PopErrorHandler()
        gdal.SetConfigOption("CPL_DEBUG", None)


# ---- resampled reads, as GDAL resamples the same cells ----

# (window xoff, yoff, xsize, ysize or None for the whole grid, buffer width, height)
SAMPLINGS = [
    (None, 64, 48),  # zoomed out by factors that are no whole numbers
    (None, 640, 480),  # more buffer cells than grid cells
    (None, 1, 1),
    (None, 100, 199),  # rows at full resolution, columns sampled
    ((3, 5, 100, 77), 33, 19),
    ((10, 10, 20, 20), 60, 61),  # a window zoomed in
    ((1, 2, 200, 150), 100, 75),  # whole factors of two
]


@pytest.mark.parametrize("name", ["rap", "grib2"])
def test_nearest_and_average_reads_are_gdals_resampling_of_the_full_decode(files, tmp_path, name):
    cells = full_decode(files[name])
    # GRIB2 bands hold NaN for a missing cell.
    reference = as_geotiff(cells, -1 if name == "rap" else float("nan"), tmp_path / "reference.tif")
    for window, bx, by in SAMPLINGS:
        x, y, w, h = window or (0, 0, cells.shape[2], cells.shape[1])
        for alg in (gdal.GRIORA_NearestNeighbour, gdal.GRIORA_Average):
            for buf_type in (None, gdal.GDT_Float64):
                ds = gdal.Open(str(files[name]))  # nothing decoded yet
                got = ds.GetRasterBand(2).ReadAsArray(x, y, w, h, buf_xsize=bx, buf_ysize=by, buf_type=buf_type,
                                                      resample_alg=alg)
                expected = reference.GetRasterBand(2).ReadAsArray(x, y, w, h, buf_xsize=bx, buf_ysize=by,
                                                                   buf_type=buf_type, resample_alg=alg)
                np.testing.assert_array_equal(got, expected, err_msg=f"{window} {bx}x{by} {alg} {buf_type}")
            every = gdal.Open(str(files[name])).ReadAsArray(x, y, w, h, buf_xsize=bx, buf_ysize=by, resample_alg=alg)
            np.testing.assert_array_equal(
                every, reference.ReadAsArray(x, y, w, h, buf_xsize=bx, buf_ysize=by, resample_alg=alg))


def test_nearest_samples_the_cell_under_each_buffer_cells_centre(files):
    # Half the width and height: buffer cell (j, i) covers cells 2j, 2j + 1
    # and 2i, 2i + 1; its centre lies on the corner of the last of them.
    cells = full_decode(files["rap"])[0]
    ds = gdal.Open(str(files["rap"]))
    half = ds.GetRasterBand(1).ReadAsArray(0, 0, 256, 198, buf_xsize=128, buf_ysize=99)
    np.testing.assert_array_equal(half, cells[1:198:2, 1:256:2])


def test_fractional_windows_are_sampled_as_gdal_samples_them(files, tmp_path):
    # gdal_translate's -srcwin of fractional cells reaches the driver as a
    # window in fractional cells.
    reference = as_geotiff(full_decode(files["rap"]), -1, tmp_path / "reference.tif")
    for window, size in [([0.3, 1.7, 100.5, 77.25], (33, 19)), ([2.5, 3.5, 200.2, 150.9], (640, 480)),
                         ([10.25, 20.75, 30.5, 40.5], (7, 9))]:
        for alg in ("near", "average"):
            options = dict(format="MEM", srcWin=window, width=size[0], height=size[1], resampleAlg=alg)
            np.testing.assert_array_equal(gdal.Translate("", str(files["rap"]), **options).ReadAsArray(),
                                          gdal.Translate("", reference, **options).ReadAsArray(),
                                          err_msg=f"{window} {alg}")


def test_zoomed_out_reads_decode_the_sampled_rows_only(files):
    ds = gdal.Open(str(files["rap"]))
    with DebugLog() as log:
        ds.GetRasterBand(1).ReadAsArray(buf_xsize=64, buf_ysize=48)
        ds.GetRasterBand(1).ReadAsArray(buf_xsize=64, buf_ysize=48)
    # No part kept whole: each read walks the part for its 48 rows.
    assert len(log.messages) == 2
    assert all("(48 sampled rows of " in m for m in log.messages), log.messages
    with DebugLog() as log:
        full = ds.GetRasterBand(1).ReadAsArray()
        sampled = ds.GetRasterBand(1).ReadAsArray(buf_xsize=64, buf_ysize=48)
    # Once the part is decoded whole, a resampled read samples it.
    assert len(log.messages) == 1 and "(whole)" in log.messages[0]
    np.testing.assert_array_equal(sampled, full[np.array([int((j + 0.5) * 199 / 48 + 1e-10) for j in range(48)])][
        :, np.array([int(0.5 * 257 / 64 + 1e-10 + i * (257 / 64)) for i in range(64)])])


# ---- windows asked again ----


def test_a_window_asked_again_is_copied_not_decoded(files):
    cells = full_decode(files["rap"])
    ds = gdal.Open(str(files["rap"]))
    reads = [(band, x, y, w, h) for band in (1, 2, 3) for x, y, w, h in [(100, 50, 20, 20), (0, 0, 1, 1)]]
    with DebugLog() as first:
        for band, x, y, w, h in reads:
            np.testing.assert_array_equal(ds.GetRasterBand(band).ReadAsArray(x, y, w, h),
                                          cells[band - 1, y:y + h, x:x + w])
    assert len(first.messages) == len(reads)
    with DebugLog() as again:
        for band, x, y, w, h in reads:
            np.testing.assert_array_equal(ds.GetRasterBand(band).ReadAsArray(x, y, w, h),
                                          cells[band - 1, y:y + h, x:x + w])
        # A window inside a kept one is cut from it.
        np.testing.assert_array_equal(ds.GetRasterBand(2).ReadAsArray(105, 52, 7, 11), cells[1, 52:63, 105:112])
    assert again.messages == []


def test_a_part_is_decoded_whole_once_its_windows_make_a_quarter_of_it(files):
    cells = full_decode(files["rap"])[0]
    ds = gdal.Open(str(files["rap"]))
    band = ds.GetRasterBand(1)
    rows = [(y, min(20, 199 - y)) for y in range(0, 199, 20)]  # each about a tenth of the part
    with DebugLog() as log:
        for y, h in rows:
            np.testing.assert_array_equal(band.ReadAsArray(0, y, 257, h), cells[y:y + h])
    # Two swaths alone (a fifth), the third makes it whole, the rest are copied.
    assert len(log.messages) == 3
    assert "(whole)" in log.messages[2] and "(whole)" not in log.messages[1]


def test_a_changed_file_is_refused_where_a_read_needs_a_decode(files, tmp_path):
    path = tmp_path / "day.rap"
    path.write_bytes(files["rap"].read_bytes())
    os.utime(path, (1_400_000_000, 1_400_000_000))
    cells = full_decode(path)
    ds = gdal.Open(str(path))
    kept = ds.GetRasterBand(2).ReadAsArray(100, 50, 20, 20)
    with open(path, "r+b") as f:  # the same size, another time
        f.write(path.read_bytes())
    changed = f"RAP: data part 1 (band 2) of {path} cannot be read: the file changed since it was opened."
    for read in (lambda b: b.ReadAsArray(0, 0, 20, 20), lambda b: b.ReadAsArray(buf_xsize=64, buf_ysize=48),
                 lambda b: b.ReadAsArray(buf_xsize=64, buf_ysize=48, resample_alg=gdal.GRIORA_Average)):
        with pytest.raises(RuntimeError) as error:
            read(ds.GetRasterBand(2))
        assert changed in str(error.value)
    # The window decoded before the change is of the file as it was opened.
    np.testing.assert_array_equal(ds.GetRasterBand(2).ReadAsArray(100, 50, 20, 20), kept)
    np.testing.assert_array_equal(kept, cells[1, 50:70, 100:120])


def read_windows(ds, windows):
    with DebugLog() as log:
        for band, x, y in windows:
            ds.GetRasterBand(band).ReadAsArray(x, y, 200, 200)
    return len(log.messages)


@pytest.mark.parametrize("cache_mb, first_kept", [(64, False), (256, True)])
def test_kept_windows_stay_within_a_quarter_of_the_cache(files, cache_mb, first_kept):
    # 256 windows of 80 kB: more than a quarter of 64 MB holds, less than a
    # quarter of 256 MB. The least recently used go first.
    windows = [(band, 200 * k, 300) for band in range(1, 65) for k in range(4)]
    had = gdal.GetCacheMax()
    gdal.SetCacheMax(cache_mb << 20)
    try:
        ds = gdal.Open(str(files["budget"]))
        assert read_windows(ds, windows) == len(windows)
        assert read_windows(ds, windows[-150:]) == 0
        # The first window of each of the first ten parts: evicted, each is
        # decoded again (now whole: the windows asked of it make a quarter).
        assert read_windows(ds, windows[:40:4]) == (0 if first_kept else 10)
    finally:
        gdal.SetCacheMax(had)


def test_a_part_evicted_by_others_is_not_decoded_whole_again(files):
    # A tiled copy visits every band once per row of tiles: 64 parts of 1.6
    # MB are more than 64 MB holds, so each part decoded whole for its
    # swaths is evicted before its next swath comes.
    cells = full_decode(files["budget"])
    had = gdal.GetCacheMax()
    gdal.SetCacheMax(64 << 20)
    try:
        ds = gdal.Open(str(files["budget"]))
        with DebugLog() as log:
            for y in range(0, 480, 80):
                for band in range(1, 65):
                    np.testing.assert_array_equal(ds.GetRasterBand(band).ReadAsArray(0, y, 1000, 80),
                                                  cells[band - 1, y:y + 80])
    finally:
        gdal.SetCacheMax(had)
    # Two swaths alone, the third whole; the other three alone again, but
    # for the parts still kept whole (the last 41 that 64 MiB holds).
    kept = (64 << 20) // (1000 * 800 * 2 + 128)
    assert len(log.messages) == 64 * 3 + (64 - kept) * 3
    assert sum("(whole)" in m for m in log.messages) == 64


def test_a_part_keeps_its_64_latest_windows(files):
    # Points of one part: the 64 read last are copied, the one before them
    # is decoded again.
    cells = full_decode(files["rap"])[0]
    ds = gdal.Open(str(files["rap"]))
    band = ds.GetRasterBand(1)
    points = [(x, 7) for x in range(65)]
    with DebugLog() as log:
        for x, y in points:
            band.ReadAsArray(x, y, 1, 1)
        for x, y in reversed(points[1:]):
            assert band.ReadAsArray(x, y, 1, 1)[0, 0] == cells[y, x]
    assert len(log.messages) == 65
    with DebugLog() as log:
        assert band.ReadAsArray(0, 7, 1, 1)[0, 0] == cells[7, 0]
    assert len(log.messages) == 1
