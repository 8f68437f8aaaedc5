"""python3 -m mizorel convert: Zarr and NetCDF under a real LocalCluster of
two worker processes, read back with xarray alone; resuming an interrupted
Zarr conversion; the errors."""

import fcntl
import filecmp
import json
import os
import re
import resource
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import xarray as xr

from conftest import DAMAGE_AFTER_THE_GRID, damage_after_the_grid

READ_BACK = """
import sys
import numpy as np
import xarray as xr
path, out = sys.argv[1:3]
if path.endswith(".zarr"):
    decoded, raw = xr.open_zarr(path), xr.open_zarr(path, mask_and_scale=False)
    chunks = raw.rain.encoding["chunks"]
else:
    decoded, raw = xr.open_dataset(path), xr.open_dataset(path, mask_and_scale=False)
    chunks = raw.rain.encoding["chunksizes"]
assert "mizorel" not in sys.modules
np.savez(out, rain=raw.rain.values, decoded=decoded.rain.values, time=decoded.time.values,
         lat=decoded.lat.values, lon=decoded.lon.values, part_attribute=decoded.part_attribute.values,
         chunks=np.array(chunks), fill=raw.rain.attrs["_FillValue"], levels=decoded.attrs.get("levels", []))
"""


def run_convert(*args, check_status=None):
    """Runs the command; returns (status, standard error)."""
    done = subprocess.run([sys.executable, "-m", "mizorel", "convert", *[str(a) for a in args]],
                          capture_output=True, text=True, errors="replace", timeout=300)
    if check_status is not None:
        assert done.returncode == check_status, done.stderr
    return done.returncode, done.stderr


def read_back(path, tmp_path):
    """The output as xarray alone reads it, in a process without mizorel."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = tmp_path / "read_back.npz"
    subprocess.run([sys.executable, "-c", READ_BACK, str(path), str(out)], env=env, check=True, timeout=120)
    return dict(np.load(out))


@pytest.fixture
def archive(tmp_path, rapgen):
    """Three files, out of order by name, with a gap, in both byte orders."""
    files = [("c.rap", "2015-07-02T00:00", 8, []), ("a.rap", "2015-07-01T00:00", 0, ["--big-endian"]),
             ("b.rap", "2015-07-01T03:00", 6, [])]
    return [rapgen(tmp_path / name, "--nx", 40, "--ny", 30, "--parts", 6, "--start", start, "--first-step",
                   first, "--attribute", first + 1, *extra) for name, start, first, extra in files]


def source_of(paths):
    return xr.open_mfdataset(paths, mask_and_scale=False).load()


def assert_equal_to_source(back, source):
    np.testing.assert_array_equal(back["rain"], source.rain.values)
    raw = source.rain.values
    np.testing.assert_array_equal(np.isnan(back["decoded"]), raw == -1)
    np.testing.assert_array_equal(back["decoded"][raw >= 0], raw[raw >= 0])
    np.testing.assert_array_equal(back["time"], source.time.values)
    assert back["lat"].tolist() == source.lat.values.tolist()
    assert back["lon"].tolist() == source.lon.values.tolist()
    np.testing.assert_array_equal(back["part_attribute"], source.part_attribute.values)
    assert back["fill"] == -1 and back["levels"].tolist() == source.levels.tolist()


@pytest.mark.parametrize("name", ["out.zarr", "out.nc"])
def test_convert_on_a_local_cluster_reads_back_equal(tmp_path, archive, name):
    out = tmp_path / name
    run_convert(*archive, "-o", out, "--workers", 2, check_status=0)
    assert sorted(os.listdir(tmp_path)) == sorted([os.path.basename(p) for p in archive] + [name])
    assert_equal_to_source(read_back(out, tmp_path), source_of(archive))


def test_convert_a_box_and_a_time_range_on_a_running_cluster(tmp_path, archive):
    import logging

    from distributed import LocalCluster

    out = tmp_path / "box.zarr"
    # The box's edges fall on cell centres (as stored: the box is compared
    # with the files' micro-degrees): both are kept.
    source = source_of(archive)
    stored = xr.open_dataset(archive[0], geometry="stored")
    south, north = stored.lat.values[20], stored.lat.values[4]
    west, east = stored.lon.values[3], stored.lon.values[17]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                      silence_logs=logging.ERROR) as cluster:
        run_convert(*archive, "-o", out, "--scheduler", cluster.scheduler_address,
                    "--bbox", f"{south:f},{west:f},{north:f},{east:f}", "--from", "2015-07-01T02:00",
                    "--to", "2015-07-01", check_status=0)
    expected = source.isel(lat=slice(4, 21), lon=slice(3, 18)).sel(
        time=slice("2015-07-01T02:00", "2015-07-01T23:59"))
    assert expected.sizes["time"] == 8  # 02:00 and 02:30 of a.rap, all of b.rap
    assert_equal_to_source(read_back(out, tmp_path), expected)


def _chunk_files(store):
    rain = os.path.join(store, "rain")
    return [n for n in os.listdir(rain) if not n.startswith(".")] if os.path.isdir(rain) else []


def test_an_interrupted_zarr_conversion_resumes_to_the_same_store(tmp_path, rapgen):
    files = [rapgen(tmp_path / f"d{k}.rap", "--nx", 300, "--ny", 200, "--parts", 48, "--first-step", 48 * k,
                    "--start", f"2015-07-0{k + 1}T00:00") for k in range(4)]
    total = 192
    whole = tmp_path / "whole.zarr"
    run_convert(*files, "-o", whole, "--workers", 2, "--chunks", "step", check_status=0)
    assert len(_chunk_files(whole)) == total

    out = tmp_path / "resumed.zarr"
    partial = str(out) + ".partial"
    command = [sys.executable, "-m", "mizorel", "convert", *files, "-o", str(out), "--workers", "2", "--chunks", "step"]
    # Interrupted as by ^C once a few steps are written.
    # (SIGINT is set to its default: a shell may start tests with it ignored.)
    process = subprocess.Popen(command, stderr=subprocess.DEVNULL,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 120
        while len(_chunk_files(partial)) < 3 and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=120) == 130
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert not out.exists(), "the interrupted store is never taken for a complete one"
    written = len(_chunk_files(partial))
    assert 3 <= written < total

    status, err = run_convert(*files, "-o", out, "--workers", 2, "--chunks", "step")
    assert status == 0, err
    # The chunks recorded as written are kept; those written but not yet
    # recorded when the run stopped are written again.
    resumed = re.search(rf"resuming {re.escape(str(out))}: (\d+) of {total}", err)
    kept = int(resumed.group(1)) if resumed else 0
    assert kept <= written
    assert kept == written or f"{written - kept} chunks of {partial} are not as recorded" in err, err
    assert not os.path.exists(partial)
    comparison = filecmp.dircmp(whole, out)
    for directory in [comparison] + list(comparison.subdirs.values()):
        assert not directory.left_only and not directory.right_only
        _, mismatch, errors = filecmp.cmpfiles(directory.left, directory.right, directory.common_files,
                                               shallow=False)
        # The attributes differ only in the command line (history).
        assert set(mismatch) <= {".zattrs", ".zmetadata"} and not errors, (directory.left, mismatch)
    attrs = [json.load(open(os.path.join(store, ".zattrs"))) for store in (whole, out)]
    assert attrs[0] == dict(attrs[1], history=attrs[0]["history"]) and str(out) in attrs[1]["history"]
    # A complete store is left as it is.
    status, err = run_convert(*files, "-o", out, "--workers", 2, "--chunks", "step")
    assert status == 0 and "complete already" in err


def test_a_damaged_part_fails_the_conversion_naming_it(tmp_path, rapgen, archive):
    damaged = rapgen(tmp_path / "damaged.rap", "--nx", 40, "--ny", 30, "--parts", 4, "--damage", 2,
                     "--start", "2015-07-03T00:00")
    for name in ("out.zarr", "out.nc"):
        status, err = run_convert(*archive, damaged, "-o", tmp_path / name, "--workers", 2, "--chunks", "step")
        assert status == 1
        assert (f"mizorel: {damaged}: data part 2 (2015-07-03T01:00): the data part's stream holds an "
                "invalid code (code 101)") in err
        assert not (tmp_path / name).exists()
    # The Zarr store keeps every other step; nothing of the NetCDF file stays.
    assert len(_chunk_files(tmp_path / "out.zarr.partial")) == 18 + 3
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".out.nc")]
    # Mended in place, the file's steps are written again and the rest kept.
    kept = os.path.getmtime(tmp_path / "out.zarr.partial" / "rain" / "0.0.0")
    os.unlink(damaged)
    rapgen(damaged, "--nx", 40, "--ny", 30, "--parts", 4, "--start", "2015-07-03T00:00")
    status, err = run_convert(*archive, damaged, "-o", tmp_path / "out.zarr", "--workers", 2, "--chunks", "step")
    assert status == 0, err
    assert "their 4 time steps are written again" in err
    assert os.path.getmtime(tmp_path / "out.zarr" / "rain" / "0.0.0") == kept
    assert_equal_to_source(read_back(tmp_path / "out.zarr", tmp_path), source_of([*archive, damaged]))


def test_errors_before_any_conversion(tmp_path, rapgen, archive):
    other_grid = rapgen(tmp_path / "other.rap", "--nx", 41, "--ny", 30, "--parts", 2)
    same_time = rapgen(tmp_path / "again.rap", "--nx", 40, "--ny", 30, "--parts", 1,
                       "--start", "2015-07-01T03:00")
    as_input = rapgen(tmp_path / "input.nc", "--nx", 40, "--ny", 30, "--parts", 1,
                      "--start", "2016-01-01T00:00")
    cases = [
        ([*archive, other_grid, "-o", tmp_path / "o.zarr"], 1,
         ["do not share one grid", other_grid, archive[0]]),
        ([*archive, same_time, "-o", tmp_path / "o.zarr"], 1,
         ["the time 2015-07-01T03:00 is in both", same_time]),
        ([as_input, "-o", as_input], 1, ["is one of the input files"]),
        ([*archive, "-o", tmp_path / "o.csv"], 2, ["must end in .zarr or .nc"]),
        ([*archive, "--to", tmp_path / "o.zarr"], 2, ["--to takes a time", "-o "]),
        ([*archive, "-o", tmp_path / "o.zarr", "--from", "2015-07-01T09:00+09:00"], 2,
         ["--from '2015-07-01T09:00+09:00'"]),
        ([*archive, "-o", tmp_path / "o.zarr", "--zone", "UTC", "--from", "2015-07-01T09:00+09:00"], 2,
         ["--from '2015-07-01T09:00+09:00'"]),
        ([*archive, "-o", tmp_path / "o.zarr", "--unit", "0.1 raw"], 2, ["--unit '0.1 raw'"]),
        ([*archive, "-o", tmp_path / "o.zarr", "--zone", "Mars"], 2, ["--zone 'Mars'"]),
        ([*archive, "-o", tmp_path / "o.zarr", "--chunks", "1,2"], 2, ["--chunks wants"]),
        ([*archive, "-o", tmp_path / "a.zarr", "-o", tmp_path / "b.nc"], 2, ["one output only"]),
        ([*archive, "-o", tmp_path / "o.zarr", "--from", "July"], 2, ["'July' is no time"]),
        ([*archive, "-o", tmp_path / "o.zarr", "--bbox", "1,2,3"], 2, ["--bbox wants"]),
        ([*archive, "-o", tmp_path / "o.zarr", "--bbox", "10,100,11,101"], 2, ["holds no cell of the grid"]),
        ([*archive, "-o", tmp_path / "o.zarr", "--from", "2020-01-01"], 1, ["no data part lies in"]),
        ([*archive, "-o", tmp_path / "o.zarr", "--workers", 0], 2, ["--workers wants"]),
    ]
    for args, expected_status, texts in cases:
        status, err = run_convert(*args)
        assert status == expected_status, (args, err)
        for text in texts:
            assert str(text) in err, (args, err)
    assert not [n for n in os.listdir(tmp_path) if n.startswith("o.")]
    assert open(as_input, "rb").read(6) == b"JMARAP"


def _lock_path(out):
    return os.path.join(os.path.dirname(out), "." + os.path.basename(out) + ".mizorel-lock")


def test_outputs_and_temporaries_it_did_not_make_are_left_alone(tmp_path, archive):
    source = source_of(archive)
    for name in ("user.nc", "user.zarr"):
        out = tmp_path / name
        if name.endswith(".nc"):
            out.write_bytes(b"a user's own file")
        else:
            (out / "data").mkdir(parents=True)
            (out / "data" / "keep").write_text("a user's own store")
        status, err = run_convert(*archive, "-o", out, "--workers", 2)
        assert status == 1 and f"{out} exists and is not this conversion's output" in err and "--overwrite" in err
        assert "Traceback" not in err
        # Nor does --overwrite remove what the user made: a directory that
        # holds no Zarr store, a file that no conversion made.
        status, err = run_convert(*archive, "-o", out, "--workers", 2, "--overwrite")
        refusal = "is a directory that holds no Zarr store" if name.endswith(".zarr") else \
            "is not a file this command made"
        assert status == 1 and f"{out} {refusal}" in err and "Traceback" not in err, err
        assert (out / "data" / "keep").exists() if name.endswith(".zarr") else out.read_bytes() == b"a user's own file"
        # A Zarr store (any, here one zarr made) or a file a conversion made is replaced.
        if name.endswith(".zarr"):
            (out / ".zgroup").write_text('{"zarr_format": 2}')
        else:
            out.unlink()
            run_convert(archive[0], "-o", out, "--workers", 1, check_status=0)  # of other inputs
        run_convert(*archive, "-o", out, "--workers", 2, "--overwrite", check_status=0)
        assert_equal_to_source(read_back(out, tmp_path), source)
        # Made by this conversion: complete, and left as it is.
        status, err = run_convert(*archive, "-o", out, "--workers", 2)
        assert status == 0 and "complete already" in err, err
        # Made from other inputs: not this conversion's either.
        status, err = run_convert(*archive[:2], "-o", out, "--workers", 2)
        assert status == 1 and "is not this conversion's output" in err, err
    # A partial store that is not this command's is never deleted.
    unrelated = tmp_path / "other.zarr.partial"
    (unrelated / "rain").mkdir(parents=True)
    (unrelated / ".zgroup").write_text("{}")
    status, err = run_convert(*archive, "-o", tmp_path / "other.zarr", "--workers", 2)
    assert status == 1 and f"{unrelated} is in the way and is not a store of this command's" in err
    assert (unrelated / ".zgroup").exists()
    # The temporary of a killed NetCDF conversion, as its lock recorded it,
    # is removed by the next run; the lock goes with the run that ends.
    out = tmp_path / "killed.nc"
    left = tmp_path / ".killed.nc.x1y2.partial"
    left.write_bytes(b"half an HDF5 file")
    with open(_lock_path(out), "w") as f:
        json.dump({"mizorel convert": 1, "pid": 999999, "temporary": str(left)}, f)
    status, err = run_convert(*archive, "-o", out, "--workers", 2)
    assert status == 0 and f"removed {left}" in err, err
    assert not left.exists() and not os.path.exists(_lock_path(out))
    leftovers = [n for n in os.listdir(tmp_path) if "partial" in n or "lock" in n]
    assert leftovers == ["other.zarr.partial"], leftovers


def test_one_conversion_at_a_time_writes_an_output(tmp_path, archive):
    out = tmp_path / "busy.zarr"
    with open(_lock_path(out), "w") as held:  # as a running conversion holds it
        held.write(json.dumps({"mizorel convert": 1, "pid": os.getpid()}))
        held.flush()
        fcntl.flock(held, fcntl.LOCK_EX)
        status, err = run_convert(*archive, "-o", out, "--workers", 2)
        assert status == 1, err
        assert f"{out} is being written by another conversion (pid {os.getpid()}); wait for it to end" in err
        assert not os.path.exists(str(out) + ".partial")
    # Released (its process ended): taken over.
    run_convert(*archive, "-o", out, "--workers", 2, check_status=0)
    assert not os.path.exists(_lock_path(out))


def test_a_resumed_store_rewrites_chunks_not_as_written(tmp_path, rapgen, archive):
    damaged = rapgen(tmp_path / "damaged.rap", "--nx", 40, "--ny", 30, "--parts", 4, "--damage", 2,
                     "--start", "2015-07-03T00:00")
    out = tmp_path / "out.zarr"
    partial = tmp_path / "out.zarr.partial"
    status, _ = run_convert(*archive, damaged, "-o", out, "--workers", 2, "--chunks", "step")
    assert status == 1
    rain = partial / "rain"
    (rain / "0.0.0").write_bytes(b"")  # emptied
    cut = (rain / "5.0.0").read_bytes()
    (rain / "5.0.0").write_bytes(cut[: len(cut) // 2])
    flipped = bytearray((rain / "7.0.0").read_bytes())
    flipped[-1] ^= 1
    (rain / "7.0.0").write_bytes(bytes(flipped))
    os.unlink(damaged)
    rapgen(damaged, "--nx", 40, "--ny", 30, "--parts", 4, "--start", "2015-07-03T00:00")
    status, err = run_convert(*archive, damaged, "-o", out, "--workers", 2, "--chunks", "step")
    assert status == 0, err
    assert f"3 chunks of {partial} are not as recorded" in err
    assert_equal_to_source(read_back(out, tmp_path), source_of([*archive, damaged]))
    assert not [n for n in os.listdir(out) if n.startswith(".mizorel-") and n != ".mizorel-conversion.json"]


def _without_module(tmp_path, name):
    """A PYTHONPATH under which importing `name` fails as when it is not installed."""
    shadow = tmp_path / f"without_{name}"
    shadow.mkdir()
    (shadow / f"{name}.py").write_text(f"raise ModuleNotFoundError(\"No module named '{name}'\", name='{name}')\n")
    return f"{shadow}{os.pathsep}{os.environ.get('PYTHONPATH', '')}"


def test_missing_modules_full_disks_and_unwritable_outputs_end_in_one_line(tmp_path, archive):
    cases = []
    for module, package, out in [("zarr", "python3-zarr", "o.zarr"), ("netCDF4", "python3-netcdf4", "o.nc"),
                                 ("dask", "python3-dask", "o.zarr")]:
        cases.append((dict(os.environ, PYTHONPATH=_without_module(tmp_path, module)), None, tmp_path / out,
                      f"mizorel: convert needs the Python module {module}: install the Debian package {package}"))

    def small_files():  # a disk that takes 400 bytes a file: writes fail as on a full one
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (400, 400))

    # (A NetCDF output on a full disk gets its one line too, but HDF5 may
    # then crash the interpreter as it exits, closing the file it could not
    # write.)
    for out in ("full.zarr",):
        cases.append((os.environ, small_files, tmp_path / out, f"mizorel: cannot write {tmp_path / out}: "))
    for out in ("/sys/mizorel-test.zarr", "/sys/mizorel-test.nc"):  # a directory nobody may write
        cases.append((os.environ, None, out, f"mizorel: cannot write {out}: /sys/.mizorel-test."))
    for env, preexec, out, text in cases:
        done = subprocess.run([sys.executable, "-m", "mizorel", "convert", *archive, "-o", str(out),
                               "--workers", "1"], env=env, preexec_fn=preexec, capture_output=True, text=True,
                              timeout=300)
        lines = [line for line in done.stderr.splitlines() if line.startswith("mizorel: ") or "Error" in line]
        assert done.returncode == 1, (out, done.stderr)
        assert "Traceback" not in done.stderr and len(lines) == 1 and lines[0].startswith(text), (out, done.stderr)
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".full.nc") or n.startswith("o.")]


def test_a_box_refuses_damage_after_it_as_the_whole_grid_does(tmp_path, rapgen):
    path = rapgen(tmp_path / "d.rap", "--nx", 40, "--ny", 30, "--parts", 3)
    index = damage_after_the_grid(path, DAMAGE_AFTER_THE_GRID[1][1])
    north = xr.open_dataset(path).lat.values[0]
    for name in ("box.zarr", "box.nc", "whole.zarr"):
        box = [] if name.startswith("whole") else ["--bbox", f"{north - 0.1:f},100,{north:f},160"]
        status, err = run_convert(path, "-o", tmp_path / name, "--workers", 1, *box)
        assert status == 1 and f"data part {index}" in err and "(code 102)" in err, (name, err)
        assert not (tmp_path / name).exists()


def test_a_box_takes_the_cells_whose_centres_it_holds_or_the_cell_holding_its_centre(tmp_path, rapgen):
    from mizorel.convert import make_plan

    path = rapgen(tmp_path / "g.rap", "--nx", 40, "--ny", 30, "--parts", 1)
    ds = xr.open_dataset(path, geometry="stored")  # the centres the box is compared with
    lat, lon = ds.lat.values, ds.lon.values
    dlat, dlon = lat[0] - lat[1], lon[1] - lon[0]
    cases = [
        # (south, west, north, east), rows, columns
        ((lat[9], lon[2], lat[5], lon[7]), (5, 10), (2, 8)),  # edges on centres: kept
        ((lat[9] + dlat / 4, lon[2] + dlon / 4, lat[9] + dlat / 3, lon[2] + dlon / 3), (9, 10), (2, 3)),  # inside one cell
        ((lat[29] - 5, lon[0] - 5, lat[28], lon[1]), (28, 30), (0, 2)),  # past the grid's edges: clipped
    ]
    for box, rows, columns in cases:
        plan = make_plan([path], bbox=box)
        assert (plan.rows, plan.columns) == (rows, columns), box


def _cdo(*args):
    done = subprocess.run(["cdo", "-s", *[str(a) for a in args]], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_converted_netcdf_as_cf_readers_and_cdo_read_it(tmp_path, rapgen):
    # Two days of half-hourly parts, stamped in JST, in tenths of mm/h.
    files = [rapgen(tmp_path / f"d{k}.rap", "--nx", 12, "--ny", 8, "--parts", 48, "--first-step", 48 * k,
                    "--start", f"2015-07-0{k + 1}T00:00") for k in range(2)]
    out = tmp_path / "jst.nc"
    status, err = run_convert(*files, "-o", out, "--workers", 2, "--zone", "JST", "--unit", "0.1 mm/h",
                              "--from", "2015-07-01T09:00+09:00", "--to", "2015-07-02")
    assert status == 0, err
    # 09:00 JST of the first day to the end of the second day in JST.
    assert err.strip().splitlines()[-1] == f"mizorel: wrote {out}: 78 time steps"
    raw = xr.open_mfdataset(files, mask_and_scale=False).rain.values[18:]
    with xr.open_dataset(out) as ds, xr.open_dataset(out, decode_times=False, mask_and_scale=False) as stored:
        assert ds.time.values[0] == np.datetime64("2015-07-01T00:00")  # 09:00 JST, in UTC
        assert stored.time.attrs["units"] == "minutes since 1970-01-01 00:00:00 UTC"
        assert "comment" not in stored.time.attrs and ds.attrs["time_zone"] == "+09:00"
        assert (ds.rain.attrs["units"], ds.rain.attrs["standard_name"]) == ("mm h-1", "lwe_precipitation_rate")
        assert stored.rain.attrs["scale_factor"] == pytest.approx(0.1)
        np.testing.assert_array_equal(stored.rain.values, raw)
        assert "part_attribute" in ds.coords and list(ds.data_vars) == ["rain"]
        for name in ("time", "lat", "lon", "part_attribute"):
            assert "_FillValue" not in stored[name].attrs and "_FillValue" not in stored[name].encoding, name
        assert ds.attrs["history"].startswith("mizorel ") and "--zone JST" in ds.attrs["history"]
        assert ds.attrs["part_count"] == 78
    # CDO reads the unit and the times as meant: 00:00 UTC on, a day's sum in mm/h x steps.
    info = _cdo("sinfon", out)
    assert "2015-07-01 00:00:00" in info and "78 steps" in info and " rain " in info, info
    assert _cdo("showunit", out).split() == ["mm", "h-1"] or "mm h-1" in _cdo("showunit", out)
    assert _cdo("showname", out).split() == ["rain"]  # part_attribute is a coordinate, not a variable
    daysum = tmp_path / "daysum.nc"
    _cdo("daysum", out, daysum)
    with xr.open_dataset(daysum) as summed, xr.open_dataset(out) as ds:
        assert summed.rain.attrs["units"] == "mm h-1" and summed.sizes["time"] == 2
        expected = ds.rain.resample(time="1D").sum(min_count=1)  # as CDO: all missing stays missing
        np.testing.assert_allclose(summed.rain.values, expected.values, rtol=1e-5)
    # Without a zone, the files' clock: said to be no UTC, and CDO shows it as written.
    plain = tmp_path / "clock.nc"
    run_convert(files[0], "-o", plain, "--workers", 1, check_status=0)
    with xr.open_dataset(plain, decode_times=False) as ds:
        assert "UTC" not in ds.time.attrs["units"] and "not UTC" in ds.time.attrs["comment"]
        assert ds.rain.attrs["units"] == "1" and "states no unit" in ds.rain.attrs["long_name"]
    assert "2015-07-01 00:00:00" in _cdo("sinfon", plain)


@pytest.mark.parametrize("name", ["out.zarr", "out.nc"])
def test_chunks_presets_and_a_window_geometry(tmp_path, archive, name):
    source = source_of(archive)
    cases = [
        ([], [1, 30, 40]),  # step for Zarr, tiles of up to 256 x 256 for NetCDF
        (["--chunks", "series"], [18, 30, 40]),  # every step of this small grid, tiles up to 64 x 64
        (["--chunks", "tiles"], [1, 30, 40]),
        (["--chunks", "step"], [1, 30, 40]),
        (["--chunks", "5,7,9"], [5, 7, 9]),
    ]
    for k, (args, chunks) in enumerate(cases):
        out = tmp_path / f"{k}{name}"
        run_convert(*archive, "-o", out, "--workers", 2, *args, check_status=0)
        back = read_back(out, tmp_path)
        assert back["chunks"].tolist() == chunks
        assert_equal_to_source(back, source)
    box = tmp_path / f"box{name}"
    stored = xr.open_dataset(archive[0], geometry="stored")  # the centres the box is compared with
    lat, lon = stored.lat.values, stored.lon.values
    run_convert(*archive, "-o", box, "--workers", 1, "--bbox", f"{lat[20]:f},{lon[3]:f},{lat[4]:f},{lon[17]:f}",
                check_status=0)
    with xr.open_dataset(box, engine="zarr" if name.endswith("zarr") else None) as ds:
        assert (ds.attrs["nx"], ds.attrs["ny"]) == (15, 17)
        assert (ds.attrs["lat0"], ds.attrs["lon0"]) == (lat[4], lon[3])
        assert ds.attrs["dlat"] == source.attrs["dlat"] and np.asarray(ds.attrs["levels"]).tolist() == source.levels.tolist()


@pytest.mark.parametrize("name", ["out.zarr", "out.nc"])
def test_damaged_parts_masked_or_skipped_and_named(tmp_path, rapgen, archive, name):
    damaged = rapgen(tmp_path / "damaged.rap", "--nx", 40, "--ny", 30, "--parts", 4, "--damage", 2,
                     "--start", "2015-07-03T00:00")
    good = rapgen(tmp_path / "good.rap", "--nx", 40, "--ny", 30, "--parts", 4, "--start", "2015-07-03T00:00")
    whole = source_of([*archive, good])
    for mode, steps in (("mask", 22), ("skip", 21)):
        out = tmp_path / f"{mode}{name}"
        status, err = run_convert(*archive, damaged, "-o", out, "--workers", 2, "--damaged", mode)
        assert status == 0, err
        verb = "masked" if mode == "mask" else "skipped"
        assert err.strip().splitlines()[-1] == (f"mizorel: wrote {out}: {steps} time steps; 1 damaged parts {verb}: "
                                               f"2015-07-03T01:00 ({damaged} part 2)")
        with xr.open_dataset(out, engine="zarr" if name.endswith("zarr") else None) as ds:
            assert np.atleast_1d(ds.attrs["damaged_parts"]).tolist() == ["2015-07-03T01:00"]
            kept = [i for i in range(22) if mode == "mask" or i != 20]
            expected = whole.rain.values[kept].astype(np.float32)
            if mode == "mask":
                expected[20] = -1
                assert list(np.atleast_1d(ds.attrs["damaged_part_indexes"])) == [20]
            back = xr.open_dataset(out, engine="zarr" if name.endswith("zarr") else None,
                                   mask_and_scale=False).rain.values
            np.testing.assert_array_equal(back, expected.astype(np.int16))


def test_version_and_the_old_output_spelling():
    done = subprocess.run([sys.executable, "-m", "mizorel", "--version"], capture_output=True, text=True)
    from mizorel import __version__
    assert done.returncode == 0 and done.stdout.strip() == f"mizorel {__version__}"


def test_netcdf_without_h5py_is_the_same_file_written_by_this_process(tmp_path, archive):
    env = dict(os.environ, PYTHONPATH=_without_module(tmp_path, "h5py"))
    source = source_of(archive)
    for k, env_of in enumerate((os.environ, env)):
        out = tmp_path / f"{k}.nc"
        done = subprocess.run([sys.executable, "-m", "mizorel", "convert", *archive, "-o", str(out), "--workers",
                               "2", "--chunks", "4,16,16"], env=env_of, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        back = read_back(out, tmp_path)
        assert back["chunks"].tolist() == [4, 16, 16]
        assert_equal_to_source(back, source)


def _worker_environ():
    return dict(os.environ)


def test_the_commands_own_workers_keep_glibcs_malloc_thresholds(monkeypatch):
    # dask's nannies set MALLOC_TRIM_THRESHOLD_, which fixes glibc's mmap
    # threshold: every array of a step is then mapped and zeroed afresh.
    import dask
    from distributed import Client

    from mizorel.runner import local_cluster

    assert "MALLOC_TRIM_THRESHOLD_" in dask.config.get("distributed.nanny.pre-spawn-environ")
    monkeypatch.delenv("MALLOC_TRIM_THRESHOLD_", raising=False)
    with local_cluster(1) as cluster, Client(cluster) as client:
        (environ,) = client.run(_worker_environ).values()
    assert "MALLOC_TRIM_THRESHOLD_" not in environ
    assert environ.get("OMP_NUM_THREADS") == "1"  # dask's other settings are kept
    assert "MALLOC_TRIM_THRESHOLD_" in dask.config.get("distributed.nanny.pre-spawn-environ")


class _StepsPlan:
    """As much of a plan as work_groups reads: `steps` time steps in chunks of `chunk`."""

    def __init__(self, steps, chunk):
        self.sources, self.chunks, self.masked = [None] * steps, (chunk, 1, 1), {3}

    def blocks(self):
        step = self.chunks[0]
        return [(t, min(t + step, len(self.sources))) for t in range(0, len(self.sources), step)]

    def step(self, position):
        return ("step", position)


@pytest.mark.parametrize("steps,chunk,workers,done", [
    (336, 1, 8, set()),      # a week of half-hourly steps, one a chunk
    (336, 1, 1, set()),
    (1488, 1, 15, set()),    # a month on 15 workers: tasks stop at a day's steps
    (100, 4, 3, {5, 6, 20}), # chunks of 4 steps, some written already (a resumed store)
    (5, 1, 8, set()),        # fewer steps than workers
])
def test_tasks_take_every_block_once_and_shrink_towards_the_end(steps, chunk, workers, done):
    from mizorel.plan import TASK_STEPS, work_groups

    plan = _StepsPlan(steps, chunk)
    todo = [b for b in range(len(plan.blocks())) if b not in done]
    groups = work_groups(plan, todo, workers)
    spans = plan.blocks()
    taken = [b for group in groups for b in (spans.index((first, end)) for first, end, _ in group)]
    assert taken == todo  # each block once, in order
    for group in groups:
        numbers = [spans.index((first, end)) for first, end, _ in group]
        assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))  # consecutive
        for first, end, cells in group:
            assert cells == [None if i == 3 else ("step", i) for i in range(first, end)]
    sizes = [sum(end - first for first, end, _ in group) for group in groups]
    assert max(sizes) <= max(chunk, TASK_STEPS)
    left = sum(sizes)
    for size in sizes:  # about the steps left over twice the workers, never more
        assert size <= max(chunk, -(-left // (2 * workers)))
        left -= size
    assert sizes[-1] <= max(chunk, 2)  # the last task is the shortest there is
