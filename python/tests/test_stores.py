"""An object of a store other than HTTP (S3, GCS, a local file system
through fsspec) that changes while it is read: the object's stamp (its size
and the version its store tells: an ETag, a modification time) is compared
with the one taken at open after every fetch from the store, and a change is
FileChangedError naming the URL; never steps of two versions in one
dataset. Two stores the test makes: a local file read as a file:// URL, and
an object store of its own whose files are fsspec's buffered files fetching
byte ranges, as S3's are."""

import os
import pickle

import fsspec
import numpy as np
import pytest
import xarray as xr
from fsspec.spec import AbstractBufferedFile, AbstractFileSystem

import mizorel


class _Store(AbstractFileSystem):
    """Objects {path: bytes}, each with a version told as its ETag; range
    fetches read the object as it is now, as an object store serves them."""

    protocol = "mizoreltest"
    objects, versions = {}, {}
    fetches = looks = 0

    def __init__(self, block_size=None, **options):
        super().__init__(**options)
        self.block_size = block_size or 5 * 2**20

    def info(self, path, **kwargs):
        path = self._strip_protocol(path)
        if path not in self.objects:
            raise FileNotFoundError(path)
        type(self).looks += 1
        return {"name": path, "size": len(self.objects[path]), "type": "file", "ETag": f'"v{self.versions[path]}"'}

    def _open(self, path, mode="rb", block_size=None, autocommit=True, cache_options=None, **kwargs):
        return _StoreFile(self, path, mode, block_size or self.block_size, cache_options=cache_options)


class _StoreFile(AbstractBufferedFile):
    def _fetch_range(self, start, end):
        type(self.fs).fetches += 1
        path = self.fs._strip_protocol(self.path)
        if path not in self.fs.objects:
            raise FileNotFoundError(path)
        return self.fs.objects[path][start:end]


fsspec.register_implementation(_Store.protocol, _Store, clobber=True)


def _other_version(data):
    """The same size, other bytes: a value of the last field changed."""
    changed = bytearray(data)
    changed[-20] ^= 0x01
    return bytes(changed)


@pytest.fixture
def grib(tmp_path, gribgen):
    path = gribgen(tmp_path / "now.grib2", "--nx", 60, "--ny", 50, "--fields", 7)
    return path, open(path, "rb").read(), xr.open_dataset(path).rain.values


def _expect_refused(url, reads):
    for read in reads:
        with pytest.raises(mizorel.FileChangedError) as caught:
            read()
        assert str(caught.value) == f"{url}: the file changed since it was opened (code 402)"


def test_a_local_file_changed_between_reads_is_refused(grib, tmp_path):
    path, data, expected = grib
    url = "file://" + os.path.abspath(path)
    ds = xr.open_dataset(url, engine="mizorel")
    np.testing.assert_array_equal(ds.rain[0].values, expected[0])
    lazy = pickle.dumps(ds.rain)
    stat = os.stat(path)
    with open(path, "r+b") as f:
        f.write(_other_version(data))
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    _expect_refused(url, [lambda: ds.rain[6].values, lambda: pickle.loads(lazy)[5].values])
    # Back to the version opened: read as before.
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    np.testing.assert_array_equal(ds.rain[3].values, expected[3])


def test_an_object_replaced_between_range_fetches_is_refused(grib):
    _, data, expected = grib
    _Store.objects["bucket/now.grib2"], _Store.versions["bucket/now.grib2"] = data, 1
    url = "mizoreltest://bucket/now.grib2"
    ds = xr.open_dataset(url, engine="mizorel", storage_options={"block_size": 256})
    np.testing.assert_array_equal(ds.rain[0].values, expected[0])
    # The store is asked for the object's version at each range it fetches,
    # not at each read its cache serves.
    assert _Store.fetches > 3 and _Store.looks <= _Store.fetches + 4, (_Store.fetches, _Store.looks)
    lazy = pickle.dumps(ds.rain)
    _Store.objects["bucket/now.grib2"], _Store.versions["bucket/now.grib2"] = _other_version(data), 2
    fetched = _Store.fetches
    _expect_refused(url, [lambda: ds.rain[6].values, lambda: pickle.loads(lazy)[5].values])
    assert _Store.fetches > fetched
    # A new version of another size, and the object gone: refused alike.
    _Store.objects["bucket/now.grib2"] = data + b"\0"
    _expect_refused(url, [lambda: ds.rain[4].values])
    del _Store.objects["bucket/now.grib2"]
    _expect_refused(url, [lambda: ds.rain[2].values])
    # Back to the version opened: read as before.
    _Store.objects["bucket/now.grib2"], _Store.versions["bucket/now.grib2"] = data, 1
    np.testing.assert_array_equal(ds.rain[3].values, expected[3])
