#!/usr/bin/env python3
"""The Python package's benchmark, on a month of 1 km day files made by
mizorel_rapgen (31 files of 48 half-hourly parts, 2560 x 3360 cells, 1.5 GB;
day d starts its rain field at step (d - 1) % 8, so the days differ and all
hold the field's storms, which die out after a day or so of steps):

(a) one time step read through xarray, against the C++ reader alone
    (mizorel_decode_time: open, load and decode one part);
(b) python3 -m mizorel convert of the days to Zarr and to NetCDF with 1,
    2, 4 and 8 worker processes, and the same cells converted from NetCDF
    to Zarr by xarray on the same kind of LocalCluster;
(c) the series of one point over 192 steps (4 days), from Zarr and NetCDF
    files of each --chunks preset and from the RAP files;
(d) the peak memory of a process that opens 1, 8 and all files with
    open_mfdataset and reads one time step;
(e) a point's and a 200 x 200 box's series over up to 16 days with the
    defaults a user types (open_mfdataset(files, engine="mizorel")), against
    the same days converted with --chunks series to NetCDF, in interleaved
    rounds.

Each row that has a goal prints it beside its result.

    /usr/bin/python3 bench/python/PythonBench.py [--build build/native] [--days N]
        [--workers 1,2,4,8] [--dir /dev/shm] [--keep] [--small] [--only a|b|c|d]

--small makes 2 days of a 256 x 336 grid: it shows that everything works,
and its figures mean nothing. The files go to a new directory in --dir,
removed at the end unless --keep. Tables are printed as Markdown.
"""

import argparse
import concurrent.futures
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

def run(command, env=None):
    start = time.perf_counter()
    subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/native")
    parser.add_argument("--days", type=int, default=31)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--dir", default="/dev/shm")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--results", help="also write the rows that have goals to this file as result lines "
                        "(measure, result, goal, met, how; tab-separated), for scripts/bench")
    parser.add_argument("--only", choices=["a", "b", "c", "d", "e"],
                        help="only the one time step (a), the conversions (b), the point series (c) or the "
                        "memory (d) or the default series (e)")
    args = parser.parse_args()
    args.goal_lines = []
    if args.small:
        args.days = min(args.days, 2)
    build = os.path.abspath(args.build)
    rapgen = os.path.join(build, "tools", "rapwriter", "mizorel_rapgen")
    decode_time = os.path.join(build, "bench", "mizorel_decode_time")
    sys.path.insert(0, os.path.join(build, "python"))
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    import mizorel

    work = tempfile.mkdtemp(prefix="mizorel-python-bench-", dir=args.dir)
    try:
        grid = ["--nx", "256", "--ny", "336"] if args.small else ["--jma"]
        files = [os.path.join(work, f"2015-07-{d:02d}.rap") for d in range(1, args.days + 1)]
        commands = [[rapgen, *grid, "--parts", "48", "--start", f"2015-07-{d:02d}T00:00", "--first-step",
                     str((d - 1) % 8), path] for d, path in enumerate(files, start=1)]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda c: subprocess.run(c, check=True), commands))
        size = sum(os.path.getsize(f) for f in files)
        head = mizorel.read_head(files[0])
        steps = 48 * len(files)
        print(f"{len(files)} day files, {steps} time steps of {head.nx} x {head.ny} cells, "
              f"{size / 1e9:.2f} GB, in {work}\n")

        if args.only in (None, "a"):
            one_step(args, picks_from(files), decode_time)
        if args.only in (None, "d"):
            memory(args, files, env)
        if args.only in (None, "c"):
            point_series(files, head)
        if args.only in (None, "e"):
            default_series(args, files, head)
        if args.only in (None, "b"):
            conversions(args, files, steps, size, head, env)
        if args.results:
            with open(args.results, "w") as out:
                out.writelines("\t".join(fields) + "\n" for fields in args.goal_lines)
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def picks_from(files):
    return [(files[k % len(files)], (7 * k + 3) % 48) for k in range(24)]


def one_step(args, picks, decode_time):
    import xarray as xr

    import mizorel

    # (a) One time step: the same steps in the same order for each
    # reader, each reader once over them all first (so that each runs
    # as a process that has read steps before), medians.
    pairs = [str(v) for path, part in picks for v in (path, part)]

    def cxx_median(*options):
        out = subprocess.run([decode_time, *options, *pairs, *pairs], check=True, capture_output=True, text=True)
        return statistics.median(float(v) for v in out.stdout.split()[len(picks):])

    def timed(read):
        for path, part in picks:
            read(path, part)
        times = []
        for path, part in picks:
            start = time.perf_counter()
            read(path, part)
            times.append((time.perf_counter() - start) * 1e3)
        return statistics.median(times)

    rows = [
        ("C++ reader alone, into the record's warm memory", cxx_median()),
        ("C++ reader alone, into a new array (fresh memory)", cxx_median("--new-array")),
        ("mizorel.read_cells (the extension)", timed(lambda p, i: mizorel.read_cells(p, [i]))),
        ("xarray, open_dataset + isel(time=i), int16 (mask_and_scale=False)",
         timed(lambda p, i: xr.open_dataset(p, mask_and_scale=False).rain.isel(time=i).values)),
        ("xarray, open_dataset + isel(time=i), float32 with NaN (default)",
         timed(lambda p, i: xr.open_dataset(p).rain.isel(time=i).values)),
    ]
    warm, new_array = rows[0][1], rows[1][1]
    int16, float32 = rows[3][1], rows[4][1]
    goals = {3: f"int16 / C++ into a new array {int16 / new_array:.2f} (goal <= 1.10)",
             4: f"float32 / int16 {float32 / int16:.2f} (goal <= 1.30)"}
    for measure, ratio, goal, how in (
            ("xarray: one int16 step vs the C++ decode into a new array", int16 / new_array, 1.10,
             f"{int16:.1f} ms against {new_array:.1f} ms"),
            ("xarray: the default float32 step vs the int16 step", float32 / int16, 1.30,
             f"{float32:.1f} ms against {int16:.1f} ms")):
        args.goal_lines.append((measure, f"{ratio:.2f} ×", f"≤ {goal:.2f} ×", "yes" if ratio <= goal else "no",
                                how + f"; medians over {len(picks)} steps"))
    print("| one time step | ms (median) | / C++ into a new array | / C++ warm | goal |\n|---|---:|---:|---:|---|")
    for k, (name, ms) in enumerate(rows):
        print(f"| {name} | {ms:.1f} | {ms / new_array:.2f} | {ms / warm:.2f} | {goals.get(k, '')} |")
    print()


PEAK_MEMORY = """
import resource, sys, tracemalloc, xarray as xr
files = sys.argv[1:]
ds = xr.open_mfdataset(files, engine="mizorel", chunks={"time": 1}, combine="by_coords")
tracemalloc.start()
ds.rain.isel(time=len(files) * 24).values
print(tracemalloc.get_traced_memory()[1], resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""


def memory(args, files, env):
    # (d) Peak memory of one step read through open_mfdataset of n files:
    # the peak of Python's and NumPy's allocations during the read
    # (tracemalloc), and the process's peak RSS (goal: no growth with the
    # number of files).
    print("| one xarray step (float32) of open_mfdataset over | peak allocated during the step, MB | process "
          "peak RSS, MB |\n|---|---:|---:|")
    peaks = []
    for n in sorted({1, min(8, len(files)), len(files)}):
        out = subprocess.run([sys.executable, "-c", PEAK_MEMORY, *files[:n]], check=True, capture_output=True,
                             text=True, env=env)
        peak, rss = (int(v) / 1e6 for v in out.stdout.split())
        peaks.append(peak)
        print(f"| {n} files | {peak:.1f} | {rss:.0f} |")
    args.goal_lines.append(("xarray: peak allocation of one step, 1 file vs all", f"{peaks[0]:.1f} MB vs "
                            f"{peaks[-1]:.1f} MB", "printed; no growth (≤ 1.10 ×)",
                            "yes" if peaks[-1] <= 1.10 * peaks[0] else "no",
                            f"open_mfdataset over 1 and {len(files)} day files, tracemalloc's peak"))
    print(f"\nThe step's peak varies by {max(peaks) - min(peaks):.1f} MB from 1 to {len(files)} files (goal: no "
          "growth with the number of files).\n")


def point_series(files, head):
    # (c) One cell through 192 steps (4 days), from the files converted with
    # each chunk preset, and from the RAP files through the engine.
    import xarray as xr

    from mizorel.convert import convert

    work = os.path.dirname(files[0])
    days = files[: min(4, len(files))]
    row, col = head.ny // 3, head.nx // 3
    quiet = lambda text: None  # noqa: E731

    def series(ds):
        start = time.perf_counter()
        ds.rain.isel(lat=row, lon=col).values
        return time.perf_counter() - start

    rows = []
    for chunks in ("step", "tiles", "series"):
        for suffix in (".zarr", ".nc"):
            out = os.path.join(work, f"series-{chunks}{suffix}")
            convert(days, out, workers=8, log=quiet, chunks=chunks)
            opened = xr.open_zarr(out) if suffix == ".zarr" else xr.open_dataset(out)
            shape = opened.rain.encoding.get("chunks") or opened.rain.encoding["chunksizes"]
            rows.append((f"{'Zarr' if suffix == '.zarr' else 'NetCDF'}, --chunks {chunks} {tuple(shape)}",
                         series(opened), step_map(opened)))
            opened.close()
            if suffix == ".zarr":
                shutil.rmtree(out, ignore_errors=True)
            else:
                os.unlink(out)
    rap = xr.open_mfdataset(days, engine="mizorel", chunks={"time": 1})
    rows.append(("RAP files through the engine (open_mfdataset)", series(rap), step_map(rap)))
    print(f"| a point's series of {48 * len(days)} steps, from | s | one step's map, s |\n|---|---:|---:|")
    for name, seconds, one_map in rows:
        print(f"| {name} | {seconds:.2f} | {one_map:.3f} |")
    print()


# The xarray series with the defaults a user types, at most this much
# slower than from NetCDF converted with --chunks series.
DEFAULT_SERIES_GOAL = 2.0


def default_series(args, files, head):
    # (e) A point and a 200 x 200 box through every step of up to 16 days:
    # open_mfdataset with no chunks given (the engine's preferred chunks),
    # beside the same days converted with --chunks series, each opened afresh
    # in every round, rounds interleaved; medians.
    import xarray as xr

    from mizorel.convert import convert

    days = files[: min(16, len(files))]
    work = os.path.dirname(files[0])
    netcdf = os.path.join(work, "default-series.nc")
    convert(days, netcdf, workers=8, log=lambda text: None, chunks="series", overwrite=True)
    row, col = head.ny // 3, head.nx // 3
    side = min(200, head.nx // 2, head.ny // 2)
    picks = {"point": dict(lat=row, lon=col),
             "box": dict(lat=slice(row, row + side), lon=slice(col, col + side))}
    opens = {"engine": lambda: xr.open_mfdataset(days, engine="mizorel"),
             "netcdf": lambda: xr.open_dataset(netcdf)}
    seconds = {(what, source): [] for what in picks for source in opens}
    for _ in range(1 if args.small else 3):
        for what, pick in picks.items():
            for source, opener in opens.items():
                ds = opener()
                start = time.perf_counter()
                ds.rain.isel(**pick).values
                seconds[what, source].append(time.perf_counter() - start)
                if source == "netcdf":  # the engine's multi-file Dataset holds no closer
                    ds.close()
    os.unlink(netcdf)
    print(f"| series over {len(days)} days ({48 * len(days)} steps), fresh opens | engine defaults, s | NetCDF "
          "--chunks series, s | ratio |\n|---|---:|---:|---:|")
    for what in picks:
        engine, ours = statistics.median(seconds[what, "engine"]), statistics.median(seconds[what, "netcdf"])
        name = "a point" if what == "point" else f"a {side} × {side} box"
        print(f"| {name} | {engine:.2f} | {ours:.2f} | {engine / ours:.1f} |")
        args.goal_lines.append((f"xarray: {name}'s series over {len(days)} days, open_mfdataset defaults vs NetCDF "
                                "--chunks series", f"{engine / ours:.1f} ×", f"≤ {DEFAULT_SERIES_GOAL:.0f} ×",
                                "yes" if engine <= DEFAULT_SERIES_GOAL * ours else "no",
                                f"{engine:.2f} s against {ours:.2f} s, medians of interleaved fresh opens; "
                                f"{engine / (48 * len(days)) * 1e3:.2f} ms a step, one dask task each (the floor "
                                "of the default chunks)"))
    print()


def step_map(ds):
    start = time.perf_counter()
    ds.rain.isel(time=len(ds.time) // 2).values
    return time.perf_counter() - start


def conversions(args, files, steps, size, head, env):
    import xarray as xr

    work = os.path.dirname(files[0])
    # (b) The month to Zarr, on a LocalCluster started beforehand (as
    # --scheduler joins one) the way the command starts its own, and as the
    # whole command with --workers N.
    import numcodecs
    from distributed import Client

    from mizorel.convert import convert
    from mizorel.runner import local_cluster

    results = []
    out = os.path.join(work, "month.zarr")
    netcdf = os.path.join(work, "month.nc")
    worker_counts = [int(w) for w in args.workers.split(",")]
    most, fewest = max(worker_counts), min(worker_counts)
    zarr_bytes = netcdf_bytes = 0
    quiet = lambda text: None  # noqa: E731
    seconds_of = {}
    for workers in worker_counts:
        with local_cluster(workers) as cluster:
            for kind, path in (("Zarr", out), ("NetCDF", netcdf)):
                if os.path.exists(netcdf) and kind == "NetCDF":
                    os.unlink(netcdf)
                start = time.perf_counter()
                convert(files, path, scheduler=cluster.scheduler_address, log=quiet, overwrite=True)
                seconds_of[kind, workers] = time.perf_counter() - start
                if kind == "Zarr":
                    zarr_bytes = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(out) for f in fs)
                    shutil.rmtree(out, ignore_errors=True)
                else:
                    netcdf_bytes = os.path.getsize(netcdf)
        command = run([sys.executable, "-m", "mizorel", "convert", *files, "-o", out, "--workers",
                       str(workers)], env)
        shutil.rmtree(out, ignore_errors=True)
        results.append(("Zarr", f"mizorel convert, RAP files -> Zarr, {workers} workers", workers, command))
        results.append(("NetCDF", f"mizorel convert, RAP files -> NetCDF, {workers} workers", workers, None))
    for workers in sorted({fewest, most}):
        with local_cluster(workers) as cluster, Client(cluster):
            start = time.perf_counter()
            ds = xr.open_dataset(netcdf, chunks={"time": 48}, mask_and_scale=False)
            compressor = numcodecs.Blosc(cname="zstd", clevel=3, shuffle=numcodecs.Blosc.SHUFFLE)
            ds.to_zarr(out, mode="w", encoding={"rain": {"compressor": compressor}})
            seconds_of["xarray", workers] = time.perf_counter() - start
            shutil.rmtree(out, ignore_errors=True)
        results.append(("xarray", f"xarray, the same cells from NetCDF -> Zarr, {workers} workers", workers, None))
    goals = {"Zarr": 7.0, "NetCDF": 5.0}
    print("| conversion | seconds, cluster running | steps/s | speed-up over 1 worker | seconds of the whole "
          "command | goal |\n|---|---:|---:|---:|---:|---|")
    for kind, name, workers, command in results:
        seconds, one = seconds_of[kind, workers], seconds_of[kind, fewest]
        goal = ""
        if kind in goals and workers == most and fewest == 1:
            goal = f"{most} vs 1 workers {one / seconds:.2f}x (goal >= {goals[kind]:.0f}x)"
            args.goal_lines.append((f"`convert` to {kind}, {most} workers vs 1", f"{one / seconds:.2f} ×",
                                    f"≥ {goals[kind]:.0f} ×", "yes" if one / seconds >= goals[kind] else "no",
                                    f"{len(files)} day files, {seconds:.1f} s against {one:.1f} s"))
        whole = f"{command:.1f}" if command else ""
        print(f"| {name} | {seconds:.1f} | {steps / seconds:.0f} | {one / seconds:.2f} | {whole} | {goal} |")
    print(f"\nRAP files {size / 1e9:.2f} GB; Zarr store (zstd 3, shuffle) {zarr_bytes / 1e9:.2f} GB; "
          f"NetCDF (zlib 4, shuffle) {netcdf_bytes / 1e9:.2f} GB; default chunks; cells "
          f"{steps * head.nx * head.ny * 2 / 1e9:.1f} GB as int16. The whole command includes starting the "
          "interpreter and the cluster.")


if __name__ == "__main__":
    main()
