"""The driver on small GRIB2 files that claim huge things: a section 7
claiming 4 GiB (cut after its head, and gzipped with 300 MB of zeros after
it, read through /vsigzip/), and grids of 46,341 x 46,341 cells (beyond
MIZOREL_MAX_CELLS) and 12,000 x 12,000 (within it) over 1,200 cells' data.
Each is refused with the reader's reason, and the peak resident size of
the process that opens it and reads its first band, beyond what a small
file took, is printed and stays within a few MB (the probe saw 4.2 GB for
the gzipped claim). Under the sanitizers the peaks are printed only: their
shadow memory is no measure of the driver's."""

import os
import subprocess
import sys
import zlib

import pytest

GRIBGEN = os.environ.get("MIZOREL_GRIBGEN", "")
CAP_MB = 16
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

CHILD = r"""
import resource, sys
from osgeo import gdal
gdal.UseExceptions()

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

warm = gdal.Open(sys.argv[1])
warm.GetRasterBand(1).ReadAsArray()
base = peak()
try:
    ds = gdal.Open(sys.argv[2])
    try:
        ds.GetRasterBand(1).ReadAsArray(0, 0, 1, 1)
        said = "read"
    except RuntimeError as e:
        said = str(e)
except RuntimeError as e:
    said = str(e)
print(f"{peak() - base:.3f}")
print(said)
"""


def _sections(data):
    """{section number: offset} of a GRIB2 message of one field."""
    found, at = {}, 16
    while at + 5 <= len(data) and data[at:at + 4] != b"7777":
        found.setdefault(data[at + 4], at)
        at += int.from_bytes(data[at:at + 4], "big")
    return found


@pytest.fixture(scope="module")
def bombs(tmp_path_factory):
    if not os.path.exists(GRIBGEN):
        pytest.fail("MIZOREL_GRIBGEN names no mizorel_gribgen")
    d = tmp_path_factory.mktemp("bombs")
    subprocess.run([GRIBGEN, "--nx", "40", "--ny", "30", str(d / "small.grib2")], check=True)
    small = (d / "small.grib2").read_bytes()
    s3, s7 = _sections(small)[3], _sections(small)[7]
    files = {"small": d / "small.grib2"}
    for n in (46341, 12000):
        grid = bytearray(small)
        grid[s3 + 30:s3 + 38] = n.to_bytes(4, "big") * 2
        files[f"lying{n}"] = d / f"lying{n}.grib2"
        files[f"lying{n}"].write_bytes(grid)
    claim = bytearray(small)
    claim[s7:s7 + 4] = (0xFFFFFFF0).to_bytes(4, "big")
    files["claim"] = d / "claim.grib2"
    files["claim"].write_bytes(claim[:s7 + 5])
    # Gzipped a chunk at a time: 300 MB of zeros after the claim's head.
    z = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    with open(d / "claim.grib2.gz", "wb") as f:
        f.write(z.compress(bytes(claim[:s7 + 5])))
        chunk = bytes(1 << 20)
        for _ in range(300):
            f.write(z.compress(chunk))
        f.write(z.flush())
    files["claim_gz"] = f"/vsigzip/{d / 'claim.grib2.gz'}"
    return files


CASES = [
    ("section 7 claiming 4 GiB, gzipped with 300 MB after it", "claim_gz", "data section is damaged"),
    ("section 7 claiming 4 GiB, cut", "claim", "cut short"),
    ("grid of 46,341 x 46,341 cells", "lying46341", "more cells than MIZOREL_MAX_CELLS"),
    ("grid of 12,000 x 12,000 cells over 1,200 cells' data", "lying12000", "Cannot open"),
]


@pytest.mark.parametrize("name,key,words", CASES, ids=[c[0] for c in CASES])
def test_a_bomb_is_refused_within_its_memory_cap(bombs, name, key, words):
    done = subprocess.run([sys.executable, "-c", CHILD, str(bombs["small"]), str(bombs[key])], capture_output=True,
                          text=True, check=True)
    grown, said = done.stdout.split("\n", 1)
    print(f"GDAL, {name}: {float(grown):.1f} MB beyond a small file's peak: {said.strip()[:160]}")
    assert words in said, said
    if not SANITIZED:
        assert float(grown) < CAP_MB, (name, grown)
