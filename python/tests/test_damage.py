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


def _sections(data):
    """(offset, number) of each section of a one-message GRIB2 file."""
    at, out = 16, []
    while data[at:at + 4] != b"7777":
        out.append((at, data[at + 4]))
        at += int.from_bytes(data[at:at + 4], "big")
    return out


@pytest.fixture
def damaged_field(tmp_path, gribgen):
    """Files of three fields whose field 1 is damaged in section 5 (an
    absurd decimal scale, a count of points that is not the grid's) or in
    its packed data, and the sound file."""
    whole = gribgen(tmp_path / "whole.grib2", *GRID, "--fields", 3)
    data = open(whole, "rb").read()
    fives = [at for at, number in _sections(data) if number == 5]
    files = {"packed data": gribgen(tmp_path / "packed.grib2", *GRID, "--fields", 3, "--damage", 1)}
    for name, octet, value in [("decimal scale 127", 17, b"\x7f"), ("decimal scale -127", 17, b"\xff"),
                               ("points", 6, b"\0\0\0\x07")]:
        changed = bytearray(data)
        at = fives[1] + octet - 1
        changed[at:at + len(value)] = value
        path = tmp_path / (name.replace(" ", "_") + ".grib2")
        path.write_bytes(bytes(changed))
        files[name] = str(path)
    return whole, files


def test_the_sound_fields_of_a_file_with_a_damaged_one_are_read(damaged_field, tmp_path):
    whole, files = damaged_field
    expected = xr.open_dataset(whole)
    for name, path in files.items():
        # damaged="fail": the file opens; the damaged step raises its own reason.
        ds = xr.open_dataset(path)
        np.testing.assert_array_equal(ds.rain[[0, 2]].values, expected.rain.values[[0, 2]], err_msg=name)
        with pytest.raises(mizorel.RapFileError) as caught:
            ds.rain[1].values
        assert caught.value.part == 1, name
        masked = xr.open_dataset(path, damaged="mask")
        assert masked.time.values.tolist() == expected.time.values.tolist(), name
        assert np.isnan(masked.rain.values[1]).all(), name
        np.testing.assert_array_equal(masked.rain.values[[0, 2]], expected.rain.values[[0, 2]], err_msg=name)
        assert masked.rain.attrs["units"] == expected.rain.attrs["units"], name
        skipped = xr.open_dataset(path, damaged="skip")
        np.testing.assert_array_equal(skipped.rain.values, expected.rain.values[[0, 2]], err_msg=name)
    out = tmp_path / "masked.nc"
    run_convert(files["decimal scale 127"], "-o", out, "--workers", 1, "--damaged", "mask", check_status=0)
    back = read_back(out, tmp_path)
    np.testing.assert_array_equal(back["decoded"][[0, 2]], expected.rain.values[[0, 2]])
    assert np.isnan(back["decoded"][1]).all()
