"""Reads through the driver RAP against the same cells in an uncompressed
band-interleaved GeoTIFF: one cell through every band, a 200 x 200 box through
every band, one whole band, and gdal_translate -of COG of the whole file; the
same box through every band read again on one open dataset (GDAL_CACHEMAX 64
MB and GDAL's default), with the memory it takes; the whole grid zoomed out
into 640 x 480, one band (against the GeoTIFF) and all bands (against a COG
with its overviews, made by gdal_translate -of COG from the GeoTIFF), with
the memory they take; and every band of a file of 100,000 parts of 4 x 3
cells (open and read) against the xarray engine's load of the same file.

  /usr/bin/python3 bench/GdalReadBench.py --build build/native [--dir DIR] [--runs N] [--small]
      [--results FILE]

--results writes each row with its goal as a result line of scripts/bench
(bench/BenchResults.h: measure, result, goal, met, detail, tab-separated).

The workload is made with mizorel_rapgen in a new directory under /dev/shm
(--dir for another): the rain field on the JMA 1 km grid (2560 x 3360 cells),
48 half-hourly parts (--small: 256 x 336, 4 parts). Each read runs in a fresh
process on a fresh dataset (its open not timed), --runs times (default 5), in
turn with the GeoTIFF's; medians are reported, with each ratio beside its goal.
Memory is the process's peak resident size less its size once the dataset
is open: what the reads add. Beside the point and the box, the floor: the
same cells through every part with the reader alone (the Python package's
reader, no GDAL), which reads each part's bytes and walks them whole."""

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
import resource, sys, time
import numpy as np
from osgeo import gdal
gdal.UseExceptions()
path, what = sys.argv[1], sys.argv[2]
def resident_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (resource.getpagesize() // 1024)
gdal.GetDriverByName("MEM").Create("", 1, 1).ReadAsArray()  # NumPy's side of GDAL loaded, not timed
before = resident_kb()
if what == "many":
    start = time.perf_counter()
    ds = gdal.Open(path)
    values = [ds.GetRasterBand(b).ReadAsArray() for b in range(1, ds.RasterCount + 1)]
    print(time.perf_counter() - start, int(sum(int(v.astype(np.int64).sum()) for v in values)), 0)
    sys.exit()
ds = gdal.Open(path)
opened = resident_kb()
nx, ny, count = ds.RasterXSize, ds.RasterYSize, ds.RasterCount
x0, y0 = nx // 3, ny // 2  # a 200 x 200 box where the grid has room
w, h = min(200, nx - x0), min(200, ny - y0)
def box():
    return [ds.GetRasterBand(b).ReadAsArray(x0, y0, w, h) for b in range(1, count + 1)]
if what == "again":
    box()  # the first pass: what the panning user saw before
start = time.perf_counter()
if what == "cell":
    values = [ds.GetRasterBand(b).ReadAsArray(nx // 2, ny // 3, 1, 1) for b in range(1, count + 1)]
elif what in ("box", "again"):
    values = box()
elif what == "zoom1":
    values = [ds.GetRasterBand(count // 2).ReadAsArray(buf_xsize=640, buf_ysize=480)]
elif what == "zoomall":
    values = [ds.ReadAsArray(buf_xsize=640, buf_ysize=480)]
else:
    values = [ds.GetRasterBand(count // 2).ReadAsArray()]
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(seconds, int(sum(int(v.astype(np.int64).sum()) for v in values)), max(peak - max(opened, before), 0))
"""

# The same file's every step through the xarray engine, open included as for GDAL.
XARRAY_PROBE = r"""
import sys, time
import numpy as np
import xarray as xr
start = time.perf_counter()
rain = xr.open_dataset(sys.argv[1], engine="mizorel").rain.values  # missing cells NaN, -1 in GDAL
print(time.perf_counter() - start, int(np.where(np.isnan(rain), -1, rain).astype(np.int64).sum()), 0)
"""

# Each read: (probe, GDAL_CACHEMAX or None, label, what it is timed against, goal, memory goal or None).
# Memory is held against the raw GeoTIFF's, read the same way.
READS = {
    "cell": ("cell", None, "GDAL: one cell through all bands", "tif", 2.0, None),
    "box": ("box", None, "GDAL: 200 x 200 box through all bands", "tif", 2.0, None),
    "band": ("band", None, "GDAL: one whole band", "tif", 1.2, None),
    "again64": ("again", "64", "GDAL: the same box through all bands again, GDAL_CACHEMAX=64", "tif", 1.2, 1.5),
    "again": ("again", None, "GDAL: the same box through all bands again, default cache", "tif", 1.2, 1.5),
    "zoom1": ("zoom1", None, "GDAL: one band zoomed out into 640 x 480", "tif", 1.2, 1.0),
    "zoomall": ("zoomall", None, "GDAL: all bands zoomed out into 640 x 480", "cog", 1.0, 1.0),
}
NAMES = {"tif": "uncompressed band-interleaved GeoTIFF", "cog": "COG with overviews"}
# The reader alone: the same cells of every part, each part read and walked whole.
FLOOR_PROBE = r"""
import sys, time
from mizorel import _reader
path, what = sys.argv[1], sys.argv[2]
reader = _reader.Reader.open_path(path.encode())
head = reader.head()
nx, ny, count = head["nx"], head["ny"], head["n_parts"]
x0, y0 = nx // 3, ny // 2
w, h = min(200, nx - x0), min(200, ny - y0)
start = time.perf_counter()
if what == "cell":
    values = reader.read(list(range(count)), ny // 3, ny // 3 + 1, nx // 2, nx // 2 + 1)
else:
    values = reader.read(list(range(count)), y0, y0 + h, x0, x0 + w)
print(time.perf_counter() - start, int(values.astype("int64").sum()), 0)
"""
FLOORS = ("cell", "box")
GOALS = {"many": 2.0, "cog": 1.5}
LABELS = {"many": "GDAL: every band of a 100,000-part file", "cog": "GDAL: gdal_translate -of COG, all bands"}
AGAINST = {"many": "xarray engine", "cog": "from the GeoTIFF"}
MANY_PARTS = 100000


def run(*args, env=None):
    subprocess.run([str(a) for a in args], check=True, env=env, stdout=subprocess.DEVNULL)


def probe(path, what, env, script=PROBE):
    out = subprocess.run(["/usr/bin/python3", "-c", script, str(path), what], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1]), int(out[2]) / 1024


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
        cog = work / "day.cog.tif"
        run("gdal_translate", "-q", "-of", "COG", tif, cog, env=env)
        files = {"rap": rap, "tif": tif, "cog": cog}
        times = {key: {} for key in list(READS) + list(GOALS)}
        memory = {key: {} for key in READS}
        for _ in range(args.runs):
            for key, (what, cachemax, _, against, _, memory_goal) in READS.items():
                probe_env = dict(env, GDAL_CACHEMAX=cachemax) if cachemax else env
                got = {}
                names = ["rap", against] + (["tif"] if memory_goal is not None and against != "tif" else [])
                for name in names:
                    seconds, got[name], megabytes = probe(files[name], what, probe_env)
                    times[key].setdefault(name, []).append(seconds)
                    memory[key].setdefault(name, []).append(megabytes)
                if "tif" in got and got["rap"] != got["tif"]:
                    sys.exit(f"{key}: the RAP file and the GeoTIFF give other cells")
                if key in FLOORS:
                    seconds, floor_cells, _ = probe(rap, what, env, FLOOR_PROBE)
                    times[key].setdefault("floor", []).append(seconds)
                    if floor_cells != got["rap"]:
                        sys.exit(f"{key}: the reader alone gives other cells than GDAL")
            seconds, through_gdal, _ = probe(many, "many", env)
            times["many"].setdefault("rap", []).append(seconds)
            seconds, through_xarray, _ = probe(many, "many", env, XARRAY_PROBE)
            times["many"].setdefault("tif", []).append(seconds)
            if through_gdal != through_xarray:
                sys.exit("many: GDAL and the xarray engine give other cells")
            for name, path in (("rap", rap), ("tif", tif)):
                start = time.perf_counter()
                run("gdal_translate", "-q", "-of", "COG", path, work / f"{name}.out.cog.tif", env=env)
                times["cog"].setdefault(name, []).append(time.perf_counter() - start)
        load = os.getloadavg()[0]
        print(f"Reads through the driver RAP against the same cells read otherwise, median of "
              f"{args.runs} runs (load {load:.1f}); RAP file {rap.stat().st_size / 1e6:.1f} MB\n")
        print("| read | RAP file | against | RAP / against | goal |")
        print("|---|---:|---:|---:|---:|")
        rows = []

        def row(label, r, t, unit, against, goal, floor=None):
            met = r / t <= goal
            # The floor: what every read of these cells costs (each part read
            # and walked whole), where it lies above the goal.
            beside = f"; floor {floor:.1f} {unit} = {floor / t:.2f}x (the reader alone: each part read and walked)" \
                if floor is not None and floor / t > goal else ""
            print(f"| {label} | {r:.1f} {unit} | {t:.1f} {unit} ({against}) | {r / t:.2f} | <= {goal} "
                  f"{'met' if met else 'not met'}{beside} |")
            rows.append((label, f"{r / t:.2f}x", f"<= {goal}x" + (f" (floor {floor / t:.2f}x)" if beside else ""),
                         "yes" if met else "no",
                         f"{r:.1f} {unit} against {t:.1f} {unit} ({against}){beside}, median of {args.runs}, "
                         f"load {load:.1f}"))

        for key, (_, _, label, against, goal, memory_goal) in READS.items():
            median = {name: statistics.median(v) for name, v in times[key].items()}
            floor = median["floor"] * 1000 if "floor" in median else None
            row(label, median["rap"] * 1000, median[against] * 1000, "ms", NAMES[against], goal, floor)
            if memory_goal is not None:
                used = {name: statistics.median(v) for name, v in memory[key].items()}
                # A few MB either way is the allocator's, not the reads'.
                row(label.replace("GDAL:", "GDAL memory:"), max(used["rap"], 1.0), max(used["tif"], 1.0), "MB",
                    NAMES["tif"], memory_goal)
        for what, goal in GOALS.items():
            r = statistics.median(times[what]["rap"])
            t = statistics.median(times[what]["tif"])
            row(LABELS[what], r * 1000, t * 1000, "ms", AGAINST[what], goal)
        if args.results:
            write_results(args.results, rows)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
