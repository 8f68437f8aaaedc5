"""A URL whose file changes between two range requests: every response's
stamp (its ETag, or else the total of Content-Range and Last-Modified) is
compared with the first one's, in the process that opened it and in any
that reads it after (dask threads, pickled to workers), and a change is
FileChangedError naming the URL; never steps of two versions in one dataset."""

import http.server
import pickle
import threading

import numpy as np
import pytest
import xarray as xr

import mizorel


class _Handler(http.server.BaseHTTPRequestHandler):
    """GET and HEAD of the server's one file, one byte range a request, with
    its version's ETag (unless the server sends none) and Last-Modified."""

    def log_message(self, *args):
        pass

    def _send(self, with_body):
        data, version = self.server.data, self.server.version
        wanted = self.headers.get("Range")
        body, status = data, 200
        if wanted and wanted.startswith("bytes="):
            first, _, last = wanted[len("bytes="):].partition("-")
            begin, end = int(first), min(int(last) + 1, len(data)) if last else len(data)
            body, status = data[begin:end], 206
        self.send_response(status)
        self.send_header("Accept-Ranges", "bytes")
        if self.server.etags:
            self.send_header("ETag", f'"v{version}"')
        self.send_header("Last-Modified", f"Mon, 04 Jan 2027 10:{version:02d}:00 GMT")
        self.send_header("Content-Length", str(len(body)))
        if status == 206:
            self.send_header("Content-Range", f"bytes {begin}-{begin + len(body) - 1}/{len(data)}")
        self.end_headers()
        if with_body:
            self.wfile.write(body)
        self.server.requests += 1

    def do_HEAD(self):
        self._send(False)

    def do_GET(self):
        self._send(True)


@pytest.fixture(params=[True, False], ids=["etag", "last-modified"])
def server(request):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    srv.etags, srv.version, srv.requests = request.param, 1, 0
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    try:
        yield srv
    finally:
        srv.shutdown()
        srv.server_close()
        thread.join()


def test_a_change_between_range_requests_is_refused(server, tmp_path, gribgen):
    path = gribgen(tmp_path / "now.grib2", "--nx", 60, "--ny", 50, "--fields", 7)
    data = open(path, "rb").read()
    server.data = data
    url = f"http://127.0.0.1:{server.server_address[1]}/now.grib2"
    expected = xr.open_dataset(path).rain.values
    ds = xr.open_dataset(url, engine="mizorel", storage_options={"block_size": 256})
    np.testing.assert_array_equal(ds.rain[0].values, expected[0])
    lazy = pickle.dumps(ds.rain)
    # The same size, other bytes: a new version.
    changed = bytearray(data)
    changed[-20] ^= 0x01
    server.data, server.version = bytes(changed), 2
    before = server.requests
    for read in (lambda: ds.rain[6].values, lambda: pickle.loads(lazy)[5].values):
        with pytest.raises(mizorel.FileChangedError) as caught:
            read()
        assert str(caught.value) == f"{url}: the file changed since it was opened (code 402)"
    assert server.requests > before
    # Back to the version opened: read as before.
    server.data, server.version = data, 1
    np.testing.assert_array_equal(ds.rain[3].values, expected[3])
