"""Reads through the driver RAP against the same cells in an uncompressed
band-interleaved GeoTIFF: one cell through every band, a 200 x 200 box through
every band, one whole band, and gdal_translate -of COG of the whole file.

  /usr/bin/python3 bench/GdalReadBench.py --build build/native [--dir DIR] [--runs N] [--small]

The workload is made with mizorel_rapgen in a new directory under /dev/shm
(--dir for another): the rain field on the JMA 1 km grid (2560 x 3360 cells),
48 half-hourly parts (--small: 256 x 336, 4 parts). Each read runs in a fresh
process on a fresh dataset (its open not timed), --runs times (default 5), in
turn with the GeoTIFF's; medians are reported, with each ratio beside its goal."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROBE = r"""
import sys, time
import numpy as np
from osgeo import gdal
gdal.UseExceptions()
path, what = sys.argv[1], sys.argv[2]
ds = gdal.Open(path)
nx, ny, count = ds.RasterXSize, ds.RasterYSize, ds.RasterCount
start = time.perf_counter()
if what == "cell":
    values = [ds.GetRasterBand(b).ReadAsArray(nx // 2, ny // 3, 1, 1) for b in range(1, count + 1)]
elif what == "box":
    x0, y0 = nx // 3, ny // 2  # a 200 x 200 box where the grid has room
    w, h = min(200, nx - x0), min(200, ny - y0)
    values = [ds.GetRasterBand(b).ReadAsArray(x0, y0, w, h) for b in range(1, count + 1)]
else:
    values = [ds.GetRasterBand(count // 2).ReadAsArray()]
seconds = time.perf_counter() - start
print(seconds, int(sum(int(v.astype(np.int64).sum()) for v in values)))
"""

GOALS = {"cell": 2.0, "box": 2.0, "band": 1.2, "cog": 1.5}
LABELS = {"cell": "one cell through all bands", "box": "200 x 200 box through all bands",
          "band": "one whole band", "cog": "gdal_translate -of COG, all bands"}


def run(*args, env=None):
    subprocess.run([str(a) for a in args], check=True, env=env, stdout=subprocess.DEVNULL)


def probe(path, what, env):
    out = subprocess.run(["/usr/bin/python3", "-c", PROBE, str(path), what], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/native")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()

    build = Path(args.build).resolve()
    rapgen = build / "tools/rapwriter/mizorel_rapgen"
    env = dict(os.environ, GDAL_DRIVER_PATH=str(build / "gdalplugins"))
    work = Path(tempfile.mkdtemp(prefix="mizorel-gdal-read-", dir=args.dir or "/dev/shm"))
    try:
        rap = work / "day.rap"
        if args.small:
            run(rapgen, "--nx", "256", "--ny", "336", "--parts", "4", rap)
        else:
            run(rapgen, "--jma", "--parts", "48", rap)
        tif = work / "day.tif"
        run("gdal_translate", "-q", "-co", "INTERLEAVE=BAND", rap, tif, env=env)
        times = {what: {"rap": [], "tif": []} for what in GOALS}
        for _ in range(args.runs):
            for what in ("cell", "box", "band"):
                got = {}
                for name, path in (("rap", rap), ("tif", tif)):
                    seconds, got[name] = probe(path, what, env)
                    times[what][name].append(seconds)
                if got["rap"] != got["tif"]:
                    sys.exit(f"{what}: the RAP file and the GeoTIFF give other cells")
            for name, path in (("rap", rap), ("tif", tif)):
                start = time.perf_counter()
                run("gdal_translate", "-q", "-of", "COG", path, work / f"{name}.cog.tif", env=env)
                times["cog"][name].append(time.perf_counter() - start)
        load = os.getloadavg()[0]
        print(f"Reads through the driver RAP against an uncompressed band-interleaved GeoTIFF, median of "
              f"{args.runs} runs (load {load:.1f}); RAP file {rap.stat().st_size / 1e6:.1f} MB\n")
        print("| read | RAP file (ms) | GeoTIFF (ms) | RAP / GeoTIFF | goal |")
        print("|---|---:|---:|---:|---:|")
        for what, goal in GOALS.items():
            r = statistics.median(times[what]["rap"])
            t = statistics.median(times[what]["tif"])
            print(f"| {LABELS[what]} | {r * 1000:.1f} | {t * 1000:.1f} | {r / t:.2f} | <= {goal} "
                  f"{'met' if r / t <= goal else 'not met'} |")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
