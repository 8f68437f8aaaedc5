"""Where the cells lie: the datum of each era as rioxarray and GDAL read it,
the exact JIS X 0410 mesh in the coordinates, mesh codes through the
accessor ds.mizorel, and convert's outputs carrying the same.

References are worked from first principles here: a third-level mesh cell
is 30" x 45", the 1 km grid runs from 48 N, 118 E down to 20 N, and the
codes of the worked examples are the standard's digits."""

import subprocess
import sys
import tracemalloc

import numpy as np
import pytest
import xarray as xr

import mizorel

from test_convert import run_convert

rioxarray = pytest.importorskip("rioxarray")

# (name, rapgen start and parts, the EPSG code the file's datum is): the era
# boundary is 2003-06-01T00:00 on the file's own stamps.
ERAS = [
    ("1990", ["--start", "1990-07-01T00:00", "--parts", 2, "--step", 60], 4301),
    ("last_tokyo_step", ["--start", "2003-05-31T23:00", "--parts", 2], 4301),
    ("first_world_step", ["--start", "2003-06-01T00:00", "--parts", 2], 4326),
    ("2015", ["--start", "2015-07-01T00:00", "--parts", 2], 4326),
]

THIRD_LAT, THIRD_LON = 1 / 120, 1 / 80  # 30" and 45" in degrees


@pytest.mark.parametrize("name,options,epsg", ERAS, ids=[e[0] for e in ERAS])
def test_the_datum_of_each_era_as_rioxarray_reads_it(tmp_path, rapgen, name, options, epsg):
    path = rapgen(tmp_path / f"{name}.rap", *options)
    ds = xr.open_dataset(path)
    assert ds.rio.crs.to_epsg() == epsg
    assert ds.rain.rio.crs.to_epsg() == epsg
    # The CF grid mapping, as rioxarray and GDAL write it.
    assert ds.rain.attrs["grid_mapping"] == "spatial_ref"
    ref = ds.spatial_ref
    assert ref.ndim == 0 and "spatial_ref" in ds.coords
    assert ref.attrs["crs_wkt"] == ref.attrs["spatial_ref"]
    assert ref.attrs["grid_mapping_name"] == "latitude_longitude"
    import pyproj

    crs = pyproj.CRS.from_wkt(ref.attrs["crs_wkt"])
    assert crs.to_epsg() == epsg and crs.is_geographic
    # The ellipsoid: Bessel 1841 for the Tokyo datum, WGS 84's otherwise.
    expected = pyproj.CRS.from_epsg(epsg).ellipsoid
    assert ref.attrs["semi_major_axis"] == pytest.approx(expected.semi_major_metre)
    assert ref.attrs["inverse_flattening"] == pytest.approx(expected.inverse_flattening)
    assert ds.attrs["datum"] == {4301: "Tokyo", 4326: "WGS 84"}[epsg]
    assert ds.mizorel.crs.to_epsg() == epsg


def test_the_datum_is_that_of_the_stored_stamps_whatever_the_zone(tmp_path, rapgen):
    # 2003-05-31T23:30 in the file is before the boundary, though in UTC
    # (declared JST) it is 14:30: the stamps decide as stored, and a
    # stamp of 2003-06-01T08:00 JST is after it though it is 23:00 UTC.
    before = rapgen(tmp_path / "before.rap", "--start", "2003-05-31T23:30", "--parts", 1)
    after = rapgen(tmp_path / "after.rap", "--start", "2003-06-01T08:00", "--parts", 1)
    for zone in (None, "JST", "UTC"):
        assert xr.open_dataset(before, zone=zone).rio.crs.to_epsg() == 4301
        assert xr.open_dataset(after, zone=zone).rio.crs.to_epsg() == 4326


def test_a_file_straddling_the_change_of_datum_is_refused_naming_both(tmp_path, rapgen):
    # Parts at 23:15, 23:45 and 00:15.
    path = rapgen(tmp_path / "straddle.rap", "--start", "2003-05-31T23:15", "--parts", 3)
    with pytest.raises(mizorel.RapFileError) as refused:
        xr.open_dataset(path)
    text = str(refused.value)
    assert path in text and "datum='tokyo'" in text
    assert "2003-05-31T23:45" in text, text  # its last part before
    assert "2003-06-01T00:15" in text, text  # and its first after
    # A declared datum opens it.
    assert xr.open_dataset(path, datum="tokyo").rio.crs.to_epsg() == 4301
    assert xr.open_dataset(path, datum="wgs84").rio.crs.to_epsg() == 4326


DATUM_OVERRIDES = [
    ("1990", "tokyo", 4301),
    ("1990", "wgs84", 4326),
    ("1990", "auto", 4301),
    ("2015", "tokyo", 4301),
    ("2015", "auto", 4326),
    ("2015", "WGS84", 4326),
]


@pytest.mark.parametrize("era,datum,epsg", DATUM_OVERRIDES)
def test_a_declared_datum_overrides_the_era(tmp_path, rapgen, era, datum, epsg):
    options = dict((e[0], e[1]) for e in ERAS)[era]
    path = rapgen(tmp_path / f"{era}.rap", *options)
    assert xr.open_dataset(path, datum=datum).rio.crs.to_epsg() == epsg


def test_an_unknown_datum_is_refused(tmp_path, rapgen):
    path = rapgen(tmp_path / "x.rap", "--parts", 1)
    with pytest.raises(ValueError, match="bessel"):
        xr.open_dataset(path, datum="bessel")


# (GRIB2 shape of the earth, EPSG code of the CRS; None for one of its own).
GRIB2_EARTHS = [(4, 6668), (6, 4326), (5, 4326), (0, None)]


@pytest.mark.parametrize("shape,epsg", GRIB2_EARTHS)
def test_a_grib2_file_states_its_earth(tmp_path, gribgen, shape, epsg):
    # JMA writes shape 4 (GRS80): JGD2011.
    path = gribgen(tmp_path / "x.grib2", "--fields", 1, "--earth-shape", shape)
    import pyproj

    if epsg is not None:
        ds = xr.open_dataset(path)
        assert ds.rio.crs.to_epsg() == epsg
        assert ds.attrs["datum"] == {6668: "JGD2011", 4326: "WGS 84"}[epsg]
    else:
        # Shape 0, a sphere of 6,367,470 m: a CRS of its own, with a warning.
        with pytest.warns(UserWarning, match="x.grib2"):
            ds = xr.open_dataset(path)
        crs = pyproj.CRS.from_wkt(ds.spatial_ref.attrs["crs_wkt"])
        assert crs.to_epsg() is None and crs.is_geographic
        assert crs.ellipsoid.semi_major_metre == pytest.approx(6367470)
        assert ds.spatial_ref.attrs["earth_radius"] == pytest.approx(6367470)
        assert ds.attrs["datum"] == "custom"
    # JMA's grid: La1, Lo1 and La2, Lo2 on the third-level mesh.
    assert (ds.attrs["geometry"], ds.attrs["mesh_level"]) == ("mesh", "third")
    assert ds.lat.values[0] == pytest.approx(48 - 1 / 240, abs=1e-12)
    assert xr.open_dataset(path, datum="tokyo").rio.crs.to_epsg() == 4301


# --- The exact mesh ---------------------------------------------------------


@pytest.fixture(scope="module")
def jma_grid(tmp_path_factory):
    """The whole 1 km grid (3360 x 2560), one part of 2015."""
    from conftest import write_rap

    return write_rap(tmp_path_factory.mktemp("jma") / "jma.rap", "--jma", "--parts", 1)


def test_the_coordinates_are_the_exact_third_mesh_to_the_last_row(jma_grid):
    ds = xr.open_dataset(jma_grid)
    assert ds.attrs["geometry"] == "mesh" and ds.attrs["mesh_level"] == "third"
    rows, cols = np.arange(3360), np.arange(2560)
    # Row j's centre is 48 N less (j + 1/2) cells of 30"; column i's 118 E
    # plus (i + 1/2) cells of 45".
    np.testing.assert_allclose(ds.lat.values, 48 - (rows + 0.5) * THIRD_LAT, rtol=0, atol=1e-12)
    np.testing.assert_allclose(ds.lon.values, 118 + (cols + 0.5) * THIRD_LON, rtol=0, atol=1e-12)
    assert ds.lat.values[-1] == pytest.approx(20 + THIRD_LAT / 2, abs=1e-12)
    # The stored first centre lies 1/3 micro-degree south of the mesh's, and
    # the stored spacing (8333 micro-degrees) takes each row after it 1/3
    # micro-degree further north: 3358/3 micro-degrees at the last, 124 m.
    stored = xr.open_dataset(jma_grid, geometry="stored")
    assert stored.attrs["geometry"] == "stored"
    assert stored.lat.values[-1] == (47995833 - 3359 * 8333) / 1e6
    assert stored.lat.values.tolist() == ((47995833 - rows * 8333) / 1e6).tolist()
    drift = stored.lat.values[-1] - ds.lat.values[-1]
    assert drift == pytest.approx(3358 / 3e6, abs=1e-9)
    assert drift * 111_000 == pytest.approx(124, abs=1.5)
    # Both still are the mesh: its codes are the same either way.
    assert stored.mizorel.mesh_code(35.6812, 139.7671) == 53394611


# (name, rapgen grid options, level, first centre and spacing in degrees):
# grids whose stored numbers are the micro-degree roundings of a mesh.
MESHES = [
    ("third", [], "third", (48 - 1 / 240, 118 + 1 / 160), (1 / 120, 1 / 80)),
    ("second", ["--lat0", 47958333, "--lon0", 118062500, "--dlat", 83333, "--dlon", 125000, "--nx", 16,
                "--ny", 12], "second", (48 - 1 / 24, 118 + 1 / 16), (1 / 12, 1 / 8)),
    ("quarter", ["--lat0", 35998958, "--lon0", 139001563, "--dlat", 2083, "--dlon", 3125], "quarter",
     (36 - 1 / 960, 139 + 1 / 640), (1 / 480, 1 / 320)),
]


@pytest.mark.parametrize("name,options,level,first,spacing", MESHES, ids=[m[0] for m in MESHES])
def test_mesh_grids_get_the_exact_mesh(tmp_path, rapgen, name, options, level, first, spacing):
    path = rapgen(tmp_path / f"{name}.rap", *options, "--parts", 1)
    ds = xr.open_dataset(path)
    assert (ds.attrs["geometry"], ds.attrs["mesh_level"]) == ("mesh", level)
    np.testing.assert_allclose(ds.lat.values, first[0] - np.arange(ds.sizes["lat"]) * spacing[0], rtol=0,
                               atol=1e-12)
    np.testing.assert_allclose(ds.lon.values, first[1] + np.arange(ds.sizes["lon"]) * spacing[1], rtol=0,
                               atol=1e-12)


def test_a_grid_that_is_no_mesh_keeps_its_stored_geometry(tmp_path, rapgen):
    path = rapgen(tmp_path / "odd.rap", "--lat0", 74997, "--dlat", 8333, "--lon0", -1000, "--dlon", 2500,
                  "--nx", 7, "--ny", 5, "--parts", 1)
    ds = xr.open_dataset(path)
    assert ds.attrs["geometry"] == "stored" and "mesh_level" not in ds.attrs
    assert ds.lat.values.tolist() == ((74997 - np.arange(5) * 8333) / 1e6).tolist()
    with pytest.raises(ValueError, match="mesh"):
        ds.mizorel.mesh_code(0.07, 0.0)


def test_an_unknown_geometry_is_refused(tmp_path, rapgen):
    path = rapgen(tmp_path / "x.rap", "--parts", 1)
    with pytest.raises(ValueError, match="exact"):
        xr.open_dataset(path, geometry="exact")


# --- Mesh codes ---------------------------------------------------------------

# (place, latitude, longitude, third-level code): the worked examples, and
# the centres of the four corner cells of the 1 km grid.
KNOWN_CELLS = [
    ("Tokyo station", 35.6812, 139.7671, 53394611),
    ("Naha", 26.2124, 127.6809, 39272554),
    ("Sapporo", 43.0642, 141.3469, 64414277),
    ("Fukuoka", 33.5902, 130.4017, 50303302),
    ("north-west corner", 48 - 1 / 240, 118 + 1 / 160, 71187090),
    ("north-east corner", 48 - 1 / 240, 150 - 1 / 160, 71497799),
    ("south-west corner", 20 + 1 / 240, 118 + 1 / 160, 30180000),
    ("south-east corner", 20 + 1 / 240, 150 - 1 / 160, 30490709),
    # On a first-level corner (36 N is 54 x 40'): squares are half-open to
    # the north and east, so the point is the south-west corner of 5440's
    # first cell; just south-west of it, the last cell of 5339.
    ("first-level corner", 36.0, 140.0, 54400000),
    ("just inside 5339", 35.99999, 139.99999, 53397799),
]


def test_the_mesh_codes_of_known_cells(jma_grid):
    ds = xr.open_dataset(jma_grid)
    for place, lat, lon, code in KNOWN_CELLS:
        assert ds.mizorel.mesh_code(lat, lon) == code, place
        # The cell that code names holds the point.
        cell = ds.mizorel.sel_mesh(code)
        assert (cell.lat.ndim, cell.lon.ndim) == (0, 0)
        assert abs(float(cell.lat) - lat) <= THIRD_LAT / 2 + 1e-12, place
        assert abs(float(cell.lon) - lon) <= THIRD_LON / 2 + 1e-12, place
    # Many points at once, as arrays, and through the DataArray's accessor.
    lats = np.array([c[1] for c in KNOWN_CELLS])
    lons = np.array([c[2] for c in KNOWN_CELLS])
    np.testing.assert_array_equal(ds.rain.mizorel.mesh_code(lats, lons), [c[3] for c in KNOWN_CELLS])


def test_a_coarser_code_selects_its_cells(jma_grid):
    ds = xr.open_dataset(jma_grid)
    # First level 5339: 40' x 1 deg, 80 x 80 third-level cells.
    block = ds.mizorel.sel_mesh(5339)
    assert block.sizes["lat"] == 80 and block.sizes["lon"] == 80
    assert float(block.lat.max()) == pytest.approx(36 - 1 / 240, abs=1e-12)
    assert float(block.lat.min()) == pytest.approx(35 + 20 / 60 + 1 / 240, abs=1e-12)
    assert float(block.lon.min()) == pytest.approx(139 + 1 / 160, abs=1e-12)
    # Second level 533946: 5' x 7'30", 10 x 10 cells, Tokyo station among them.
    block = ds.mizorel.sel_mesh("533946")
    assert block.sizes == {"time": 1, "lat": 10, "lon": 10}
    assert 53394611 in block.mizorel.with_mesh_code().mesh_code.values
    # The 5x square 5339461: its south-west quarter, 5 x 5 cells.
    block = ds.mizorel.sel_mesh("5339461")
    assert block.sizes == {"time": 1, "lat": 5, "lon": 5}
    assert float(block.lat.min()) == pytest.approx(35 + 40 / 60 + 1 / 240, abs=1e-12)


def test_a_square_reaching_past_the_grid_is_refused_unless_partial(tmp_path, rapgen):
    path = rapgen(tmp_path / "small.rap", "--parts", 1)  # 48 x 64 cells from 48 N, 118 E
    ds = xr.open_dataset(path)
    with pytest.raises(ValueError, match="reaches past the grid"):
        ds.mizorel.sel_mesh(7118)  # 80 x 80 cells, 48 x 64 of them here
    part = ds.mizorel.sel_mesh(7118, partial=True)
    assert part.sizes == {"time": 1, "lat": 48, "lon": 64}


@pytest.mark.parametrize("code,says", [
    ("53394", "malformed"),         # five digits
    ("53394A11", "malformed"),
    ("53398611", "malformed"),      # a second-level digit of 8
    ("5339461123", "finer"),        # a quarter mesh on a third-level grid
    ("68500000", "outside"),        # east of the grid (u 50 is 150 E)
    ("29180000", "outside"),        # south of it
])
def test_codes_that_name_no_cell_are_refused_saying_why(jma_grid, code, says):
    ds = xr.open_dataset(jma_grid)
    with pytest.raises(ValueError, match=says):
        ds.mizorel.sel_mesh(code)


def test_a_point_outside_the_grid_has_no_code(tmp_path, rapgen):
    path = rapgen(tmp_path / "small.rap", "--parts", 1)  # 48 x 64 cells from 48 N, 118 E
    ds = xr.open_dataset(path)
    assert ds.mizorel.mesh_code(47.9, 118.1) == ds.mizorel.mesh_code(np.array([47.9]), np.array([118.1]))[0]
    for lat, lon in [(48.0, 118.1), (47.9, 117.99), (47.9, 118.8), (float("nan"), 118.1)]:
        with pytest.raises(ValueError, match="outside|not a number"):
            ds.mizorel.mesh_code(lat, lon)
    # A window of the grid: its own cells only.
    window = ds.isel(lat=slice(10, 20), lon=slice(5, 9))
    inside = (float(window.lat[0]), float(window.lon[0]))
    assert window.mizorel.mesh_code(*inside) == ds.mizorel.mesh_code(*inside)
    with pytest.raises(ValueError, match="outside"):
        window.mizorel.mesh_code(47.99, 118.01)


def test_a_point_of_another_datum_is_moved_onto_the_grid_first(tmp_path, rapgen):
    # On a Tokyo-datum grid, JGD2011's Tokyo station lies some 450 m from
    # where the same numbers lie on the old datum: PROJ's shift, 12" or so.
    path = rapgen(tmp_path / "old.rap", "--jma", "--parts", 1, "--start", "2000-07-01T00:00")
    ds = xr.open_dataset(path)
    import pyproj

    lon, lat = pyproj.Transformer.from_crs("EPSG:6668", "EPSG:4301", always_xy=True).transform(139.7671, 35.6812)
    assert abs(lat - 35.6812) > 1e-3  # a shift of more than 100 m
    assert ds.mizorel.mesh_code(35.6812, 139.7671, crs="EPSG:6668") == ds.mizorel.mesh_code(lat, lon)


def test_the_mesh_code_coordinate_is_lazy_and_built_for_a_selection(jma_grid):
    ds = xr.open_dataset(jma_grid).mizorel.with_mesh_code()
    codes = ds.mesh_code
    assert codes.dims == ("lat", "lon") and codes.dtype == np.int64
    assert not isinstance(codes.variable._data, np.ndarray)  # not built
    tracemalloc.start()
    try:
        one = int(codes.sel(lat=35.6812, lon=139.7671, method="nearest"))
        window = ds.sel(lat=slice(35.7, 35.6), lon=slice(139.7, 139.8)).mesh_code.values
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert one == 53394611
    assert peak < 4 << 20, "the whole grid's codes (69 MB) were built"
    # The window's codes are each centre's code.
    sub = ds.sel(lat=slice(35.7, 35.6), lon=slice(139.7, 139.8))
    lat2, lon2 = np.meshgrid(sub.lat.values, sub.lon.values, indexing="ij")
    np.testing.assert_array_equal(window, ds.mizorel.mesh_code(lat2, lon2))
    assert ds.mesh_code.attrs["long_name"].startswith("JIS X 0410")
    # Chunked, it is a dask array of the same values.
    chunked = xr.open_dataset(jma_grid, chunks={}).mizorel.with_mesh_code()
    import dask.array

    assert isinstance(chunked.mesh_code.data, dask.array.Array)
    assert int(chunked.mesh_code[0, 0]) == 71187090


# --- convert ------------------------------------------------------------------

READ_CRS = """
import sys, json
import xarray as xr
import rioxarray
path = sys.argv[1]
ds = xr.open_zarr(path) if path.endswith(".zarr") else xr.open_dataset(path)
assert "mizorel" not in sys.modules
print(json.dumps({"epsg": ds.rio.crs.to_epsg(), "rain_epsg": ds.rain.rio.crs.to_epsg(),
                  "geometry": ds.attrs.get("geometry"), "datum": ds.attrs.get("datum"),
                  "lat": ds.lat.values.tolist(), "lon": ds.lon.values.tolist(),
                  "coords": sorted(ds.coords), "grid_mapping": ds.rain.attrs.get("grid_mapping",
                  ds.rain.encoding.get("grid_mapping"))}))
"""


def read_crs(path):
    """What xarray and rioxarray alone read of an output's place."""
    import json
    import os

    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-c", READ_CRS, str(path)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("suffix", [".zarr", ".nc"])
def test_convert_writes_the_datum_and_the_exact_mesh(tmp_path, rapgen, suffix):
    old = rapgen(tmp_path / "old.rap", "--start", "2002-07-01T00:00", "--parts", 3)
    out = tmp_path / f"old{suffix}"
    run_convert(old, "-o", out, "--workers", 1, check_status=0)
    found = read_crs(out)
    assert (found["epsg"], found["rain_epsg"], found["datum"]) == (4301, 4301, "Tokyo")
    assert found["grid_mapping"] == "spatial_ref" and "spatial_ref" in found["coords"]
    assert found["geometry"] == "mesh"
    np.testing.assert_allclose(found["lat"], 48 - (np.arange(48) + 0.5) / 120, rtol=0, atol=1e-12)
    np.testing.assert_allclose(found["lon"], 118 + (np.arange(64) + 0.5) / 80, rtol=0, atol=1e-12)
    # What the backend gives, the output holds.
    ds = xr.open_dataset(old)
    assert found["lat"] == ds.lat.values.tolist() and found["lon"] == ds.lon.values.tolist()
    # --datum and --geometry as the backend's keywords.
    other = tmp_path / f"declared{suffix}"
    run_convert(old, "-o", other, "--workers", 1, "--datum", "wgs84", "--geometry", "stored", check_status=0)
    found = read_crs(other)
    assert (found["epsg"], found["datum"], found["geometry"]) == (4326, "WGS 84", "stored")
    assert found["lat"] == ((47995833 - np.arange(48) * 8333) / 1e6).tolist()


def test_gdal_reads_the_netcdf_output_on_its_datum_and_mesh(tmp_path, rapgen):
    gdal = pytest.importorskip("osgeo.gdal")
    old = rapgen(tmp_path / "old.rap", "--start", "2002-07-01T00:00", "--parts", 2)
    out = tmp_path / "old.nc"
    run_convert(old, "-o", out, "--workers", 1, check_status=0)
    gdal.UseExceptions()
    raster = gdal.OpenEx(f'NETCDF:"{out}":rain', allowed_drivers=["netCDF"])
    srs = raster.GetSpatialRef()
    srs.AutoIdentifyEPSG()
    assert srs.GetAuthorityCode(None) == "4301", srs.ExportToWkt()
    assert "Tokyo" in srs.GetAttrValue("DATUM")
    # The geotransform of the exact mesh: the north-west corner at 48 N,
    # 118 E, cells of 45" x 30".
    x0, dx, _, y0, _, dy = raster.GetGeoTransform()
    assert (x0, y0) == pytest.approx((118.0, 48.0), abs=1e-9)
    assert (dx, dy) == pytest.approx((1 / 80, -1 / 120), abs=1e-12)


def test_convert_refuses_files_of_two_datums_unless_one_is_declared(tmp_path, rapgen):
    old = rapgen(tmp_path / "old.rap", "--start", "2003-05-31T23:00", "--parts", 2)
    new = rapgen(tmp_path / "new.rap", "--start", "2003-06-01T00:00", "--parts", 2)
    status, err = run_convert(old, new, "-o", tmp_path / "both.zarr", "--workers", 1)
    assert status == 1 and "datum" in err and "old.rap" in err and "new.rap" in err, err
    run_convert(old, new, "-o", tmp_path / "both.zarr", "--workers", 1, "--datum", "tokyo", check_status=0)
    assert read_crs(tmp_path / "both.zarr")["epsg"] == 4301


def test_convert_refuses_an_unknown_datum_or_geometry(tmp_path, rapgen):
    path = rapgen(tmp_path / "x.rap", "--parts", 1)
    for option, value in [("--datum", "bessel"), ("--geometry", "exact")]:
        status, err = run_convert(path, "-o", tmp_path / "x.zarr", option, value)
        assert status == 2 and value in err, err


def test_convert_moves_a_box_given_on_jgd2011_onto_a_tokyo_grid(tmp_path, rapgen):
    # 48 x 64 cells from 36 N, 139 E, Tokyo's square: in 2000 and in 2015.
    grid = ["--lat0", 35995833, "--lon0", 139006250, "--parts", 1]
    old = rapgen(tmp_path / "old.rap", *grid, "--start", "2000-07-01T00:00")
    new = rapgen(tmp_path / "new.rap", *grid, "--start", "2015-07-01T00:00")
    from mizorel.convert import make_plan
    import pyproj

    stored = xr.open_dataset(new, geometry="stored")
    lat, lon = stored.lat.values, stored.lon.values
    # Edges 0.0015 deg inside rows 10, 30 and columns 5, 40: on WGS 84 the
    # box holds them; moved onto the Tokyo datum (latitudes some 0.0032 deg
    # less, longitudes more) the north row and the west column fall out.
    south, west, north, east = lat[30] - 0.0015, lon[5] - 0.0015, lat[10] + 0.0015, lon[40] + 0.0015
    plan = make_plan([new], bbox=(south, west, north, east))
    assert (plan.rows, plan.columns) == ((10, 31), (5, 41))
    # PROJ's reference: the box's corners moved onto the Tokyo datum.
    to_tokyo = pyproj.Transformer.from_crs("EPSG:6668", "EPSG:4301", always_xy=True)
    w, s, e, n = to_tokyo.transform_bounds(west, south, east, north)
    rows = np.nonzero((lat >= s) & (lat <= n))[0]
    columns = np.nonzero((lon >= w) & (lon <= e))[0]
    plan = make_plan([old], bbox=(south, west, north, east))
    assert (plan.rows, plan.columns) == ((rows[0], rows[-1] + 1), (columns[0], columns[-1] + 1))
    assert plan.rows[0] == 11 and plan.columns[0] == 6


def test_files_of_one_grid_open_as_one_series_in_place(tmp_path, rapgen, gribgen):
    grid = ["--nx", 40, "--ny", 30]
    rap = rapgen(tmp_path / "a.rap", *grid, "--parts", 2, "--start", "2015-07-01T00:00")
    rap2 = rapgen(tmp_path / "b.rap", *grid, "--parts", 2, "--start", "2015-07-01T01:00")
    both = xr.open_mfdataset([rap, rap2])
    assert both.rio.crs.to_epsg() == 4326 and both.attrs["geometry"] == "mesh"
    assert both.mizorel.mesh_code(47.996, 118.005) == 71187090
    assert both.rain.attrs["grid_mapping"] == "spatial_ref"
    # Written back by xarray itself, and read by rioxarray.
    out = tmp_path / "back.nc"
    both.to_netcdf(out)
    with xr.open_dataset(out) as back:
        assert back.rio.crs.to_epsg() == 4326
        np.testing.assert_array_equal(back.lat.values, both.lat.values)


def test_coarser_levels_of_points_and_cells(jma_grid):
    ds = xr.open_dataset(jma_grid)
    assert ds.mizorel.mesh_code(35.6812, 139.7671, level="first") == 5339
    assert ds.mizorel.mesh_code(35.6812, 139.7671, level="second") == 533946
    with pytest.raises(ValueError, match="finer"):
        ds.mizorel.mesh_code(35.6812, 139.7671, level="half")
    codes = ds.mizorel.with_mesh_code(level="second").mesh_code
    window = codes.isel(lat=slice(0, 20), lon=slice(0, 20)).values
    # 10 x 10 cells a second-level square: 71187 then 0..1 by row, 0..1 by column.
    assert window[0, 0] == 711870 and window[0, 10] == 711871 and window[10, 0] == 711860
    assert (window[:10, :10] == 711870).all()
    # On a WGS 84 grid a point given on JGD2011 is not moved.
    assert ds.mizorel.mesh_code(35.6812, 139.7671, crs="EPSG:6668") == 53394611
    with pytest.raises(ValueError, match="crs"):
        ds.mizorel.mesh_code(35.6812, 139.7671, crs="EPSG:3857")


def test_a_window_knows_its_cells_whichever_geometry(tmp_path, rapgen):
    # A quarter mesh (7.5" x 11.25") of 3400 rows: stored as 2083 micro-
    # degrees a row, the last rows lie 1/3 micro-degree a row, over half a
    # cell, north of their mesh centres: inside the next cell north. Row j
    # is mesh row j all the same.
    path = rapgen(tmp_path / "quarter.rap", "--lat0", 35998958, "--lon0", 139001563, "--dlat", 2083,
                  "--dlon", 3125, "--nx", 4, "--ny", 3400, "--parts", 1)
    exact = xr.open_dataset(path).isel(lat=slice(3390, 3396))
    stored = xr.open_dataset(path, geometry="stored").isel(lat=slice(3390, 3396))
    assert (float(stored.lat[0]) - float(exact.lat[0])) / (1 / 480) > 0.5
    codes = exact.mizorel.with_mesh_code().mesh_code.values
    np.testing.assert_array_equal(stored.mizorel.with_mesh_code().mesh_code.values, codes)
    # The codes are those of the exact centres, at the quarter level (10 digits).
    lat2, lon2 = np.meshgrid(exact.lat.values, exact.lon.values, indexing="ij")
    np.testing.assert_array_equal(codes, exact.mizorel.mesh_code(lat2, lon2))
    assert (codes >= 10**9).all() and (codes < 10**10).all()
    assert exact.mizorel.sel_mesh(int(codes[2, 1])).lat == exact.lat[2]
    assert stored.mizorel.sel_mesh(int(codes[2, 1])).lat == stored.lat[2]
    # Rows left out are no grid of consecutive cells.
    with pytest.raises(ValueError, match="consecutive"):
        exact.isel(lat=[0, 2]).mizorel.mesh_code(float(exact.lat[0]), float(exact.lon[0]))


def test_convert_output_read_back_names_its_cells(tmp_path, rapgen):
    path = rapgen(tmp_path / "g.rap", "--nx", 40, "--ny", 30, "--parts", 1)
    out = tmp_path / "box.zarr"
    stored = xr.open_dataset(path, geometry="stored")
    box = f"{stored.lat.values[20]:f},{stored.lon.values[3]:f},{stored.lat.values[4]:f},{stored.lon.values[17]:f}"
    for geometry in ("mesh", "stored"):
        run_convert(path, "-o", out, "--workers", 1, "--bbox", box, "--geometry", geometry, "--overwrite",
                    check_status=0)
        back = xr.open_zarr(out)
        whole = xr.open_dataset(path).isel(lat=slice(4, 21), lon=slice(3, 18)).mizorel.with_mesh_code()
        np.testing.assert_array_equal(back.mizorel.with_mesh_code().mesh_code.values, whole.mesh_code.values)


def test_without_spatial_ref_the_coordinates_alone_give_the_mesh(tmp_path, rapgen):
    # A Dataset made by other means (here: the grid mapping dropped) is
    # found on the mesh from its coordinates, as the library finds a
    # stored grid; its datum is then unknown.
    path = rapgen(tmp_path / "g.rap", "--nx", 40, "--ny", 30, "--parts", 1)
    for geometry in ("mesh", "stored"):
        bare = xr.open_dataset(path, geometry=geometry).drop_vars("spatial_ref")
        assert bare.mizorel.mesh_level == "third"
        assert bare.mizorel.mesh_code(47.996, 118.005) == 71187090
        # The last cell's centre, 47.754167 N 118.49375 E: 71 18, 5 3, 0 9.
        assert bare.mizorel.with_mesh_code().mesh_code.values[-1, -1] == 71185309
        with pytest.raises(ValueError, match="spatial_ref"):
            bare.mizorel.crs_wkt
