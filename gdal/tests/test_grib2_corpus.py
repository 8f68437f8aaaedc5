"""Every file of the GRIB2 fuzz seed corpus (sound files of several grids,
bit widths and messages; files damaged just past each check of the reader;
files cut at every section and glued from pieces, all made by the GRIB2
writer) through every front end: the tool's commands, GDAL's driver and
xarray's backend. Under the asan preset the tool, the plugin and the
extension run with AddressSanitizer and UBSan, which abort on any report.
Each front end ends every file with a result or a refusal of its own kind,
never a crash, and they agree: a file the tool's check calls sound gives
the same values through GDAL and xarray (or, of fields on several grids,
is left in part by both), and one it calls damaged is refused by both
where they read its damaged parts.

The seeds are fuzz inputs: a control byte, then the file."""

import concurrent.futures
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal

gdal.UseExceptions()

SEEDS = Path(os.environ.get("MIZOREL_GRIB2_SEEDS", ""))
TOOL = os.environ.get("MIZOREL_TOOL", "")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """{name: path} of every seed's file."""
    if not SEEDS.is_dir() or not any(SEEDS.iterdir()):
        pytest.fail("MIZOREL_GRIB2_SEEDS names no GRIB2 seed corpus")
    d = tmp_path_factory.mktemp("grib2-corpus")
    files = {}
    for seed in sorted(SEEDS.iterdir()):
        path = d / f"{seed.name}.grib2"
        path.write_bytes(seed.read_bytes()[1:])
        files[seed.name] = path
    return files


def _run(*args, cwd=None):
    done = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, errors="replace", cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def _tool_verdict(path, work):
    """The tool's commands on one file: (check's status, its output, the
    failures found)."""
    failures = []
    status, out, err = _run("check", path)
    runs = [("check", status, err)]
    for args in (["count", path], ["info", path], ["export", "--all", path, work / "csv"],
                 ["torap", path, "-o", work / "all.rap"], ["preview", path, "0", work / "p.png"],
                 ["series", "--box-mean", "-90,0,90,360", path]):
        runs.append((args[0], *_run(*args)[::2]))
    for name, code, text in runs:
        # series refuses fields of other quantities in one table as it
        # refuses files of other units: by its usage status, naming the way out.
        if name == "series" and code == 2 and "values in different units cannot go together" in text:
            continue
        if code not in (0, 1) or "Sanitizer" in text or "runtime error" in text:
            failures.append(f"{path.name}: {name} ended with status {code}: {text[-300:]}")
        # A refusal is one line naming the file.
        if code == 1 and text and not all(line.startswith("mizorel: ") for line in text.splitlines()):
            failures.append(f"{path.name}: {name} said more than its refusal: {text[-300:]}")
    return status, out, failures


@pytest.fixture(scope="module")
def verdicts(corpus, tmp_path_factory):
    """{name: (check's status, check's output)} of every file, after the
    tool's other commands met it too (four files at a time)."""
    if not os.path.exists(TOOL):
        pytest.fail("MIZOREL_TOOL names no tool")
    root = tmp_path_factory.mktemp("tool")

    def one(item):
        name, path = item
        work = root / name
        work.mkdir()
        return name, _tool_verdict(path, work)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        found = dict(pool.map(one, corpus.items()))
    failures = [f for _, _, fs in found.values() for f in fs]
    assert not failures, "\n".join(failures[:20])
    return {name: (status, out) for name, (status, out, _) in found.items()}


def test_the_tool_ends_every_file_with_a_verdict(corpus, verdicts):
    sound = [n for n, (status, _) in verdicts.items() if status == 0]
    damaged = [n for n, (status, out) in verdicts.items() if status == 1 and " damaged\n" in out]
    print(f"{len(corpus)} files: {len(sound)} sound, {len(damaged)} with damaged parts, "
          f"{len(corpus) - len(sound) - len(damaged)} refused whole")
    assert sound and damaged
    for name in sound:
        assert verdicts[name][1].endswith(" none damaged\n"), verdicts[name]


def _gdal_bands(path):
    """Every band of the file through GDAL: [array or None where its read
    failed], or None where the file is refused."""
    try:
        ds = gdal.Open(str(path))
    except RuntimeError:
        return None
    # A file of several grids: the bands of each, one grid after the other.
    grids = ds.GetMetadata("SUBDATASETS")
    if ds.RasterCount == 0 and grids:
        bands = []
        for k in range(1, len(grids) // 2 + 1):
            bands += _gdal_bands(grids[f"SUBDATASET_{k}_NAME"]) or [None]
        return bands
    bands = []
    for b in range(1, ds.RasterCount + 1):
        band = ds.GetRasterBand(b)
        try:
            values = band.ReadAsArray().astype(np.float64)
            # A window at the far corner too: it reads the whole part again.
            band.ReadAsArray(ds.RasterXSize - 1, ds.RasterYSize - 1, 1, 1)
        except RuntimeError:
            bands.append(None)
            continue
        nodata = band.GetNoDataValue()
        if nodata is not None:
            values[values == nodata] = np.nan
        bands.append(values)
    return bands


def _xarray_refusal(path):
    """The words of xarray's refusal of the file, or "" where it opens."""
    import xarray as xr

    import mizorel

    try:
        xr.open_dataset(path, engine="mizorel").close()
    except (mizorel.RapFileError, ValueError) as refused:
        return str(refused)
    return ""


def _xarray_steps(path, damaged):
    """Every step of the file through xarray with damaged="fail", "mask" or
    "skip": the array of its values, or the refusal's type."""
    import xarray as xr

    import mizorel

    try:
        with xr.open_dataset(path, engine="mizorel", damaged=damaged) as ds:
            return ds.rain.values.astype(np.float64), ds.attrs.get("damaged_part_indexes")
    except (mizorel.RapFileError, ValueError) as refused:
        return type(refused), None


def test_gdal_and_xarray_read_what_check_calls_sound_and_refuse_the_damage(corpus, verdicts):
    for name, path in corpus.items():
        status, out = verdicts[name]
        bands = _gdal_bands(path)
        strict, _ = _xarray_steps(path, "fail")
        masked, _ = _xarray_steps(path, "mask")
        skipped, _ = _xarray_steps(path, "skip")
        if status == 0:
            # Sound: both read it all alike, or, for a file of fields on
            # several grids (which both read as files of one), both leave
            # fields out.
            assert bands is not None and bands[0] is not None, name
            if isinstance(strict, np.ndarray):
                assert all(b is not None for b in bands), name
                np.testing.assert_array_equal(np.stack(bands), strict, err_msg=name)
                np.testing.assert_array_equal(masked, strict, err_msg=name)
                np.testing.assert_array_equal(skipped, strict, err_msg=name)
            else:
                # xarray's one variable holds one quantity of one grid: a file
                # whose steps hold several quantities, or of several grids
                # (opened one by one with group=), is refused there, and GDAL
                # reads each band as its own; else both leave fields out.
                refusal = _xarray_refusal(path)
                assert ("holds another quantity" in refusal or "choose one with group=" in refusal
                        or any(b is None for b in bands)), (name, strict)
        elif " damaged\n" in out:
            # Some part is damaged: reading all of it whole is refused, and
            # GDAL refuses at least one band where it opens the file.
            assert not isinstance(strict, np.ndarray), name
            if bands is not None and bands:
                assert any(b is None for b in bands) or len(bands) < int(out.rsplit(": ", 1)[1].split()[0]), name
            # Masked, every step of a sound part keeps GDAL's values.
            if isinstance(masked, np.ndarray) and bands is not None and len(bands) == masked.shape[0]:
                for k, band in enumerate(bands):
                    if band is not None and not np.isnan(masked[k]).all():
                        np.testing.assert_array_equal(band, masked[k], err_msg=f"{name} step {k}")
        else:
            # Refused whole by the tool: no front end gives a value.
            assert bands is None or all(b is None for b in bands), name
            assert not isinstance(strict, np.ndarray), name
