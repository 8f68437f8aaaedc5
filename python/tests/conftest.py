"""Fixtures of the Python package's tests: RAP files from the project's RAP
writer (mizorel_rapgen), and the grid CSV that the library's Read_RAP_File
writes for a part, loaded from the build's libMizorel.so."""

import ctypes
import os
import subprocess

import numpy as np
import pytest

RAPGEN = os.environ.get("MIZOREL_RAPGEN", "")
GRIBGEN = os.environ.get("MIZOREL_GRIBGEN", "")
LIBRARY = os.environ.get("MIZOREL_LIBRARY", "")


def write_rap(path, *options):
    """Writes a RAP file with mizorel_rapgen and returns its path."""
    subprocess.run([RAPGEN, *[str(o) for o in options], str(path)], check=True)
    return str(path)


@pytest.fixture(scope="session")
def rapgen():
    if not os.path.exists(RAPGEN):
        pytest.fail("MIZOREL_RAPGEN names no mizorel_rapgen")
    return write_rap


@pytest.fixture(scope="session")
def gribgen():
    """gribgen(path, *options): a GRIB2 file by mizorel_gribgen; returns its path."""
    if not os.path.exists(GRIBGEN):
        pytest.fail("MIZOREL_GRIBGEN names no mizorel_gribgen")

    def write(path, *options):
        subprocess.run([GRIBGEN, *[str(o) for o in options], str(path)], check=True)
        return str(path)

    return write


class GridCsv:
    """The parsed grid CSV of one part: time, attribute, coordinates as
    written (text), cells as numbers."""

    def __init__(self, data):
        lines = data.split(b"\r\n")
        assert lines[-1] == b"", "every line ends in CR LF"
        stamp, attribute = lines[0].decode().split(",")
        self.time = np.datetime64(stamp.replace("/", "-").replace(" ", "T"), "ns")
        self.part_attribute = int(attribute)
        self.ny = int(lines[3].split(b",")[1])
        self.nx = int(lines[6].split(b",")[1])
        self.longitudes = [float(v) for v in lines[7].split(b",")[1:]]
        rows = lines[8 : 8 + self.ny]
        assert len(lines) == 8 + self.ny + 1
        if self.nx == 1:
            self.latitudes = None  # a grid of one column writes none
            self.cells = np.array([[float(r.split(b",")[1])] for r in rows])
        else:
            fields = [r.split(b",") for r in rows]
            self.latitudes = [float(f[0]) for f in fields]
            self.cells = np.array([[float(v) for v in f[1:]] for f in fields])


@pytest.fixture
def grid_csv(tmp_path, monkeypatch):
    """grid_csv(rap_path, index) -> GridCsv, by Read_RAP_File of libMizorel.so
    (which writes SWT_Level.CSV to the current directory: a test's own)."""
    library = ctypes.CDLL(LIBRARY)
    library.Read_RAP_File.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    library.Read_RAP_File.restype = ctypes.c_int
    monkeypatch.chdir(tmp_path)

    def read(rap_path, index):
        out = tmp_path / f"part_{index}.csv"
        result = library.Read_RAP_File(b"", os.fsencode(rap_path), os.fsencode(out), index)
        assert result == 0, f"Read_RAP_File gave {result}"
        return GridCsv(out.read_bytes())

    return read


# Damage put after the last cell of a part's stream, so that every window
# lies before it: (name, bytes appended to the stream, the full decode's code).
DAMAGE_AFTER_THE_GRID = [
    ("invalid_code_at_the_end", b"\xe0", 101),
    ("one_cell_too_many", b"\x80", 102),
]


# Where the index lies in a RAP file: the 80-byte head, the part count
# (int32), then one 20-byte entry per part with the stream's offset (int32)
# at byte 16 of the entry; all in the file's byte order.
HEAD_BYTES, ENTRY_BYTES, ENTRY_OFFSET_AT = 80, 20, 16


def _index_of(data):
    """(byte order, [stream offset of each part]) of a RAP file's bytes; the
    byte order is the one that gives a sane part count."""
    for order in ("<i4", ">i4"):
        count = int(np.frombuffer(data[HEAD_BYTES : HEAD_BYTES + 4], dtype=order)[0])
        if 0 < count <= 1_000_000:
            break
    first = HEAD_BYTES + 4 + ENTRY_OFFSET_AT
    offsets = [int(np.frombuffer(data[first + k * ENTRY_BYTES : first + k * ENTRY_BYTES + 4], dtype=order)[0])
               for k in range(count)]
    return order, offsets


def damage_after_the_grid(path, appended):
    """Appends `appended` to the stream of the file's last data part (the one
    stored last, so that no other part moves) and fixes its size. Returns
    that part's time index."""
    data = bytearray(open(path, "rb").read())
    order, offsets = _index_of(bytes(data))
    index = int(np.argmax(offsets))
    offset = offsets[index]
    size = int(np.frombuffer(bytes(data[offset : offset + 4]), dtype=order)[0])
    data[offset : offset + 4] = np.array([size + len(appended)], dtype=order).tobytes()
    end = offset + 4 + size
    data[end:end] = appended
    with open(path, "wb") as f:
        f.write(bytes(data))
    return index


def library_verdicts(path, parts):
    """Read_RAP_File's result for each time index, run in a directory of its
    own (it writes SWT_Level.CSV there)."""
    import tempfile

    library = ctypes.CDLL(LIBRARY)
    library.Read_RAP_File.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    library.Read_RAP_File.restype = ctypes.c_int
    results = []
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        try:
            for index in parts:
                out = os.path.join(scratch, "part.csv")
                results.append(library.Read_RAP_File(b"", os.fsencode(path), os.fsencode(out), index))
        finally:
            os.chdir(here)
    return results


class _RangeHandler(__import__("http.server").server.BaseHTTPRequestHandler):
    """Serves the files of the server's directory with HEAD and GET, one
    byte range a request ("Range: bytes=A-B", "bytes=A-"), an ETag of the
    file's size and modification time, and counts the bytes it sends."""

    def log_message(self, *args):
        pass

    def _file(self):
        path = os.path.join(self.server.directory, os.path.basename(self.path.split("?")[0]))
        try:
            data = open(path, "rb").read()
            st = os.stat(path)
        except OSError:
            self.send_error(404)
            return None, None
        return data, f'"{st.st_size}-{st.st_mtime_ns}"'

    def _send(self, with_body):
        data, etag = self._file()
        if data is None:
            return
        wanted = self.headers.get("Range")
        body, status = data, 200
        if wanted and wanted.startswith("bytes="):
            first, _, last = wanted[len("bytes="):].partition("-")
            begin = int(first)
            end = min(int(last) + 1, len(data)) if last else len(data)
            if begin >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{len(data)}")
                self.end_headers()
                return
            body, status = data[begin:end], 206
        self.send_response(status)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", etag)
        self.send_header("Content-Length", str(len(body)))
        if status == 206:
            self.send_header("Content-Range", f"bytes {begin}-{begin + len(body) - 1}/{len(data)}")
        self.end_headers()
        if with_body:
            self.wfile.write(body)
            self.server.bytes_sent += len(body)

    def do_HEAD(self):
        self._send(False)

    def do_GET(self):
        self._send(True)


@pytest.fixture
def http_server(tmp_path):
    """An HTTP server with byte ranges on 127.0.0.1 over a directory of the
    test's own; yields (directory, base URL, server), stopped after the test."""
    import http.server
    import threading

    directory = tmp_path / "served"
    directory.mkdir()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _RangeHandler)
    server.directory = str(directory)
    server.bytes_sent = 0
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield directory, f"http://127.0.0.1:{server.server_address[1]}", server
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
