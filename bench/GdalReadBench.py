"""Reads through the driver RAP against the same cells in an uncompressed
band-interleaved GeoTIFF: one cell through every band, a 200 x 200 box through
every band, one whole band, and gdal_translate -of COG of the whole file; and
every band of a file of 100,000 parts of 4 x 3 cells (open and read) against
the xarray engine's load of the same file.

  /usr/bin/python3 bench/GdalReadBench.py --build build/native [--dir DIR] [--runs N] [--small]
      [--results FILE]

--results writes each row with its goal as a result line of scripts/bench
(bench/BenchResults.h: measure, result, goal, met, detail, tab-separated).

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
if what == "many":
    start = time.perf_counter()
    ds = gdal.Open(path)
    values = [ds.GetRasterBand(b).ReadAsArray() for b in range(1, ds.RasterCount + 1)]
    print(time.perf_counter() - start, int(sum(int(v.astype(np.int64).sum()) for v in values)))
    sys.exit()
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

# The same file's every step through the xarray engine, open included as for GDAL.
XARRAY_PROBE = r"""
import sys, time
import numpy as np
import xarray as xr
start = time.perf_counter()
rain = xr.open_dataset(sys.argv[1], engine="mizorel").rain.values  # missing cells NaN, -1 in GDAL
print(time.perf_counter() - start, int(np.where(np.isnan(rain), -1, rain).astype(np.int64).sum()))
"""

GOALS = {"cell": 2.0, "box": 2.0, "band": 1.2, "many": 2.0, "cog": 1.5}
LABELS = {"cell": "GDAL: one cell through all bands", "box": "GDAL: 200 x 200 box through all bands",
          "band": "GDAL: one whole band", "many": "GDAL: every band of a 100,000-part file",
          "cog": "GDAL: gdal_translate -of COG, all bands"}
AGAINST = {"many": "xarray engine", "cog": "from the GeoTIFF"}
MANY_PARTS = 100000


def run(*args, env=None):
    subprocess.run([str(a) for a in args], check=True, env=env, stdout=subprocess.DEVNULL)


def probe(path, what, env, script=PROBE):
    out = subprocess.run(["/usr/bin/python3", "-c", script, str(path), what], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def write_results(path, rows):
    """Result lines for scripts/bench, written to a temporary and renamed into place."""
    temporary = Path(str(path) + ".part")
    temporary.write_text("".join("\t".join(row) + "\n" for row in rows))
    temporary.replace(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/native")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--results", default=None)
    args = parser.parse_args()

    build = Path(args.build).resolve()
    rapgen = build / "tools/rapwriter/mizorel_rapgen"
    env = dict(os.environ, GDAL_DRIVER_PATH=str(build / "gdalplugins"), PYTHONPATH=str(build / "python"))
    work = Path(tempfile.mkdtemp(prefix="mizorel-gdal-read-", dir=args.dir or "/dev/shm"))
    try:
        rap = work / "day.rap"
        if args.small:
            run(rapgen, "--nx", "256", "--ny", "336", "--parts", "4", rap)
        else:
            run(rapgen, "--jma", "--parts", "48", rap)
        tif = work / "day.tif"
        run("gdal_translate", "-q", "-co", "INTERLEAVE=BAND", rap, tif, env=env)
        many = work / "many.rap"
        run(rapgen, "--nx", "4", "--ny", "3", "--parts", str(MANY_PARTS // 100 if args.small else MANY_PARTS), many)
        times = {what: {"rap": [], "tif": []} for what in GOALS}
        for _ in range(args.runs):
            for what in ("cell", "box", "band"):
                got = {}
                for name, path in (("rap", rap), ("tif", tif)):
                    seconds, got[name] = probe(path, what, env)
                    times[what][name].append(seconds)
                if got["rap"] != got["tif"]:
                    sys.exit(f"{what}: the RAP file and the GeoTIFF give other cells")
            seconds, through_gdal = probe(many, "many", env)
            times["many"]["rap"].append(seconds)
            seconds, through_xarray = probe(many, "many", env, XARRAY_PROBE)
            times["many"]["tif"].append(seconds)
            if through_gdal != through_xarray:
                sys.exit("many: GDAL and the xarray engine give other cells")
            for name, path in (("rap", rap), ("tif", tif)):
                start = time.perf_counter()
                run("gdal_translate", "-q", "-of", "COG", path, work / f"{name}.cog.tif", env=env)
                times["cog"][name].append(time.perf_counter() - start)
        load = os.getloadavg()[0]
        print(f"Reads through the driver RAP against the same cells read otherwise, median of "
              f"{args.runs} runs (load {load:.1f}); RAP file {rap.stat().st_size / 1e6:.1f} MB\n")
        print("| read | RAP file (ms) | against (ms) | RAP / against | goal |")
        print("|---|---:|---:|---:|---:|")
        rows = []
        for what, goal in GOALS.items():
            r = statistics.median(times[what]["rap"])
            t = statistics.median(times[what]["tif"])
            against = AGAINST.get(what, "uncompressed band-interleaved GeoTIFF")
            met = r / t <= goal
            print(f"| {LABELS[what]} | {r * 1000:.1f} | {t * 1000:.1f} ({against}) | {r / t:.2f} | <= {goal} "
                  f"{'met' if met else 'not met'} |")
            rows.append((LABELS[what], f"{r / t:.2f}x", f"<= {goal}x", "yes" if met else "no",
                         f"{r * 1000:.1f} ms against {t * 1000:.1f} ms ({against}), median of {args.runs}"))
        if args.results:
            write_results(args.results, rows)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
