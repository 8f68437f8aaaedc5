"""Axes too long to hold whole: a grid of one row of 150 million cells
(within MIZOREL_MAX_CELLS) opens without building its longitudes (8 bytes
a column), and its coordinate and index read only the centres a selection
needs. The lazily read index answers .sel and .isel as xarray's own index
does: compared on a small file, read both ways, for each kind of
selection, and on the long row against centres worked out here from the
grid (lon0 + i * Di micro-degrees)."""

import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
import xarray as xr

import mizorel.axes as axes


@pytest.fixture(scope="module")
def small(gribgen, tmp_path_factory):
    return gribgen(tmp_path_factory.mktemp("axes") / "small.grib2", "--nx", 30, "--ny", 20, "--fields", 2)


@pytest.fixture(params=["mesh", "stored"])
def both(small, monkeypatch, request):
    """The small file with xarray's own indexes, and with every axis read
    lazily, its coordinates the mesh's or as stored."""
    own = xr.open_dataset(small, engine="mizorel", geometry=request.param)
    monkeypatch.setattr(axes, "LAZY_FROM", 1)
    lazy = xr.open_dataset(small, engine="mizorel", geometry=request.param)
    assert isinstance(lazy.xindexes["lon"], axes.AxisIndex) and isinstance(lazy.xindexes["lat"], axes.AxisIndex)
    return own, lazy


def _same(a, b):
    assert a.rain.dims == b.rain.dims
    np.testing.assert_array_equal(a.rain.values, b.rain.values)
    for name in ("lat", "lon"):
        assert (name in a.coords) == (name in b.coords)
        if name in a.coords:
            np.testing.assert_array_equal(a[name].values, b[name].values)
            assert a[name].attrs == b[name].attrs


# Selections by label, as functions of the file's own centres (lat runs
# south: a decreasing axis; lon east: an increasing one).
SELECTIONS = {
    "one longitude": lambda lat, lon: dict(lon=lon[3]),
    "one latitude": lambda lat, lon: dict(lat=lat[17]),
    "a slice of longitudes": lambda lat, lon: dict(lon=slice(lon[2], lon[9])),
    "a slice between centres": lambda lat, lon: dict(lon=slice(lon[2] + 1e-4, lon[9] - 1e-4)),
    "a slice of latitudes, north to south": lambda lat, lon: dict(lat=slice(lat[2], lat[9])),
    "a slice of latitudes, south to north": lambda lat, lon: dict(lat=slice(lat[9], lat[2])),
    "open-ended slices": lambda lat, lon: dict(lon=slice(None, lon[4]), lat=slice(lat[15], None)),
    "a slice beyond the grid": lambda lat, lon: dict(lon=slice(lon[-1] + 1, lon[-1] + 2)),
    "nearest": lambda lat, lon: dict(lon=lon[3] + 0.004, lat=lat[5] - 0.003, method="nearest"),
    "nearest beyond both ends": lambda lat, lon: dict(lon=[lon[0] - 5, lon[-1] + 5], method="nearest"),
    "nearest within a tolerance": lambda lat, lon: dict(lon=lon[7] - 0.001, method="nearest", tolerance=0.002),
    "pad": lambda lat, lon: dict(lon=lon[7] + 0.004, lat=lat[7] - 0.004, method="pad"),
    "backfill": lambda lat, lon: dict(lon=lon[7] + 0.004, lat=lat[7] - 0.004, method="backfill"),
    "an array of longitudes": lambda lat, lon: dict(lon=[lon[1], lon[5], lon[5], lon[0]]),
    "a DataArray of latitudes": lambda lat, lon: dict(lat=xr.DataArray([lat[4], lat[2]], dims="where")),
    "points along a new dimension": lambda lat, lon: dict(lat=xr.DataArray([lat[4], lat[2]], dims="point"),
                                                          lon=xr.DataArray([lon[1], lon[8]], dims="point")),
    "a mask": lambda lat, lon: dict(lon=np.arange(lon.size) % 3 == 0),
}


@pytest.mark.parametrize("name", list(SELECTIONS))
def test_sel_gives_what_xarrays_own_index_gives(both, name):
    own, lazy = both
    labels = SELECTIONS[name](own.lat.values, own.lon.values)
    _same(own.sel(**labels), lazy.sel(**labels))


REFUSED = {
    "a longitude between centres": lambda lat, lon: dict(lon=lon[3] + 0.001),
    "nearest beyond its tolerance": lambda lat, lon: dict(lon=lon[7] - 0.004, method="nearest", tolerance=0.002),
    "pad before the first": lambda lat, lon: dict(lon=lon[0] - 1, method="pad"),
    "backfill after the last": lambda lat, lon: dict(lon=lon[-1] + 1, method="backfill"),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_sel_refuses_what_xarrays_own_index_refuses(both, name):
    own, lazy = both
    labels = REFUSED[name](own.lat.values, own.lon.values)
    with pytest.raises(KeyError):
        own.sel(**labels)
    with pytest.raises(KeyError):
        lazy.sel(**labels)


def test_isel_then_sel_and_every_way_out_agree(both, tmp_path):
    own, lazy = both
    for key in (dict(lon=slice(3, 20, 2)), dict(lon=slice(25, 2, -3), lat=slice(None, None, -1)),
                dict(lon=[4, 0, 29]), dict(lat=5), dict(lon=slice(40, 50))):
        a, b = own.isel(**key), lazy.isel(**key)
        _same(a, b)
        if "lon" in a.dims and a.sizes["lon"] > 2:
            _same(a.sel(lon=a.lon.values[2]), b.sel(lon=a.lon.values[2]))
    # Chunked, pickled, written: the same values.
    own_chunked = xr.open_dataset(own.encoding["source"], engine="mizorel", chunks={})
    lazy_chunked = pickle.loads(pickle.dumps(lazy)).chunk({"lon": 7})
    window = dict(lon=slice(own.lon.values[2], own.lon.values[20]))
    np.testing.assert_array_equal(own_chunked.rain.sel(**window).mean("time").values,
                                  lazy_chunked.rain.sel(**window).mean("time").values)
    lazy.isel(lon=slice(0, 5)).to_netcdf(tmp_path / "window.nc")
    with xr.open_dataset(tmp_path / "window.nc") as written:
        np.testing.assert_array_equal(written.lon.values, own.lon.values[:5])
        np.testing.assert_array_equal(written.rain.values, own.rain.values[:, :, :5])
    # Alignment of two files of one grid.
    np.testing.assert_array_equal((lazy.rain + lazy.rain).values, 2 * own.rain.values)


# --- One row of 150 million cells -----------------------------------------

LONG = 150_000_000
CAP_MB = 32


def _long_row(small_bytes):
    """The small file's first message (two fields) as a grid of 1 x LONG
    cells, 1 micro-degree apart (section 3's Ni, Nj, Di and data point
    count, each section 5's point count); its packed data is too short for
    it, so its steps are damaged, which opening does not look at."""
    data = bytearray(small_bytes)
    found, sections, at = {}, [], 16
    while data[at:at + 4] != b"7777":
        found.setdefault(data[at + 4], at)
        sections.append(at)
        at += int.from_bytes(data[at:at + 4], "big")
    s3, fives = found[3], [at for at in sections if data[at + 4] == 5]
    for offset, value in ((s3 + 6, LONG), (s3 + 30, LONG), (s3 + 34, 1), (s3 + 63, 1), *((s5 + 5, LONG) for s5 in fives)):
        data[offset:offset + 4] = value.to_bytes(4, "big")
    return bytes(data[:at + 4]), int.from_bytes(data[s3 + 46:s3 + 50], "big"), int.from_bytes(
        data[s3 + 50:s3 + 54], "big")


CHILD = r"""
import json, resource, sys
import numpy as np, xarray as xr

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

small, long, lon0, k, width = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
with xr.open_dataset(small, engine="mizorel") as ds:
    ds.rain[0].values, ds.lon.values, ds.sel(lon=ds.lon.values[3])
base = peak_mb()
ds = xr.open_dataset(long, engine="mizorel")
opened = peak_mb()
window = ds.sel(lon=slice((lon0 + k) / 1e6, (lon0 + k + width - 1) / 1e6))
nearest = ds.sel(lon=(lon0 + LONG - 1) / 1e6 + 5, method="nearest")
got = {"open": opened - base, "selected": peak_mb() - opened, "shape": list(ds.rain.shape),
       "lat": ds.lat.values.tolist(), "window": window.lon.values.tolist(), "window_shape": list(window.rain.shape),
       "nearest": float(nearest.lon), "last": ds.lon[-1].values.tolist(), "x0": ds.attrs["lon0"]}
print(json.dumps(got))
""".replace("LONG", str(LONG))


def test_a_row_of_150_million_cells_opens_without_its_longitudes(small, tmp_path):
    row, lat0, lon0 = _long_row(open(small, "rb").read())
    (tmp_path / "row.grib2").write_bytes(row)
    k, width = 123_456_789, 6
    out = subprocess.run([sys.executable, "-c", CHILD, small, str(tmp_path / "row.grib2"), str(lon0), str(k),
                          str(width)], check=True, capture_output=True, text=True, env=dict(os.environ)).stdout
    got = json.loads(out)
    print(f"one row of {LONG} cells: peak growth {got['open']:.1f} MB at open, {got['selected']:.1f} MB "
          f"selecting {width} columns")
    assert got["shape"] == [2, 1, LONG]
    assert got["lat"] == [lat0 / 1e6]
    assert got["window"] == [(lon0 + k + i) / 1e6 for i in range(width)]
    assert got["window_shape"] == [2, 1, width]
    assert got["nearest"] == got["last"] == (lon0 + LONG - 1) / 1e6
    assert got["x0"] == lon0 / 1e6
    assert got["open"] < CAP_MB and got["selected"] < CAP_MB, got
