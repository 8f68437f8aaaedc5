"""The driver RAP on every GDAL virtual file system (archives, object storage
and HTTP servers started here on 127.0.0.1), on JMA GRIB2 files beside GDAL's
own GRIB driver, and as GDAL's writers, rasterio and rioxarray take its bands.

Run by ctest with GDAL_DRIVER_PATH at the build's plugin directory and the
paths of the programs in MIZOREL_* variables (gdal/tests/CMakeLists.txt)."""

import gzip
import http.server
import io
import json
import os
import shutil
import socket
import subprocess
import tarfile
import threading
import time
import zipfile
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal

gdal.UseExceptions()

RAPGEN = os.environ["MIZOREL_RAPGEN"]
FIXTURES = os.environ["MIZOREL_GDAL_FIXTURES"]
S3RVER = os.environ.get("MIZOREL_S3RVER", "")


def run(*args, env=None, check=True):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, errors="replace", env=env)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("sources")
    run(RAPGEN, "--nx", "64", "--ny", "48", "--parts", "5", "--start", "2015-09-09T10:00", "--step", "30",
        root / "day.rap")
    run(RAPGEN, "--nx", "30", "--ny", "20", "--parts", "4", "--damage", "1", root / "damaged.rap")
    run(FIXTURES, root)
    return root


def bands_of(path):
    ds = gdal.Open(str(path))
    return np.stack([ds.GetRasterBand(b).ReadAsArray() for b in range(1, ds.RasterCount + 1)])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- virtual file systems ----


def zipped(rap, work):
    with zipfile.ZipFile(work / "day.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.write(rap, "in/day.rap")
    return f"/vsizip/{work}/day.zip/in/day.rap"


def gzipped(rap, work):
    with gzip.open(work / "day.rap.gz", "wb") as g:
        g.write(rap.read_bytes())
    return f"/vsigzip/{work}/day.rap.gz"


def tarred(rap, work):
    with tarfile.open(work / "day.tar", "w") as t:
        t.add(rap, "day.rap")
    return f"/vsitar/{work}/day.tar/day.rap"


def in_memory(rap, work):
    gdal.FileFromMemBuffer("/vsimem/day.rap", rap.read_bytes())
    return "/vsimem/day.rap"


@pytest.mark.parametrize("make", [zipped, gzipped, tarred, in_memory])
def test_archives_give_the_cells_of_the_path(files, tmp_path, make):
    rap = files / "day.rap"
    name = make(rap, tmp_path)
    np.testing.assert_array_equal(bands_of(name), bands_of(rap))
    if not name.startswith("/vsimem/"):
        # GDAL's tools too, with no driver named.
        assert json.loads(run("gdalinfo", "-json", name).stdout)["driverShortName"] == "RAP"
        run("gdal_translate", "-q", name, tmp_path / "out.tif")
        np.testing.assert_array_equal(bands_of(tmp_path / "out.tif"), bands_of(rap))
    if name.startswith("/vsimem/"):
        gdal.Unlink(name)


def test_a_damaged_part_in_an_archive_costs_one_line(files, tmp_path):
    name = zipped(files / "damaged.rap", tmp_path)
    result = run("gdal_translate", "-q", "-of", "GTiff", name, tmp_path / "d.tif", check=False)
    assert result.returncode == 1
    errors = [line for line in result.stderr.splitlines() if line.startswith("ERROR")]
    assert errors[0] == f"ERROR 1: RAP: data part 1 (band 2) of {name} cannot be read: the data part's stream " \
        "holds an invalid code (reader result 101)."
    # The stream dump is for CPL_DEBUG only.
    assert "stream dump" not in result.stderr
    debug = run("gdal_translate", "-q", name, tmp_path / "e.tif", env=dict(os.environ, CPL_DEBUG="RAP"),
                check=False)
    assert "RAP: stream dump: " in debug.stderr


class RangeHandler(http.server.SimpleHTTPRequestHandler):
    """Serves a directory with the byte ranges GDAL's /vsicurl/ asks for."""

    def log_message(self, *args):
        pass

    def send_head(self):
        path = Path(self.translate_path(self.path))
        if not path.is_file():
            self.send_error(404)
            return None
        data = path.read_bytes()
        wanted = self.headers.get("Range")
        if wanted and wanted.startswith("bytes="):
            first, _, last = wanted[6:].partition("-")
            first = int(first)
            last = min(int(last) if last else len(data) - 1, len(data) - 1)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
            data = data[first:last + 1]
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        return io.BytesIO(data)


@pytest.fixture
def http_root(tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    handler = lambda *a, **k: RangeHandler(*a, directory=str(root), **k)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield root, f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_vsicurl_gives_the_cells_of_the_path(files, http_root):
    root, url = http_root
    shutil.copy(files / "day.rap", root / "day.rap")
    name = f"/vsicurl/{url}/day.rap"
    np.testing.assert_array_equal(bands_of(name), bands_of(files / "day.rap"))
    located = run("gdallocationinfo", "-valonly", name, "10", "20").stdout.split()
    assert located == run("gdallocationinfo", "-valonly", files / "day.rap", "10", "20").stdout.split()


def test_a_declarations_glob_sees_a_urls_last_path_segment(files, http_root):
    root, url = http_root
    shutil.copy(files / "day.rap", root / "day.rap")
    ds = gdal.OpenEx(f"/vsicurl/{url}/day.rap?version=2", open_options=["UNIT=mm@day.rap", "ZONE=JST@*.grib2"])
    assert ds.GetRasterBand(1).GetUnitType() == "mm" and ds.GetMetadataItem("time_zone") is None


@pytest.fixture
def s3_bucket(tmp_path):
    if not S3RVER or not Path(S3RVER).exists():
        # scripts/test sets MIZOREL_REQUIRE_S3RVER: there a missing server fails.
        if os.environ.get("MIZOREL_REQUIRE_S3RVER"):
            pytest.fail(f"no s3rver at {S3RVER}: scripts/setup installs it into build/npm")
        pytest.skip("no s3rver: scripts/setup installs it into build/npm")
    port = free_port()
    store = tmp_path / "s3"
    store.mkdir()
    server = subprocess.Popen([S3RVER, "-d", store, "-a", "127.0.0.1", "-p", str(port), "--configure-bucket",
                               "rain", "--silent"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    options = {"AWS_S3_ENDPOINT": f"127.0.0.1:{port}", "AWS_HTTPS": "NO", "AWS_VIRTUAL_HOSTING": "FALSE",
               "AWS_ACCESS_KEY_ID": "S3RVER", "AWS_SECRET_ACCESS_KEY": "S3RVER"}
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.1)
        for key, value in options.items():
            gdal.SetConfigOption(key, value)
        yield options
    finally:
        for key in options:
            gdal.SetConfigOption(key, None)
        server.terminate()
        server.wait(timeout=10)


def test_vsis3_gives_the_cells_of_the_path(files, s3_bucket):
    data = (files / "day.rap").read_bytes()
    f = gdal.VSIFOpenL("/vsis3/rain/2015/day.rap", "wb")
    assert gdal.VSIFWriteL(data, 1, len(data), f) == len(data)
    assert gdal.VSIFCloseL(f) == 0
    name = "/vsis3/rain/2015/day.rap"
    np.testing.assert_array_equal(bands_of(name), bands_of(files / "day.rap"))
    env = dict(os.environ, **s3_bucket)
    assert json.loads(run("gdalinfo", "-json", name, env=env).stdout)["driverShortName"] == "RAP"


# ---- JMA GRIB2 ----


def expected_fields(path):
    """Physical values of each field from the writer's own description."""
    fields = []
    for f in json.loads(Path(str(path) + ".json").read_text()):
        values = np.array([np.nan] + [r / 10 ** f["decimalScale"] if f["decimalScale"] > 0
                                      else r * 10 ** -f["decimalScale"] for r in f["representative"]])
        fields.append(values[np.array(f["levels"])].astype(np.float32).reshape(f["nj"], f["ni"]))
    return fields


# The unit from the parameter: JMA's precipitation rates are mm/h, its
# total precipitation kg m-2 of water (mm).
GRIB_FIELDS = [  # time, unit, parameter category and number, product template, forecast minutes
    ("2015-07-01T00:00Z", "mm/h", "1", "52", "0", "0"),
    ("2015-07-01T00:10Z", "mm/h", "1", "52", "0", "10"),
    ("2015-07-01T00:20Z", "mm/h", "1", "52", "0", "20"),
    ("2015-07-01T01:00Z", "mm", "1", "8", "8", "60"),  # the end of the hour from 00:00
]


def test_gdalinfo_opens_jma_grib2_through_the_plugin(files):
    path = files / "rain.grib2"
    j = json.loads(run("gdalinfo", "-json", path).stdout)
    assert j["driverShortName"] == "RAP"
    assert j["size"] == [24, 16]
    md = j["metadata"][""]
    assert md["time#units"] == "minutes since 1970-01-01 00:00:00 UTC"
    # The same names as a RAP file's, for what both say.
    assert (md["format"], md["part_count"], md["nx"], md["ny"], md["time_zone"]) == ("GRIB2", "4", "24", "16", "Z")
    assert not any(name.startswith(("RAP_", "GRIB2_")) for name in md)
    assert len(j["bands"]) == len(GRIB_FIELDS)
    for index, (band, (stamp, unit, category, number, template, forecast)) in enumerate(zip(j["bands"], GRIB_FIELDS)):
        assert band["type"] == "Float32"
        assert band["noDataValue"] == "NaN"
        assert band["unit"] == unit
        assert band["description"] == stamp
        md = band["metadata"][""]
        assert (md["part_index"], md["time"], md["unit"]) == (str(index), stamp, unit)
        assert (md["parameter_category"], md["parameter_number"], md["product_template"]) == (category, number, template)
        assert (md["reference_time"], md["forecast_minutes"]) == ("2015-07-01T00:00Z", forecast)
        assert int(md["level_count"]) == len(md["levels"].split(",")) and "decimal_scale" in md


def test_jma_grib2_cells_are_physical_values(files, tmp_path):
    path = files / "rain.grib2"
    expected = expected_fields(path)
    np.testing.assert_array_equal(bands_of(path), np.stack(expected))
    assert np.isnan(expected[0]).any() and (expected[0] == np.float32(1.9)).any()
    run("gdal_translate", "-q", path, tmp_path / "rain.tif")
    np.testing.assert_array_equal(bands_of(tmp_path / "rain.tif"), np.stack(expected))
    # A point through every field, and a window.
    located = run("gdallocationinfo", "-valonly", path, "7", "5").stdout.split()
    assert [float(v) for v in located] == pytest.approx([float(f[5, 7]) for f in expected], nan_ok=True)
    ds = gdal.Open(str(path))
    np.testing.assert_array_equal(ds.GetRasterBand(4).ReadAsArray(3, 2, 10, 9), expected[3][2:11, 3:13])


def test_rasterio_opens_jma_grib2(files):
    import rasterio

    path = files / "rain.grib2"
    with rasterio.open(path) as src:
        assert src.driver == "RAP"
        assert src.dtypes == ("float32",) * 4
        assert np.isnan(src.nodata)
        assert src.units == ("mm/h", "mm/h", "mm/h", "mm")
        assert src.tags(4)["time"] == "2015-07-01T01:00Z"
        np.testing.assert_array_equal(src.read(), np.stack(expected_fields(path)))


def test_other_grib_files_stay_with_gdals_grib_driver(files, tmp_path):
    # One eccodes writes, and one of this project's writer under a packing
    # this reader does not take.
    made = tmp_path / "eccodes.grib2"
    run("grib_set", "-s", "packingType=grid_simple", "/usr/share/eccodes/samples/regular_ll_sfc_grib2.tmpl", made)
    for path in (made, files / "other_packing.grib2"):
        assert gdal.IdentifyDriver(str(path)).ShortName == "GRIB", path
    assert json.loads(run("gdalinfo", "-json", made).stdout)["driverShortName"] == "GRIB"


# ---- how GDAL's writers and readers take the bands ----


def decoded(stderr):
    return [line for line in stderr.splitlines() if "decoded data part" in line]


def test_a_point_through_every_band_decodes_each_part_once_for_its_window(files):
    result = run("gdallocationinfo", "-valonly", files / "day.rap", "10", "20",
                 env=dict(os.environ, CPL_DEBUG="RAP"))
    lines = decoded(result.stderr)
    assert len(lines) == 5
    assert all("(1 x 1 cells from row 20, column 10)" in line for line in lines)


@pytest.mark.parametrize("options", [["-of", "COG", "-co", "BLOCKSIZE=16"],
                                     ["-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co", "BLOCKYSIZE=16"]])
def test_tiled_writes_decode_each_part_at_most_twice(files, tmp_path, options):
    rap = files / "day.rap"
    result = run("gdal_translate", *options, rap, tmp_path / "t.tif", env=dict(os.environ, CPL_DEBUG="RAP"))
    lines = decoded(result.stderr)
    for part in range(5):
        assert 1 <= sum(f"decoded data part {part} " in line for line in lines) <= 2
    np.testing.assert_array_equal(bands_of(tmp_path / "t.tif"), bands_of(rap))


def test_rioxarray_shows_each_bands_time(files):
    import rioxarray

    ds = rioxarray.open_rasterio(files / "day.rap", band_as_variable=True)
    source = gdal.Open(str(files / "day.rap"))
    for b in range(1, 6):
        attrs = ds[f"band_{b}"].attrs
        assert attrs["time"] == source.GetRasterBand(b).GetMetadataItem("time")
        assert attrs["NETCDF_DIM_time"] == int(source.GetRasterBand(b).GetMetadataItem("NETCDF_DIM_time"))


# ---- what the user declares: unit and zone ----


def test_a_declared_unit_and_zone_describe_a_rap_file(files):
    rap = str(files / "day.rap")
    plain = gdal.Open(rap)
    raw = plain.GetRasterBand(2)
    assert (raw.GetUnitType(), raw.GetScale(), raw.GetOffset()) == ("", 1, 0)
    ds = gdal.OpenEx(rap, open_options=["UNIT=0.1 mm/h", "ZONE=JST"])
    band = ds.GetRasterBand(2)
    assert (band.GetUnitType(), band.GetScale(), band.GetOffset()) == ("mm/h", 0.1, 0)
    # The stamps as the file shows them, with the zone; the axis in UTC.
    assert (band.GetMetadataItem("time"), band.GetMetadataItem("unit")) == ("2015-09-09T10:30+09:00", "mm/h")
    assert ds.GetMetadataItem("time_zone") == "+09:00" and plain.GetMetadataItem("time_zone") is None
    assert ds.GetMetadataItem("time#units") == "minutes since 1970-01-01 00:00:00 UTC"
    utc = int((np.datetime64("2015-09-09T01:30") - np.datetime64("1970-01-01T00:00")) / np.timedelta64(1, "m"))
    assert band.GetMetadataItem("NETCDF_DIM_time") == str(utc)
    np.testing.assert_array_equal(band.ReadAsArray(), raw.ReadAsArray())
    # Undeclared, the zone is said to be unknown.
    assert "not UTC" in gdal.Open(rap).GetMetadataItem("time#comment")


@pytest.mark.parametrize("path,options,words", [
    ("day.rap", ["UNIT=furlong"], "UNIT='furlong' is no unit"),
    ("day.rap", ["ZONE=Mars"], "ZONE='Mars'"),
    # A declaration for every file fills what a file does not state, and is
    # never refused for one that states it: refused is one for this file.
    ("rain.grib2", ["UNIT=mm@*.grib2"], "rain.grib2"),
    ("rain.grib2", ["ZONE=JST@rain.grib2"], "rain.grib2"),
])
def test_a_declaration_the_file_contradicts_is_refused(files, path, options, words):
    with pytest.raises(RuntimeError) as error:
        gdal.OpenEx(str(files / path), open_options=options)
    assert words in str(error.value)


def test_a_grib2_file_keeps_its_unit_and_zone_under_declarations_for_every_file(files):
    # mm/h for a field of mm/h in tenths (D = 1): the decimal scale is decoding, not a unit.
    ds = gdal.OpenEx(str(files / "rain.grib2"), open_options=["UNIT=mm/h", "ZONE=JST"])
    assert [ds.GetRasterBand(b).GetUnitType() for b in range(1, 5)] == ["mm/h", "mm/h", "mm/h", "mm"]
    assert ds.GetMetadataItem("time_zone") == "Z"
    np.testing.assert_array_equal(bands_of(files / "rain.grib2"), np.stack(expected_fields(files / "rain.grib2")))
