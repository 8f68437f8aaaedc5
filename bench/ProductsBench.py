"""JMA's tiled 250 m products through the GDAL driver, the xarray engine and
convert:

(a) a 100 x 100 km window of a tiled 250 m step (432 rows x 356 columns
    near 36 N, the tiles it meets decoded) against the whole step, through
    GDAL (ReadAsArray of the band's window and of the band) and through
    xarray (isel of the window and of the step), in interleaved rounds of
    fresh processes; goal: the window costs at most 0.15 of the step;
(b) the peak memory of `python3 -m mizorel convert --workers 1` of a day of
    250 m steps (one file a step, 5 minutes apart) to Zarr and to NetCDF:
    the peak of the resident memory of the command and its dask processes
    (sampled every 20 ms), less the same command's peak over as many steps
    of 16 x 16 cells; goal: at most 3 steps of int16.

  /usr/bin/python3 bench/ProductsBench.py --build build/native [--dir DIR] [--runs N] [--steps N]
      [--small] [--results FILE]

The national step is 10,240 x 13,440 cells in 5,376 tiles of 160 x 160,
written by mizorel_gribgen (--small: 1,600 x 1,600 cells, 100 tiles, and
a window of 432 x 356 as well). --steps is the day's steps for (b)
(default 288; --small 4): the peak does not grow with them, as each step
is read and written on its own. The files go to a new directory in --dir
(default: the system's temporary directory; a day of national steps is
5 GB). --results writes the rows with their goals
as result lines of scripts/bench (bench/BenchResults.h)."""

import argparse
import concurrent.futures
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

NATIONAL = (13440, 10240)
SMALL = (1600, 1600)
TILE = 160
# 100 km: 432 rows of 7.5" (0.2315 km) and 356 columns of 11.25" (0.281 km at 36 N).
WINDOW = (356, 432)
WINDOW_GOAL = 0.15
MEMORY_GOAL_STEPS = 3

GDAL_PROBE = r"""
import sys, time
from osgeo import gdal, gdal_array  # NumPy imported before the clock starts, as for xarray
gdal.UseExceptions()
path, what, x, y, w, h = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
ds = gdal.Open(path)
band = ds.GetRasterBand(1)
start = time.perf_counter()
cells = band.ReadAsArray(x, y, w, h) if what == "window" else band.ReadAsArray()
print(time.perf_counter() - start, cells.shape[0] * cells.shape[1])
"""

XARRAY_PROBE = r"""
import sys, time
import xarray as xr
path, what, x, y, w, h = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
rain = xr.open_dataset(path, engine="mizorel").rain
start = time.perf_counter()
cells = (rain.isel(time=0, lat=slice(y, y + h), lon=slice(x, x + w)) if what == "window" else rain.isel(time=0)).values
print(time.perf_counter() - start, cells.size)
"""

PEAK = r"""
import subprocess, sys, time
import psutil
process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
root, peak = psutil.Process(process.pid), 0
while process.poll() is None:
    try:
        tree = [root] + root.children(recursive=True)
        peak = max(peak, sum(p.memory_info().rss for p in tree if p.is_running()))
    except psutil.Error:
        pass
    time.sleep(0.02)
error = process.stderr.read().decode(errors="replace")
if process.returncode != 0:
    sys.exit(error)
print(peak)
"""


def write_results(path, rows):
    """Result lines for scripts/bench, written to a temporary and renamed into place."""
    temporary = Path(str(path) + ".part")
    temporary.write_text("".join("\t".join(row) + "\n" for row in rows))
    temporary.replace(path)


def probe(script, path, what, window, env):
    out = subprocess.run(["/usr/bin/python3", "-c", script, str(path), what, *map(str, window)], env=env,
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def day_files(gribgen, work, nx, ny, tile, steps, name):
    """One file a step, 5 minutes apart from 00:00, written side by side."""
    paths = [work / f"{name}{k:03d}.grib2" for k in range(steps)]

    def write(k):
        minutes = 5 * k
        reference = f"2020-07-01T{minutes // 60:02d}:{minutes % 60:02d}"
        subprocess.run([str(gribgen), "--lattice", "250m", "--nx", str(nx), "--ny", str(ny), "--tile", str(tile),
                        "--fields", "1", "--first-step", str(k % 8), "--reference", reference, str(paths[k])],
                       check=True, stdout=subprocess.DEVNULL)

    with concurrent.futures.ThreadPoolExecutor(max(1, min(8, os.cpu_count() or 1))) as pool:
        list(pool.map(write, range(steps)))
    return paths


def convert_peak(paths, out, env):
    command = ["/usr/bin/python3", "-m", "mizorel", "convert", *map(str, paths), "-o", str(out), "--workers", "1"]
    result = subprocess.run(["/usr/bin/python3", "-c", PEAK, *command], env=env, check=True, capture_output=True,
                            text=True)
    return int(result.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/native")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--steps", type=int, default=None)
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--results", default=None)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    gribgen = build / "tools/gribwriter/mizorel_gribgen"
    env = dict(os.environ, GDAL_DRIVER_PATH=str(build / "gdalplugins"), PYTHONPATH=str(build / "python"),
               OPENBLAS_NUM_THREADS="1")
    nx, ny = SMALL if args.small else NATIONAL
    steps = args.steps or (4 if args.small else 288)
    work = Path(tempfile.mkdtemp(prefix="mizorel-products-", dir=args.dir))
    rows = []
    try:
        step = day_files(gribgen, work, nx, ny, TILE, 1, "step")[0]
        # The window in the middle of the grid, on no tile's edge.
        window = ((nx - WINDOW[0]) // 2 + 37, (ny - WINDOW[1]) // 2 + 23, *WINDOW)
        whole = (0, 0, nx, ny)
        times = {(front, what): [] for front in ("GDAL", "xarray") for what in ("window", "whole")}
        for _ in range(args.runs):
            for front, script in (("GDAL", GDAL_PROBE), ("xarray", XARRAY_PROBE)):
                for what, box in (("window", window), ("whole", whole)):
                    seconds, cells = probe(script, step, what, box, env)
                    if cells != box[2] * box[3]:
                        sys.exit(f"{front} {what}: {cells} cells, not {box[2] * box[3]}")
                    times[(front, what)].append(seconds)
        load = os.getloadavg()[0]
        print(f"(a) A window of {WINDOW[1]} x {WINDOW[0]} cells (100 x 100 km) of a tiled 250 m step of {ny} x {nx} "
              f"cells against the whole step, median of {args.runs} interleaved rounds (load {load:.1f})\n")
        print("| front end | window (ms) | whole step (ms) | window / step | goal |\n|---|---:|---:|---:|---:|")
        for front in ("GDAL", "xarray"):
            w = statistics.median(times[(front, "window")])
            s = statistics.median(times[(front, "whole")])
            met = w / s <= WINDOW_GOAL
            print(f"| {front} | {w * 1000:.1f} | {s * 1000:.1f} | {w / s:.3f} | <= {WINDOW_GOAL} "
                  f"{'met' if met else 'not met'} |")
            rows.append((f"{front}: a 100 x 100 km window of a tiled 250 m step against the whole step",
                         f"{w / s:.3f}x", f"<= {WINDOW_GOAL}x", "yes" if met else "no",
                         f"{w * 1000:.1f} ms against {s * 1000:.1f} ms, {ny} x {nx} cells in tiles of {TILE}, "
                         f"median of {args.runs}, load {load:.1f}"))

        day = day_files(gribgen, work, nx, ny, TILE, steps, "day")
        tiny = day_files(gribgen, work, 16, 16, 16, steps, "tiny")
        step_bytes = 2 * nx * ny
        print(f"\n(b) Peak memory of convert --workers 1 of {steps} steps of {ny} x {nx} cells (a step of int16: "
              f"{step_bytes / 1e6:.0f} MB), less the same over {steps} steps of 16 x 16 cells\n")
        print("| output | peak (MB) | of 16 x 16 steps (MB) | the steps' own (MB) | in steps of int16 | goal |\n"
              "|---|---:|---:|---:|---:|---:|")
        for kind in ("zarr", "nc"):
            peak = convert_peak(day, work / f"day.{kind}", env)
            base = convert_peak(tiny, work / f"tiny.{kind}", env)
            shutil.rmtree(work / f"day.{kind}", ignore_errors=True)
            for made in (work / f"day.{kind}", work / f"tiny.{kind}"):
                if made.is_file():
                    made.unlink()
            own = (peak - base) / step_bytes
            met = own <= MEMORY_GOAL_STEPS
            print(f"| {kind} | {peak / 1e6:.0f} | {base / 1e6:.0f} | {(peak - base) / 1e6:.0f} | {own:.2f} | "
                  f"<= {MEMORY_GOAL_STEPS} {'met' if met else 'not met'} |")
            label = "Zarr" if kind == "zarr" else "NetCDF"
            rows.append((f"peak memory of `convert --workers 1` of a 250 m day to {label}", f"{own:.2f} steps",
                         f"<= {MEMORY_GOAL_STEPS} steps of int16", "yes" if met else "no",
                         f"{(peak - base) / 1e6:.0f} MB over the processes' own {base / 1e6:.0f} MB, "
                         f"{steps} steps of {ny} x {nx} cells"))
        if args.results:
            write_results(args.results, rows)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
