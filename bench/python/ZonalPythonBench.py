"""The Python row of the zonal benchmark: mizorel.zonal over the files of
bench/ZonalBench.py (the same 100 basins, days of 1 km files of 48
half-hourly parts and one 2.5 km era file), computed by dask's threaded
scheduler on all cores, against the tool's `mizorel zonal` on all cores:
their times in interleaved rounds (the best of each; the Python one from
the call, xarray and dask imported, and of the process whole), each
process's peak memory over half the files and over all, and whether they
give the same numbers (mean, max and its cell, the fractions; the tool's
CSV against the Dataset).

  ZonalPythonBench.py --build DIR [--small] [--days N] [--runs N] [--dir DIR] [--results FILE]

--small uses the grid ten times coarser and 2 days, as ZonalBench.py
does: it shows that everything works; its figures mean nothing.
"""

import argparse
import csv
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ZonalBench import basins  # noqa: E402  the same basins as the tool's benchmark

# The goal for zonal's memory, which holds for the Python row too:
# no growth with the number of files (beyond the statistics it returns).
MEMORY_GROWTH = 1.10

# Run in a fresh /usr/bin/python3: the Dataset made and computed, timed from
# the call, and its statistics written for the comparison.
SCRIPT = """
import json, resource, sys, time, warnings
import numpy as np
import dask.array, xarray  # imported before the clock starts: the rows say the import apart
import mizorel
out, areas, files = sys.argv[1], sys.argv[2], sys.argv[3:]
start = time.perf_counter()
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    ds = mizorel.zonal(files, areas, unit="mm", period="60", zone="JST").compute()
seconds = time.perf_counter() - start
if out != "-":
    np.savez(out, area=ds.area.values.astype(str), time=ds.time_text.values.astype(str),
             **{name: ds[name].values for name in ("mean", "max", "max_row", "max_col", "valid_fraction",
                                                   "missing_fraction", "masked_fraction", "volume")})
print(json.dumps({"seconds": seconds, "steps": ds.sizes["time"], "areas": ds.sizes["area"]}))
"""


def run(argv, env=None):
    """Runs argv; (seconds, peak resident kB, standard output). Fails loudly
    on a non-zero status."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        process = subprocess.Popen(argv, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if process.returncode != 0:
            sys.exit(f"ZonalPythonBench: {' '.join(argv[:4])} ... failed:\n{err.read().decode(errors='replace')}")
        return seconds, usage.ru_maxrss, out.read().decode()


def tool_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def same_numbers(rows, npz):
    """(whether every line of the tool's CSV is the Dataset's value, the
    largest difference of the means, the lines compared)."""
    import numpy as np

    with np.load(npz, allow_pickle=False) as stored:
        got = {name: stored[name] for name in stored.files}  # an NpzFile reads its member at every access
    areas = {a: k for k, a in enumerate(got["area"])}
    times = {t: k for k, t in enumerate(got["time"])}
    if len(rows) != len(areas) * len(times):
        return False, math.inf, len(rows)
    worst = 0.0
    ok = True
    for row in rows:
        a, t = areas.get(row["area"]), times.get(row["time"])
        if a is None or t is None:
            return False, math.inf, len(rows)
        for column, name, tolerance in [("mean [mm]", "mean", 5e-4), ("max [mm]", "max", 5e-2),
                                        ("max_row", "max_row", 0), ("max_col", "max_col", 0),
                                        ("valid_fraction", "valid_fraction", 5e-7),
                                        ("missing_fraction", "missing_fraction", 5e-7),
                                        ("masked_fraction", "masked_fraction", 5e-7),
                                        ("volume_m3", "volume", 5e-1)]:
            value = float(got[name][a, t])
            if not row.get(column):
                ok = ok and math.isnan(value)
                continue
            difference = abs(value - float(row[column]))
            ok = ok and difference <= tolerance + 1e-6 * abs(float(row[column]))
            if name == "mean":
                worst = max(worst, difference)
    return ok, worst, len(rows)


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
    build = os.path.abspath(args.build)
    tool = os.path.join(build, "tools/mizorel/mizorel")
    rapgen = os.path.join(build, "tools/rapwriter/mizorel_rapgen")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), OPENBLAS_NUM_THREADS="1")
    work = tempfile.mkdtemp(prefix="zonal-python-bench-", dir=args.dir)
    try:
        # The files of bench/ZonalBench.py.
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
        zonal = [tool, "zonal", "--areas", areas, "--unit", "mm", "--period", "60", "--zone", "JST"]
        python = ["/usr/bin/python3", "-c", SCRIPT]

        # The numbers, once, untimed.
        csv_path, npz_path = os.path.join(work, "tool.csv"), os.path.join(work, "python.npz")
        run([*zonal, "-o", csv_path, *files])
        run([*python, npz_path, areas, *files], env)
        same, worst, lines = same_numbers(tool_rows(csv_path), npz_path)

        # Interleaved rounds on the loaded machine: the ratio is what counts.
        load = open("/proc/loadavg").read().split()[:3]
        tool_s, python_s, python_inside, tool_kb, python_kb = [], [], [], 0, 0
        for _ in range(args.runs):
            seconds, kb, _ = run([*zonal, "-o", os.devnull, *files])
            tool_s.append(seconds)
            tool_kb = max(tool_kb, kb)
            seconds, kb, out = run([*python, "-", areas, *files], env)
            python_s.append(seconds)
            python_inside.append(json.loads(out.strip().splitlines()[-1])["seconds"])
            python_kb = max(python_kb, kb)
        half = files[: max(1, len(files) // 2)]
        _, python_half_kb, _ = run([*python, "-", areas, *half], env)
        load_end = open("/proc/loadavg").read().split()[:3]
        tool_best, python_best, inside_best = min(tool_s), min(python_s), min(python_inside)

        cells = "256 x 336" if args.small else "2560 x 3360"
        print(f"zonal from Python: {len(files)} files ({args.days} days of {cells} cells, 48 parts each, and a "
              f"2.5 km era file), 100 basins, all cores; load {' '.join(load)} -> {' '.join(load_end)}",
              file=sys.stderr)
        print(f"  the tool's zonal           {tool_best:8.3f} s, peak {tool_kb / 1024:.1f} MB", file=sys.stderr)
        print(f"  mizorel.zonal().compute()  {inside_best:8.3f} s from the call, {inside_best / tool_best:.2f} x the "
              f"tool ({python_best:.3f} s, {python_best / tool_best:.2f} x, the process whole), peak {python_kb / 1024:.1f} MB "
              f"({python_half_kb / 1024:.1f} MB over {len(half)} files)", file=sys.stderr)
        print(f"  same numbers               {'yes' if same else 'NO'} ({lines} lines; means within "
              f"{worst:.1e})", file=sys.stderr)
        if args.results:
            rows = [
                ("`mizorel.zonal` gives the numbers of `zonal`", "same" if same else "differ",
                 "the same numbers", same, f"{lines} lines of the tool's CSV against the Dataset; means within "
                 f"{worst:.1e} (the CSV's 3 decimals)"),
                ("`mizorel.zonal` against `zonal`, 100 basins, all cores", f"{inside_best / tool_best:.2f}x",
                 "printed", True, f"{inside_best:.2f} s from the call (xarray and dask imported) against the "
                 f"tool's process, {tool_best:.2f} s; the Python process whole {python_best:.2f} s "
                 f"({python_best / tool_best:.2f}x); {len(files)} files, interleaved rounds, load {' '.join(load)}"),
                ("`mizorel.zonal` peak memory, all files against half",
                 f"{python_kb / max(python_half_kb, 1):.2f}x", f"<= {MEMORY_GROWTH}x",
                 python_kb <= MEMORY_GROWTH * python_half_kb,
                 f"{python_half_kb / 1024:.0f} MB over {len(half)} files, {python_kb / 1024:.0f} MB over "
                 f"{len(files)}; the tool {tool_kb / 1024:.0f} MB"),
            ]
            with open(args.results + ".part", "w") as out:
                for measure, result, goal, met, detail in rows:
                    out.write(f"{measure}\t{result}\t{goal}\t{'yes' if met else 'no'}\t{detail}\n")
            os.replace(args.results + ".part", args.results)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
