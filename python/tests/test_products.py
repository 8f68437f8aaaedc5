"""JMA's products as xarray Datasets: every forecast step a time (valid time
= reference time + forecast time, reference_time beside it, or the
(reference_time, step) layout of a file of several reference times), one
Dataset per grid of a file chosen by group=, and tiled grids read a window
at a time. Fixtures: the project's GRIB2 writer; a file of several
reference times is the writer's files one after the other, as GRIB2 files
are messages laid end to end."""

import os
import subprocess

import numpy as np
import pytest
import xarray as xr

import mizorel

GRID = ["--nx", 24, "--ny", 18]
MINUTE = np.timedelta64(1, "m")


def concatenated(path, *parts):
    with open(path, "wb") as out:
        for part in parts:
            with open(part, "rb") as f:
                out.write(f.read())
    return str(path)


def run_of(tmp_path, gribgen, name, reference, fields, step=30, first_step=0, amount=False):
    """A forecast: fields of one reference time, `step` minutes apart."""
    options = ["--fields", fields, "--reference", reference, "--step", step, "--first-step", first_step]
    return gribgen(tmp_path / name, *GRID, *options, *(["--amount"] if amount else []))


@pytest.mark.parametrize("amount", [False, True])
def test_a_forecast_is_one_time_axis_with_its_reference_time_beside_it(tmp_path, gribgen, amount):
    path = run_of(tmp_path, gribgen, "run.grib2", "2015-07-01T03:00", 3, step=60, amount=amount)
    ds = xr.open_dataset(path, engine="mizorel")
    reference = np.datetime64("2015-07-01T03:00", "ns")
    assert ds.rain.dims == ("time", "lat", "lon")
    assert ds.reference_time.dims == () and ds.reference_time.values == reference
    assert ds.reference_time.attrs["standard_name"] == "forecast_reference_time"
    # Rates hold at reference + forecast; the writer's amounts are the hours
    # that end there (their forecast time, the start, an hour earlier),
    # their intervals the time_bnds.
    expected = [reference + np.timedelta64(60 * k, "m") for k in range(3)]
    assert ds.time.values.tolist() == np.array(expected, dtype="datetime64[ns]").tolist()
    if amount:
        np.testing.assert_array_equal(ds.time_bnds.values[:, 0], ds.time.values - 60 * MINUTE)
    counts = xr.open_dataset(path, engine="mizorel", decode_times=False).reference_time
    assert counts.values == reference.astype("datetime64[m]").astype(np.int64)
    assert counts.attrs["units"] == "minutes since 1970-01-01 00:00:00 UTC"


def test_analyses_of_several_reference_times_keep_one_time_axis(tmp_path, gribgen):
    parts = [run_of(tmp_path, gribgen, f"{h}.grib2", f"2015-07-01T0{h}:00", 1, first_step=h) for h in (1, 2, 3)]
    ds = xr.open_dataset(concatenated(tmp_path / "analyses.grib2", *parts), engine="mizorel")
    times = np.array([f"2015-07-01T0{h}:00" for h in (1, 2, 3)], dtype="datetime64[ns]")
    assert ds.rain.dims == ("time", "lat", "lon") and ds.reference_time.dims == ("time",)
    assert ds.time.values.tolist() == times.tolist() and ds.reference_time.values.tolist() == times.tolist()
    for k, part in enumerate(parts):
        np.testing.assert_array_equal(ds.rain.values[k], xr.open_dataset(part, engine="mizorel").rain.values[0])


@pytest.fixture
def two_runs(tmp_path, gribgen):
    """Runs of 00:00 (steps 0, 30, 60 minutes) and 01:00 (steps 0, 30) in
    one file, the later run first; and each run's own file."""
    early = run_of(tmp_path, gribgen, "early.grib2", "2015-07-01T00:00", 3)
    late = run_of(tmp_path, gribgen, "late.grib2", "2015-07-01T01:00", 2, first_step=5)
    return concatenated(tmp_path / "runs.grib2", late, early), early, late


def test_several_reference_and_forecast_times_are_two_dimensions(two_runs):
    path, early, late = two_runs
    ds = xr.open_dataset(path, engine="mizorel")
    assert ds.rain.dims == ("reference_time", "step", "lat", "lon") and ds.rain.shape[:2] == (2, 3)
    references = np.array(["2015-07-01T00:00", "2015-07-01T01:00"], dtype="datetime64[ns]")
    assert ds.reference_time.values.tolist() == references.tolist()
    assert ds.step.values.tolist() == (np.array([0, 30, 60]) * MINUTE).astype("timedelta64[ns]").tolist()
    assert ds.valid_time.dims == ("reference_time", "step")
    # Each (reference, step) the file holds: valid at reference + step, and
    # its cells those of its run's own file; the one it lacks is missing.
    runs = [xr.open_dataset(early, engine="mizorel").rain.values, xr.open_dataset(late, engine="mizorel").rain.values]
    for r, run in enumerate(runs):
        for s in range(3):
            if s < len(run):
                assert ds.valid_time.values[r, s] == references[r] + np.timedelta64(30 * s, "m")
                np.testing.assert_array_equal(ds.rain.values[r, s], run[s])
            else:
                assert np.isnat(ds.valid_time.values[r, s]) and np.isnan(ds.rain.values[r, s]).all()
    assert not np.isnan(runs[1]).all()  # the fixture's fields have rain to tell them apart
    # Every way of indexing gives the same cells.
    cases = [({"reference_time": 1, "step": 1}, runs[1][1]),
             ({"reference_time": 0, "lat": slice(2, 9), "lon": 5}, runs[0][:, 2:9, 5]),
             ({"step": [2, 0]}, np.stack([[runs[0][2], runs[0][0]], [np.full_like(runs[1][0], np.nan), runs[1][0]]])),
             ({"reference_time": slice(None, None, -1), "step": 2}, np.stack([np.full_like(runs[0][0], np.nan),
                                                                            runs[0][2]]))]
    every = np.stack([runs[0], np.concatenate([runs[1], np.full_like(runs[1][:1], np.nan)])])
    cases += [({"lat": slice(None, None, -4), "step": slice(None, None, -1)}, every[:, ::-1, ::-4]),
              ({"reference_time": [1, 0, 1], "lon": slice(20, 3, -3)}, every[[1, 0, 1]][..., 20:3:-3])]
    for key, expected in cases:
        np.testing.assert_array_equal(ds.rain.isel(**key).values, expected, err_msg=str(key))
    np.testing.assert_array_equal(ds.rain.sel(step=np.timedelta64(30, "m")).values, np.stack([runs[0][1], runs[1][1]]))


def test_two_dimensions_as_numbers_as_dask_chunks_and_as_stored(two_runs):
    path, early, _ = two_runs
    counts = xr.open_dataset(path, engine="mizorel", decode_times=False)
    assert counts.step.values.tolist() == [0, 30, 60] and counts.step.attrs["units"] == "minutes"
    first = np.datetime64("2015-07-01T00:00").astype(np.int64)  # minutes since 1970
    assert counts.reference_time.values.tolist() == [first, first + 60]
    assert counts.valid_time.values[0].tolist() == [first, first + 30, first + 60]
    assert counts.valid_time.values[1, 2] == counts.valid_time.attrs["_FillValue"]
    # Whole steps a chunk, as for one time axis.
    chunked = xr.open_dataset(path, engine="mizorel", chunks={})
    assert chunked.rain.chunks == ((1, 1), (1, 1, 1), (18,), (24,))
    np.testing.assert_array_equal(chunked.rain.values, xr.open_dataset(path, engine="mizorel").rain.values)
    stored = xr.open_dataset(path, engine="mizorel", mask_and_scale=False).rain
    assert stored.dtype == np.int16 and (stored.values[1, 2] == -1).all()
    np.testing.assert_array_equal(stored.values[0], xr.open_dataset(early, engine="mizorel",
                                                                    mask_and_scale=False).rain.values)


def test_amounts_of_several_runs_carry_their_intervals(tmp_path, gribgen):
    early = run_of(tmp_path, gribgen, "a.grib2", "2015-07-01T00:00", 2, step=60, amount=True)
    late = run_of(tmp_path, gribgen, "b.grib2", "2015-07-01T01:00", 2, step=60, amount=True)
    ds = xr.open_dataset(concatenated(tmp_path / "ab.grib2", early, late), engine="mizorel")
    assert ds.valid_time.attrs["bounds"] == "valid_time_bnds"
    ends = ds.valid_time.values
    assert ends[1, 1] == np.datetime64("2015-07-01T02:00")  # the hour from 01:00 + 0 to 01:00 + 60 minutes
    np.testing.assert_array_equal(ds.valid_time_bnds.values[..., 0], ends - 60 * MINUTE)
    np.testing.assert_array_equal(ds.valid_time_bnds.values[..., 1], ends)


@pytest.mark.parametrize("group, error", [(None, None), ("grid1", None), ("/grid1", None), ("GRID1", None),
                                          ("grid2", "has no such grid"), ("rain", "has no such grid")])
def test_group_names_a_grid_of_the_file(tmp_path, gribgen, group, error):
    path = run_of(tmp_path, gribgen, "one.grib2", "2015-07-01T00:00", 2)
    if error is None:
        assert xr.open_dataset(path, engine="mizorel", group=group).rain.shape == (2, 18, 24)
        return
    with pytest.raises(ValueError, match=error) as caught:
        xr.open_dataset(path, engine="mizorel", group=group)
    # The error lists the grids there are, as gdalinfo lists them.
    assert "grid1: 24 columns x 18 rows of 0.008333 x 0.012500 degrees" in str(caught.value)
    assert "2 steps" in str(caught.value) and path in str(caught.value)


# ---- tiled and multi-grid files ----

TILED = ["--lattice", "250m", "--origin", "1200,2000", "--nx", 100, "--ny", 70, "--fields", 2, "--step", 5]


def cover(nx, ny, size, overlap=0):
    """The writer's cover of tiles in row order, (row, column, rows,
    columns) each: N x N cells from the mosaic's origin, the last of a row
    or column cut at the edge, each reaching `overlap` cells further east
    and south."""
    return [(row, col, min(size + overlap, ny - row), min(size + overlap, nx - col))
            for row in range(0, ny, size) for col in range(0, nx, size)]


def mosaic(whole, tiles, left_out=()):
    """The whole field's steps where a tile (not left out) has cells, NaN
    elsewhere: the mosaic laid tile by tile."""
    out = np.full_like(whole, np.nan)
    for k, (row, col, rows, cols) in enumerate(tiles):
        if k not in left_out:
            out[:, row:row + rows, col:col + cols] = whole[:, row:row + rows, col:col + cols]
    return out


@pytest.fixture
def whole(tmp_path, gribgen):
    """The tiled files' cells as one field of the whole grid a time."""
    return xr.open_dataset(gribgen(tmp_path / "whole.grib2", *TILED), engine="mizorel")


@pytest.mark.parametrize("options, gaps", [
    (["--tile", 40], ()),
    (["--tile", 40, "--overlap", 3, "--tile-order", "reverse"], ()),
    (["--tile", 32, "--tile-order", "interleaved", "--overlap", 5], ()),
    (["--tile", 40, "--gap", 1, "--gap", 4], (1, 4)),
])
def test_a_tiled_file_is_one_dataset_of_its_mosaic(tmp_path, gribgen, whole, options, gaps):
    path = gribgen(tmp_path / "tiled.grib2", *TILED, *options)
    ds = xr.open_dataset(path, engine="mizorel")
    overlap = options[options.index("--overlap") + 1] if "--overlap" in options else 0
    expected = mosaic(whole.rain.values, cover(100, 70, options[1], overlap), gaps)
    # Its parts are the file's fields (every tile of both steps), as GDAL and
    # the tool count them.
    assert ds.rain.shape == (2, 70, 100) and ds.attrs["part_count"] == 2 * (len(cover(100, 70, options[1])) - len(gaps))
    np.testing.assert_array_equal(ds.rain.values, expected)
    np.testing.assert_array_equal(ds.lat.values, whole.lat.values)
    np.testing.assert_array_equal(ds.lon.values, whole.lon.values)
    np.testing.assert_array_equal(ds.time.values, whole.time.values)
    for key in ({"time": 1, "lat": slice(13, 51), "lon": slice(38, 77)}, {"lat": 69, "lon": [0, 99, 41]},
                {"time": 0, "lat": slice(None, None, 7)}):
        np.testing.assert_array_equal(ds.rain.isel(**key).values, xr.DataArray(expected, dims=ds.rain.dims)
                                      .isel(**key).values, err_msg=str(key))
    stored = xr.open_dataset(path, engine="mizorel", mask_and_scale=False).rain.values
    np.testing.assert_array_equal(stored == -1, np.isnan(expected))
    # Whole steps a chunk, as for every grid.
    assert xr.open_dataset(path, engine="mizorel", chunks={}).rain.chunks == ((1, 1), (70,), (100,))


@pytest.mark.parametrize("damaged", ["fail", "mask", "skip"])
def test_a_damaged_tile_costs_its_cells_under_mask_and_an_error_otherwise(tmp_path, gribgen, whole, damaged):
    # Tiles of 40 (3 x 2 a step): the second step's tile 1 (field 6 + 1)
    # is damaged. Its window still reads where it meets no damage.
    path = gribgen(tmp_path / "damaged.grib2", *TILED, "--tile", 40, "--damage", 7)
    ds = xr.open_dataset(path, engine="mizorel", damaged=damaged)
    tiles = cover(100, 70, 40)
    if damaged == "fail":
        np.testing.assert_array_equal(ds.rain.isel(time=1, lon=slice(0, 40)).values, whole.rain.values[1, :, :40])
        with pytest.raises(mizorel.RapFileError) as caught:
            ds.rain.isel(time=1, lon=slice(40, 41)).values
        assert caught.value.path == path and "more cells than the grid has" in str(caught.value)
    elif damaged == "mask":
        expected = whole.rain.values.copy()
        expected[1:] = mosaic(whole.rain.values[1:], tiles, left_out=(1,))
        np.testing.assert_array_equal(ds.rain.values, expected)
        # The step is named among the damaged, though only its tile's cells are missing.
        assert ds.attrs["damaged_parts"] == ["2015-07-01T00:05Z"] and ds.attrs["damaged_part_indexes"].tolist() == [1]
    else:
        np.testing.assert_array_equal(ds.rain.values, whole.rain.values[:1])


def test_a_disagreeing_overlap_masked_leaves_the_earlier_tiles_cells(tmp_path, gribgen, whole):
    path = gribgen(tmp_path / "disagree.grib2", *TILED, "--tile", 40, "--overlap", 4, "--disagree", 2)
    with pytest.raises(mizorel.RapFileError):
        xr.open_dataset(path, engine="mizorel").rain.values
    masked = xr.open_dataset(path, engine="mizorel", damaged="mask")
    # Tile 2 of each step is damaged: its cells are the other tiles' where
    # they reach into it, missing elsewhere.
    np.testing.assert_array_equal(masked.rain.values, mosaic(whole.rain.values, cover(100, 70, 40, 4), (2,)))


@pytest.fixture
def nowcast(tmp_path, gribgen):
    """250 m tiles up to 30 minutes ahead, 1 km tiles of the same area from
    35 to 60 minutes."""
    options = ["--lattice", "250m", "--nx", 80, "--ny", 64, "--tile", 32, "--fields", 13, "--step", 5]
    return gribgen(tmp_path / "nowcast.grib2", *options, "--coarse-from", 35)


def test_a_nowcast_is_a_dataset_per_grid(nowcast):
    with pytest.raises(ValueError) as caught:
        xr.open_dataset(nowcast, engine="mizorel")
    text = str(caught.value)
    assert "holds 2 grids: choose one with group=" in text
    assert "grid1: 80 columns x 64 rows of 0.002083 x 0.003125 degrees" in text and "7 steps (mosaics of tiles)" in text
    assert "grid2: 20 columns x 16 rows of 0.008333 x 0.012500 degrees" in text and "6 steps" in text
    fine = xr.open_dataset(nowcast, engine="mizorel", group="grid1")
    coarse = xr.open_dataset(nowcast, engine="mizorel", group="grid2")
    assert fine.rain.shape == (7, 64, 80) and coarse.rain.shape == (6, 16, 20)
    assert (fine.attrs["grid"], coarse.attrs["grid"], fine.attrs["grid_count"]) == ("grid1", "grid2", 2)
    reference = np.datetime64("2015-07-01T00:00", "ns")
    assert fine.reference_time.values == reference == coarse.reference_time.values
    assert ((fine.time.values - reference) // MINUTE).tolist() == list(range(0, 35, 5))
    assert ((coarse.time.values - reference) // MINUTE).tolist() == list(range(35, 65, 5))
    # The same area: a 1 km cell's centre halfway between its 250 m cells'.
    assert coarse.lat.values[0] == pytest.approx(fine.lat.values[1:3].mean())
    assert coarse.lon.values[0] == pytest.approx(fine.lon.values[1:3].mean())
    assert not np.isnan(fine.rain.values).all(axis=(1, 2)).any()


def test_gdal_and_xarray_read_each_grid_alike(nowcast):
    gdal = pytest.importorskip("osgeo.gdal")
    gdal.UseExceptions()
    if gdal.GetDriverByName("RAP") is None:
        pytest.skip("this build has no GDAL plugin")
    for group in ("grid1", "grid2"):
        ds = gdal.Open(f'RAP:"{nowcast}":{group}')
        bands = np.stack([ds.GetRasterBand(b).ReadAsArray() for b in range(1, ds.RasterCount + 1)])
        np.testing.assert_array_equal(bands, xr.open_dataset(nowcast, engine="mizorel", group=group).rain.values)


@pytest.mark.parametrize("out", ["day.zarr", "day.nc"])
def test_convert_writes_a_grid_of_tiles_and_a_grid_of_several(tmp_path, gribgen, nowcast, whole, out):
    from test_convert import read_back, run_convert

    # A damaged tile masked: its cells alone are missing, as xarray reads them.
    damaged = gribgen(tmp_path / "damaged.grib2", *TILED, "--tile", 40, "--damage", 7)
    run_convert(damaged, "-o", tmp_path / out, "--workers", 1, "--damaged", "mask", check_status=0)
    expected = xr.open_dataset(damaged, engine="mizorel", damaged="mask").rain.values
    assert np.isnan(expected[1]).sum() > np.isnan(whole.rain.values[1]).sum()
    np.testing.assert_array_equal(read_back(tmp_path / out, tmp_path)["decoded"], expected)
    # A file of two grids: one of them, by --group.
    status, err = run_convert(nowcast, "-o", tmp_path / f"nowcast.{out}", "--workers", 1)
    assert status == 2 and "holds 2 grids" in err and "grid2: 20 columns x 16 rows" in err
    run_convert(nowcast, "-o", tmp_path / f"coarse.{out}", "--workers", 1, "--group", "grid2", check_status=0)
    np.testing.assert_array_equal(read_back(tmp_path / f"coarse.{out}", tmp_path)["decoded"],
                                  xr.open_dataset(nowcast, engine="mizorel", group="grid2").rain.values)


TOOL = os.path.join(os.environ.get("MIZOREL_BUILD_DIR", ""), "tools", "mizorel", "mizorel")


@pytest.mark.parametrize("case, group, step", [("nowcast", "grid1", 0), ("nowcast", "grid1", 6),
                                               ("nowcast", "grid2", 5), ("gaps", "grid1", 1)])
def test_the_tool_exports_each_step_as_xarray_reads_it(tmp_path, gribgen, nowcast, case, group, step):
    from conftest import GridCsv

    if not os.path.exists(TOOL):
        pytest.skip("MIZOREL_BUILD_DIR names no build with the tool")
    path = nowcast if case == "nowcast" else gribgen(tmp_path / "gaps.grib2", *TILED, "--tile", 40, "--gap", 2)
    out = tmp_path / "step.csv"
    subprocess.run([TOOL, "export", "--no-listing", "--grid", group, path, str(step), str(out)], check=True)
    csv = GridCsv(out.read_bytes())
    # The grid CSV's coordinates are the stored micro-degrees', its cells
    # the level values as stored, a missing cell -1.
    ds = xr.open_dataset(path, engine="mizorel", group=group, geometry="stored")
    stored = xr.open_dataset(path, engine="mizorel", group=group, mask_and_scale=False)
    np.testing.assert_array_equal(csv.cells, stored.rain.values[step])
    assert (csv.cells > 0).any() and (csv.cells < 0).any()
    assert csv.time == ds.time.values[step]
    np.testing.assert_allclose(csv.latitudes, ds.lat.values, atol=5e-7)
    np.testing.assert_allclose(csv.longitudes, ds.lon.values, atol=5e-7)


def test_datasets_close_alone_and_combined(tmp_path, gribgen, two_runs):
    import io

    path, early, late = two_runs
    combined = xr.open_mfdataset([early, late], engine="mizorel")
    assert combined.reference_time.dims == ("time",)
    combined.close()
    # From memory: closed, its reader is let go; a later read opens it again.
    ds = xr.open_dataset(io.BytesIO(open(path, "rb").read()), engine="mizorel")
    before = ds.rain.values
    ds.close()
    np.testing.assert_array_equal(ds.rain.values, before)
