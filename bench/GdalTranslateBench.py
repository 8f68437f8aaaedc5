"""gdal_translate -of ENVI (raw) of the RAP day file through the driver RAP,
against the same cells from GeoTIFF files (uncompressed and DEFLATE, band and
pixel interleaved), in one run; then the opening of a file of 100,000 parts.

  /usr/bin/python3 bench/GdalTranslateBench.py --build build/native [--dir DIR] [--runs N] [--small] [--keep]

The workload is made with mizorel_rapgen in a new directory under /dev/shm
(--dir for another): the rain field on the JMA 1 km grid (2560 x 3360 cells),
48 half-hourly parts (--small: 256 x 336, 4 parts). Each conversion runs --runs
times (default 3), in turn, and its median is reported; every ENVI output must
hold the same bytes as the one from the RAP file. A Markdown table goes to
standard output."""

import argparse
import filecmp
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def run(*args, env=None):
    subprocess.run([str(a) for a in args], check=True, env=env, stdout=subprocess.DEVNULL)


def timed(*args, env=None):
    start = time.perf_counter()
    run(*args, env=env)
    return time.perf_counter() - start


READ_PROBE = r"""
import sys, time
import numpy as np
from osgeo import gdal
gdal.UseExceptions()
ds = gdal.Open(sys.argv[1])
buffer = np.empty((ds.RasterYSize, ds.RasterXSize), dtype=np.int16)
first, again = [], []
for b in range(1, ds.RasterCount + 1):
    band = ds.GetRasterBand(b)
    for times in (first, again):
        start = time.perf_counter()
        band.ReadAsArray(buf_obj=buffer)
        times.append(time.perf_counter() - start)
print(sorted(first)[len(first) // 2], sorted(again)[len(again) // 2])
"""

OPEN_PROBE = r"""
import resource, sys, time
from osgeo import gdal
gdal.UseExceptions()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
ds = gdal.Open(sys.argv[1])
seconds = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
last = ds.GetRasterBand(ds.RasterCount)
last.GetDescription(); last.ReadAsArray()
print(ds.RasterCount, seconds, (after - before) / 1024)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/native")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    build = Path(args.build).resolve()
    rapgen = build / "tools/rapwriter/mizorel_rapgen"
    fixtures = build / "gdal/tests/gdal_rap_fixtures"
    env = dict(os.environ, GDAL_DRIVER_PATH=str(build / "gdalplugins"))
    work = Path(tempfile.mkdtemp(prefix="mizorel-gdal-bench-", dir=args.dir or "/dev/shm"))
    try:
        day = work / "day.rap"
        if args.small:
            run(rapgen, "--nx", "256", "--ny", "336", "--parts", "4", day)
        else:
            run(rapgen, "--jma", "--parts", "48", day)
        sources = {"RAP file (driver RAP)": day}
        for name, options in {
            "GeoTIFF, uncompressed, band interleaved": ["-co", "INTERLEAVE=BAND"],
            "GeoTIFF, uncompressed, pixel interleaved (default)": [],
            "GeoTIFF, DEFLATE, band interleaved": ["-co", "COMPRESS=DEFLATE", "-co", "INTERLEAVE=BAND"],
            "GeoTIFF, DEFLATE, pixel interleaved": ["-co", "COMPRESS=DEFLATE"],
        }.items():
            path = work / f"{len(sources)}.tif"
            run("gdal_translate", "-q", *options, day, path, env=env)
            sources[name] = path

        times = {name: [] for name in sources}
        for r in range(args.runs):
            for i, (name, path) in enumerate(sources.items()):
                out = work / f"out{i}.envi"
                times[name].append(timed("gdal_translate", "-q", "-of", "ENVI", "-co", "INTERLEAVE=BSQ", path, out, env=env))
        reference = work / "out0.envi"
        for i in range(1, len(sources)):
            if not filecmp.cmp(reference, work / f"out{i}.envi", shallow=False):
                sys.exit(f"ENVI output {i} differs from the RAP file's")

        size = day.stat().st_size
        cells = reference.stat().st_size // 2
        rap = statistics.median(times["RAP file (driver RAP)"])
        plain = statistics.median(times["GeoTIFF, uncompressed, band interleaved"])
        deflate = statistics.median(times["GeoTIFF, DEFLATE, band interleaved"])
        print(f"gdal_translate -of ENVI, {cells:,} cells ({cells * 2 / 1e6:.0f} MB of Int16), "
              f"median of {args.runs} runs; RAP file {size / 1e6:.1f} MB\n")
        print("| source | file size | seconds | / uncompressed GeoTIFF |")
        print("|---|---:|---:|---:|")
        for name, path in sources.items():
            seconds = statistics.median(times[name])
            print(f"| {name} | {path.stat().st_size / 1e6:.1f} MB | {seconds:.3f} | {seconds / plain:.2f} |")
        print()
        print(f"RAP against uncompressed band-interleaved GeoTIFF: {rap / plain:.2f} (goal at most 1.5); "
              f"against DEFLATE: {rap / deflate:.2f} (goal below 1)")

        # Reading a band whole: its first read decodes the part, the second
        # comes from the cache of decoded parts.
        first, again = subprocess.run(["/usr/bin/python3", "-c", READ_PROBE, str(day)], env=env, check=True,
                                      capture_output=True, text=True).stdout.split()
        print(f"\nReadAsArray of one band (median over the bands): first read {float(first) * 1000:.1f} ms, "
              f"again from the cache {float(again) * 1000:.1f} ms")

        # Opening a file of 100,000 parts: time and memory of gdal.Open alone.
        run(fixtures, work)
        count, seconds, mib = subprocess.run(
            ["/usr/bin/python3", "-c", OPEN_PROBE, str(work / "many_parts.rap")], env=env, check=True,
            capture_output=True, text=True).stdout.split()
        print(f"\nOpening a file of {int(count):,} parts (4 x 3 cells each): {float(seconds) * 1000:.0f} ms, "
              f"{float(mib):.1f} MiB of peak resident memory")
    finally:
        if args.keep:
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
