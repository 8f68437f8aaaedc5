"""GRIB2 files that lose bytes, through xarray and convert: a field cut
short is a damaged step as any other; bytes that are no message (or a
flipped "GRIB" marker) are a damaged part of no time, which raises under
damaged="fail" and is named, but makes no step, under "mask" and "skip"."""

import numpy as np
import pytest
import xarray as xr

import mizorel

from test_convert import read_back, run_convert

GRID = ["--nx", 40, "--ny", 30]


@pytest.fixture
def files(tmp_path, gribgen):
    """The whole file of three fields, the same with bytes after its
    message, and the same cut inside its last field's packed data."""
    whole = gribgen(tmp_path / "whole.grib2", *GRID, "--fields", 3)
    data = open(whole, "rb").read()
    glued = tmp_path / "glued.grib2"
    glued.write_bytes(data + b"\0" * 40 + b"GRIX" + data[4:60])
    cut = tmp_path / "cut.grib2"
    cut.write_bytes(data[:-12])
    return whole, str(glued), str(cut)


def test_bytes_that_are_no_message_make_no_step(files):
    whole, glued, _ = files
    expected = xr.open_dataset(whole)
    with pytest.raises(mizorel.RapFileError) as caught:
        xr.open_dataset(glued)
    assert caught.value.part == 3 and "bytes between messages that are not a GRIB2 message" in str(caught.value)
    for damaged in ("mask", "skip"):
        ds = xr.open_dataset(glued, damaged=damaged)
        np.testing.assert_array_equal(ds.rain.values, expected.rain.values)
        assert ds.time.values.tolist() == expected.time.values.tolist()
        assert list(np.atleast_1d(ds.attrs["damaged_parts"])) == ["time unknown"]


def test_a_cut_field_is_a_damaged_step(files):
    whole, _, cut = files
    expected = xr.open_dataset(whole).rain.values
    ds = xr.open_dataset(cut, damaged="mask")
    assert ds.rain.shape == expected.shape
    np.testing.assert_array_equal(ds.rain.values[:2], expected[:2])
    assert np.isnan(ds.rain.values[2]).all()
    with pytest.raises(mizorel.RapFileError, match=r"the file ends inside this message \(cut short\)"):
        xr.open_dataset(cut).rain.values


def test_convert_names_the_part_of_no_time(files, tmp_path):
    whole, glued, _ = files
    status, err = run_convert(glued, "-o", tmp_path / "fail.zarr", "--workers", 1)
    assert status == 1 and "bytes between messages that are not a GRIB2 message" in err
    run_convert(glued, "-o", tmp_path / "out.nc", "--workers", 1, "--damaged", "mask", check_status=0)
    back = read_back(tmp_path / "out.nc", tmp_path)
    np.testing.assert_array_equal(back["decoded"], xr.open_dataset(whole).rain.values)
