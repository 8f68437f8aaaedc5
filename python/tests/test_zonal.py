"""mizorel.zonal runs the tool's engine: the same numbers as `mizorel zonal`
and as a weights file read back, over RAP and GRIB2 files mixed, and the
statistics of a reference written here (the grid expanded, multiplied by
the weights); lazy over dask (one task per file, the weights once per
grid), written by to_netcdf and to_zarr as they are, and the same without
dask; a Dataset only as engine="mizorel" opens it, of one file or several."""

import csv
import io
import json
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
import xarray as xr

import mizorel

TOOL = os.path.join(os.environ.get("MIZOREL_BUILD_DIR", ""), "tools", "mizorel", "mizorel")
# 40 x 30 cells of the 1 km mesh (45" x 30"): 47.75 to 48.0 N, 118.0 to 118.5 E.
GRID = ["--nx", 40, "--ny", 30]
DLAT, DLON = 1 / 120, 0.0125


def north(row):
    return 48.0 - row * DLAT


def west(column):
    return 118.0 + column * DLON


def box(w, s, e, n):
    return [[w, s], [e, s], [e, n], [w, n], [w, s]]


def feature(name, geometry_type, coordinates):
    return {"type": "Feature", "properties": {"name": name},
            "geometry": {"type": geometry_type, "coordinates": coordinates}}


# The table of areas, in JGD2011 (the cell of row 5, column 30 is 47.95 to
# 47.958333 N, 118.375 to 118.3875 E).
AREAS = [
    feature("cell", "Polygon", [box(west(30), north(6), west(31), north(5))]),
    feature("half", "Polygon", [box(west(32), north(7), west(32) + DLON / 2, north(6))]),
    feature("triangle", "Polygon", [[[118.05, 47.80], [118.30, 47.80], [118.05, 47.95], [118.05, 47.80]]]),
    feature("holed", "Polygon", [box(118.20, 47.80, 118.45, 47.95), box(118.28, 47.85, 118.36, 47.90)[::-1]]),
    feature("multi_edge", "MultiPolygon", [[box(118.02, 47.76, 118.06, 47.78)], [box(118.46, 47.90, 118.56, 47.93)]]),
    feature("over_a", "Polygon", [box(118.10, 47.85, 118.30, 47.92)]),
    feature("over_b", "Polygon", [box(118.20, 47.88, 118.40, 47.96)]),
    feature("outside", "Polygon", [box(119.0, 47.8, 119.1, 47.9)]),
    feature("bowtie", "Polygon", [[[118.1, 47.76], [118.2, 47.79], [118.2, 47.76], [118.1, 47.79], [118.1, 47.76]]]),
    feature("corner", "Polygon", [box(118.0, 47.90, 118.35, 48.0)]),  # mostly cells with no observation
]
NAMES = [f["properties"]["name"] + "" for f in AREAS] + ["utm"]
DECLARED = {"unit": "mm/h", "zone": "UTC", "period": "60"}
CLI_DECLARED = ["--unit", "mm/h", "--zone", "UTC", "--period", "60"]


def utm_area(path):
    """over_a's corners in UTM zone 50 N (EPSG:32650), in a file that says so."""
    from osgeo import osr

    jgd, utm = osr.SpatialReference(), osr.SpatialReference()
    jgd.ImportFromEPSG(6668)
    utm.ImportFromEPSG(32650)
    for s in (jgd, utm):
        s.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    move = osr.CoordinateTransformation(jgd, utm)
    ring = [list(move.TransformPoint(lon, lat)[:2]) for lon, lat in box(118.12, 47.86, 118.28, 47.91)]
    path.write_text(json.dumps({"type": "FeatureCollection",
                                "crs": {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::32650"}},
                                "features": [feature("utm", "Polygon", [ring])]}))
    return str(path)


@pytest.fixture
def inputs(tmp_path, rapgen, gribgen):
    """A RAP file of 3 parts (00:00 to 01:00 UTC, the second damaged), a
    GRIB2 file of 2 fields (01:30, 02:00), and the areas (two files)."""
    rap = rapgen(tmp_path / "a.rap", *GRID, "--parts", 3, "--damage", 1)
    grib = gribgen(tmp_path / "b.grib2", *GRID, "--fields", 2, "--reference", "2015-07-01T01:30", "--step", 30,
                   "--first-step", 3)
    areas = tmp_path / "areas.geojson"
    areas.write_text(json.dumps({"type": "FeatureCollection", "features": AREAS}))
    return rap, grib, [str(areas), utm_area(tmp_path / "utm.geojson")]


def run_tool(*args):
    run = subprocess.run([TOOL, *[str(a) for a in args]], capture_output=True, text=True)
    assert run.returncode in (0, 1), run.stderr
    return run


def tool_rows(*args):
    return list(csv.DictReader(io.StringIO(run_tool("zonal", *args).stdout)))


def read_weights(path):
    """{grid id: datum}, {(area, grid): total m2}, {(area, grid): [(row, column, fraction, m2)]}."""
    grids, totals, cells = {}, {}, {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split(",")
            if fields[0] == "#grid" and fields[1] != "id":
                grids[fields[1]] = fields[8]
            elif fields[0] == "#area_total" and fields[1] != "name":
                totals[(fields[1], fields[2])] = float(fields[3])
            elif not line.startswith("#") and fields[0] != "area":
                cells.setdefault((fields[0], fields[1]), []).append(
                    (int(fields[2]), int(fields[3]), float(fields[5]), float(fields[6])))
    return grids, totals, cells


def reference(values, cells, total, masked, period=60):
    """The statistics of one area at one step from the expanded grid."""
    out = dict(mean=np.nan, max=np.nan, max_row=np.nan, max_col=np.nan, valid_area=0.0, valid_fraction=0.0,
               missing_fraction=0.0, masked_fraction=0.0, volume=np.nan)
    inside = sum(c[3] for c in cells)
    if masked:
        out["masked_fraction"] = inside / total
        return out
    valid = [(r, c, w, values[r, c]) for r, c, _, w in cells if not np.isnan(values[r, c])]
    valid_m2 = sum(w for *_, w, _ in valid)
    out["valid_area"] = valid_m2
    out["valid_fraction"] = valid_m2 / total
    out["missing_fraction"] = (inside - valid_m2) / total
    if valid:
        weighted = sum(w * v for *_, w, v in valid)
        out["mean"] = weighted / valid_m2
        best = max(v for *_, v in valid)
        r, c = min((r, c) for r, c, _, v in valid if v == best)  # the first in row order
        out.update(max=best, max_row=r, max_col=c, volume=weighted / 1000 * period / 60)
    return out


def cell_m2(south, north_, dlon, a=6378137.0, f=1 / 298.257222101):
    """The area of a cell on GRS80, from the authalic latitude's q function."""
    e = math.sqrt(f * (2 - f))
    b = a * (1 - f)

    def q(lat):
        s = math.sin(math.radians(lat))
        return s / (1 - e * e * s * s) + math.log((1 + e * s) / (1 - e * s)) / (2 * e)

    return b * b * math.radians(dlon) / 2 * (q(north_) - q(south))


def compute(ds):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ds.compute()


def test_the_tool_the_function_the_weights_file_and_the_reference_agree(inputs, tmp_path):
    rap, grib, areas = inputs
    with pytest.warns(UserWarning) as said:
        ds = mizorel.zonal([grib, rap], areas, **DECLARED).compute()
    notes = " | ".join(str(w.message) for w in said)
    assert "'outside'" in notes and "'multi_edge'" in notes and "bowtie" in notes, notes
    assert "part 1 (2015-07-01T00:30Z)" in notes and "masked" in notes, notes
    assert list(ds.area.values) == NAMES and ds["mean"].dims == ("area", "time")
    assert ds["mean"].attrs["units"] == "mm/h" and ds.volume.attrs["units"] == "m3"
    assert ds["mean"].attrs["cell_methods"] == "time: mean (interval: 60 minutes) area: mean"
    # In time order, RAP and GRIB2 mixed; every interval 60 minutes.
    assert list(ds.time_text.values) == ["2015-07-01T00:00Z", "2015-07-01T00:30Z", "2015-07-01T01:00Z",
                                         "2015-07-01T01:30Z", "2015-07-01T02:00Z"]

    area_args = [a for path in areas for a in ("--areas", path)]
    run_tool("weights", *area_args, "--grid", rap, grib, "-o", tmp_path / "w.csv")
    rows = tool_rows(*area_args, *CLI_DECLARED, rap, grib)
    assert tool_rows("--weights", tmp_path / "w.csv", *CLI_DECLARED, rap, grib) == rows
    assert len(rows) == len(NAMES) * 5
    for row in rows:
        a, t = NAMES.index(row["area"]), list(ds.time_text.values).index(row["time"])
        for column, name, tolerance in [("mean [mm/h]", "mean", 5e-4), ("max [mm/h]", "max", 5e-2),
                                        ("max_row", "max_row", 0), ("max_col", "max_col", 0),
                                        ("valid_area_m2", "valid_area", 5e-2), ("valid_fraction", None, 5e-7),
                                        ("missing_fraction", None, 5e-7), ("masked_fraction", None, 5e-7),
                                        ("volume_m3", "volume", 5e-1)]:
            expected = float(row[column]) if row[column] else np.nan
            np.testing.assert_allclose(ds[name or column].values[a, t], expected, atol=tolerance, rtol=1e-6,
                                       err_msg=f"{row['area']} {row['time']} {column}")

    # The reference: each file's grid expanded, laid on the weights file's weights.
    grids, totals, cells = read_weights(tmp_path / "w.csv")
    grid_of = {rap: next(g for g, d in grids.items() if d == "EPSG:4326"),
               grib: next(g for g, d in grids.items() if d == "EPSG:6668")}
    expanded = {p: xr.open_dataset(p, engine="mizorel", damaged="mask", **DECLARED) for p in (rap, grib)}
    checked = set()
    for t, text in enumerate(ds.time_text.values):
        path = rap if t < 3 else grib
        values = expanded[path].rain.values[t if t < 3 else t - 3].astype(np.float64)
        for a, name in enumerate(NAMES):
            g = grid_of[path]
            want = reference(values, cells.get((name, g), []), totals[(name, g)], masked=t == 1 and path == rap)
            for key, value in want.items():
                np.testing.assert_allclose(ds[key].values[a, t], value, rtol=1e-9, atol=1e-9,
                                           err_msg=f"{name} {text} {key}")
            checked.add((name, "missing" if want["missing_fraction"] > 0 else "whole",
                         "masked" if want["masked_fraction"] > 0 else "read"))
    assert ("corner", "missing", "read") in checked and ("cell", "whole", "masked") in checked
    # Outside the grid: whole area known, no cells, nothing but blanks.
    out = NAMES.index("outside")
    assert np.isnan(ds["mean"].values[out]).all() and (ds.valid_fraction.values[out] == 0).all()

    # The weights from first principles where they are known in closed form.
    for g in grids:
        whole = cell_m2(north(6), north(5), DLON)
        assert cells[("cell", g)] == [(5, 30, 1.0, pytest.approx(whole, rel=1e-9))]
        assert cells[("half", g)] == [(6, 32, pytest.approx(0.5, abs=1e-9), pytest.approx(cell_m2(north(7), north(6), DLON) / 2, rel=1e-9))]
        assert ("outside", g) not in cells
        both = sum(c[3] for c in cells[("over_a", g)] if (c[0], c[1]) in {(r, k) for r, k, *_ in cells[("over_b", g)]})
        assert both > 0  # overlapping areas share cells, each counting its own share


def test_lazy_over_dask_one_task_a_file_and_the_weights_once_a_grid(inputs, tmp_path, rapgen, monkeypatch):
    dask = pytest.importorskip("dask")
    rap, grib, areas = inputs
    small = rapgen(tmp_path / "small.rap", "--nx", 20, "--ny", 15, "--parts", 2, "--start", "2015-07-01T00:15")
    later = rapgen(tmp_path / "later.rap", *GRID, "--parts", 2, "--start", "2015-07-01T02:30")
    ds = mizorel.zonal([later, grib, small, rap], areas, **DECLARED)
    assert all(isinstance(ds[name].data, dask.array.Array) for name in ds.data_vars)
    # Made in time order from the heads, before any cell is read.
    assert list(ds.time_text.values) == ["2015-07-01T00:00Z", "2015-07-01T00:15Z", "2015-07-01T00:30Z",
                                         "2015-07-01T00:45Z", "2015-07-01T01:00Z", "2015-07-01T01:30Z",
                                         "2015-07-01T02:00Z", "2015-07-01T02:30Z", "2015-07-01T03:00Z"]
    from mizorel import zones

    ran = {"weights": [], "files": []}

    def counted(function, kind):
        def run(*args):
            ran[kind].append(args[1].path if kind == "weights" else args[0])
            return function(*args)
        return run

    monkeypatch.setattr(zones, "_weights", counted(zones._weights, "weights"))
    monkeypatch.setattr(zones, "_file_stats", counted(zones._file_stats, "files"))
    ds = mizorel.zonal([later, grib, small, rap], areas, **DECLARED)
    assert ran == {"weights": [], "files": []}
    whole = compute(ds)
    # Three grids (RAP on WGS 84, GRIB2 on JGD2011, the small RAP grid),
    # each weighed once; four files, each read once.
    assert sorted(ran["weights"]) == sorted([later, grib, small]) and sorted(ran["files"]) == sorted([rap, grib, small, later])
    eager = compute(mizorel.zonal([rap, grib, small, later], areas, **DECLARED))
    xr.testing.assert_identical(whole, eager)
    # One file's steps alone are the same as in the whole.
    alone = compute(mizorel.zonal(small, areas, **DECLARED))
    np.testing.assert_array_equal(alone["mean"].values, whole["mean"].values[:, [1, 3]])


def test_the_pieces_travel_to_other_processes(inputs):
    pytest.importorskip("dask")
    import pickle

    from mizorel import _zonal

    rap, grib, areas = inputs
    ds = mizorel.zonal([rap, grib], areas, **DECLARED)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        xr.testing.assert_identical(ds.compute(scheduler="processes", num_workers=2), compute(ds))
        area_set = _zonal.Areas(areas, "", "", [], [])
        _, grids, _ = _zonal.plan([grib], _zonal.Reading([], [], [], "mesh", "auto"))
        weights = _zonal.Weights(area_set, grids[0], 1)
        again = pickle.loads(pickle.dumps(weights))
    assert again.total_m2 == weights.total_m2
    assert [again.cells(a) for a in range(len(NAMES))] == [weights.cells(a) for a in range(len(NAMES))]


def test_to_netcdf_and_to_zarr_write_it_as_it_is(inputs, tmp_path):
    pytest.importorskip("dask")
    rap, grib, areas = inputs
    ds = mizorel.zonal([rap, grib], areas, **DECLARED)
    whole = compute(ds)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds.to_netcdf(tmp_path / "z.nc")
        ds.to_zarr(tmp_path / "z.zarr")
    for back in (xr.open_dataset(tmp_path / "z.nc"), xr.open_zarr(tmp_path / "z.zarr")):
        back = back.compute()
        xr.testing.assert_identical(back, whole)
        for name in ds.variables:
            assert back[name].attrs == whole[name].attrs, name


NO_DASK = """
import json, sys, warnings
sys.modules["dask"] = None  # as where dask is not installed
import numpy as np, xarray as xr, mizorel
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    ds = mizorel.zonal(sys.argv[1:3], sys.argv[3:5], unit="mm/h", zone="UTC", period="60")
assert all(isinstance(v.data, np.ndarray) for v in ds.data_vars.values())
ds.to_netcdf(sys.argv[5])
print(json.dumps(np.where(np.isnan(ds["mean"].values), None, ds["mean"].values).tolist()))
"""


def test_without_dask_the_same_numbers_at_once(inputs, tmp_path):
    rap, grib, areas = inputs
    run = subprocess.run([sys.executable, "-c", NO_DASK, rap, grib, *areas, str(tmp_path / "plain.nc")],
                         capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0, run.stderr
    got = np.array(json.loads(run.stdout), dtype=np.float64)
    whole = compute(mizorel.zonal([rap, grib], areas, **DECLARED))
    np.testing.assert_array_equal(got, whole["mean"].values)
    xr.testing.assert_identical(xr.open_dataset(tmp_path / "plain.nc"), whole)


def test_a_dataset_of_the_engine_is_reopened_and_any_other_refused(inputs, tmp_path, rapgen):
    rap, _, areas = inputs
    later = rapgen(tmp_path / "later.rap", *GRID, "--parts", 3, "--start", "2015-07-01T09:00")
    whole = compute(mizorel.zonal([rap, later], areas, **DECLARED))
    # One file, a selection of it; the declarations it was opened with are
    # the ones its steps are found by (JST here, in UTC as the Dataset has them).
    opened = xr.open_dataset(rap, engine="mizorel", damaged="mask", **DECLARED)
    some = compute(mizorel.zonal(opened.isel(time=[0, 2]), areas))
    np.testing.assert_array_equal(some["mean"].values, whole["mean"].values[:, [0, 2]])
    jst = xr.open_dataset(later, engine="mizorel", unit="mm/h", zone="JST", period="60")
    shifted = compute(mizorel.zonal(jst, areas))
    assert list(shifted.time_text.values) == ["2015-07-01T09:00+09:00", "2015-07-01T09:30+09:00",
                                              "2015-07-01T10:00+09:00"]
    np.testing.assert_array_equal(shifted["mean"].values, whole["mean"].values[:, 3:])
    # Several files combined along time, whole or selected.
    combined = xr.open_mfdataset([later, rap], engine="mizorel", damaged="mask", combine="by_coords", **DECLARED)
    xr.testing.assert_identical(compute(mizorel.zonal(combined, areas)), whole)
    picked = combined.sel(time=slice("2015-07-01T00:30", "2015-07-01T09:30"))
    np.testing.assert_array_equal(compute(mizorel.zonal(picked, areas))["mean"].values,
                                  whole["mean"].values[:, 1:5])
    np.testing.assert_array_equal(compute(mizorel.zonal(combined["rain"], areas))["mean"].values,
                                  whole["mean"].values)
    # A unit declared with a factor is the file's declaration, not the
    # attributes' unit (which names none).
    tenth = xr.open_dataset(rap, engine="mizorel", damaged="mask", unit="0.1 mm/h", zone="UTC", period="60")
    np.testing.assert_allclose(compute(mizorel.zonal(tenth.isel(time=[0, 2]), areas))["mean"].values,
                               whole["mean"].values[:, [0, 2]] / 10, rtol=1e-12)
    with pytest.raises(ValueError, match="unit they were declared in is unknown"):
        mizorel.zonal(tenth.load(), areas)
    loaded = compute(mizorel.zonal(tenth.load(), areas, unit="0.1 mm/h"))
    np.testing.assert_allclose(loaded["mean"].values, whole["mean"].values[:, :3] / 10, rtol=1e-12)
    # A step the reopened files do not hold (declared otherwise than opened).
    with pytest.raises(ValueError, match="is in none of its files"):
        mizorel.zonal(jst, areas, zone="UTC")
    # Datasets of anything else.
    opened.rain.to_netcdf(tmp_path / "rain.nc")
    for other in (xr.Dataset({"rain": ("time", [1.0])}), xr.open_dataset(tmp_path / "rain.nc"),
                  opened.isel(time=[0, 2]).load()):
        with pytest.raises(ValueError, match="engine=\"mizorel\""):
            mizorel.zonal(other, areas)


def test_a_file_changed_after_the_dataset_was_made_is_refused(inputs, tmp_path, rapgen):
    pytest.importorskip("dask")
    rap, _, areas = inputs
    ds = mizorel.zonal(rap, areas, **DECLARED)
    rapgen(tmp_path / "moved.rap", *GRID, "--parts", 3, "--start", "2016-07-01T00:00")
    os.replace(tmp_path / "moved.rap", rap)
    with pytest.raises(ValueError, match="the file changed"):
        compute(ds)
