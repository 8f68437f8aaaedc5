"""The driver RAP's declarations per file (UNIT=, ZONE=, PERIOD=, each maybe
VALUE@GLOB) and where it puts a grid (the datum of each era or GRIB2 earth,
DATUM=; the exact JIS X 0410 mesh, GEOMETRY=), through GDAL's own tools:
gdalinfo, gdalwarp, gdal_translate, and PROJ through osr for the reference.

Run by ctest with GDAL_DRIVER_PATH at the build's plugin directory and the
paths of the programs in MIZOREL_* variables (gdal/tests/CMakeLists.txt)."""

import datetime
import json
import os
import subprocess
import zipfile
from fractions import Fraction

import numpy as np
import pytest
from osgeo import gdal, osr

gdal.UseExceptions()

RAPGEN = os.environ["MIZOREL_RAPGEN"]
GRIBGEN = os.environ["MIZOREL_GRIBGEN"]
FIXTURES = os.environ["MIZOREL_GDAL_FIXTURES"]


def run(*args, check=True):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, errors="replace")
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


# Files made by mizorel_rapgen: (name, options).
RAPGEN_FILES = {
    "day": ["--nx", "64", "--ny", "48", "--parts", "5", "--start", "2015-09-09T10:00", "--step", "30"],
    # The eras of the datum: the Tokyo datum's last parts, the world's first.
    "tokyo_era": ["--nx", "8", "--ny", "6", "--parts", "3", "--start", "2001-07-01T00:00", "--step", "60"],
    "tokyo_last": ["--nx", "8", "--ny", "6", "--parts", "2", "--start", "2003-05-31T23:00", "--step", "30"],
    "world_first": ["--nx", "8", "--ny", "6", "--parts", "2", "--start", "2003-06-01T00:00", "--step", "30"],
    "straddle": ["--nx", "8", "--ny", "6", "--parts", "2", "--start", "2003-05-31T23:30", "--step", "30"],
    # Stamps whose interval begins the day, month or year before (a leap day).
    "new_year": ["--nx", "8", "--ny", "6", "--parts", "2", "--start", "2016-01-01T00:00", "--step", "30"],
    "leap_day": ["--nx", "8", "--ny", "6", "--parts", "2", "--start", "2016-03-01T00:30", "--step", "30"],
    # Not on any mesh: odd spacings.
    "odd": ["--nx", "33", "--ny", "21", "--parts", "2", "--lat0", "-10004999", "--lon0", "-3000001",
            "--dlat", "50", "--dlon", "2501"],
}


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("place")
    paths = {}
    for name, options in RAPGEN_FILES.items():
        paths[name] = root / f"{name}.rap"
        run(RAPGEN, *options, paths[name])
    # As JMA writes them: the last grid point is the mesh's last centre, rounded.
    run(GRIBGEN, "--nx", "16", "--ny", "12", root / "gribgen.grib2")
    run(FIXTURES, root)
    for made in list(root.glob("*.rap")) + list(root.glob("*.grib2")):
        paths.setdefault(made.stem if made.suffix == ".rap" else made.name, made)
    return paths


def open_with(path, *options):
    return gdal.OpenEx(str(path), gdal.OF_RASTER, allowed_drivers=["RAP"], open_options=list(options))


def open_error(path, *options):
    with pytest.raises(RuntimeError) as error:
        open_with(path, *options)
    return str(error.value)


def band_items(ds, band):
    return ds.GetRasterBand(band).GetMetadata()


def iso(t, zone=""):
    return t.strftime("%Y-%m-%dT%H:%M") + zone


# ---- PERIOD= and the interval of each value ----


def stamps(start, step, count):
    first = datetime.datetime.fromisoformat(start)
    return [first + datetime.timedelta(minutes=step * k) for k in range(count)]


@pytest.mark.parametrize("name,start,step,count,options,period,zone", [
    ("day", "2015-09-09T10:00", 30, 5, ["PERIOD=60"], 60, ""),
    ("day", "2015-09-09T10:00", 30, 5, ["PERIOD=30", "ZONE=JST"], 30, "+09:00"),
    ("day", "2015-09-09T10:00", 30, 5, ["PERIOD=60@day.rap"], 60, ""),
    ("day", "2015-09-09T10:00", 30, 5, ["PERIOD=60@*.rap", "PERIOD=10@*.grib2"], 60, ""),
    ("day", "2015-09-09T10:00", 30, 5, ["PERIOD=10", "PERIOD=30@d*"], 30, ""),
    ("new_year", "2016-01-01T00:00", 30, 2, ["PERIOD=60"], 60, ""),
    ("leap_day", "2016-03-01T00:30", 30, 2, ["PERIOD=1440"], 1440, ""),
])
def test_a_declared_period_gives_each_band_its_interval(files, name, start, step, count, options, period, zone):
    ds = open_with(files[name], *options)
    for band, end in enumerate(stamps(start, step, count), start=1):
        items = band_items(ds, band)
        assert items["time_end"] == items["time"] == iso(end, zone)
        assert items["time_start"] == iso(end - datetime.timedelta(minutes=period), zone)
        # Raw levels: what the values are over the interval is not known.
        assert "cell_methods" not in items


@pytest.mark.parametrize("options", [[], ["PERIOD=60@*.RAP"], ["PERIOD=60@other.rap"], ["UNIT=mm"]])
def test_without_a_period_for_the_file_no_interval_is_shown(files, options):
    # Globs are matched on the base name, case and all.
    ds = open_with(files["day"], *options)
    for band in range(1, ds.RasterCount + 1):
        assert not {"time_start", "time_end", "cell_methods"} & set(band_items(ds, band))


@pytest.mark.parametrize("unit,method", [("mm", "sum"), ("0.1 mm/h", "mean"), ("mm/h", "mean")])
def test_with_a_unit_the_interval_is_cfs_cell_method_in_netcdf(files, tmp_path, unit, method):
    out = tmp_path / "day.nc"
    run("gdal_translate", "-q", "-of", "netCDF", "-oo", "PERIOD=60", "-oo", f"UNIT={unit}", "-oo", "ZONE=JST",
        files["day"], out)
    ds = open_with(files["day"], "PERIOD=60", f"UNIT={unit}", "ZONE=JST")
    assert band_items(ds, 1)["cell_methods"] == f"time: {method} (interval: 60 minutes)"
    import netCDF4

    with netCDF4.Dataset(out) as nc:
        (variable,) = [v for v in nc.variables.values() if v.ndim == 3]
        assert variable.cell_methods == f"time: {method} (interval: 60 minutes)"
        # The time axis: the ends of the intervals, in UTC.
        assert nc.variables["time"].units == "minutes since 1970-01-01 00:00:00 UTC"
        ends = [t - datetime.timedelta(hours=9) for t in stamps("2015-09-09T10:00", 30, 5)]
        assert list(nc.variables["time"][:]) == [int((t - datetime.datetime(1970, 1, 1)).total_seconds() // 60)
                                                 for t in ends]


def test_a_grib2_field_of_template_4_8_brings_its_own_interval(files):
    path = files["rain.grib2"]
    # Fields 1-3 are rates at an instant (4.0), field 4 the hour's amount to 01:00 (4.8).
    ds = open_with(path)
    for band in (1, 2, 3):
        assert not {"time_start", "time_end"} & set(band_items(ds, band))
    items = band_items(ds, 4)
    assert (items["time_start"], items["time_end"]) == ("2015-07-01T00:00Z", "2015-07-01T01:00Z")
    assert items["cell_methods"] == "time: sum (interval: 60 minutes)"
    # A period without a glob fills the fields that state none; field 4 keeps its own.
    # (One for this file would contradict field 4: it is refused, below.)
    for options in (["PERIOD=10"], ["PERIOD=10", "PERIOD=30@*.rap"]):
        ds = open_with(path, *options)
        for band, end in enumerate(["00:00", "00:10", "00:20"], start=1):
            items = band_items(ds, band)
            start = (datetime.datetime(2015, 7, 1, *map(int, end.split(":"))) - datetime.timedelta(minutes=10))
            assert (items["time_start"], items["time_end"]) == (iso(start, "Z"), f"2015-07-01T{end}Z"), options
            assert items["cell_methods"] == "time: mean (interval: 10 minutes)"
        assert band_items(ds, 4)["time_start"] == "2015-07-01T00:00Z"


# ---- UNIT= and ZONE=: what a file does not state ----


def test_declarations_without_a_glob_fill_only_what_a_file_does_not_state(files):
    # A GRIB2 file states its units and UTC: it keeps them, the declarations
    # are not refused (mm/h with its decimal scale is no other unit).
    path = files["rain.grib2"]
    for options in (["UNIT=mm/h"], ["ZONE=JST"], ["UNIT=0.1 mm/h", "ZONE=+09:00", "PERIOD=60"]):
        ds = open_with(path, *options)
        assert ds.GetMetadataItem("time_zone") == "Z"
        assert [ds.GetRasterBand(b).GetUnitType() for b in range(1, 5)] == ["mm/h", "mm/h", "mm/h", "mm"]
        assert band_items(ds, 2)["time"] == "2015-07-01T00:10Z"
    # The same declarations fill a RAP file.
    ds = open_with(files["day"], "UNIT=0.1 mm/h", "ZONE=+09:00")
    band = ds.GetRasterBand(2)
    assert (band.GetUnitType(), band.GetScale(), ds.GetMetadataItem("time_zone")) == ("mm/h", 0.1, "+09:00")


@pytest.mark.parametrize("options,unit,scale,zone", [
    (["UNIT=0.1 mm/h@*.rap"], "mm/h", 0.1, None),
    (["UNIT=0.1 mm/h@d?y.rap", "UNIT=mm@*.grib2"], "mm/h", 0.1, None),
    (["UNIT=mm@[cd]ay.rap", "ZONE=JST@day.*"], "mm", 1, "+09:00"),
    (["UNIT=mm@[!d]ay.rap", "ZONE=UTC@*.grib2"], "", 1, None),
    (["UNIT=mm@*.RAP"], "", 1, None),
    # A declaration for the file wins over one for every file.
    (["UNIT=mm", "UNIT=0.1 mm/h@day.rap", "ZONE=UTC", "ZONE=JST@day.rap"], "mm/h", 0.1, "+09:00"),
])
def test_a_glob_picks_the_files_a_declaration_is_for(files, options, unit, scale, zone):
    ds = open_with(files["day"], *options)
    band = ds.GetRasterBand(1)
    assert (band.GetUnitType(), band.GetScale(), ds.GetMetadataItem("time_zone")) == (unit, scale, zone)


def test_a_glob_sees_the_base_name_inside_an_archive(files, tmp_path):
    with zipfile.ZipFile(tmp_path / "a.zip", "w") as z:
        z.write(files["day"], "2015/day.rap")
    name = f"/vsizip/{tmp_path}/a.zip/2015/day.rap"
    info = json.loads(run("gdalinfo", "-json", "-oo", "UNIT=mm@day.rap", "-oo", "ZONE=JST@*.zip", name).stdout)
    assert info["bands"][0]["unit"] == "mm"
    assert "time_zone" not in info["metadata"][""]


@pytest.mark.parametrize("path,options,words", [
    # A declaration for the file that contradicts what it states.
    ("rain.grib2", ["UNIT=mm@rain.grib2"], ["UNIT=", "rain.grib2"]),
    ("rain.grib2", ["UNIT=mm/h@*.grib2"], ["UNIT=", "rain.grib2"]),  # field 4 is in mm
    ("rain.grib2", ["ZONE=JST@*.grib2"], ["ZONE=", "rain.grib2"]),
    ("rain.grib2", ["PERIOD=30@rain.grib2"], ["PERIOD=", "rain.grib2"]),  # field 4 covers 60 minutes
    ("rain.grib2", ["PERIOD=10@*.grib2", "PERIOD=60"], ["PERIOD=", "'10@*.grib2'", "60 minutes"]),
    # Declarations that cannot both hold.
    ("day.rap", ["UNIT=mm", "UNIT=mm/h"], ["UNIT="]),
    ("day.rap", ["ZONE=JST@*.rap", "ZONE=UTC@day.*"], ["ZONE=", "day.rap"]),
    ("day.rap", ["PERIOD=60", "PERIOD=30"], ["PERIOD="]),
    # No declaration at all.
    ("day.rap", ["PERIOD=0"], ["PERIOD='0'"]),
    ("day.rap", ["PERIOD=an hour"], ["PERIOD='an hour'"]),
    ("day.rap", ["UNIT=furlong@*.rap"], ["UNIT='furlong", "*.rap"]),
    ("day.rap", ["DATUM=bessel"], ["DATUM='bessel' is none of auto, tokyo, wgs84"]),
    ("day.rap", ["GEOMETRY=exact"], ["GEOMETRY='exact' is neither mesh nor stored"]),
])
def test_a_refused_declaration_says_which_and_names_the_file(files, path, options, words):
    full = files[path.replace(".rap", "")] if path.endswith(".rap") else files[path]
    message = open_error(full, *options)
    assert message.startswith(f"Cannot open {full}: ")
    for word in words:
        assert word in message.split(": ", 1)[1], message
    result = run("gdalinfo", *[a for o in options for a in ("-oo", o)], full, check=False)
    assert result.returncode == 1 and f"Cannot open {full}: " in result.stderr


def test_unit_raw_overrides_what_a_file_states(files):
    ds = open_with(files["rain.grib2"], "UNIT=raw")
    for b in range(1, 5):
        assert ds.GetRasterBand(b).GetUnitType() == ""
        assert "unit" not in band_items(ds, b)


# ---- the datum of each era and earth ----


def epsg_of(path, *options):
    info = json.loads(run("gdalinfo", "-json", *[a for o in options for a in ("-oo", o)], path).stdout)
    wkt = info["coordinateSystem"]["wkt"]
    srs = osr.SpatialReference(wkt=wkt)
    return srs.GetAuthorityCode(None), info["metadata"][""]["datum"]


@pytest.mark.parametrize("name,options,epsg,datum", [
    ("tokyo_era", [], "4301", "Tokyo"),
    ("tokyo_2001", [], "4301", "Tokyo"),
    ("tokyo_last", [], "4301", "Tokyo"),
    ("world_first", [], "4326", "WGS 84"),
    ("day", [], "4326", "WGS 84"),
    ("tokyo_era", ["DATUM=wgs84"], "4326", "WGS 84"),
    ("day", ["DATUM=tokyo"], "4301", "Tokyo"),
    ("tokyo_era", ["DATUM=auto"], "4301", "Tokyo"),
    ("tokyo_era", ["DATUM=WGS84"], "4326", "WGS 84"),
    ("straddle", ["DATUM=tokyo"], "4301", "Tokyo"),
    # A declared zone does not move the stamps across the date.
    ("world_first", ["ZONE=JST"], "4326", "WGS 84"),
    # GRIB2 by its shape of the earth: GRS80 (what JMA writes) is JGD2011.
    ("rain.grib2", [], "6668", "JGD2011"),
    ("earth_shape_4.grib2", [], "6668", "JGD2011"),
    ("earth_shape_5.grib2", [], "4326", "WGS 84"),
    ("earth_shape_6.grib2", [], "4326", "WGS 84"),
])
def test_gdalinfo_shows_the_datum_of_each_era_and_earth(files, name, options, epsg, datum):
    assert epsg_of(files[name], *options) == (epsg, datum)


def test_a_grib2_earth_of_its_own_is_a_crs_of_its_own_with_a_warning(files):
    path = files["earth_shape_0.grib2"]
    result = run("gdalinfo", "-json", path)
    assert "Warning" in result.stderr and str(path) in result.stderr
    srs = osr.SpatialReference(wkt=json.loads(result.stdout)["coordinateSystem"]["wkt"])
    assert srs.IsGeographic() and srs.GetAuthorityCode(None) is None
    # Code table 3.2, shape 0: the sphere of radius 6,367,470 m.
    assert srs.GetSemiMajor() == pytest.approx(6367470) and srs.GetInvFlattening() == 0
    ds = open_with(path)
    assert ds.GetMetadataItem("earth_shape", "GRIB2") == "0"
    assert "GRIB2" in ds.GetMetadataDomainList()


def test_a_file_across_the_end_of_the_tokyo_datum_is_refused_naming_both_stamps(files):
    path = files["straddle"]
    message = open_error(path)
    assert message.startswith(f"Cannot open {path}: ")
    assert "2003-05-31T23:30" in message and "2003-06-01T00:00" in message
    assert open_with(path, "DATUM=wgs84").GetSpatialRef().GetAuthorityCode(None) == "4326"


def test_rasterio_and_rioxarray_see_the_tokyo_datum(files):
    import rasterio
    import rioxarray

    with rasterio.open(files["tokyo_era"]) as src:
        assert src.crs.to_epsg() == 4301
    with rasterio.open(files["tokyo_era"], DATUM="wgs84") as src:
        assert src.crs.to_epsg() == 4326
    assert rioxarray.open_rasterio(files["tokyo_era"]).rio.crs.to_epsg() == 4301


def transform(from_epsg, to_epsg):
    def srs(code):
        s = osr.SpatialReference()
        s.ImportFromEPSG(code)
        s.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        return s

    return osr.CoordinateTransformation(srs(from_epsg), srs(to_epsg))


def first_band(path):
    ds = gdal.Open(str(path))  # held while its band is read
    return ds.GetRasterBand(1).ReadAsArray()


def value_at(ds, lon, lat):
    gt = ds.GetGeoTransform()
    col, row = int((lon - gt[0]) // gt[1]), int((lat - gt[3]) // gt[5])
    return int(ds.GetRasterBand(1).ReadAsArray(col, row, 1, 1)[0, 0])


def test_a_tokyo_datum_cell_is_warped_to_where_proj_puts_it_in_jgd2011(files, tmp_path):
    # tokyo_2001.rap (fixtures): 16 x 16 cells of the 1 km mesh, 30" x 45",
    # from 35.75 N 139.65 E on the Tokyo datum, every cell unlike its
    # neighbours. Take points a tenth of a cell inside a cell's corners, on
    # the Tokyo datum; PROJ moves them about 370 m north and 290 m west (a
    # third of a cell north) into JGD2011.
    path = files["tokyo_2001"]
    source = gdal.Open(str(path))
    cells = source.GetRasterBand(1).ReadAsArray()
    out = tmp_path / "jgd2011.tif"
    run("gdalwarp", "-q", "-t_srs", "EPSG:6668", "-r", "near", "-et", 0, "-tr", 1 / 4800, 1 / 3200, path, out)
    warped = gdal.Open(str(out))
    assert warped.GetSpatialRef().GetAuthorityCode(None) == "6668"
    to_jgd = transform(4301, 6668)
    dlat, dlon = Fraction(1, 120), Fraction(1, 80)
    for row, col in [(3, 4), (8, 8), (12, 2)]:
        north = Fraction("35.75") - row * dlat
        west = Fraction("139.65") + col * dlon
        for fy, fx in [(0.1, 0.1), (0.1, 0.9), (0.9, 0.1), (0.9, 0.9)]:
            lat, lon = float(north - dlat * Fraction(fy)), float(west + dlon * Fraction(fx))
            x, y, _ = to_jgd.TransformPoint(lon, lat)
            assert 250 < (y - lat) * 111_000 < 450 and 200 < (lon - x) * 90_000 < 380
            assert value_at(warped, x, y) == cells[row, col], (row, col, fy, fx)
    # Taken as WGS 84 instead, the points near the cells' northern edges
    # would read the cells north of them.
    wrong = tmp_path / "wrong.tif"
    run("gdalwarp", "-q", "-oo", "DATUM=wgs84", "-t_srs", "EPSG:6668", "-r", "near", "-et", 0, "-tr", 1 / 4800,
        1 / 3200, path, wrong)
    north = Fraction("35.75") - 8 * dlat
    west = Fraction("139.65") + 8 * dlon
    lat, lon = float(north - dlat / 10), float(west + dlon / 2)
    x, y, _ = to_jgd.TransformPoint(lon, lat)
    assert value_at(gdal.Open(str(wrong)), x, y) == cells[7, 8] != cells[8, 8]


# ---- the exact mesh ----


def mesh_square(code):
    """The square (S, W, N, E) of a third-level mesh code, JIS X 0410: the
    first level 40' x 1 deg, the second its 8 x 8 squares, the third their
    10 x 10, each code naming its square's south-west corner."""
    p, u, q, v, r, w = int(code[0:2]), int(code[2:4]), int(code[4]), int(code[5]), int(code[6]), int(code[7])
    south = Fraction(p * 40, 60) + Fraction(q * 5, 60) + Fraction(r * 30, 3600)
    west = (u + 100) + Fraction(v * 15, 2 * 60) + Fraction(w * 45, 3600)
    return south, west, south + Fraction(30, 3600), west + Fraction(45, 3600)


def test_the_mesh_square_arithmetic_of_the_test_itself():
    # Tokyo station, 35.6812 N 139.7671 E, is in 53394611.
    south, west, north, east = mesh_square("53394611")
    assert south <= Fraction("35.6812") < north and west <= Fraction("139.7671") < east


# Tokyo station's square; squares in the first row, the last row (20 N) and
# the row north of 40 N (a first-level edge), each in another column.
@pytest.mark.parametrize("code", ["53394611", "71397694", "30390602", "60390603"])
def test_a_2006_mesh_cell_is_warped_onto_its_codes_square(files, tmp_path, code):
    # mesh_2006.rap (fixtures): four columns of the 1 km grid, 30" x 45",
    # from 48 N to 20 N (3,360 rows, the stored spacing 8,333 micro-degrees)
    # and from 139.7625 E, each cell unlike its neighbours. Row j, column i
    # is the third-level square from 48 - (j + 1) / 120 N and 139.7625 +
    # i / 80 E. Its code's square, warped onto JGD2011 on a grid of a tenth
    # of a cell aligned with the mesh, holds the cell's value in all of its
    # 100 pixels and in none of the ring around it: 124 m (13 % of a cell)
    # off at the last row if the stored spacing were taken.
    path = files["mesh_2006"]
    south, west, north, east = mesh_square(code)
    row, col = int((48 - north) * 120), int((west - Fraction(1397625, 10**4)) * 80)
    assert (48 - Fraction(row, 120), Fraction(1397625, 10**4) + Fraction(col, 80)) == (north, west)
    cells = first_band(path)
    value = cells[row, col]
    out = tmp_path / "mesh.tif"
    dlat, dlon = Fraction(1, 120), Fraction(1, 80)
    run("gdalwarp", "-q", "-t_srs", "EPSG:6668", "-r", "near", "-et", 0, "-te", float(west - dlon / 5),
        float(south - dlat / 5), float(east + dlon / 5), float(north + dlat / 5), "-ts", 14, 14, path, out)
    got = first_band(out)
    inside = np.zeros((14, 14), dtype=bool)
    inside[2:12, 2:12] = True
    assert (got[inside] == value).all(), got
    ring = got[~inside]
    assert not (ring == value).any(), got


def test_the_geotransform_is_the_exact_mesh_at_the_last_row(files):
    path = files["mesh_2006"]
    ds = open_with(path)
    gt = ds.GetGeoTransform()
    assert gt == (139.7625, 0.0125, 0.0, 48.0, 0.0, -1 / 120)
    assert gt[3] + 3360 * gt[5] == pytest.approx(20.0, abs=1e-9)
    md = ds.GetMetadata()
    assert (md["geometry"], md["mesh_level"]) == ("mesh", "third")
    # The file's own numbers stay what it stores.
    assert (md["lat0"], md["dlat"], md["lon0"], md["dlon"]) == ("47.995833", "0.008333", "139.768750", "0.012500")
    # GEOMETRY=stored: 3,360 rows of 0.008333 end 124 m (0.0011195 deg) north of 20 N.
    stored = open_with(path, "GEOMETRY=stored")
    gt = stored.GetGeoTransform()
    assert gt == (139.7625, 0.0125, 0.0, 47.9999995, 0.0, -0.008333)
    assert gt[3] + 3360 * gt[5] == pytest.approx(20.0011195, abs=1e-9)
    assert stored.GetMetadataItem("geometry") == "stored" and stored.GetMetadataItem("mesh_level") is None
    assert open_with(path, "GEOMETRY=mesh").GetGeoTransform() == ds.GetGeoTransform()


def test_a_grib2_grid_on_the_mesh_to_its_last_point_takes_the_mesh(files):
    ds = open_with(files["gribgen.grib2"])
    assert (ds.GetMetadataItem("geometry"), ds.GetMetadataItem("mesh_level")) == ("mesh", "third")
    assert ds.GetGeoTransform() == (118.0, 0.0125, 0.0, 48.0, 0.0, -1 / 120)
    # Its last grid point: the centre of row 11, column 15, to the micro-degree.
    assert ds.GetMetadataItem("last_lat", "GRIB2") == f"{48 - 11.5 / 120:.6f}"
    assert ds.GetMetadataItem("last_lon", "GRIB2") == f"{118 + 15.5 / 80:.6f}"


@pytest.mark.parametrize("name", ["odd", "rain.grib2"])
def test_a_grid_on_no_mesh_keeps_its_stored_geometry(files, name):
    # rain.grib2's last grid point is the stored spacing's, 5 micro-degrees
    # off the mesh's: the file is taken as it says.
    ds = open_with(files[name])
    assert ds.GetMetadataItem("geometry") == "stored" and ds.GetMetadataItem("mesh_level") is None
    assert "GEOMETRY=mesh" in open_error(files[name], "GEOMETRY=mesh")
