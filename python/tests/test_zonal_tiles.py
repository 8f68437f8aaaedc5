"""zonal over GRIB2 files of tiles: each step is the mosaic of its tiles, the
tool and mizorel.zonal agree, and both agree with a reference written here
(the file split into its messages, each field read alone and laid on the
mosaic by its cells' coordinates, multiplied by the weights file's
weights). A damaged tile costs its own cells only: masked, or left out
with "skip"; "fail" stops. Two grids holding one time need a choice."""

import csv
import io
import os
import subprocess
import warnings

import numpy as np
import pytest
import xarray as xr

import mizorel

TOOL = os.path.join(os.environ.get("MIZOREL_BUILD_DIR", ""), "tools", "mizorel", "mizorel")
# Over the 1 km lattice fixture (64 x 48 cells from 47.996 N, 118.006 E):
# one area across the four tiles' corner, one inside the first tile, two
# over the southern edge (the south-west one over the disagreeing tile).
CIRCLES = [(47.80, 118.40, 8.0, "corner"), (47.95, 118.10, 3.0, "first"), (47.62, 118.60, 6.0, "edge"),
           (47.63, 118.20, 6.0, "southwest")]
CIRCLE_ARGS = [a for lat, lon, km, name in CIRCLES for a in ("--circle", f"{lat},{lon},{km},{name}")]
STATS = [("mean [mm/h]", "mean"), ("max [mm/h]", "max"), ("max_row", "max_row"), ("max_col", "max_col"),
         ("valid_area_m2", "valid_area"), ("valid_fraction", "valid_fraction"),
         ("missing_fraction", "missing_fraction"), ("masked_fraction", "masked_fraction")]


def run_tool(*args, status=(0,)):
    run = subprocess.run([TOOL, *[str(a) for a in args]], capture_output=True, text=True)
    assert run.returncode in status, run.stderr
    return run


def messages(path):
    """Each field of the file as a GRIB2 message of its own: a message's
    sections 0 to 2, then the sections 3 to 7 that make the field (a
    message may repeat 3 to 7, or 4 to 7, once for each field)."""
    data, out, at = open(path, "rb").read(), [], 0
    while at < len(data):
        assert data[at:at + 4] == b"GRIB"
        length = int.from_bytes(data[at + 8:at + 16], "big")
        head, held, k = [], {}, at + 16
        while data[k:k + 4] != b"7777":
            size, number = int.from_bytes(data[k:k + 4], "big"), data[k + 4]
            section = data[k:k + size]
            if number < 3:
                head.append(section)
            else:
                held[number] = section
            if number == 7:
                body = b"".join(head + [held[n] for n in (3, 4, 5, 6, 7)]) + b"7777"
                out.append(data[at:at + 8] + (16 + len(body)).to_bytes(8, "big") + body)
            k += size
        at += length
    return out


def fields(path, tmp_path):
    """Each field read alone: (time, values with NaN missing, lat centres, lon centres)."""
    out = []
    for k, message in enumerate(messages(path)):
        alone = tmp_path / f"field{k}.grib2"
        alone.write_bytes(message)
        with xr.open_dataset(alone, engine="mizorel") as ds:
            out.append((ds.time.values[0], ds.rain.values[0].astype(np.float64), ds.lat.values, ds.lon.values))
    return out


def mosaics(tiles, dlat=1 / 120, dlon=0.0125):
    """{time: (values, masked)} over the union of the tiles. A tile that
    disagrees with an earlier tile of its time where both have a value is
    damaged: left out, its cells that no sound tile covers masked."""
    north = max(t[2].max() for t in tiles)
    west = min(t[3].min() for t in tiles)
    rows = int(round((north - min(t[2].min() for t in tiles)) / dlat)) + 1
    cols = int(round((max(t[3].max() for t in tiles) - west) / dlon)) + 1
    out = {}
    for time in sorted({t[0] for t in tiles}):
        values = np.full((rows, cols), np.nan)
        sound = np.zeros((rows, cols), bool)
        hurt = np.zeros((rows, cols), bool)
        damaged = 0
        for t, v, lat, lon in tiles:
            if t != time:
                continue
            r = np.rint((north - lat) / dlat).astype(int)
            c = np.rint((lon - west) / dlon).astype(int)
            here = values[np.ix_(r, c)]
            both = ~np.isnan(here) & ~np.isnan(v)
            if (here[both] != v[both]).any():
                hurt[np.ix_(r, c)] = True
                damaged += 1
                continue
            sound[np.ix_(r, c)] = True
            values[np.ix_(r, c)] = np.where(np.isnan(here), v, here)
        out[time] = (values, hurt & ~sound, damaged)
    return out


def read_weights(path):
    totals, cells = {}, {}
    for line in open(path):
        f = line.rstrip("\n").split(",")
        if f[0] == "#area_total" and f[1] != "name":
            totals[f[1]] = float(f[3])
        elif not line.startswith("#") and f[0] != "area":
            cells.setdefault(f[0], []).append((int(f[2]), int(f[3]), float(f[6])))
    return totals, cells


def reference(values, masked, cells, total, skip):
    """One area's statistics at one step from the expanded mosaic."""
    inside = sum(w for *_, w in cells)
    valid = [(r, c, w, values[r, c]) for r, c, w in cells if not np.isnan(values[r, c]) and w > 0]
    masked_m2 = 0.0 if skip else sum(w for r, c, w in cells if masked[r, c])
    valid_m2 = sum(w for *_, w, _ in valid)
    out = dict(mean=np.nan, max=np.nan, max_row=np.nan, max_col=np.nan, valid_area=valid_m2,
               valid_fraction=valid_m2 / total, missing_fraction=(inside - valid_m2 - masked_m2) / total,
               masked_fraction=masked_m2 / total)
    if valid:
        best = max(v for *_, v in valid)
        r, c = min((r, c) for r, c, _, v in valid if v == best)
        out.update(mean=sum(w * v for *_, w, v in valid) / valid_m2, max=best, max_row=r, max_col=c)
    return out


CASES = [
    # name, writer's options, damaged
    ("tiles overlapping, in reverse order", ["--overlap", 4, "--tile-order", "reverse"], "fail"),
    ("a gap", ["--gap", 1, "--tile-order", "interleaved"], "fail"),
    ("a tile that disagrees, masked", ["--overlap", 4, "--disagree", 2], "mask"),
    ("a tile that disagrees, left out", ["--overlap", 4, "--disagree", 2], "skip"),
]


@pytest.mark.parametrize("name,options,damaged", CASES, ids=[c[0] for c in CASES])
def test_each_step_is_the_mosaic_of_its_tiles(tmp_path, gribgen, name, options, damaged):
    path = gribgen(tmp_path / "tiled.grib2", "--lattice", "1km", "--tile", 40, *options)
    run_tool("weights", *CIRCLE_ARGS, "--grid", path, "-o", tmp_path / "w.csv")
    totals, cells = read_weights(tmp_path / "w.csv")
    tool = run_tool("zonal", *CIRCLE_ARGS, "--damaged", damaged, path)
    rows = list(csv.DictReader(io.StringIO(tool.stdout)))
    assert rows == list(csv.DictReader(io.StringIO(
        run_tool("zonal", "--weights", tmp_path / "w.csv", "--damaged", damaged, path).stdout)))
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        ds = mizorel.zonal(path, circles=CIRCLES, damaged=damaged).compute()
    notes = " | ".join(str(w.message) for w in said)

    steps = mosaics(fields(path, tmp_path))
    assert len(ds.time) == len(steps) == 3 and len(rows) == 3 * len(CIRCLES)
    hurt = sum(d for *_, d in steps.values())
    assert (hurt > 0) == ("disagree" in name)
    assert tool.stderr.count("disagree") == notes.count("disagree") == hurt
    names = [c[3] for c in CIRCLES]
    for row in rows:
        a = names.index(row["area"])
        t = [str(x)[:16] for x in ds.time_text.values].index(row["time"][:16])
        for column, key in STATS:
            expected = float(row[column]) if row[column] else np.nan
            np.testing.assert_allclose(ds[key].values[a, t], expected, atol=5e-3 if "mean" in column else 5e-2,
                                       rtol=1e-6, err_msg=f"{name}: {row['area']} {row['time']} {column}")
    seen = set()
    for t, (values, masked, _) in enumerate(steps.values()):
        for a, area in enumerate(names):
            want = reference(values, masked, cells.get(area, []), totals[area], damaged == "skip")
            for key, value in want.items():
                np.testing.assert_allclose(ds[key].values[a, t], value, rtol=1e-9, atol=1e-9,
                                           err_msg=f"{name}: {area} step {t} {key}")
            seen.add(("missing" if want["missing_fraction"] > 0 else "whole",
                      "masked" if want["masked_fraction"] > 0 else "read"))
    if damaged == "mask":
        assert ("missing", "masked") in seen or ("whole", "masked") in seen, seen


def test_the_same_cells_as_one_field_a_step(tmp_path, gribgen):
    tiled = gribgen(tmp_path / "tiled.grib2", "--lattice", "1km", "--tile", 40, "--overlap", 4)
    whole = gribgen(tmp_path / "whole.grib2", "--lattice", "1km")
    assert run_tool("zonal", *CIRCLE_ARGS, tiled).stdout == run_tool("zonal", *CIRCLE_ARGS, whole).stdout
    # Totals per cell over the mosaics: hourly amounts, three-hour windows.
    tiled = gribgen(tmp_path / "hours.grib2", "--lattice", "1km", "--tile", 40, "--overlap", 4, "--fields", 6,
                    "--step", 60, "--amount")
    whole = gribgen(tmp_path / "hours1.grib2", "--lattice", "1km", "--fields", 6, "--step", 60, "--amount")
    totals = run_tool("zonal", *CIRCLE_ARGS, "--total", "3h", tiled).stdout
    assert totals == run_tool("zonal", *CIRCLE_ARGS, "--total", "3h", whole).stdout
    assert "corner,2015-07-01T12:00+09:00,1" in totals


def test_a_damaged_tile_fails_the_run_with_fail_and_by_default(tmp_path, gribgen):
    path = gribgen(tmp_path / "tiled.grib2", "--lattice", "1km", "--tile", 40, "--overlap", 4, "--disagree", 2)
    failed = run_tool("zonal", *CIRCLE_ARGS, "--damaged", "fail", path, status=(1,))
    assert "part 2 (2015-07-01T00:00Z)" in failed.stderr and failed.stdout.count("\n") <= 1
    default = run_tool("zonal", *CIRCLE_ARGS, path, status=(1,))
    assert default.stdout == run_tool("zonal", *CIRCLE_ARGS, "--damaged", "mask", path).stdout
    with pytest.raises(mizorel.ReaderError if hasattr(mizorel, "ReaderError") else Exception, match="part 2"):
        mizorel.zonal(path, circles=CIRCLES, damaged="fail").compute()


def test_two_grids_at_one_time_need_a_choice(tmp_path, gribgen):
    fine = gribgen(tmp_path / "fine.grib2", "--lattice", "250m", "--tile", 40)
    coarse = gribgen(tmp_path / "coarse.grib2", "--lattice", "1km", "--tile", 40)
    both = tmp_path / "both.grib2"
    both.write_bytes(open(fine, "rb").read() + open(coarse, "rb").read())
    refused = run_tool("zonal", *CIRCLE_ARGS, both, status=(2,))
    assert "holds grid1 and grid2 at 2015-07-01T00:00Z" in refused.stderr and "--grid gridN" in refused.stderr
    with pytest.raises(ValueError, match='grid="gridN"'):
        mizorel.zonal(str(both), circles=CIRCLES)
    for grid, alone in [("grid1", fine), ("grid2", coarse)]:
        chosen = run_tool("zonal", *CIRCLE_ARGS, "--grid", grid, both).stdout
        assert chosen == run_tool("zonal", *CIRCLE_ARGS, alone).stdout
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ds = mizorel.zonal(str(both), circles=CIRCLES, grid=grid).compute()
            alone_ds = mizorel.zonal(alone, circles=CIRCLES).compute()
        np.testing.assert_array_equal(ds["mean"].values, alone_ds["mean"].values)
    assert "holds grid1 to grid2" in run_tool("zonal", *CIRCLE_ARGS, "--grid", "grid3", both, status=(2,)).stderr


def test_a_nowcast_of_two_grids_reads_each_step_on_its_own_grid(tmp_path, gribgen):
    # 250 m steps up to 10 minutes ahead, 1 km after: one line a step.
    path = gribgen(tmp_path / "nowcast.grib2", "--lattice", "250m", "--tile", 40, "--coarse-from", 20)
    rows = list(csv.DictReader(io.StringIO(run_tool("zonal", "--circle", "47.95,118.1,2,c", path).stdout)))
    assert [r["time"] for r in rows] == ["2015-07-01T00:00Z", "2015-07-01T00:10Z", "2015-07-01T00:20Z"]
    # The 250 m steps on the eighth-mesh codes, the 1 km step on the third mesh.
    assert [len(r["max_mesh_code"]) for r in rows] == [10, 10, 8]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = mizorel.zonal(path, circles=[(47.95, 118.1, 2.0, "c")]).compute()
    np.testing.assert_allclose(ds["mean"].values[0], [float(r["mean [mm/h]"]) for r in rows], atol=5e-4)
