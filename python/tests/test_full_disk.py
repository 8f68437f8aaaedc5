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
