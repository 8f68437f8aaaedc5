"""A cut or glued JMA GRIB2 file through the driver: its sound fields are
bands as in the whole file, and the band of a cut field or of bytes that are
no message fails with the reader's own reason."""

import os
import re
import subprocess

import numpy as np
import pytest
from osgeo import gdal

gdal.UseExceptions()


@pytest.fixture(scope="module")
def rain(tmp_path_factory):
    root = tmp_path_factory.mktemp("damage")
    subprocess.run([os.environ["MIZOREL_GDAL_FIXTURES"], str(root)], check=True, capture_output=True)
    return root / "rain.grib2"


def bands(ds, numbers):
    return [ds.GetRasterBand(b).ReadAsArray() for b in numbers]


def test_cut_and_glued_files_give_their_sound_fields_and_refuse_the_rest(rain, tmp_path):
    data = rain.read_bytes()
    whole = gdal.Open(str(rain))
    count = whole.RasterCount
    expected = bands(whole, range(1, count + 1))
    cut, glued = tmp_path / "cut.grib2", tmp_path / "glued.grib2"
    cut.write_bytes(data[:-10])  # inside the last field's packed data
    glued.write_bytes(data + b"not a message" + data)
    for path, sound, damaged, reason in [
        (cut, range(1, count), [count], "the file ends inside this message (cut short)"),
        (glued, [b for b in range(1, 2 * count + 2) if b != count + 1], [count + 1],
         "bytes between messages that are not a GRIB2 message"),
    ]:
        ds = gdal.Open(str(path))
        assert ds.RasterCount == max(max(sound), max(damaged))
        for b in sound:
            field = b - 1 if b <= count else b - count - 2  # of the whole file
            np.testing.assert_array_equal(ds.GetRasterBand(b).ReadAsArray(), expected[field],
                                          err_msg=f"{path.name} band {b}")
        for b in damaged:
            with pytest.raises(RuntimeError, match=re.escape(reason)):
                ds.GetRasterBand(b).ReadAsArray()
