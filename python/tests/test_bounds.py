"""Memory of the xarray backend on a large grid: opening a file allocates
nothing of the size of its grid, and reading a window allocates for the
window, not for the whole step. Measured as the growth of the peak resident
size of a child interpreter, after a small file has warmed its imports."""

import json
import os
import subprocess
import sys

import pytest

NX, NY = 6000, 6000  # one step as float32: 144 MB
CAP_MB = 32

CHILD = r"""
import json, resource, sys
import numpy as np, xarray as xr

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

small, big = sys.argv[1:3]
with xr.open_dataset(small, engine="mizorel") as ds:
    ds.rain[0].values
base = peak_mb()
ds = xr.open_dataset(big, engine="mizorel")
lat, lon = ds.lat.values, ds.lon.values
opened = peak_mb()
window = ds.rain[1, 3000:3100, 2000:2150].values
read = peak_mb()
print(json.dumps({"open": opened - base, "window": read - opened, "shape": list(ds.rain.shape),
                  "window_shape": list(window.shape), "lat": len(lat), "lon": len(lon)}))
"""


@pytest.fixture(scope="module")
def files(gribgen, tmp_path_factory):
    d = tmp_path_factory.mktemp("bounds")
    return (gribgen(d / "small.grib2", "--nx", 40, "--ny", 30),
            gribgen(d / "big.grib2", "--nx", NX, "--ny", NY, "--fields", 2))


def test_open_and_a_window_allocate_for_the_window_not_the_grid(files):
    out = subprocess.run([sys.executable, "-c", CHILD, *files], check=True, capture_output=True, text=True,
                         env=dict(os.environ)).stdout
    got = json.loads(out)
    print("peak growth (MB): open %.1f, window of 100 x 150 cells %.1f" % (got["open"], got["window"]))
    assert got["shape"] == [2, NY, NX] and got["window_shape"] == [100, 150]
    assert (got["lat"], got["lon"]) == (NY, NX)
    assert got["open"] < CAP_MB, got
    assert got["window"] < CAP_MB, got
