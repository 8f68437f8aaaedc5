"""The xarray backend against the library's grid CSV, laziness, the damaged
part's error, and open_mfdataset over several files."""

import os
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest
import xarray as xr

import mizorel
from mizorel.backend import MizorelBackendEntrypoint

from conftest import DAMAGE_AFTER_THE_GRID, damage_after_the_grid, library_verdicts

# (name, rapgen options): both byte orders, a grid whose rows cross the
# equator (a latitude written -0.000000) and whose columns start west of 0,
# a grid of one column, and missing cells of -32768 and -2 (all are -1).
GEOMETRIES = [
    ("little", ["--parts", 5, "--start", "2015-07-01T00:00", "--attribute", 7]),
    ("big", ["--big-endian", "--nx", 37, "--ny", 23, "--lat0", 74997, "--dlat", 8333, "--lon0", -1000,
             "--dlon", 2500, "--parts", 4, "--start", "1999-12-31T23:00", "--step", 20, "--first-step", 9,
             "--missing-level", -32768]),
    ("one_column", ["--nx", 1, "--ny", 9, "--parts", 3, "--attribute", 65535, "--missing-level", -2]),
]


@pytest.mark.parametrize("name,options", GEOMETRIES, ids=[g[0] for g in GEOMETRIES])
def test_cells_and_coordinates_equal_the_grid_csv(tmp_path, rapgen, grid_csv, name, options):
    path = rapgen(tmp_path / f"{name}.rap", *options)
    # The coordinates as stored (the grid CSV's text); by default a grid on
    # the JIS X 0410 mesh has the mesh's exact centres (test_place.py).
    raw = xr.open_dataset(path, mask_and_scale=False, geometry="stored")
    decoded = xr.open_dataset(path)
    assert raw.rain.dtype == np.int16 and raw.rain.dims == ("time", "lat", "lon")
    assert raw.rain.attrs["_FillValue"] == -1 and decoded.rain.encoding["_FillValue"] == -1
    assert raw.time.dtype == np.dtype("datetime64[ns]")
    seen_negative = False
    for index in range(raw.sizes["time"]):
        csv = grid_csv(path, index)
        cells = raw.rain[index].values
        np.testing.assert_array_equal(cells, csv.cells.astype(np.int16))
        # Negative cells are -1 raw and NaN decoded; the rest keep their value.
        rain = decoded.rain[index].values
        np.testing.assert_array_equal(np.isnan(rain), cells == -1)
        np.testing.assert_array_equal(rain[cells >= 0], cells[cells >= 0])
        seen_negative |= bool((cells == -1).any())
        assert raw.time.values[index] == csv.time
        assert int(raw.part_attribute[index]) == csv.part_attribute
        assert raw.lon.values.tolist() == csv.longitudes
        if csv.latitudes is not None:
            assert raw.lat.values.tolist() == csv.latitudes
        assert raw.sizes["lat"] == csv.ny and raw.sizes["lon"] == csv.nx
    assert seen_negative, "the fixture holds missing cells"
    assert raw.levels.tolist() == mizorel.read_head(path).levels.tolist()  # as stored


def test_coordinates_are_the_stored_micro_degrees_and_cf(tmp_path, rapgen):
    path = rapgen(tmp_path / "geo.rap", *GEOMETRIES[1][1])
    ds = xr.open_dataset(path)
    j = np.arange(23)
    assert ds.lat.values.tolist() == ((74997 - j * 8333) / 1e6).tolist()
    assert ds.lon.values.tolist() == ((-1000 + np.arange(37) * 2500) / 1e6).tolist()
    assert (np.diff(ds.lat.values) < 0).all()
    assert ds.time.values[1] - ds.time.values[0] == np.timedelta64(20, "m")
    assert ds.lat.attrs["units"] == "degrees_north" and ds.lat.attrs["standard_name"] == "latitude"
    assert ds.lon.attrs["units"] == "degrees_east" and ds.time.attrs["standard_name"] == "time"
    assert ds.attrs["Conventions"].startswith("CF-")
    # The head named as every front end names it, the geometry in degrees.
    assert (ds.lat0, ds.lon0, ds.dlat, ds.dlon) == (0.074997, -0.001, 0.008333, 0.0025)
    assert (ds.nx, ds.ny, ds.format, ds.part_count) == (37, 23, "RAP", ds.sizes["time"])
    assert ds.level_count == len(ds.levels) > 2 and ds.compress_method == 1
    assert ds.byte_order in ("little-endian", "big-endian") and ds.head_text.startswith("JMARAP")
    assert isinstance(ds.level_rep_count, int)
    assert set(ds.attrs) - {"Conventions", "source"} <= set(mizorel.TERMS)
    assert ds.rain.encoding["preferred_chunks"] == {"time": 1, "lat": 23, "lon": 37}


def test_the_engine_is_found_by_the_file_head(tmp_path, rapgen):
    path = rapgen(tmp_path / "no_extension", "--parts", 2)
    other = tmp_path / "other.RAP"
    other.write_bytes(b"JMARAQ" + bytes(200))
    backend = MizorelBackendEntrypoint()
    assert backend.guess_can_open(path)
    assert not backend.guess_can_open(str(other))
    assert not backend.guess_can_open(str(tmp_path / "missing.RAP"))
    assert xr.open_dataset(path).sizes["time"] == 2  # no engine argument
    # The entry point, as xarray sees it in a process of its own.
    check = "import xarray.backends.plugins as p; print('mizorel' in p.list_engines())"
    out = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_windows_and_time_steps_decode_only_what_they_touch(tmp_path, rapgen):
    # Part 2's stream holds an invalid code in its middle: reading the other
    # parts never decodes it.
    path = rapgen(tmp_path / "damaged.rap", "--nx", 50, "--ny", 40, "--parts", 4, "--damage", 2)
    good = rapgen(tmp_path / "good.rap", "--nx", 50, "--ny", 40, "--parts", 4)
    ds = xr.open_dataset(path, mask_and_scale=False)
    whole = xr.open_dataset(good, mask_and_scale=False).rain.values
    np.testing.assert_array_equal(ds.rain.isel(time=[0, 3]).values, whole[[0, 3]])
    with pytest.raises(mizorel.RapFileError):
        ds.rain.isel(time=2, lat=slice(30, 40), lon=slice(10, 20)).values
    # Windows, steps, negative and fancy indices (orthogonal, as xarray's
    # are) agree with the whole array.
    cases = [
        ((1, slice(5, 17), slice(30, 50)), whole[1, 5:17, 30:50]),
        ((slice(None, None, 3), slice(None, None, -4), 7), whole[::3, ::-4, 7]),
        ((-1, [0, 39, 3], [49, 0, 0]), whole[-1][np.ix_([0, 39, 3], [49, 0, 0])]),
        (([0, 3], slice(None, None, -4), 7), whole[[0, 3], ::-4, 7]),
        ((slice(3, 1, -1), slice(10, 10), slice(None)), whole[3:1:-1, 10:10, :]),
    ]
    decoded = xr.open_dataset(path)
    for key, expected in cases:
        np.testing.assert_array_equal(ds.rain[key].values, expected)
        cells = decoded.rain[key].values
        assert cells.dtype == np.float32
        np.testing.assert_array_equal(cells, np.where(expected < 0, np.nan, expected).astype(np.float32))
    ds_good = xr.open_dataset(good, mask_and_scale=False)
    np.testing.assert_array_equal(
        ds_good.rain.isel(time=[3, 0], lat=[5, 1], lon=[2, 49]).values, whole[np.ix_([3, 0], [5, 1], [2, 49])]
    )
    np.testing.assert_array_equal(ds_good.rain.sel(lat=ds_good.lat[10:20]).values, whole[:, 10:20])


def test_the_memory_of_a_large_step_is_reused_only_once_nothing_holds_it(tmp_path, rapgen):
    # A float32 step of the 1 km grid takes over 32 MiB: the memory of such
    # an array is kept, once no view of it is left, for the next one.
    path = rapgen(tmp_path / "jma.rap", "--jma", "--parts", 3)
    raw = xr.open_dataset(path, mask_and_scale=False).rain.values
    expected = np.where(raw < 0, np.nan, raw).astype(np.float32)
    assert (raw < 0).any()
    rain = xr.open_dataset(path).rain

    def address(array):
        return array.__array_interface__["data"][0]

    first = rain[0].values
    view, first_address = first[100:200], address(first)
    del first
    second = rain[1].values
    assert address(second) != first_address  # the view still holds it
    np.testing.assert_array_equal(view, expected[0, 100:200])
    np.testing.assert_array_equal(second, expected[1])
    second_address = address(second)
    del view, second
    third = rain[2].values
    assert address(third) == second_address
    np.testing.assert_array_equal(third, expected[2])
    # The memory of more than two steps goes back at once; that of two is
    # kept (and traced as NumPy's while kept).
    del third
    tracemalloc.start()
    try:
        steps = rain[0:3].values
        np.testing.assert_array_equal(steps, expected)
        del steps
        assert tracemalloc.get_traced_memory()[0] < 1e6
        steps = rain[0:2].values
        del steps
        assert tracemalloc.get_traced_memory()[0] > 60e6
    finally:
        tracemalloc.stop()


def test_a_damaged_part_raises_when_read_naming_file_and_part(tmp_path, rapgen, capfd):
    path = rapgen(tmp_path / "damaged.rap", "--parts", 3, "--damage", 1, "--start", "2016-01-02T03:00")
    ds = xr.open_dataset(path)  # opening reads the head only
    with pytest.raises(mizorel.RapFileError) as caught:
        ds.rain[1].values
    error = caught.value
    assert (error.path, error.part, error.code) == (path, 1, 101)
    assert str(error) == (f"{path}: data part 1 (2016-01-02T03:30): "
                          "the data part's stream holds an invalid code (code 101)")
    assert isinstance(error, OSError)
    assert "rapfUnComp()" in error.message and "\n" not in error.message  # the reader's own line
    assert capfd.readouterr() == ("", "")  # and nothing printed, no stream dump
    with pytest.raises(mizorel.RapFileError, match="data part 1"):
        xr.open_mfdataset([path], chunks={"time": 1}).rain.sum().compute()


def test_a_refused_file_names_it(tmp_path):
    path = tmp_path / "bad.RAP"
    path.write_bytes(b"JMARAP" + bytes(10))
    with pytest.raises(mizorel.RapFileError) as caught:
        xr.open_dataset(path)
    assert str(caught.value) == f"{path}: the file ends inside its head or tables (code -12)"
    assert caught.value.part is None


def test_open_mfdataset_sorts_by_time_over_gaps_and_names(tmp_path, rapgen):
    # Names out of time order, a gap of a day between the last two files,
    # and the files in both byte orders.
    files = [
        ("a_third.rap", "2015-07-05T00:00", []),
        ("b_first.rap", "2015-07-01T00:00", ["--big-endian"]),
        ("c_second.rap", "2015-07-01T02:00", []),
    ]
    paths = [rapgen(tmp_path / name, "--parts", 4, "--start", start, "--first-step", k * 4, *extra)
             for k, (name, start, extra) in enumerate(files)]
    ds = xr.open_mfdataset(sorted(paths), parallel=True, chunks={"time": 1}, mask_and_scale=False)
    times = ds.time.values
    assert (np.diff(times) > np.timedelta64(0)).all()
    assert times[0] == np.datetime64("2015-07-01T00:00") and times[-1] == np.datetime64("2015-07-05T01:30")
    assert ds.rain.chunks[0] == (1,) * 12 and ds.rain.dtype == np.int16
    expected = np.concatenate([xr.open_dataset(p, mask_and_scale=False).rain.values
                               for p in (paths[1], paths[2], paths[0])])
    np.testing.assert_array_equal(ds.rain.values, expected)


def test_installed_package_imports_and_registers_the_engine(tmp_path, rapgen):
    build = os.environ.get("MIZOREL_BUILD_DIR")
    if not build:
        pytest.skip("MIZOREL_BUILD_DIR not given")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = prefix / "lib" / "python3" / "dist-packages"
    path = rapgen(tmp_path / "x.rap", "--parts", 2)
    check = ("import sys, xarray as xr; ds = xr.open_dataset(sys.argv[1]); "
             "import mizorel; assert mizorel.__file__.startswith(sys.argv[2]), mizorel.__file__; "
             "print(ds.sizes['time'], mizorel.__version__)")
    env = dict(os.environ, PYTHONPATH=str(site))
    out = subprocess.run([sys.executable, "-c", check, path, str(site)], env=env, capture_output=True,
                         text=True, check=True)
    assert out.stdout.split()[0] == "2"


def _windows(shape):
    """Reads that stop short of a part's end: the first row, a window in
    the top rows, a point, and a few scattered cells."""
    _, ny, nx = shape
    return [
        {"lat": 0},
        {"lat": slice(0, min(2, ny)), "lon": slice(nx // 2, nx)},
        {"lat": 0, "lon": 0},
        {"lat": [0, ny // 2], "lon": [nx - 1, 0]},
    ]


@pytest.mark.parametrize("name,appended,code", DAMAGE_AFTER_THE_GRID, ids=[d[0] for d in DAMAGE_AFTER_THE_GRID])
def test_whole_steps_refuse_damage_after_the_grid(tmp_path, rapgen, name, appended, code):
    path = rapgen(tmp_path / f"{name}.rap", "--nx", 30, "--ny", 20, "--parts", 3)
    index = damage_after_the_grid(path, appended)
    assert library_verdicts(path, [index]) != [0]
    ds = xr.open_dataset(path)
    with pytest.raises(mizorel.RapFileError) as caught:
        ds.rain[index].values
    assert (caught.value.part, caught.value.code) == (index, code)


@pytest.mark.parametrize("name,appended,code", DAMAGE_AFTER_THE_GRID + [("invalid_code_mid_stream", None, 101)],
                         ids=[d[0] for d in DAMAGE_AFTER_THE_GRID] + ["invalid_code_mid_stream"])
def test_windows_and_points_refuse_damage_after_them(tmp_path, rapgen, name, appended, code):
    if appended is None:  # the writer's own damage, in the middle of part 1's stream
        path = rapgen(tmp_path / f"{name}.rap", "--nx", 30, "--ny", 20, "--parts", 3, "--damage", 1)
        index = 1
    else:
        path = rapgen(tmp_path / f"{name}.rap", "--nx", 30, "--ny", 20, "--parts", 3)
        index = damage_after_the_grid(path, appended)
    for masked in (True, False):
        ds = xr.open_dataset(path, mask_and_scale=masked)
        for window in _windows(ds.rain.shape):
            with pytest.raises(mizorel.RapFileError) as caught:
                ds.rain.isel(time=index, **window).values
            assert (caught.value.part, caught.value.code) == (index, code), window


def _seed_files(tmp_path):
    """The fuzz seed corpus (files made by the RAP writer, damaged in every
    way the reader tests for) as RAP files: each seed less its 2 control bytes."""
    seeds = os.environ.get("MIZOREL_FUZZ_SEEDS", "")
    if not os.path.isdir(seeds):
        pytest.fail("MIZOREL_FUZZ_SEEDS names no seed corpus")
    paths = []
    for name in sorted(os.listdir(seeds)):
        if "-outputs-" in name:  # the same files, their outputs elsewhere
            continue
        path = tmp_path / f"{name}.rap"
        path.write_bytes((open(os.path.join(seeds, name), "rb").read())[2:])
        paths.append(str(path))
    return paths


def _corpus_verdicts(tmp_path):
    """(path, the Dataset or the open's error, [(index, library result)])."""
    out = []
    for path in _seed_files(tmp_path):
        try:
            ds = xr.open_dataset(path, engine="mizorel", mask_and_scale=False)
        except mizorel.RapFileError as error:
            ds = error
        head = None
        try:
            head = mizorel.read_head(path)
        except mizorel.RapFileError:
            pass
        parts = range(min(head.n_parts, 48)) if head is not None else range(1)
        out.append((path, ds, list(zip(parts, library_verdicts(path, parts)))))
    return out


def test_the_seed_corpus_whole_steps_agree_with_the_library(tmp_path, grid_csv):
    refused = 0
    for path, ds, verdicts in _corpus_verdicts(tmp_path):
        if isinstance(ds, Exception):
            # Refused at open: the library refuses every part too.
            assert all(result != 0 for _, result in verdicts), (path, verdicts)
            continue
        for index, result in verdicts:
            if result == 0:
                np.testing.assert_array_equal(ds.rain[index].values, grid_csv(path, index).cells.astype(np.int16))
            else:
                refused += 1
                with pytest.raises(mizorel.RapFileError):
                    ds.rain[index].values
    assert refused > 5, "the corpus holds damaged parts"


def test_the_seed_corpus_windows_yield_no_value_where_the_library_refuses(tmp_path):
    for path, ds, verdicts in _corpus_verdicts(tmp_path):
        if isinstance(ds, Exception):
            continue
        for index, result in verdicts:
            for window in _windows(ds.rain.shape):
                if result == 0:
                    ds.rain.isel(time=index, **window).values
                else:
                    with pytest.raises(mizorel.RapFileError):
                        ds.rain.isel(time=index, **window).values


@pytest.mark.parametrize("how", ["replaced_by_rename", "rewritten_in_place", "removed"])
def test_a_file_changed_since_it_was_opened_raises_naming_it(tmp_path, rapgen, how):
    path = rapgen(tmp_path / "a.rap", "--nx", 30, "--ny", 20, "--parts", 4)
    other = rapgen(tmp_path / "b.rap", "--nx", 30, "--ny", 20, "--parts", 5, "--first-step", 9)
    for masked in (True, False):
        ds = xr.open_dataset(path, mask_and_scale=masked)
        lazy = xr.open_mfdataset([path], chunks={"time": 1}, mask_and_scale=masked)
        ds.rain[0].values  # reads as opened
        kept = open(path, "rb").read()
        if how == "replaced_by_rename":
            os.replace(other, path)
        elif how == "rewritten_in_place":
            with open(path, "r+b") as f:  # the same inode, other cells and size
                f.write(open(other, "rb").read())
        else:
            os.unlink(path)
        for read in (lambda: ds.rain[1].values, lambda: ds.rain.isel(time=2, lat=0, lon=0).values,
                     lambda: lazy.rain.sum().compute()):
            with pytest.raises(mizorel.FileChangedError) as caught:
                read()
            assert str(caught.value) == f"{path}: the file changed since it was opened (code 402)"
            assert caught.value.path == path
        with open(path, "wb") as f:
            f.write(kept)
        other = rapgen(tmp_path / "b.rap", "--nx", 30, "--ny", 20, "--parts", 5, "--first-step", 9)


@pytest.mark.parametrize("nx,ny", [(0, 4), (-1, 2), (5, -3), (-1, -2)])
def test_grids_without_cells_are_refused_at_open(tmp_path, rapgen, nx, ny):
    path = rapgen(tmp_path / "empty.rap", "--nx", nx, "--ny", ny, "--parts", 2)
    with pytest.raises(mizorel.RapFileError) as caught:
        xr.open_dataset(path)
    assert str(caught.value) == f"{path}: its grid has no cells (nx {nx}, ny {ny})"
    assert mizorel.read_head(path).nx == nx  # the head itself still reads


def test_chunks_and_decoder_keywords(tmp_path, rapgen):
    path = rapgen(tmp_path / "x.rap", "--nx", 30, "--ny", 20, "--parts", 3, "--start", "2015-07-01T00:30")
    plain = xr.open_dataset(path)
    chunked = xr.open_dataset(path, chunks={})
    assert dict(chunked.chunks) == {"time": (1, 1, 1), "lat": (20,), "lon": (30,)}
    np.testing.assert_array_equal(chunked.rain.values, plain.rain.values)
    raw_times = xr.open_dataset(path, decode_times=False).time
    assert raw_times.values.tolist() == [23928510, 23928540, 23928570]
    assert raw_times.attrs["units"] == "minutes since 1970-01-01 00:00:00"
    assert xr.decode_cf(xr.open_dataset(path, decode_times=False)).time.values.tolist() == \
        plain.time.values.tolist()
    not_cf = xr.open_dataset(path, decode_cf=False)
    assert not_cf.rain.dtype == np.int16 and not_cf.time.dtype == np.int64
    # Keywords that change nothing here, accepted.
    same = xr.open_dataset(path, decode_coords="all", concat_characters=False, decode_timedelta=True,
                           use_cftime=False, drop_variables="part_attribute")
    assert list(same.data_vars) == ["rain"] and "part_attribute" not in same.coords
    assert "part_attribute" in plain.coords and list(plain.data_vars) == ["rain"]
    np.testing.assert_array_equal(same.rain[1].values, plain.rain[1].values)
    with pytest.raises(ValueError, match="use_cftime=True is not supported"):
        xr.open_dataset(path, use_cftime=True)


def test_a_declared_unit_scales_the_values_and_names_them_in_cf(tmp_path, rapgen):
    path = rapgen(tmp_path / "u.rap", "--nx", 30, "--ny", 20, "--parts", 3)
    raw = xr.open_dataset(path, mask_and_scale=False).rain.values
    wet = raw >= 0
    # (unit, CF units, standard_name, factor a level value is multiplied by)
    cases = [
        (None, "1", None, 1.0),
        ("raw", "1", None, 1.0),
        ("mm/h", "mm h-1", "lwe_precipitation_rate", 1.0),
        ("0.1 mm/h", "mm h-1", "lwe_precipitation_rate", 0.1),
        ("0.5 mm", "mm", "lwe_thickness_of_precipitation_amount", 0.5),
    ]
    for unit, units, standard_name, factor in cases:
        ds = xr.open_dataset(path, unit=unit)
        attrs = ds.rain.attrs
        assert (attrs["units"], attrs.get("standard_name")) == (units, standard_name), unit
        if units == "1":
            assert "states no unit" in attrs["long_name"] and ds.attrs["unit"] == ""
        np.testing.assert_array_equal(ds.rain.values[wet], (raw[wet] * factor).astype(np.float32))
        assert np.isnan(ds.rain.values[~wet]).all()
        # Written back as the levels it read, scaled as declared.
        stored = xr.open_dataset(path, unit=unit, mask_and_scale=False).rain
        np.testing.assert_array_equal(stored.values, raw)
        assert stored.attrs.get("scale_factor", 1.0) == factor
        assert xr.decode_cf(xr.open_dataset(path, unit=unit, mask_and_scale=False)).rain.values[wet].tolist() \
            == pytest.approx(ds.rain.values[wet].tolist(), rel=1e-6)
    for unit, text in [("0.1 raw", "'0.1 raw'"), ("mm/d", "'mm/d'"), ("-1 mm", "'-1 mm'")]:
        with pytest.raises(ValueError, match=text):
            xr.open_dataset(path, unit=unit)


def test_a_declared_zone_gives_utc_times_else_the_files_clock(tmp_path, rapgen):
    path = rapgen(tmp_path / "z.rap", "--parts", 2, "--start", "2015-07-02T10:00")
    cases = [
        # zone, first time, CF units of the counts, says the zone is unstated
        (None, "2015-07-02T10:00", "minutes since 1970-01-01 00:00:00", True),
        ("JST", "2015-07-02T01:00", "minutes since 1970-01-01 00:00:00 UTC", False),
        ("+09:00", "2015-07-02T01:00", "minutes since 1970-01-01 00:00:00 UTC", False),
        ("UTC", "2015-07-02T10:00", "minutes since 1970-01-01 00:00:00 UTC", False),
        ("-03:30", "2015-07-02T13:30", "minutes since 1970-01-01 00:00:00 UTC", False),
    ]
    for zone, first, units, unstated in cases:
        ds = xr.open_dataset(path, zone=zone)
        assert ds.time.values[0] == np.datetime64(first), zone
        counts = xr.open_dataset(path, zone=zone, decode_times=False).time
        assert counts.attrs["units"] == units and ("comment" in counts.attrs) == unstated
        assert ds.attrs["time_zone"] == ("" if zone is None else mizorel._reader.zone_text(zone))
        # CF decoding of the written counts gives the same instants.
        assert xr.decode_cf(xr.open_dataset(path, zone=zone, decode_times=False)).time.values[0] == \
            np.datetime64(first)
    with pytest.raises(ValueError, match="'Mars'"):
        xr.open_dataset(path, zone="Mars")


def test_damaged_parts_fail_or_become_masked_or_skipped_steps(tmp_path, rapgen):
    path = rapgen(tmp_path / "d.rap", "--nx", 20, "--ny", 10, "--parts", 4, "--damage", 2,
                  "--start", "2016-01-02T03:00")
    good = rapgen(tmp_path / "g.rap", "--nx", 20, "--ny", 10, "--parts", 4, "--start", "2016-01-02T03:00")
    whole = xr.open_dataset(good).rain.values
    with pytest.raises(mizorel.RapFileError, match="data part 2"):
        xr.open_dataset(path, damaged="fail").rain.values
    masked = xr.open_dataset(path, damaged="mask")
    assert masked.attrs["damaged_parts"] == ["2016-01-02T04:00"] and masked.attrs["damaged_part_indexes"] == [2]
    values = masked.rain.values
    assert np.isnan(values[2]).all()
    np.testing.assert_array_equal(values[[0, 1, 3]], whole[[0, 1, 3]])
    assert (xr.open_dataset(path, damaged="mask", mask_and_scale=False).rain.values[2] == -1).all()
    # A day's sum over the masked step: the other steps count.
    daily = xr.open_mfdataset([path], damaged="mask", chunks={"time": 1}).rain.resample(time="1D").sum()
    np.testing.assert_allclose(daily.values[0], np.nansum(whole[[0, 1, 3]], axis=0), rtol=1e-6)
    skipped = xr.open_dataset(path, damaged="skip")
    assert skipped.sizes["time"] == 3 and skipped.attrs["damaged_parts"] == ["2016-01-02T04:00"]
    np.testing.assert_array_equal(skipped.rain.values, whole[[0, 1, 3]])
    assert skipped.part_attribute.values.tolist() == \
        xr.open_dataset(good).part_attribute.values[[0, 1, 3]].tolist()
    with pytest.raises(ValueError, match="damaged='drop'"):
        xr.open_dataset(path, damaged="drop")
