#!/usr/bin/env python3
"""The Python package's benchmark, on a month of 1 km day files made by
mizorel_rapgen (31 files of 48 half-hourly parts, 2560 x 3360 cells, 1.5 GB;
day d starts its rain field at step (d - 1) % 8, so the days differ and all
hold the field's storms, which die out after a day or so of steps):

(a) one time step read through xarray, against the C++ reader alone
    (mizorel_decode_time: open, load and decode one part);
(b) python3 -m mizorel convert of the month to Zarr with 1, 2, 4 and 8
    worker processes, and the same cells converted from NetCDF to Zarr by
    xarray on the same kind of LocalCluster.

    /usr/bin/python3 bench/python/PythonBench.py [--build build/native] [--days N]
        [--workers 1,2,4,8] [--dir /dev/shm] [--keep] [--small]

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

XARRAY_FROM_NETCDF = """
import sys, logging, numcodecs, xarray as xr
from distributed import Client, LocalCluster
source, out, workers = sys.argv[1], sys.argv[2], int(sys.argv[3])
if __name__ == "__main__":
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster):
        ds = xr.open_dataset(source, chunks={"time": 1}, mask_and_scale=False)
        compressor = numcodecs.Blosc(cname="zstd", clevel=3, shuffle=numcodecs.Blosc.SHUFFLE)
        ds.to_zarr(out, mode="w", encoding={"rain": {"compressor": compressor}})
"""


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
    parser.add_argument("--only", choices=["a", "b"], help="only the one time step (a) or the conversions (b)")
    args = parser.parse_args()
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

        if args.only != "b":
            one_step(args, picks_from(files), decode_time)
        if args.only != "a":
            conversions(args, files, steps, size, head, env)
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
    print("| one time step | ms (median) | / C++ into a new array | / C++ warm |\n|---|---:|---:|---:|")
    for name, ms in rows:
        print(f"| {name} | {ms:.1f} | {ms / new_array:.2f} | {ms / warm:.2f} |")
    print()


def conversions(args, files, steps, size, head, env):
    import xarray as xr

    work = os.path.dirname(files[0])
    # (b) The month to Zarr, on a LocalCluster started beforehand (as
    # --scheduler joins one), and as the whole command with --workers N.
    import logging

    import numcodecs
    from distributed import Client, LocalCluster

    from mizorel.convert import convert

    results = []
    out = os.path.join(work, "month.zarr")
    netcdf = os.path.join(work, "month.nc")
    worker_counts = [int(w) for w in args.workers.split(",")]
    most = max(worker_counts)
    zarr_bytes = 0
    quiet = lambda text: None  # noqa: E731
    for workers in worker_counts:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                          silence_logs=logging.ERROR) as cluster:
            shutil.rmtree(out, ignore_errors=True)
            start = time.perf_counter()
            convert(files, out, scheduler=cluster.scheduler_address, log=quiet)
            joined = time.perf_counter() - start
            zarr_bytes = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(out) for f in fs)
            shutil.rmtree(out, ignore_errors=True)
            if workers == most:
                start = time.perf_counter()
                convert(files, netcdf, scheduler=cluster.scheduler_address, log=quiet)
                netcdf_seconds = time.perf_counter() - start
        command = run([sys.executable, "-m", "mizorel", "convert", *files, "--to", out, "--workers",
                       str(workers)], env)
        shutil.rmtree(out, ignore_errors=True)
        results.append((f"mizorel convert, RAP files -> Zarr, {workers} workers", joined, command))
    for workers in sorted({1, most}):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                          silence_logs=logging.ERROR) as cluster, Client(cluster):
            start = time.perf_counter()
            ds = xr.open_dataset(netcdf, chunks={"time": 1}, mask_and_scale=False)
            compressor = numcodecs.Blosc(cname="zstd", clevel=3, shuffle=numcodecs.Blosc.SHUFFLE)
            ds.to_zarr(out, mode="w", encoding={"rain": {"compressor": compressor}})
            joined = time.perf_counter() - start
            shutil.rmtree(out, ignore_errors=True)
        command = run([sys.executable, "-c", XARRAY_FROM_NETCDF, netcdf, out, str(workers)], env)
        shutil.rmtree(out, ignore_errors=True)
        results.append((f"xarray, the same cells from NetCDF -> Zarr, {workers} workers", joined, command))
    one = results[0][1]
    print("| conversion of the month | seconds, cluster running | steps/s | speed-up over 1 worker "
          "| seconds of the whole command |\n|---|---:|---:|---:|---:|")
    for name, joined, command in results:
        print(f"| {name} | {joined:.1f} | {steps / joined:.0f} | {one / joined:.2f} | {command:.1f} |")
    print(f"\nRAP files {size / 1e9:.2f} GB; Zarr store (zstd 3, shuffle) {zarr_bytes / 1e9:.2f} GB; "
          f"NetCDF (zlib 4, shuffle) {os.path.getsize(netcdf) / 1e9:.2f} GB, written by mizorel convert in "
          f"{netcdf_seconds:.1f} s with {most} workers; cells {steps * head.nx * head.ny * 2 / 1e9:.1f} GB "
          "as int16. The whole command includes starting the interpreter and the cluster.")


if __name__ == "__main__":
    main()
