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
# The fixture's RAP file has a damaged part, masked.
MASKED = dict(DECLARED, damaged="mask")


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
        ds = mizorel.zonal([grib, rap], areas, **MASKED).compute()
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
    ds = mizorel.zonal([later, grib, small, rap], areas, **MASKED)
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
    ds = mizorel.zonal([later, grib, small, rap], areas, **MASKED)
    assert ran == {"weights": [], "files": []}
    whole = compute(ds)
    # Three grids (RAP on WGS 84, GRIB2 on JGD2011, the small RAP grid),
    # each weighed once; four files, each read once.
    assert sorted(ran["weights"]) == sorted([later, grib, small]) and sorted(ran["files"]) == sorted([rap, grib, small, later])
    eager = compute(mizorel.zonal([rap, grib, small, later], areas, **MASKED))
    xr.testing.assert_identical(whole, eager)
    # One file's steps alone are the same as in the whole.
    alone = compute(mizorel.zonal(small, areas, **MASKED))
    np.testing.assert_array_equal(alone["mean"].values, whole["mean"].values[:, [1, 3]])


def test_the_pieces_travel_to_other_processes(inputs):
    pytest.importorskip("dask")
    import pickle

    from mizorel import _zonal

    rap, grib, areas = inputs
    ds = mizorel.zonal([rap, grib], areas, **MASKED)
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
    ds = mizorel.zonal([rap, grib], areas, **MASKED)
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
    ds = mizorel.zonal(sys.argv[1:3], sys.argv[3:5], unit="mm/h", zone="UTC", period="60", damaged="mask")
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
    whole = compute(mizorel.zonal([rap, grib], areas, **MASKED))
    np.testing.assert_array_equal(got, whole["mean"].values)
    xr.testing.assert_identical(xr.open_dataset(tmp_path / "plain.nc"), whole)


def test_a_dataset_of_the_engine_is_reopened_and_any_other_refused(inputs, tmp_path, rapgen):
    rap, _, areas = inputs
    later = rapgen(tmp_path / "later.rap", *GRID, "--parts", 3, "--start", "2015-07-01T09:00")
    whole = compute(mizorel.zonal([rap, later], areas, **MASKED))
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
    ds = mizorel.zonal(rap, areas, **MASKED)
    rapgen(tmp_path / "moved.rap", *GRID, "--parts", 3, "--start", "2016-07-01T00:00")
    os.replace(tmp_path / "moved.rap", rap)
    with pytest.raises(ValueError, match="the file changed"):
        compute(ds)


COLUMNS = [("mean [mm/h]", "mean", 5e-4), ("max [mm/h]", "max", 5e-2), ("max_row", "max_row", 0),
           ("max_col", "max_col", 0), ("valid_area_m2", "valid_area", 5e-2), ("valid_fraction", None, 5e-7),
           ("missing_fraction", None, 5e-7), ("masked_fraction", None, 5e-7), ("volume_m3", "volume", 5e-1)]


def assert_as_the_tool(ds, rows):
    """Every line of `mizorel zonal` is the Dataset's value at its area and
    time, and the Dataset has no step the tool has not."""
    times = list(ds.time_text.values)
    assert list(dict.fromkeys(r["time"] for r in rows)) == times
    assert len(rows) == ds.sizes["area"] * len(times)
    names = list(ds.area.values)
    for row in rows:
        a, t = names.index(row["area"]), times.index(row["time"])
        for column, name, tolerance in COLUMNS:
            if column not in row:
                continue
            expected = float(row[column]) if row[column] else np.nan
            np.testing.assert_allclose(ds[name or column].values[a, t], expected, atol=tolerance, rtol=1e-6,
                                       err_msg=f"{row['area']} {row['time']} {column}")


@pytest.fixture
def damaged_inputs(inputs, tmp_path, gribgen):
    """The RAP file with its part 1 damaged, a sound GRIB2 file, one cut
    inside its last field, one with bytes after its messages that are no
    message (a damaged part of no time), a file of no format the reader
    knows, and the areas."""
    rap, grib, areas = inputs
    whole = gribgen(tmp_path / "later.grib2", *GRID, "--fields", 3, "--reference", "2015-07-01T03:00", "--step", 30)
    data = open(whole, "rb").read()
    cut = tmp_path / "cut.grib2"
    cut.write_bytes(data[:-12])
    glued = tmp_path / "glued.grib2"
    glued.write_bytes(data + b"\0" * 40 + b"GRIX" + data[4:60])
    return rap, grib, str(cut), str(glued), areas[0]


def warned(function, *args, **kwargs):
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        out = function(*args, **kwargs)
        if hasattr(out, "compute"):
            out = out.compute()
    return out, " | ".join(str(w.message) for w in said)


def test_damaged_parts_fail_mask_or_skip_as_the_tools_damaged(damaged_inputs):
    rap, grib, cut, _, areas = damaged_inputs
    files = [rap, grib, cut]
    tool_args = ["--areas", areas, *CLI_DECLARED]
    # fail, the default: the Dataset is made from the heads; computing it
    # raises the error of a damaged part, named with its time, as the tool
    # stops at it.
    run = run_tool("zonal", *tool_args, "--damaged", "fail", *files)
    assert run.returncode == 1 and "a.rap: part 1 (2015-07-01T00:30Z)" in run.stderr, run.stderr
    for ds in (mizorel.zonal(files, areas, **DECLARED), mizorel.zonal(files, areas, damaged="fail", **DECLARED)):
        with pytest.raises(mizorel.RapFileError) as caught:
            compute(ds)
        found = (caught.value.path, caught.value.part, caught.value.part_time)
        assert found in {(rap, 1, "2015-07-01T00:30Z"), (cut, 2, "2015-07-01T04:00Z")}, found
        assert "data part" in str(caught.value) and caught.value.reason
    # mask: the damaged steps keep their place, all of the area in a
    # masked part, no values.
    masked, notes = warned(mizorel.zonal, files, areas, damaged="mask", **DECLARED)
    rows = tool_rows(*tool_args, "--damaged", "mask", *files)
    assert_as_the_tool(masked, rows)
    assert "a.rap: part 1 (2015-07-01T00:30Z)" in notes and "cut.grib2: part 2 (2015-07-01T04:00Z)" in notes, notes
    assert "masked" in notes
    for t in ("2015-07-01T00:30Z", "2015-07-01T04:00Z"):
        step = masked.sel(time=masked.time[list(masked.time_text.values).index(t)])
        inside = step.masked_fraction.values
        assert np.isnan(step["mean"].values).all() and (step.valid_fraction.values == 0).all()
        assert inside[list(masked.area.values).index("cell")] == pytest.approx(1.0)
    # skip: no step for them, whether found when the Dataset is made.
    skipped, notes = warned(mizorel.zonal, files, areas, damaged="skip", **DECLARED)
    rows = tool_rows(*tool_args, "--damaged", "skip", *files)
    assert_as_the_tool(skipped, rows)
    assert "2015-07-01T00:30Z" not in skipped.time_text.values and len(skipped.time) == len(masked.time) - 2
    assert "a.rap: part 1 (2015-07-01T00:30Z)" in notes and "left out" in notes, notes
    xr.testing.assert_identical(skipped, masked.isel(time=[t for t, v in enumerate(masked.time_text.values)
                                                          if v not in ("2015-07-01T00:30Z", "2015-07-01T04:00Z")]))
    with pytest.raises(ValueError, match="damaged='twice'"):
        mizorel.zonal(files, areas, damaged="twice", **DECLARED)


def test_a_part_of_no_time_makes_no_step_and_a_refused_file_is_left_out(damaged_inputs, tmp_path):
    rap, grib, _, glued, areas = damaged_inputs
    # Bytes after the messages that are no message: a damaged part whose
    # time cannot be read, which makes no step (as the backend's Dataset
    # of the file has none) and raises with "fail" when zonal() is called.
    with pytest.raises(mizorel.RapFileError, match="not a GRIB2 message") as caught:
        mizorel.zonal(glued, areas)
    assert caught.value.part == 3
    opened = xr.open_dataset(glued, engine="mizorel", damaged="mask")
    for damaged in ("mask", "skip"):
        ds, notes = warned(mizorel.zonal, glued, areas, damaged=damaged)
        assert ds.time.values.tolist() == opened.time.values.tolist()
        assert "part 3" in notes and "makes no step" in notes, notes
        assert (ds.masked_fraction.values == 0).all()
        # The tool counts and reports it too, and writes no line for it (a
        # line would repeat its neighbour's time).
        run = run_tool("zonal", "--areas", areas, "--damaged", damaged, glued)
        assert "part 3 (time unknown)" in run.stderr, run.stderr
        assert_as_the_tool(ds, list(csv.DictReader(io.StringIO(run.stdout))))
    # The backend's Dataset of the file has no step for it either: reopened,
    # nothing is damaged and nothing raises.
    again = compute(mizorel.zonal(opened, areas))
    assert again.time.values.tolist() == opened.time.values.tolist()
    # A file the reader refuses: with "fail" zonal() raises, naming it;
    # with "mask" or "skip" it is left out, as the tool leaves it out.
    refused = tmp_path / "notes.txt"
    refused.write_text("rainfall notes, no grid\n" * 20)
    with pytest.raises(mizorel.RapFileError) as caught:
        mizorel.zonal([grib, str(refused)], areas)
    assert caught.value.path == str(refused) and caught.value.part is None
    run = run_tool("zonal", "--areas", areas, "--damaged", "mask", grib, refused)
    assert "notes.txt" in run.stderr
    for damaged in ("mask", "skip"):
        ds, notes = warned(mizorel.zonal, [grib, str(refused)], areas, damaged=damaged)
        assert "notes.txt" in notes and "left out" in notes, notes
        assert_as_the_tool(ds, list(csv.DictReader(io.StringIO(run.stdout))))


def test_files_opened_with_different_declarations_are_reopened_each_as_it_was(inputs, tmp_path, rapgen):
    rap, _, areas = inputs
    # a.rap in UTC and mm/h, later.rap in JST and tenths of mm/h: what
    # open_mfdataset resolves for each file from lists of VALUE@GLOB.
    later = rapgen(tmp_path / "later.rap", *GRID, "--parts", 3, "--start", "2015-07-01T12:00")
    declared = dict(unit=["mm/h@a.*", "0.1 mm/h@later.*"], zone=["UTC@a.*", "JST@later.*"], period="60")
    cli = ["--unit", "mm/h@a.*", "--unit", "0.1 mm/h@later.*", "--zone", "UTC@a.*", "--zone", "JST@later.*",
           "--period", "60", "--damaged", "mask"]
    rows = tool_rows("--areas", areas[0], *cli, rap, later)
    combined = xr.open_mfdataset([later, rap], engine="mizorel", damaged="mask", combine="by_coords", **declared)
    ds = compute(mizorel.zonal(combined, areas[0]))
    assert list(ds.time_text.values)[2:4] == ["2015-07-01T01:00Z", "2015-07-01T12:00+09:00"]
    assert_as_the_tool(ds, rows)
    xr.testing.assert_identical(ds, compute(mizorel.zonal([rap, later], areas[0], damaged="mask", **declared)))
    # The same numbers as reading each file alone with its own declarations.
    alone = compute(mizorel.zonal(later, areas[0], unit="0.1 mm/h", zone="JST", period="60"))
    np.testing.assert_array_equal(ds["mean"].values[:, 3:], alone["mean"].values)
    # A selection across both files.
    picked = compute(mizorel.zonal(combined.isel(time=[2, 3]), areas[0]))
    np.testing.assert_array_equal(picked["mean"].values, ds["mean"].values[:, 2:4])
    # Values in memory keep no record of each file's declarations: the
    # refusal says what to pass, and passing it works.
    loaded = combined.load()
    with pytest.raises(ValueError, match="unit they were declared in is unknown"):
        mizorel.zonal(loaded, areas[0])
    with pytest.raises(ValueError, match="VALUE@GLOB"):
        mizorel.zonal(loaded, areas[0], unit=declared["unit"])
    xr.testing.assert_identical(compute(mizorel.zonal(loaded, areas[0], **declared)), ds)


def test_time_bounds_on_request_and_written_back(inputs, tmp_path, gribgen):
    rap, grib, areas = inputs
    # The RAP file declared 60 minutes; a GRIB2 file of 10-minute steps
    # states no interval (template 4.0), so its steps have none.
    plain = gribgen(tmp_path / "plain.grib2", *GRID, "--fields", 2, "--reference", "2015-07-01T03:00", "--step", 10)
    ds = compute(mizorel.zonal([rap, plain], areas, unit="mm/h", zone="UTC", period="60@a.*", damaged="mask"))
    assert dict(ds.sizes) == {"area": len(NAMES), "time": 5} and "time_bnds" not in ds.variables
    bounded = compute(mizorel.zonal([rap, plain], areas, unit="mm/h", zone="UTC", period="60@a.*",
                                    damaged="mask", time_bounds=True))
    assert bounded["mean"].sizes == ds["mean"].sizes and bounded.sizes["bnds"] == 2
    assert bounded.time.attrs["bounds"] == "time_bnds"
    hour = np.timedelta64(60, "m")
    ends = ds.time.values
    expected = np.stack([np.where(np.arange(5) < 3, ends - hour, np.datetime64("NaT")), ends], axis=1)
    np.testing.assert_array_equal(bounded.time_bnds.values, expected.astype("datetime64[ns]"))
    xr.testing.assert_identical(bounded.drop_vars("time_bnds").assign_coords(time=ds.time), ds)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        bounded.to_netcdf(tmp_path / "bounded.nc")
    back = xr.open_dataset(tmp_path / "bounded.nc").compute()
    np.testing.assert_array_equal(back.time_bnds.values, bounded.time_bnds.values)
    np.testing.assert_array_equal(back["mean"].values, bounded["mean"].values)
