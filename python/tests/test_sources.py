"""Where a file comes from: a path, an os.PathLike, bytes, file objects
(io.BytesIO, gzip, fsspec) and URLs over HTTP with byte ranges; every one
gives the path's cells, windows included, and pickles to dask workers."""

import gzip
import io
import logging
import pathlib
import pickle
import shutil

import numpy as np
import pytest
import xarray as xr

import mizorel
from mizorel import _reader

from test_convert import read_back, run_convert


@pytest.fixture
def served(tmp_path, rapgen, http_server):
    """A RAP file on disk and the same file served over HTTP: (path, URL, server)."""
    directory, base, server = http_server
    path = rapgen(tmp_path / "day.rap", "--nx", 40, "--ny", 30, "--parts", 6, "--big-endian",
                  "--start", "2015-07-01T00:00")
    shutil.copy(path, directory / "day.rap")
    return path, f"{base}/day.rap", server


def _opened_sources(path, url):
    """(name, what open_dataset is given, its keywords) for every kind of source."""
    import fsspec

    data = open(path, "rb").read()
    gz = pathlib.Path(path).with_suffix(".rap.gz")
    gz.write_bytes(gzip.compress(data))
    return [
        ("pathlike", pathlib.Path(path), {}),
        ("bytesio", io.BytesIO(data), {}),
        ("gzip", gzip.open(gz, "rb"), {}),
        ("fsspec_file", fsspec.open(url, "rb").open(), {}),
        ("url", url, {"storage_options": {"block_size": 256}}),
    ]


def test_every_source_gives_the_paths_cells_and_windows(served):
    path, url, server = served
    expected = xr.open_dataset(path, mask_and_scale=False)
    whole = expected.rain.values
    for name, obj, kwargs in _opened_sources(path, url):
        ds = xr.open_dataset(obj, engine="mizorel", mask_and_scale=False, **kwargs)
        np.testing.assert_array_equal(ds.time.values, expected.time.values, err_msg=name)
        assert ds.lat.values.tolist() == expected.lat.values.tolist(), name
        np.testing.assert_array_equal(ds.rain[2].values, whole[2], err_msg=name)
        np.testing.assert_array_equal(ds.rain.isel(time=[5, 0], lat=slice(3, 9), lon=[7, 1]).values,
                                      whole[np.ix_([5, 0], range(3, 9), [7, 1])], err_msg=name)
        np.testing.assert_array_equal(ds.rain.values, whole, err_msg=name)
        # The lazy array pickles with its source and reads the same after.
        again = pickle.loads(pickle.dumps(ds.rain))
        np.testing.assert_array_equal(again[1:3].values, whole[1:3], err_msg=name)


def test_a_url_is_read_in_ranges_and_refused_once_replaced(served, tmp_path, rapgen):
    path, url, server = served
    size = len(open(path, "rb").read())
    ds = xr.open_dataset(url, engine="mizorel", storage_options={"block_size": 256})
    ds.rain[0].values
    assert 0 < server.bytes_sent < size  # the head and one part, not the file
    other = rapgen(tmp_path / "other.rap", "--nx", 40, "--ny", 30, "--parts", 6, "--first-step", 9)
    shutil.copy(other, pathlib.Path(server.directory) / "day.rap")
    lazy = pickle.loads(pickle.dumps(ds.rain))  # a worker opens it again
    with pytest.raises(mizorel.FileChangedError) as caught:
        lazy[1].values
    assert str(caught.value) == f"{url}: the file changed since it was opened (code 402)"


class _Failing(io.RawIOBase):
    """A file object whose read raises after `good` bytes."""

    def __init__(self, data, good):
        self.data, self.good, self.at = data, good, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        self.at = offset if whence == 0 else len(self.data) + offset
        return self.at

    def tell(self):
        return self.at

    def read(self, n=-1):
        if self.at + n > self.good:
            raise KeyError("the store went away")
        chunk = self.data[self.at : self.at + n]
        self.at += len(chunk)
        return chunk


def test_a_file_objects_errors_come_back_as_they_were_raised(served):
    path, _, _ = served
    data = open(path, "rb").read()
    with pytest.raises(KeyError, match="the store went away"):
        _reader.Reader.open_file(_Failing(data, 40), "failing")
    reader = _reader.Reader.open_file(_Failing(data, len(data) - 10), "failing")
    reader.read([0], 0, 1, 0, 1)  # the first part lies well before the failing bytes
    with pytest.raises(KeyError, match="the store went away"):
        reader.read(list(range(6)), 0, -1, 0, -1)
    with pytest.raises(mizorel.RapFileError) as caught:
        _reader.Reader.open_bytes(b"JMARAP" + bytes(10), "short")
    assert caught.value.path == "short" and caught.value.code == -12 and caught.value.message


def test_a_dask_cluster_converts_and_reads_from_the_url(served, tmp_path):
    from distributed import Client, LocalCluster

    path, url, _ = served
    expected = xr.open_dataset(path, mask_and_scale=False).load()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster):
        # The workers read the file from the URL, not from the disk.
        lazy = xr.open_dataset(url, engine="mizorel", chunks={}, mask_and_scale=False)
        np.testing.assert_array_equal(lazy.rain.compute().values, expected.rain.values)
        for out in ("url.zarr", "url.nc"):
            run_convert(url, "-o", tmp_path / out, "--scheduler", cluster.scheduler_address, check_status=0)
            back = read_back(tmp_path / out, tmp_path)
            np.testing.assert_array_equal(back["rain"], expected.rain.values)
            np.testing.assert_array_equal(back["time"], expected.time.values)
