"""mizorel.zonal runs the tool's engine: the same numbers as `mizorel zonal`
and as a weights file read back, over RAP and GRIB2 files mixed, and a
Dataset only as engine="mizorel" opens it."""

import csv
import io
import json
import os
import subprocess

import numpy as np
import pytest
import xarray as xr

import mizorel

TOOL = os.path.join(os.environ.get("MIZOREL_BUILD_DIR", ""), "tools", "mizorel", "mizorel")
GRID = ["--nx", 40, "--ny", 30]  # 47.6 to 48.0 N, 118.0 to 118.5 E


@pytest.fixture
def inputs(tmp_path, rapgen, gribgen):
    rap = rapgen(tmp_path / "a.rap", *GRID, "--parts", 3)
    grib = gribgen(tmp_path / "b.grib2", *GRID, "--fields", 2, "--reference", "2015-07-01T01:30", "--step", 30,
                   "--first-step", 3)
    areas = tmp_path / "areas.geojson"
    ring = [[118.05, 47.95], [118.30, 47.97], [118.42, 47.80], [118.20, 47.70], [118.05, 47.95]]
    edge = [[117.9, 47.9], [118.1, 47.9], [118.1, 47.85], [117.9, 47.9]]
    areas.write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": "basin"}, "geometry": {"type": "Polygon", "coordinates": [ring]}},
        {"type": "Feature", "properties": {"name": "edge"}, "geometry": {"type": "Polygon", "coordinates": [edge]}},
    ]}))
    return rap, grib, str(areas)


def tool_rows(*args):
    run = subprocess.run([TOOL, "zonal", *args], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return list(csv.DictReader(io.StringIO(run.stdout)))


DECLARED = ["--unit", "mm/h", "--zone", "UTC"]


def number(text):
    return float(text) if text else np.nan


def test_the_tool_the_function_and_the_weights_file_agree(inputs, tmp_path):
    rap, grib, areas = inputs
    with pytest.warns(UserWarning, match="'edge': .* % of it lies outside the grid"):
        ds = mizorel.zonal([grib, rap], areas, unit="mm/h@*.rap", zone="UTC@*.rap")
    assert ds["mean"].dims == ("area", "time") and list(ds.area.values) == ["basin", "edge"]
    assert ds["mean"].attrs["units"] == "mm/h" and ds.volume.attrs["units"] == "m3"
    rows = tool_rows("--areas", areas, *DECLARED, rap, grib)
    subprocess.run([TOOL, "weights", "--areas", areas, "--grid", rap, grib, "-o", str(tmp_path / "w.csv")],
                   check=True, capture_output=True)
    again = tool_rows("--weights", str(tmp_path / "w.csv"), *DECLARED, rap, grib)
    assert again == rows
    assert len(rows) == 2 * 5
    for row in rows:
        a = list(ds.area.values).index(row["area"])
        t = list(ds.time_text.values).index(row["time"])
        np.testing.assert_allclose(number(row["mean [mm/h]"]), ds["mean"].values[a, t], atol=5e-4)
        np.testing.assert_allclose(number(row["max [mm/h]"]), ds["max"].values[a, t], atol=5e-2)
        np.testing.assert_array_equal([number(row["max_row"]), number(row["max_col"])],
                                      [ds.max_row.values[a, t], ds.max_col.values[a, t]])
        for name in ("valid_fraction", "missing_fraction", "masked_fraction"):
            np.testing.assert_allclose(float(row[name]), ds[name].values[a, t], atol=5e-7)
    assert not np.isnan(ds["mean"].values[0]).any()  # the basin lies where the field is observed
    # In time order, RAP and GRIB2 mixed.
    assert list(ds.time_text.values) == ["2015-07-01T00:00Z", "2015-07-01T00:30Z", "2015-07-01T01:00Z",
                                         "2015-07-01T01:30Z", "2015-07-01T02:00Z"]


def test_a_dataset_of_the_engine_is_reopened_and_any_other_refused(inputs):
    rap, _, areas = inputs
    opened = xr.open_dataset(rap, engine="mizorel", unit="mm/h", zone="UTC")
    with pytest.warns(UserWarning):
        whole = mizorel.zonal(rap, areas, unit="mm/h", zone="UTC")
        some = mizorel.zonal(opened.isel(time=[1, 2]), areas, unit="mm/h", zone="UTC")
    np.testing.assert_array_equal(some["mean"].values, whole["mean"].values[:, 1:])
    with pytest.raises(ValueError, match="engine=\"mizorel\""):
        mizorel.zonal(xr.Dataset({"rain": ("time", [1.0])}), areas)
