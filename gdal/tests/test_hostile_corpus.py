"""Every file of the fuzz seed corpus (small sound files, and damaged ones just
past each test of the reader) through the driver RAP, each band read whole,
as a window at the top, one at the bottom (first alone, then after the top's),
and resampled, each against the verdict of the library's Read_RAP_File on the
same part: a part the library refuses yields no values (the read fails with
an error), a part it accepts gives its cells.

The seeds are fuzz inputs, two control bytes and then the file; the corpus
directory is in MIZOREL_GDAL_SEEDS (gdal/tests/CMakeLists.txt makes it)."""

import os
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal

from test_rap_driver import GridCsv, export_part

gdal.UseExceptions()

SEEDS = Path(os.environ["MIZOREL_GDAL_SEEDS"])
CONTROL_BYTES = 2
# Grids past this are only opened (the fuzz target's bound on cells read).
MAX_CELLS_READ = 1 << 20


def library_cells(rap: Path, index: int, work: Path):
    """The library's verdict on a part: its cells, or None where it refuses it."""
    result, csv = export_part(rap, index, work)
    return GridCsv(csv.read_bytes()).cells if result == 0 else None


def window_top(nx, ny):
    return 0, 0, min(nx, 3), 1


def window_bottom(nx, ny):
    w = min(nx, 3)
    return nx - w, ny - 1, w, 1


def whole(nx, ny):
    return 0, 0, nx, ny


# Each case opens the file anew (so that no earlier read left the part
# decoded) and reads every band: (name, [(window, buffer size or None), ...]).
READS = [
    ("whole", [(whole, None)]),
    ("top then bottom", [(window_top, None), (window_bottom, None)]),
    ("bottom", [(window_bottom, None)]),
    ("resampled", [(whole, lambda nx, ny: (max(1, nx // 2), max(1, ny // 3)))]),
]


def resampled_reference(cells, size):
    """GDAL's own nearest-neighbour resampling of the library's cells."""
    mem = gdal.GetDriverByName("MEM").Create("", cells.shape[1], cells.shape[0], 1, gdal.GDT_Int16)
    mem.GetRasterBand(1).WriteArray(cells)
    return mem.GetRasterBand(1).ReadAsArray(buf_xsize=size[0], buf_ysize=size[1])


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpus")
    files = {}
    for seed in sorted(SEEDS.iterdir()):
        files[seed.name] = root / f"{seed.name}.rap"
        files[seed.name].write_bytes(seed.read_bytes()[CONTROL_BYTES:])
    return files


def test_the_corpus_holds_sound_and_damaged_parts(corpus, tmp_path):
    # The table below means something only if both verdicts occur.
    verdicts = {library_cells(corpus[name], 0, tmp_path) is None
                for name in ("le-worked-example", "le-damaged-part-0", "be-overlong-stream-0")}
    assert verdicts == {True, False}


@pytest.mark.parametrize("read_name,reads", READS, ids=[r[0] for r in READS])
@pytest.mark.parametrize("seed", sorted(p.name for p in SEEDS.iterdir()))
def test_every_read_of_a_part_follows_the_librarys_verdict(corpus, tmp_path, seed, read_name, reads):
    rap = corpus[seed]
    try:
        ds = gdal.OpenEx(str(rap), gdal.OF_RASTER | gdal.OF_READONLY, allowed_drivers=["RAP"])
    except RuntimeError:
        # A file the driver refuses is one whose parts the library refuses too.
        assert library_cells(rap, 0, tmp_path) is None
        return
    nx, ny = ds.RasterXSize, ds.RasterYSize
    if nx * ny > MAX_CELLS_READ:
        return
    for b in range(1, ds.RasterCount + 1):
        expected = library_cells(rap, b - 1, tmp_path)
        band = ds.GetRasterBand(b)
        for window, buffer in reads:
            x0, y0, w, h = window(nx, ny)
            size = buffer(nx, ny) if buffer else (w, h)
            if expected is None:
                with pytest.raises(RuntimeError, match=r"\(band %d\) of .* cannot be read" % b):
                    band.ReadAsArray(x0, y0, w, h, buf_xsize=size[0], buf_ysize=size[1])
                continue
            got = band.ReadAsArray(x0, y0, w, h, buf_xsize=size[0], buf_ysize=size[1])
            want = expected[y0:y0 + h, x0:x0 + w]
            if buffer:
                want = resampled_reference(want, size)
            np.testing.assert_array_equal(got, want, err_msg=f"band {b}, {read_name}")
