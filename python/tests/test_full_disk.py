"""convert to NetCDF on a full file system: one line naming the output and
the cause, status 1, no temporary left, in every combination of one or two
inputs and one or two workers, the disk full at several points of the
write. A small tmpfs is mounted for it, which needs root: the test is
skipped without."""

import os
import subprocess

import pytest

from test_convert import run_convert


@pytest.fixture
def small_disk(tmp_path):
    """mount(size) mounts a tmpfs of that size on a directory of the test's
    own and returns it; each is unmounted after the test."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    mounted = []

    def mount(size):
        where = tmp_path / f"disk-{len(mounted)}"
        where.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs: {done.stderr.strip()}")
        mounted.append(where)
        return where

    yield mount
    for where in mounted:
        subprocess.run(["umount", str(where)], check=False)


def test_a_full_disk_ends_convert_in_one_line(tmp_path, rapgen, small_disk):
    a = rapgen(tmp_path / "a.rap", "--nx", 400, "--ny", 300, "--parts", 6, "--start", "2015-07-01T00:00")
    b = rapgen(tmp_path / "b.rap", "--nx", 400, "--ny", 300, "--parts", 6, "--start", "2015-07-02T00:00")
    for size in ("16k", "48k", "96k"):
        disk = small_disk(size)
        for inputs in ([a], [a, b]):
            for workers in (1, 2):
                out = disk / "out.nc"
                status, err = run_convert(*inputs, "-o", out, "--unit", "mm/h", "--workers", workers)
                case = f"{size}, {len(inputs)} inputs, {workers} workers"
                assert status == 1, (case, err)
                # The cause as the writer met it: h5py's errno, or netCDF4's
                # HDF error with the full disk found.
                assert err.count("\n") == 1 and err.startswith(f"mizorel: cannot write {out}: "), (case, err)
                assert err.endswith(("No space left on device\n", "the disk is full\n")), (case, err)
                assert os.listdir(disk) == [], case


def test_a_full_disk_ends_convert_in_one_line_for_grib2_inputs_and_zarr(tmp_path, rapgen, gribgen, small_disk):
    """GRIB2 inputs, alone, two, and beside a RAP file, on one and three
    workers, into NetCDF (nothing left) and Zarr (the partial store left
    for a rerun to finish, as on any failure)."""
    g1 = gribgen(tmp_path / "g1.grib2", "--nx", 400, "--ny", 300, "--fields", 6, "--step", 10)
    g2 = gribgen(tmp_path / "g2.grib2", "--nx", 400, "--ny", 300, "--fields", 6, "--step", 10,
                 "--reference", "2020-07-02T00:00")
    rap = rapgen(tmp_path / "r.rap", "--nx", 400, "--ny", 300, "--parts", 6, "--start", "2015-06-30T00:00")
    declared = ["--unit", "mm/h@*.rap", "--zone", "UTC@*.rap"]
    for size in ("16k", "96k"):
        disk = small_disk(size)
        for inputs in ([g1], [g1, g2], [rap, g1]):
            for workers in (1, 3):
                for out, left in ((disk / "out.nc", []), (disk / "out.zarr", ["out.zarr.partial"])):
                    status, err = run_convert(*inputs, "-o", out, *declared, "--workers", workers)
                    case = f"{size}, {[os.path.basename(i) for i in inputs]}, {workers} workers, {out.name}"
                    assert status == 1, (case, err)
                    assert err.count("\n") == 1 and err.startswith(f"mizorel: cannot write {out}: "), (case, err)
                    assert err.endswith(("No space left on device\n", "the disk is full\n")), (case, err)
                    assert sorted(os.listdir(disk)) == left, case
                    subprocess.run(["rm", "-rf", *[str(disk / name) for name in os.listdir(disk)]], check=True)
