"""The zonal benchmark: `mizorel zonal` over 100 basin polygons and days of
1 km files (48 half-hourly parts each) and one 2.5 km era file, against
`mizorel check` of the same files (the validation every read does), on all
cores and on one; the weights of the 100 basins on the 1 km grid; peak
memory over half the files and over all; and, side by side on one day, the
usual pipeline: gdal_rasterize the basins to a mask of cell centres, then
NumPy over every band of the day as a GeoTIFF.

  ZonalBench.py --build DIR [--small] [--days N] [--runs N] [--dir DIR] [--results FILE]

--small uses a grid ten times coarser (256 x 336 cells over the same
extent) and 2 days: it shows that everything works; its figures mean
nothing. Basins are smoothed random polygons of 10 to 2,000 km2 over
Honshu, the same every run (a fixed seed).
"""

import argparse
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

# Goals.
ALL_CORES_RATIO = 1.3
ONE_CORE_RATIO = 1.5
WEIGHTS_SECONDS = 1.0
PIPELINE_SPEEDUP = 10.0
MEMORY_GROWTH = 1.10


def run(argv, env=None):
    """Runs argv; (seconds, peak resident kB). Fails loudly on a non-zero status."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    err = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"ZonalBench: {' '.join(argv)} failed:\n{err}")
    return seconds, usage.ru_maxrss


def best(runs, argv, env=None):
    results = [run(argv, env) for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results)


def basins(count, seed=20150701):
    """Smoothed random polygons of 10 to 2,000 km2 over Honshu (GeoJSON)."""
    rng = random.Random(seed)
    features = []
    for n in range(count):
        lat = rng.uniform(34.6, 37.4)
        lon = rng.uniform(133.5, 140.2)
        area = math.exp(rng.uniform(math.log(10), math.log(2000)))
        radius = math.sqrt(area / math.pi)
        waves = [(k, rng.uniform(0, 0.25) / k, rng.uniform(0, 2 * math.pi)) for k in range(2, 7)]
        ring = []
        for i in range(240):
            t = 2 * math.pi * i / 240
            r = radius * (1 + sum(a * math.cos(k * t + p) for k, a, p in waves))
            ring.append([lon + r * math.cos(t) / (111.32 * math.cos(math.radians(lat))),
                         lat + r * math.sin(t) / 110.95])
        ring.append(ring[0])
        features.append({"type": "Feature", "properties": {"name": f"basin{n + 1:03d}"},
                         "geometry": {"type": "Polygon", "coordinates": [ring]}})
    return {"type": "FeatureCollection", "features": features}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--days", type=int, default=16)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default="/tmp")
    parser.add_argument("--results")
    args = parser.parse_args()
    if args.small:
        args.days, args.runs = 2, 1
    tool = os.path.join(args.build, "tools/mizorel/mizorel")
    rapgen = os.path.join(args.build, "tools/rapwriter/mizorel_rapgen")
    work = tempfile.mkdtemp(prefix="zonal-bench-", dir=args.dir)
    try:
        grid = ["--nx", "256", "--ny", "336", "--dlat", "83330", "--dlon", "125000",
                "--lat0", "47958335", "--lon0", "118062500"] if args.small else ["--jma"]
        era = ["--nx", "128", "--ny", "168", "--dlat", "166667", "--dlon", "250000",
               "--lat0", "47916667", "--lon0", "118125000"] if args.small else \
              ["--nx", "1280", "--ny", "1680", "--dlat", "16667", "--dlon", "25000",
               "--lat0", "47991667", "--lon0", "118012500"]
        files = []
        for d in range(args.days):
            path = os.path.join(work, f"day{d:02d}.rap")
            subprocess.run([rapgen, *grid, "--parts", "48", "--start", f"2015-07-{d + 1:02d}T00:00",
                            "--first-step", str(48 * d), path], check=True)
            files.append(path)
        era_file = os.path.join(work, "era.rap")
        subprocess.run([rapgen, *era, "--parts", "48", "--start", "2005-07-01T00:00", era_file], check=True)
        files.append(era_file)
        areas = os.path.join(work, "basins.geojson")
        with open(areas, "w") as out:
            json.dump(basins(100), out)
        declared = ["--unit", "mm", "--period", "60", "--zone", "JST"]
        zonal = [tool, "zonal", "--areas", areas, *declared, "-o", os.devnull]
        one_core = ["taskset", "-c", "0"]

        weights_s, _ = best(args.runs, [tool, "weights", "--areas", areas, "--grid", files[0], "-o", os.devnull])
        # The weights of every grid of the run in a file: zonal --weights
        # loads no GDAL and reads no areas, which shows what the pass itself
        # costs beyond check.
        weights_file = os.path.join(work, "weights.csv")
        subprocess.run([tool, "weights", "--areas", areas, "--grid", files[0], era_file, "-o", weights_file],
                       check=True, stderr=subprocess.DEVNULL)
        from_file = [tool, "zonal", "--weights", weights_file, *declared, "-o", os.devnull]
        # zonal and check in interleaved rounds, so that a load that comes
        # and goes weighs on both alike; the best of each.
        rounds = {"check_all": [tool, "check", *files], "zonal_all": [*zonal, *files],
                  "check_one": [*one_core, tool, "check", "--threads", "1", *files],
                  "zonal_one": [*one_core, *zonal, "--threads", "1", *files],
                  "pass_all": [*from_file, *files],
                  "pass_one": [*one_core, *from_file, "--threads", "1", *files],
                  # The tool's own start-up, which every command pays.
                  "start": [tool, "count", files[0]]}
        timed = {name: [] for name in rounds}
        for _ in range(args.runs):
            for name, argv in rounds.items():
                timed[name].append(run(argv))
        check_all = min(t for t, _ in timed["check_all"])
        zonal_all = min(t for t, _ in timed["zonal_all"])
        memory_all = max(m for _, m in timed["zonal_all"])
        check_one = min(t for t, _ in timed["check_one"])
        start_s = min(t for t, _ in timed["start"])
        zonal_one = min(t for t, _ in timed["zonal_one"])
        pass_all = min(t for t, _ in timed["pass_all"])
        pass_one = min(t for t, _ in timed["pass_one"])
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        # Half the days with the era file too, so that both runs hold the
        # weights of the same two grids and differ only in files.
        days = files[:-1]
        half = [*days[: max(1, len(days) // 2)], era_file]
        _, memory_half = best(args.runs, [*zonal, *half])

        # The usual pipeline on one day: not timed, the day as a GeoTIFF of
        # 48 bands through the GDAL driver; timed, the basins rasterized to
        # a mask of cell centres and NumPy over every band.
        env = dict(os.environ, GDAL_DRIVER_PATH=os.path.join(args.build, "gdalplugins"), OPENBLAS_NUM_THREADS="1")
        tif = os.path.join(work, "day.tif")
        subprocess.run(["gdal_translate", "-q", "-of", "GTiff", "-co", "TILED=YES", files[0], tif], check=True,
                       env=env)
        mask = os.path.join(work, "mask.tif")
        script = (
            "import sys, numpy as np, subprocess\n"
            "from osgeo import gdal\n"
            "tif, areas, mask = sys.argv[1:4]\n"
            "ds = gdal.Open(tif)\n"
            "gt = ds.GetGeoTransform(); nx, ny = ds.RasterXSize, ds.RasterYSize\n"
            "subprocess.run(['gdal_rasterize', '-q', '-a', 'id', '-init', '0', '-ot', 'Int16',\n"
            "  '-sql', 'SELECT rowid + 1 AS id, * FROM basins', '-dialect', 'SQLite',\n"
            "  '-te', str(gt[0]), str(gt[3] + ny * gt[5]), str(gt[0] + nx * gt[1]), str(gt[3]),\n"
            "  '-ts', str(nx), str(ny), areas, mask], check=True)\n"
            "ids = gdal.Open(mask).ReadAsArray().ravel()\n"
            "means = []\n"
            "for b in range(1, ds.RasterCount + 1):\n"
            "    band = ds.GetRasterBand(b); v = band.ReadAsArray().astype(np.float64).ravel()\n"
            "    nodata = band.GetNoDataValue(); ok = ~np.isnan(v) if nodata is None else (v != nodata)\n"
            "    s = np.bincount(ids[ok], weights=v[ok], minlength=101)\n"
            "    c = np.bincount(ids[ok], minlength=101)\n"
            "    means.append(s[1:] / np.maximum(c[1:], 1))\n"
        )
        pipeline_s, _ = best(args.runs, ["/usr/bin/python3", "-c", script, tif, areas, mask], env)
        zonal_day, _ = best(args.runs, [*zonal, files[0]])

        cells = "256 x 336" if args.small else "2560 x 3360"
        print(f"zonal: {len(files)} files ({args.days} days of {cells} cells, 48 parts each, and a 2.5 km era "
              f"file), 100 basins; {args.runs} interleaved rounds, load {load} on {os.cpu_count()} cores",
              file=sys.stderr)
        print(f"  weights of 100 basins     {weights_s:8.3f} s", file=sys.stderr)
        print(f"  check, all cores          {check_all:8.3f} s", file=sys.stderr)
        print(f"  zonal, all cores          {zonal_all:8.3f} s  ({zonal_all / check_all:.2f} x check)",
              file=sys.stderr)
        print(f"  zonal --weights, all cores {pass_all:7.3f} s  ({pass_all / check_all:.2f} x check: the pass "
              f"alone, no GDAL)", file=sys.stderr)
        print(f"  start-up (count, 1 file)  {start_s:8.3f} s", file=sys.stderr)
        print(f"  check, one core           {check_one:8.3f} s", file=sys.stderr)
        print(f"  zonal, one core           {zonal_one:8.3f} s  ({zonal_one / check_one:.2f} x check)",
              file=sys.stderr)
        print(f"  zonal --weights, one core {pass_one:8.3f} s  ({pass_one / check_one:.2f} x check)", file=sys.stderr)
        print(f"  peak memory, half / all   {memory_half / 1024:8.1f} / {memory_all / 1024:.1f} MB", file=sys.stderr)
        print(f"  one day: rasterize + NumPy {pipeline_s:8.3f} s, zonal {zonal_day:.3f} s "
              f"({pipeline_s / zonal_day:.1f} x)", file=sys.stderr)
        if args.results:
            rows = [
                ("`zonal`, 100 basins, all cores, against `check`", f"{zonal_all / check_all:.2f}x",
                 f"<= {ALL_CORES_RATIO}x", zonal_all / check_all <= ALL_CORES_RATIO,
                 f"{zonal_all:.2f} s against {check_all:.2f} s, {len(files)} files, interleaved, load {load}; "
                 f"from a weights file (no GDAL) {pass_all / check_all:.2f}x; the tool's start-up "
                 f"(`count` of one file) {start_s:.3f} s"),
                ("`zonal`, 100 basins, one core, against `check`", f"{zonal_one / check_one:.2f}x",
                 f"<= {ONE_CORE_RATIO}x", zonal_one / check_one <= ONE_CORE_RATIO,
                 f"{zonal_one:.2f} s against {check_one:.2f} s (taskset -c 0, --threads 1); from a weights file "
                 f"{pass_one / check_one:.2f}x"),
                ("weights of 100 basins on the 1 km grid", f"{weights_s:.2f} s", f"<= {WEIGHTS_SECONDS} s",
                 weights_s <= WEIGHTS_SECONDS, "`mizorel weights`, the process whole"),
                ("`zonal` against gdal_rasterize + NumPy over a day's GeoTIFF", f"{pipeline_s / zonal_day:.1f}x",
                 f">= {PIPELINE_SPEEDUP}x faster", pipeline_s / zonal_day >= PIPELINE_SPEEDUP,
                 f"{zonal_day:.2f} s against {pipeline_s:.2f} s; exact instead of centre weights"),
                ("`zonal` peak memory, all files against half", f"{memory_all / max(memory_half, 1):.2f}x",
                 f"<= {MEMORY_GROWTH}x", memory_all <= MEMORY_GROWTH * memory_half,
                 f"{memory_half / 1024:.0f} MB over {len(half)} files, {memory_all / 1024:.0f} MB over "
                 f"{len(files)}"),
            ]
            with open(args.results + ".part", "w") as out:
                for measure, result, goal, met, detail in rows:
                    out.write(f"{measure}\t{result}\t{goal}\t{'yes' if met else 'no'}\t{detail}\n")
            os.replace(args.results + ".part", args.results)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
