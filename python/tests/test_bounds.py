"""Memory on large and hostile input. The xarray backend on a large grid:
opening a file allocates nothing of the size of its grid, and reading a
window allocates for the window, not for the whole step (the growth of the
peak resident size of a child interpreter, after a small file has warmed its
imports). The tool on each bomb: its peak resident size beyond its own
footprint, printed, stays within a cap (a few MB, or the --max-input-bytes
it was given)."""

import json
import os
import subprocess
import sys

import pytest

NX, NY = 6000, 6000  # one step as float32: 144 MB
CAP_MB = 32

CHILD = r"""
import json, resource, sys
import numpy as np, xarray as xr

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

small, big = sys.argv[1:3]
with xr.open_dataset(small, engine="mizorel") as ds:
    ds.rain[0].values
base = peak_mb()
ds = xr.open_dataset(big, engine="mizorel")
lat, lon = ds.lat.values, ds.lon.values
opened = peak_mb()
window = ds.rain[1, 3000:3100, 2000:2150].values
read = peak_mb()
print(json.dumps({"open": opened - base, "window": read - opened, "shape": list(ds.rain.shape),
                  "window_shape": list(window.shape), "lat": len(lat), "lon": len(lon)}))
"""


@pytest.fixture(scope="module")
def files(gribgen, tmp_path_factory):
    d = tmp_path_factory.mktemp("bounds")
    return (gribgen(d / "small.grib2", "--nx", 40, "--ny", 30),
            gribgen(d / "big.grib2", "--nx", NX, "--ny", NY, "--fields", 2))


def test_open_and_a_window_allocate_for_the_window_not_the_grid(files):
    out = subprocess.run([sys.executable, "-c", CHILD, *files], check=True, capture_output=True, text=True,
                         env=dict(os.environ)).stdout
    got = json.loads(out)
    print("peak growth (MB): open %.1f, window of 100 x 150 cells %.1f" % (got["open"], got["window"]))
    assert got["shape"] == [2, NY, NX] and got["window_shape"] == [100, 150]
    assert (got["lat"], got["lon"]) == (NY, NX)
    assert got["open"] < CAP_MB, got
    assert got["window"] < CAP_MB, got


# --- Bombs: the peak memory of each hostile input, printed and capped -------

TOOL = os.path.join(os.environ.get("MIZOREL_BUILD_DIR", ""), "tools", "mizorel", "mizorel")
LIMIT = 100_000_000  # --max-input-bytes where a case is bounded by it


def _sections(data):
    """{section number: offset} of a GRIB2 message of one field."""
    found, at = {}, 16
    while at + 5 <= len(data) and data[at:at + 4] != b"7777":
        found.setdefault(data[at + 4], at)
        at += int.from_bytes(data[at:at + 4], "big")
    return found


def _gzip_stream(path, head, zeros):
    """A gzip file of head and then zeros bytes, made a chunk at a time."""
    import zlib
    z = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    chunk = bytes(1 << 20)
    with open(path, "wb") as f:
        f.write(z.compress(head))
        for _ in range(zeros // len(chunk)):
            f.write(z.compress(chunk))
        f.write(z.flush())
    return str(path)


@pytest.fixture(scope="module")
def bombs(gribgen, tmp_path_factory):
    d = tmp_path_factory.mktemp("bombs")
    small = bytearray(open(gribgen(d / "small.grib2", "--nx", 40, "--ny", 30), "rb").read())
    s3, s7 = _sections(small)[3], _sections(small)[7]
    # A grid of 46,341 x 46,341 cells (beyond the default cell bound) and
    # one of 12,000 x 12,000 (within it), each over 1,200 cells' data.
    lying = {}
    for n in (46341, 12000):
        grid = bytearray(small)
        grid[s3 + 30:s3 + 34] = n.to_bytes(4, "big")
        grid[s3 + 34:s3 + 38] = n.to_bytes(4, "big")
        lying[n] = d / f"lying{n}.grib2"
        lying[n].write_bytes(grid)
    # Section 7 claiming 4 GiB: on its own (cut), and gzipped with 300 MB of
    # zeros after its head.
    claim = bytearray(small)
    claim[s7:s7 + 4] = (0xFFFFFFF0).to_bytes(4, "big")
    (d / "claim.grib2").write_bytes(claim[:s7 + 5])
    return {
        "small": str(d / "small.grib2"), "lying46341": str(lying[46341]), "lying12000": str(lying[12000]), "claim": str(d / "claim.grib2"),
        "claim_gz": _gzip_stream(d / "claim.grib2.gz", bytes(claim[:s7 + 5]), 300 << 20),
        "zeros_gz": _gzip_stream(d / "zeros.gz", b"", 300 << 20),
    }


def _peak_mb(args, stdin_command=None, cores=None):
    """(peak resident MB, exit status, output) of the tool run with args,
    standard input fed by stdin_command (a shell command) if given, on the
    cores given (all of this process's if none)."""
    feeder = subprocess.Popen(["sh", "-c", stdin_command], stdout=subprocess.PIPE) if stdin_command else None
    tool = subprocess.Popen([TOOL, *args], stdin=feeder.stdout if feeder else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores else None)
    if feeder:
        feeder.stdout.close()
    err = tool.stdout.read().decode()
    _, status, usage = os.wait4(tool.pid, 0)
    tool.returncode = os.waitstatus_to_exitcode(status)
    if feeder:
        feeder.kill()
        feeder.wait()
    return usage.ru_maxrss / 1024, tool.returncode, err


BOMB_CASES = [
    # (name, arguments, standard input, MB allowed beyond the tool's own
    # footprint, words of its output)
    ("grid of 46,341 x 46,341 cells, count", ["count", "{lying46341}"], None, 16, "more than MIZOREL_MAX_CELLS"),
    ("grid of 12,000 x 12,000 cells over 1,200 cells' data, check", ["check", "{lying12000}"], None, 16,
     "3 parts, 3 damaged"),
    ("grid of 12,000 x 12,000 cells over 1,200 cells' data, export",
     ["export", "--no-listing", "{lying12000}", "0", "{dir}/out.csv"], None, 16, "grid section is damaged"),
    ("section 7 claiming 4 GiB, cut", ["check", "{claim}"], None, 16, "cut short"),
    ("section 7 claiming 4 GiB, gzipped with 300 MB after it",
     ["count", "--max-input-bytes", str(LIMIT), "{claim_gz}"], None, 1.5 * LIMIT / 2**20, "inflates to more than"),
    ("300 MB of zeros, gzipped", ["count", "{zeros_gz}"], None, 16, "neither a RAP nor a GRIB2 file"),
    ("endless zeros on standard input", ["count", "-"], "cat /dev/zero", 16, "begins as neither"),
    ("endless input after \"GRIB\" on standard input", ["count", "--max-input-bytes", str(LIMIT), "-"],
     "printf GRIB; cat /dev/zero", 1.5 * LIMIT / 2**20, "holds more than"),
]


@pytest.fixture(scope="module")
def footprint(bombs):
    """The tool's own peak (its libraries) counting a small file."""
    if not os.path.exists(TOOL):
        pytest.skip("MIZOREL_BUILD_DIR names no build of the tool")
    peak, status, out = _peak_mb(["count", bombs["small"]])
    assert status == 0, out
    return peak


@pytest.mark.parametrize("name,args,stdin,allowed,words", BOMB_CASES, ids=[c[0] for c in BOMB_CASES])
def test_a_bomb_is_refused_within_its_memory_cap(bombs, footprint, tmp_path, name, args, stdin, allowed, words):
    peak, status, out = _peak_mb([a.format(dir=tmp_path, **bombs) for a in args], stdin)
    print(f"{name}: peak {peak:.1f} MB, {peak - footprint:.1f} MB beyond the tool's own {footprint:.1f} "
          f"(allowed {allowed:.0f}), exit {status}: {out.strip()[-200:]}")
    assert words in out, out
    assert peak - footprint < allowed, (name, peak, footprint)


# --- check on many cores: one index, whatever the number of threads -------

MANY_FIELDS = 20_000
MANY_RAP_PARTS = 200_000


@pytest.fixture(scope="module", params=["grib2", "rap"])
def many_parts(request, gribgen, rapgen, tmp_path_factory):
    """(file, parts): a GRIB2 file of 20,000 small fields (20 copies of a
    file of 1,000), or a RAP file of 200,000 parts of 2 x 2 cells."""
    d = tmp_path_factory.mktemp("many")
    if request.param == "rap":
        return rapgen(d / "many.rap", "--nx", 2, "--ny", 2, "--parts", MANY_RAP_PARTS, "--start",
                      "2015-07-01T00:00"), MANY_RAP_PARTS
    thousand = open(gribgen(d / "thousand.grib2", "--nx", 4, "--ny", 3, "--fields", 1000, "--step", 1),
                    "rb").read()
    (d / "many.grib2").write_bytes(thousand * (MANY_FIELDS // 1000))
    return str(d / "many.grib2"), MANY_FIELDS


def test_check_holds_one_index_however_many_threads_decode(many_parts):
    """Each worker of check decodes through a reader of its own; the file's
    index (about 1.5 kB a GRIB2 field, 120 bytes a RAP part here) is held
    once, not once a worker: the peak on every core stays within a few MB
    of the peak on one, where an index a worker would add some 25 to 30 MB
    each."""
    if not os.path.exists(TOOL):
        pytest.skip("MIZOREL_BUILD_DIR names no build of the tool")
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        pytest.skip("one core: nothing to compare")
    path, parts = many_parts
    peaks = {}
    for n in (1, len(cores)):
        peak, status, out = _peak_mb(["check", path], cores=set(cores[:n]))
        assert status == 0, out
        assert out.strip().endswith(f"{parts} parts, none damaged"), out
        peaks[n] = peak
    print(f"check of {parts} parts of {os.path.basename(path)}: peak {peaks[1]:.1f} MB on 1 core, "
          f"{peaks[len(cores)]:.1f} MB on {len(cores)}")
    assert peaks[len(cores)] - peaks[1] < 16, peaks
