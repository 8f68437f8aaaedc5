"""Fixtures of the Python package's tests: RAP files from the project's RAP
writer (mizorel_rapgen), and the grid CSV that the library's Read_RAP_File
writes for a part, loaded from the build's libMizorel.so."""

import ctypes
import os
import subprocess

import numpy as np
import pytest

RAPGEN = os.environ.get("MIZOREL_RAPGEN", "")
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
