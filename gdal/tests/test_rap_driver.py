"""The GDAL driver RAP through the real tools: gdalinfo, gdal_translate,
gdallocationinfo, python3-gdal, rasterio and rioxarray, against what the
library's Read_RAP_File and the mizorel tool write for the same files.

Run by ctest with GDAL_DRIVER_PATH at the build's plugin directory and the
paths of the programs in MIZOREL_* variables (gdal/tests/CMakeLists.txt)."""

import ctypes
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal, gdal_array

gdal.UseExceptions()

TOOL = os.environ["MIZOREL_TOOL"]
LIBRARY = os.environ["MIZOREL_LIBRARY"]
RAPGEN = os.environ["MIZOREL_RAPGEN"]
FIXTURES = os.environ["MIZOREL_GDAL_FIXTURES"]

NODATA = -1


def run(*args, cwd=None, check=True):
    # The decoder's diagnostics hold Shift_JIS text.
    result = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True, errors="replace")
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


# ---- fixtures ----

# Files made by mizorel_rapgen: (name, options).
RAPGEN_FILES = {
    "jma": ["--nx", "64", "--ny", "48", "--parts", "5", "--start", "2015-09-09T10:00", "--step", "30"],
    "jma_be": ["--nx", "64", "--ny", "48", "--parts", "5", "--start", "2015-09-09T10:00", "--big-endian"],
    "one_column": ["--nx", "1", "--ny", "37", "--parts", "3", "--lat0", "36000000", "--lon0", "139000000"],
    "one_row": ["--nx", "41", "--ny", "1", "--parts", "2", "--big-endian"],
    # Odd spacings, west of Greenwich, south of the equator, a day's parts.
    "odd": ["--nx", "33", "--ny", "21", "--parts", "48", "--lat0", "-10004999", "--lon0", "-3000001",
            "--dlat", "50", "--dlon", "2501", "--step", "10", "--attribute", "65535"],
    "damaged": ["--nx", "30", "--ny", "20", "--parts", "4", "--damage", "1", "--damage", "3"],
}
SOUND_FILES = ["jma", "jma_be", "one_column", "one_row", "odd"]
# Files whose stored origin and spacing are the micro-degree roundings of the
# JIS X 0410 third-level mesh (30" x 45"): rapgen's default grid is JMA's
# 1 km grid, whose first cell is the square from 48 N 118 E. Their
# geotransform is the exact mesh's: from 48 N 118 E by 1/80 x 1/120 degree.
ON_THE_MESH = {"jma", "jma_be", "one_row"}
MESH_GEOTRANSFORM = [118.0, 0.0125, 0.0, 48.0, 0.0, -1 / 120]


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("rap")
    paths = {}
    for name, options in RAPGEN_FILES.items():
        paths[name] = root / f"{name}.rap"
        run(RAPGEN, *options, paths[name])
    run(FIXTURES, root)
    for made in root.glob("*.rap"):
        paths.setdefault(made.stem, made)
    return paths


@pytest.fixture
def work(tmp_path):
    return tmp_path


class GridCsv:
    """A grid CSV as Read_RAP_File writes it: the geometry lines and the cells."""

    def __init__(self, data: bytes):
        lines = data.split(b"\r\n")
        assert lines[-1] == b""
        lines = lines[:-1]
        self.stamp = lines[0].decode()
        self.lat0 = float(lines[1].split(b",")[1])
        self.ny = int(lines[3].split(b",")[1])
        self.lon0 = float(lines[4].split(b",")[1])
        self.nx = int(lines[6].split(b",")[1])
        rows = [line.split(b",") for line in lines[8:]]
        assert len(rows) == self.ny
        # A grid of one column writes no latitude: each row is ",cell".
        self.cells = np.array([[float(v) for v in row[1:]] for row in rows]).astype(np.int16)
        assert self.cells.shape == (self.ny, self.nx)


_library = None


def export_part(rap: Path, index: int, cwd: Path):
    """The library's export of one time index into cwd: its result and the
    grid CSV's path (the level listing goes to cwd too)."""
    global _library
    if _library is None:
        _library = ctypes.CDLL(LIBRARY)
        _library.Read_RAP_File.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    csv = cwd / f"{rap.stem}_{index}.csv"
    here = os.getcwd()
    os.chdir(cwd)  # the level listing goes to the current directory
    try:
        return _library.Read_RAP_File(b"", str(rap).encode(), str(csv).encode(), index), csv
    finally:
        os.chdir(here)


def read_rap_file(rap: Path, index: int, cwd: Path) -> GridCsv:
    """The grid CSV of one time index, written by the library's export."""
    result, csv = export_part(rap, index, cwd)
    assert result == 0, f"Read_RAP_File({rap}, {index}) = {result}"
    return GridCsv(csv.read_bytes())


def reference_cells(rap: Path, cwd: Path, count: int):
    return [read_rap_file(rap, i, cwd).cells for i in range(count)]


def micro_geometry(rap: Path):
    info = json.loads(run(TOOL, "info", "--json", rap).stdout)
    # The tool writes degrees of whole micro-degrees: exact once scaled back.
    return info, {name: round(info[key] * 1e6) for name, key in
                  (("lat0", "lat0"), ("lon0", "lon0"), ("dLat", "dlat"), ("dLon", "dlon"))}


def read_bands(path, open_name=None):
    ds = gdal.Open(str(open_name or path))
    return [ds.GetRasterBand(b).ReadAsArray() for b in range(1, ds.RasterCount + 1)]


# ---- gdalinfo ----


@pytest.mark.parametrize("name", SOUND_FILES)
def test_gdalinfo_json_describes_the_file(files, name):
    rap = files[name]
    info, micro = micro_geometry(rap)
    j = json.loads(run("gdalinfo", "-json", rap).stdout)

    assert j["driverShortName"] == "RAP"
    assert j["size"] == [info["nx"], info["ny"]]
    lon0, lat0, dlon, dlat = micro["lon0"], micro["lat0"], micro["dLon"], micro["dLat"]
    stored = [(lon0 - dlon / 2) / 1e6, dlon / 1e6, 0.0, (lat0 + dlat / 2) / 1e6, 0.0, -dlat / 1e6]
    # gdalinfo writes 16 significant digits: the mesh's 1/120 to within 1e-16.
    if name in ON_THE_MESH:
        assert j["geoTransform"] == pytest.approx(MESH_GEOTRANSFORM, rel=0, abs=1e-15)
        assert gdal.Open(str(rap)).GetGeoTransform() == tuple(MESH_GEOTRANSFORM)
    else:
        assert j["geoTransform"] == stored
    assert json.loads(run("gdalinfo", "-json", "-oo", "GEOMETRY=stored", rap).stdout)["geoTransform"] == stored
    assert j["coordinateSystem"]["dataAxisToSRSAxisMapping"] == [2, 1]
    assert 'ID["EPSG",4326]' in j["coordinateSystem"]["wkt"]

    # The head's items by the names of the glossary, geometry in degrees.
    md = j["metadata"][""]
    head = {key: md.pop(key) for key in [k for k in md if not k.startswith(("NETCDF_DIM_", "time#"))]}
    assert head == {
        "format": "RAP",
        "byte_order": info["byte_order"],
        "compress_method": "1",
        "part_count": str(info["part_count"]),
        "nx": str(info["nx"]),
        "ny": str(info["ny"]),
        "lat0": f"{lat0 / 1e6:.6f}",
        "lon0": f"{lon0 / 1e6:.6f}",
        "dlat": f"{dlat / 1e6:.6f}",
        "dlon": f"{dlon / 1e6:.6f}",
        "level_count": str(info["level_count"]),
        "levels": ",".join(str(v) for v in info["levels"]),
        "level_rep_count": str(info["level_rep_count"]),
        # Where the grid lies: parts of 2015, so WGS 84.
        "datum": "WGS 84",
        "crs_epsg": "4326",
        "geometry": "mesh" if name in ON_THE_MESH else "stored",
        **({"mesh_level": "third"} if name in ON_THE_MESH else {}),
    }

    # The time axis for GDAL's netCDF writer: minutes of the file's own clock.
    minutes = [minutes_since_1970(part["time"]) for part in info["parts"]]
    assert md["NETCDF_DIM_EXTRA"] == "{time}"
    assert md["NETCDF_DIM_time_DEF"] == f"{{{len(minutes)},4}}"
    assert md["NETCDF_DIM_time_VALUES"] == "{" + ",".join(map(str, minutes)) + "}"
    assert md["time#units"] == "minutes since 1970-01-01 00:00:00"

    assert len(j["bands"]) == info["part_count"]
    for band, part, minute in zip(j["bands"], info["parts"], minutes):
        stamp = part["time"]
        assert band["type"] == "Int16"
        assert band["noDataValue"] == NODATA
        assert band["description"] == stamp
        assert band["colorInterpretation"] == ("Gray" if part["part_index"] == 0 else "Undefined")
        assert band["metadata"][""] == {
            "NETCDF_DIM_time": str(minute),
            "time": stamp,
            "part_attribute": str(part["part_attribute"]),
            "part_index": str(part["part_index"]),
        }


def minutes_since_1970(iso):
    import datetime

    t = datetime.datetime.fromisoformat(iso.rstrip("Z"))
    return int((t - datetime.datetime(1970, 1, 1)).total_seconds() // 60)


def test_the_jma_grid_starts_at_its_outer_corner(files):
    # The mesh's corner, 48 N 118 E, and its spacing, 1/80 x 1/120 degree.
    ds = gdal.Open(str(files["jma"]))
    assert ds.GetGeoTransform() == tuple(MESH_GEOTRANSFORM)
    # As stored: centre of the first cell 47.995833 N 118.00625 E, spacing 0.0125 x 0.008333.
    stored = gdal.OpenEx(str(files["jma"]), open_options=["GEOMETRY=stored"])
    x0, dx, _, y0, _, dy = stored.GetGeoTransform()
    assert (x0, dx, dy) == (118.0, 0.0125, -0.008333)
    assert y0 == pytest.approx(47.9999995, abs=1e-12)
    assert ds.GetRasterBand(1).GetDescription() == "2015-09-09T10:00"
    assert ds.GetRasterBand(5).GetDescription() == "2015-09-09T12:00"
    srs = ds.GetSpatialRef()
    assert srs.GetAuthorityCode(None) == "4326"


def test_items_set_on_a_band_join_those_of_the_file(files, work):
    rap = work / "day.rap"
    rap.write_bytes(files["jma"].read_bytes())
    ds = gdal.Open(str(rap))
    band = ds.GetRasterBand(2)
    assert band.GetMaskFlags() == gdal.GMF_NODATA  # before GDAL's mask band is made
    assert band.GetMaskBand().GetMaskFlags() == gdal.GMF_ALL_VALID and band.GetMaskFlags() == gdal.GMF_NODATA
    band.SetMetadataItem("SOURCE", "radar")
    band.SetMetadataItem("part_attribute", "mine")
    ds = None  # the user's items go to day.rap.aux.xml, the file's never
    ds = gdal.Open(str(rap))
    band = ds.GetRasterBand(2)
    # An item of the file's own name is the file's again once reopened.
    assert band.GetMetadata() == {"SOURCE": "radar", "part_attribute": "1", "part_index": "1",
                                  "time": "2015-09-09T10:30",
                                  "NETCDF_DIM_time": str(minutes_since_1970("2015-09-09T10:30"))}
    assert band.GetMetadataItem("time") == "2015-09-09T10:30"
    assert band.GetDescription() == "2015-09-09T10:30"
    assert "" in band.GetMetadataDomainList()


# ---- cells, through every output format ----


@pytest.mark.parametrize("name", SOUND_FILES + ["negative_cells", "negative_cells_be"])
def test_bands_equal_the_grid_csv(files, work, name):
    rap = files[name]
    bands = read_bands(rap)
    expected = reference_cells(rap, work, min(len(bands), 48))
    assert len(bands) == gdal.Open(str(rap)).RasterCount
    for index, cells in enumerate(expected):
        np.testing.assert_array_equal(bands[index], cells, err_msg=f"{name} band {index + 1}")
        assert bands[index].dtype == np.int16


def test_negative_cells_read_minus_one(files, work):
    bands = read_bands(files["negative_cells"])
    values = set(np.unique(np.concatenate([b.ravel() for b in bands])))
    # The file holds -1, -2 and -32768 and both extremes of the rest.
    assert values == {-1, 0, 5, 7, 120, 32767}


@pytest.mark.parametrize(
    "fmt,options",
    [("GTiff", []), ("GTiff", ["-co", "INTERLEAVE=BAND", "-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co",
                               "BLOCKYSIZE=16"]), ("COG", ["-co", "COMPRESS=DEFLATE"]), ("netCDF", [])],
)
@pytest.mark.parametrize("name", ["jma", "jma_be", "one_column", "odd", "negative_cells"])
def test_gdal_translate_keeps_every_cell(files, work, fmt, options, name):
    rap = files[name]
    out = work / f"{name}.{fmt.lower()}"
    run("gdal_translate", "-q", "-of", fmt, *options, rap, out)
    source = gdal.Open(str(rap))
    count = source.RasterCount
    expected = reference_cells(rap, work, min(count, 48))
    if fmt == "netCDF":
        # One variable over the time dimension, its steps the bands.
        import netCDF4

        with netCDF4.Dataset(out) as nc:
            assert nc.dimensions["time"].size == count
            variables = [v for v in nc.variables.values() if "time" in v.dimensions and v.ndim == 3]
            assert len(variables) == 1
            assert nc.variables["time"].units == "minutes since 1970-01-01 00:00:00"
            assert list(nc.variables["time"][:]) == [
                int(source.GetRasterBand(b).GetMetadataItem("NETCDF_DIM_time")) for b in range(1, count + 1)]
        got = read_bands(out)
        ds = gdal.Open(str(out))
    else:
        got = read_bands(out)
        ds = gdal.Open(str(out))
    assert len(got) == count
    for index, cells in enumerate(expected):
        np.testing.assert_array_equal(got[index], cells, err_msg=f"{fmt} band {index + 1}")
    assert ds.GetGeoTransform() == pytest.approx(source.GetGeoTransform(), abs=1e-9)
    assert ds.GetRasterBand(1).GetNoDataValue() == NODATA
    if fmt != "netCDF":
        assert ds.GetSpatialRef().GetAuthorityCode(None) == "4326"
        assert [ds.GetRasterBand(b).GetDescription() for b in range(1, count + 1)] == [
            source.GetRasterBand(b).GetDescription() for b in range(1, count + 1)
        ]


# ---- windows and points against the tool ----

# Windows as (first row, last row, first column, last column).
WINDOWS = {
    "jma": [(0, 0, 0, 0), (3, 17, 5, 40), (40, 47, 50, 63), (0, 47, 0, 63)],
    "odd": [(2, 9, 1, 30), (20, 20, 32, 32)],
    "one_column": [(4, 30, 0, 0)],
}


def window_edges(gt, window):
    r0, r1, c0, c1 = window
    west = gt[0] + c0 * gt[1]
    east = gt[0] + (c1 + 1) * gt[1]
    north = gt[3] + r0 * gt[5]
    south = gt[3] + (r1 + 1) * gt[5]
    return south, west, north, east


@pytest.mark.parametrize("name,window", [(n, w) for n, ws in WINDOWS.items() for w in ws])
def test_projwin_equals_export_bbox(files, work, name, window):
    rap = files[name]
    # The grid as stored, as the tool's grid CSV gives it.
    ds = gdal.OpenEx(str(rap), open_options=["GEOMETRY=stored"])
    # A box on the cells' outer edges: gdal_translate takes the cells it
    # covers, the tool the cells whose centres lie inside; the same cells.
    south, west, north, east = window_edges(ds.GetGeoTransform(), window)
    r0, r1, c0, c1 = window
    for index in [0, ds.RasterCount - 1]:
        csv = work / f"box_{index}.csv"
        run(TOOL, "export", "--bbox", f"{south!r},{west!r},{north!r},{east!r}", rap, index, csv, cwd=work)
        expected = GridCsv(csv.read_bytes())
        out = work / f"box_{index}.tif"
        run("gdal_translate", "-q", "-oo", "GEOMETRY=stored", "-b", index + 1, "-projwin", west, north, east, south,
            rap, out)
        got = gdal.Open(str(out))
        assert (got.RasterYSize, got.RasterXSize) == (r1 - r0 + 1, c1 - c0 + 1)
        np.testing.assert_array_equal(got.GetRasterBand(1).ReadAsArray(), expected.cells)
        gt = got.GetGeoTransform()
        # The window's first cell centre, as lines 2 and 5 of its grid CSV give it.
        assert gt[0] + gt[1] / 2 == pytest.approx(expected.lon0, abs=5e-7)
        assert gt[3] + gt[5] / 2 == pytest.approx(expected.lat0, abs=5e-7)


@pytest.mark.parametrize("name", ["jma", "jma_be", "odd", "one_column", "one_row"])
def test_locationinfo_equals_series(files, work, name):
    rap = files[name]
    ds = gdal.Open(str(rap))
    gt = ds.GetGeoTransform()
    # Points inside cells (a third of the way from each cell's north-west
    # corner), spread over the grid, first and last cells included.
    cells = {(0, 0), (ds.RasterYSize - 1, ds.RasterXSize - 1), (ds.RasterYSize // 2, ds.RasterXSize // 3),
             (ds.RasterYSize // 3, ds.RasterXSize - 1)}
    for row, col in sorted(cells):
        lon = gt[0] + (col + 1 / 3) * gt[1]
        lat = gt[3] + (row + 1 / 3) * gt[5]
        series = run(TOOL, "series", "--missing", "-1", "--at", f"{lat!r},{lon!r}", rap).stdout.splitlines()
        expected = [float(line.split(",")[1]) for line in series[1:] if line]
        located = run("gdallocationinfo", "-wgs84", "-valonly", rap, repr(lon), repr(lat)).stdout.split()
        assert [float(v) for v in located] == expected, (row, col)
        assert len(expected) == ds.RasterCount


# ---- rasterio and rioxarray ----


@pytest.mark.parametrize("name", ["jma", "jma_be", "odd", "negative_cells"])
def test_rasterio_and_rioxarray_read_the_same_arrays(files, work, name):
    import rasterio
    import rioxarray

    rap = files[name]
    expected = np.stack(read_bands(rap))
    ds = gdal.Open(str(rap))
    with rasterio.open(rap) as src:
        assert src.driver == "RAP"
        assert src.crs.to_epsg() == 4326
        assert src.nodata == NODATA
        assert src.descriptions == tuple(ds.GetRasterBand(b).GetDescription() for b in range(1, src.count + 1))
        np.testing.assert_array_equal(src.read(), expected)
        assert src.transform.to_gdal() == pytest.approx(ds.GetGeoTransform(), abs=1e-12)
    da = rioxarray.open_rasterio(rap)
    np.testing.assert_array_equal(da.values, expected)
    assert da.rio.crs.to_epsg() == 4326
    assert da.rio.nodata == NODATA
    # Cell centres: the first column's longitude and the first row's latitude
    # (on the mesh, the centre of the square from 48 N 118 E).
    _, micro = micro_geometry(rap)
    lon0, lat0 = (118 + 1 / 160, 48 - 1 / 240) if name in ON_THE_MESH else (micro["lon0"] / 1e6, micro["lat0"] / 1e6)
    assert float(da.x[0]) == pytest.approx(lon0, abs=1e-9)
    assert float(da.y[0]) == pytest.approx(lat0, abs=1e-9)
    masked = rioxarray.open_rasterio(rap, masked=True)
    assert int(masked.isnull().sum()) == int((expected == NODATA).sum())


# ---- how parts are decoded ----


class DebugLog:
    """Collects the driver's debug messages of the code inside the block."""

    def __init__(self):
        self.messages = []

    def __enter__(self):
        gdal.SetConfigOption("CPL_DEBUG", "RAP")
        gdal.PushErrorHandler(self.handler)
        return self

    def __exit__(self, *exc):
        gdal.PopErrorHandler()
        gdal.SetConfigOption("CPL_DEBUG", None)

    def handler(self, klass, code, message):
        if klass == gdal.CE_Debug and "decoded data part" in message:
            self.messages.append(message)

    def decoded(self):
        return sorted(int(m.split("decoded data part ")[1].split()[0]) for m in self.messages)


def test_each_part_is_decoded_once_however_it_is_read(files):
    rap = str(files["jma"])
    with DebugLog() as log:
        ds = gdal.Open(rap)
        band = ds.GetRasterBand(2)
        full = band.ReadAsArray()
        rows = np.vstack([band.ReadAsArray(0, y, ds.RasterXSize, 1) for y in range(ds.RasterYSize)])
        window = band.ReadAsArray(5, 7, 20, 11)
        block = band.ReadBlock(0, 0)
        half = band.ReadAsArray(buf_xsize=32, buf_ysize=24)  # resampled
        mask = band.GetMaskBand().ReadAsArray()
        checksum = band.Checksum()
        stats = band.ComputeRasterMinMax(False)
        ds = None
    assert log.decoded() == [1]
    np.testing.assert_array_equal(rows, full)
    np.testing.assert_array_equal(window, full[7:18, 5:25])
    assert np.frombuffer(block, dtype=np.int16).reshape(full.shape).tolist() == full.tolist()
    np.testing.assert_array_equal(half, gdal_array.OpenArray(full).ReadAsArray(buf_xsize=32, buf_ysize=24))
    np.testing.assert_array_equal(mask, np.where(full == NODATA, 0, 255))
    assert checksum > 0 and stats[0] >= 0


@pytest.mark.parametrize("options", [[], ["-co", "INTERLEAVE=BAND"], ["-srcwin", "3", "4", "20", "30"],
                                     ["-outsize", "50%", "50%"]])
def test_gdal_translate_decodes_each_part_once(files, work, options):
    env = dict(os.environ, CPL_DEBUG="RAP")
    result = subprocess.run(["gdal_translate", *options, str(files["odd"]), str(work / "out.tif")], env=env,
                            capture_output=True, text=True, errors="replace", check=True)
    decoded = [line for line in result.stderr.splitlines() if "decoded data part" in line]
    assert len(decoded) == 48, result.stderr[-2000:]
    assert len(set(decoded)) == 48


def test_external_overviews_decode_each_part_once(files, work):
    rap = work / "ovr.rap"
    rap.write_bytes(files["jma"].read_bytes())
    tif = work / "ovr.tif"
    run("gdal_translate", "-q", rap, tif)
    env = dict(os.environ, CPL_DEBUG="RAP")
    result = subprocess.run(["gdaladdo", "-ro", "-r", "average", str(rap), "2", "4"], env=env, capture_output=True,
                            text=True, errors="replace", check=True)
    assert len([line for line in result.stderr.splitlines() if "decoded data part" in line]) == 5
    run("gdaladdo", "-ro", "-r", "average", tif, "2", "4")
    # The same overviews as GDAL makes from a GeoTIFF of the same cells.
    from_rap, from_tif = gdal.Open(str(rap)), gdal.Open(str(tif))
    for b in range(1, 6):
        band, reference = from_rap.GetRasterBand(b), from_tif.GetRasterBand(b)
        assert band.GetOverviewCount() == 2
        for level in range(2):
            np.testing.assert_array_equal(band.GetOverview(level).ReadAsArray(),
                                          reference.GetOverview(level).ReadAsArray())


# ---- many parts ----


def test_a_file_of_100000_parts_opens_with_every_part(files, work):
    rap = files["many_parts"]
    ds = gdal.Open(str(rap))
    assert ds.RasterCount == 100000
    # Part k holds the cells of part k % 48.
    for index in [47, 48, 99999]:
        band = ds.GetRasterBand(index + 1)
        np.testing.assert_array_equal(band.ReadAsArray(), read_rap_file(rap, index % 48, work).cells)
        assert band.GetMetadataItem("part_index") == str(index)
        assert band.GetMetadataItem("part_attribute") == str(index % 65536)
    assert ds.GetRasterBand(100000).GetDescription() == "2015-09-09T15:30"


# ---- a file that changes while a dataset has it open ----


def replace_by_rename(path, other):
    staged = path.with_name(path.name + ".new")
    staged.write_bytes(other.read_bytes())
    os.replace(staged, path)


def rewrite_in_place(path, other):
    # The same size, the same file: only its bytes and modification time change.
    with open(path, "r+b") as f:
        f.write(other.read_bytes())


def append_a_byte(path, other):
    with open(path, "ab") as f:
        f.write(b"\0")


CHANGES = {"replaced by rename": replace_by_rename, "rewritten in place": rewrite_in_place,
           "grown": append_a_byte, "removed": lambda path, other: path.unlink()}


@pytest.mark.parametrize("change", CHANGES)
def test_a_file_changed_since_open_is_not_read(files, work, change):
    path = work / "day.rap"
    path.write_bytes(files["jma"].read_bytes())
    assert files["jma_be"].stat().st_size == path.stat().st_size
    # As a file made a while ago: a rewrite now gives another modification time.
    os.utime(path, (1_400_000_000, 1_400_000_000))
    ds = gdal.Open(str(path))
    first = ds.GetRasterBand(1).ReadAsArray()
    CHANGES[change](path, files["jma_be"])
    for band in (2, 3):
        for read in (lambda b: b.ReadAsArray(), lambda b: b.ReadAsArray(1, 1, 2, 2),
                     lambda b: b.ReadAsArray(buf_xsize=8, buf_ysize=6)):
            with pytest.raises(RuntimeError) as error:
                read(ds.GetRasterBand(band))
            assert f"RAP: data part {band - 1} (band {band}) of {path} cannot be read: " \
                "the file changed since it was opened." in str(error.value)
    # The part decoded before the change was of the file as it was opened.
    np.testing.assert_array_equal(ds.GetRasterBand(1).ReadAsArray(), first)
    ds = None
    # A new dataset reads the new file.
    if path.exists():
        np.testing.assert_array_equal(read_bands(path)[1], read_bands(files["jma_be"])[1])


def test_a_relative_path_is_checked_where_it_was_opened(files, work, monkeypatch):
    (work / "day.rap").write_bytes(files["jma"].read_bytes())
    monkeypatch.chdir(work)
    ds = gdal.Open("day.rap")
    monkeypatch.chdir(files["jma"].parent)  # a day.rap here would be another file
    np.testing.assert_array_equal(ds.GetRasterBand(2).ReadAsArray(), read_rap_file(files["jma"], 1, work).cells)


# ---- refused files and damaged parts ----


def open_error(path, access=gdal.GA_ReadOnly):
    with pytest.raises(RuntimeError) as error:
        gdal.OpenEx(str(path), gdal.OF_RASTER | (gdal.OF_UPDATE if access == gdal.GA_Update else 0),
                    allowed_drivers=["RAP"])
    return str(error.value)


@pytest.mark.parametrize(
    "name,words,code",
    [
        ("bad_count", "the data part count is impossible", -3),
        ("bad_compress_method", "the compression method is not 1", -7),
        ("bad_levels", "the level count is outside 0 to 256", -8),
        ("bad_level_reps", "the repetition count is outside 0 to 128", -10),
        ("truncated_head", "the file ends inside its head or tables", -12),
    ],
)
def test_a_refused_file_fails_to_open_with_the_reason(files, name, words, code):
    path = files[name]
    message = open_error(path)
    assert message == f"Cannot open {path} as a RAP file: {words} (reader result {code})."
    result = run("gdalinfo", path, check=False)
    assert result.returncode == 1
    assert f"ERROR 4: Cannot open {path} as a RAP file: {words}" in result.stderr


def test_files_without_a_raster_and_not_rap(files):
    path = files["empty_grid"]
    assert open_error(path) == f"Cannot open {path} as a raster: its grid has no cells (nx 0, ny 4)."
    ds = gdal.Open(str(files["zero_parts"]))
    assert (ds.RasterCount, ds.RasterXSize, ds.RasterYSize) == (0, 5, 4)
    assert ds.GetMetadataItem("part_count") == "0"
    # JMARAQ is no RAP file: the driver does not claim it.
    assert gdal.IdentifyDriver(str(files["not_rap"])) is None or \
        gdal.IdentifyDriver(str(files["not_rap"])).ShortName != "RAP"


def test_update_access_is_refused(files):
    path = files["jma"]
    assert open_error(path, gdal.GA_Update) == f"RAP files are read-only: the RAP driver cannot open {path} for update."


def test_a_damaged_part_fails_its_band_only(files, work):
    path = files["damaged_parts"]
    ds = gdal.Open(str(path))
    reasons = {
        2: "the data part's compressed size is impossible (reader result 203)",
        3: "the file ends inside the data part (reader result 205)",
        4: "the data part's stream holds an invalid code (reader result 101)",
        5: "the data part's stream does not fill the grid (reader result 102)",
    }
    for band in range(1, 7):
        if band in reasons:
            for read in (lambda b: b.ReadAsArray(), lambda b: b.ReadAsArray(1, 1, 2, 2),
                         lambda b: b.ReadAsArray(buf_xsize=2, buf_ysize=2)):
                with pytest.raises(RuntimeError) as error:
                    read(ds.GetRasterBand(band))
                assert f"RAP: data part {band - 1} (band {band}) of {path} cannot be read: {reasons[band]}." in \
                    str(error.value)
        else:
            np.testing.assert_array_equal(ds.GetRasterBand(band).ReadAsArray(),
                                          read_rap_file(path, band - 1, work).cells)
    # The rapgen file: parts 1 and 3 hold invalid codes.
    good = read_bands_allowing_failures(files["damaged"])
    assert [g is None for g in good] == [False, True, False, True]


def read_bands_allowing_failures(path):
    ds = gdal.Open(str(path))
    out = []
    for b in range(1, ds.RasterCount + 1):
        try:
            out.append(ds.GetRasterBand(b).ReadAsArray())
        except RuntimeError:
            out.append(None)
    return out


def test_tools_fail_cleanly_on_damaged_parts(files, work):
    path = files["damaged"]
    result = run("gdal_translate", "-of", "GTiff", path, work / "d.tif", check=False)
    assert result.returncode == 1
    assert f"RAP: data part 1 (band 2) of {path} cannot be read: the data part's stream holds an invalid code" \
        in result.stderr
    # The sound bands alone convert.
    run("gdal_translate", "-q", "-b", "1", "-b", "3", path, work / "sound.tif")
    got = read_bands(work / "sound.tif")
    np.testing.assert_array_equal(got[0], read_rap_file(path, 0, work).cells)
    np.testing.assert_array_equal(got[1], read_rap_file(path, 2, work).cells)
    result = run("gdallocationinfo", "-valonly", path, "3", "3", check=False)
    assert "data part 1 (band 2)" in result.stderr
