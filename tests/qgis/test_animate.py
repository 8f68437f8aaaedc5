"""preview --animate: one frame per time step, read back by FFmpeg's own
tools; a GIF's frames hold the cells' colours exactly."""
import os
import subprocess

import numpy as np
import pytest
from osgeo import gdal

from test_qgis import JMA, MISSING, RAPGEN, GRIBGEN, TOOL, jma_colour

PAPER = 0xFFFFFF


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,nb_read_frames,width,height", "-of", "default=nw=1", str(path)],
                         capture_output=True, text=True, check=True).stdout
    return dict(line.split("=", 1) for line in out.split())


def gif_frames(path, width, height):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    frames = np.frombuffer(raw, dtype=np.uint8).reshape(-1, height, width, 3).astype(np.uint32)
    return (frames[..., 0] << 16) | (frames[..., 1] << 8) | frames[..., 2]


@pytest.fixture(scope="module")
def event(tmp_path_factory):
    d = tmp_path_factory.mktemp("animate")
    rap, grib = d / "event.RAP", d / "nowcast.grib2"
    subprocess.run([RAPGEN, "--nx", "120", "--ny", "90", "--parts", "5", str(rap)], check=True)
    subprocess.run([GRIBGEN, "--nx", "120", "--ny", "90", "--fields", "3", str(grib)], check=True)
    return d, rap, grib


def test_gif_has_one_frame_per_step_in_the_cells_colours(event, tmp_path):
    d, rap, grib = event
    out = tmp_path / "event.gif"
    # Parts at 00:00, 00:30, ... 02:00: --from and --to keep 00:30 to 01:30.
    done = subprocess.run([TOOL, "preview", "--animate", "--zone", "JST", "--unit", "0.5 mm/h", "--from",
                           "2015-07-01T00:30", "--to", "2015-07-01T01:30", str(rap), str(out)], capture_output=True, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    info = probe(out)
    assert info["codec_name"] == "gif" and info["nb_read_frames"] == "3"
    width, height = int(info["width"]), int(info["height"])
    frames = gif_frames(out, width, height)
    assert len(frames) == 3
    ds = gdal.OpenEx(str(rap), open_options=["UNIT=0.5 mm/h"])
    for n, band in enumerate((2, 3, 4)):
        b = ds.GetRasterBand(band)
        levels = b.ReadAsArray()
        values = np.where(levels == b.GetNoDataValue(), np.nan, levels * 0.5)
        expected = np.where(np.isnan(values), MISSING, np.where(values == 0, PAPER,
                            np.vectorize(jma_colour, otypes=[np.uint32])(np.nan_to_num(values))))
        assert (frames[n][:90, :120] == expected).all()
        # Beside the field: the legend's swatches, and dark text.
        panel = frames[n][:, 121:]
        assert {c for _, c in JMA} <= set(np.unique(panel).tolist())
        assert (panel < 0x404040).any()
    # The frames differ in their time label even where the field would not.
    assert (frames[0][:, 121:] != frames[1][:, 121:]).any()


def test_mp4_and_refusals(event, tmp_path):
    d, rap, grib = event
    out = tmp_path / "nowcast.mp4"
    subprocess.run([TOOL, "preview", "--animate", str(grib), str(out)], check=True)
    info = probe(out)
    assert info["codec_name"] in ("h264", "mpeg4") and info["nb_read_frames"] == "3"
    assert int(info["width"]) % 2 == 0 and int(info["height"]) % 2 == 0
    for args, status in [(["--animate", str(grib), str(tmp_path / "x.avi")], 2),
                         (["--animate", "--time", "2015-07-01T00:00", str(grib), str(tmp_path / "x.gif")], 2),
                         (["--from", "2015", str(grib), "0", str(tmp_path / "x.png")], 2),
                         (["--animate", "--from", "2016", str(grib), str(tmp_path / "x.gif")], 1),
                         (["--animate", str(grib), str(grib)], 2)]:
        done = subprocess.run([TOOL, "preview", *args], capture_output=True, text=True)
        assert done.returncode == status, (args, done.stderr)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["nowcast.mp4"]
