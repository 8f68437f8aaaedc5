"""The .aux.xml file beside a RAP file: the file's own items always come from
the file, what the user sets persists, and statistics of other bytes or
other open options are not taken."""
import os
import shutil
import subprocess

import pytest
from osgeo import gdal

gdal.UseExceptions()
RAPGEN = os.environ["MIZOREL_RAPGEN"]


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """Two files of the same size whose times differ: a from 2015-07-01T00:00,
    b from 2016-08-02T06:00, three half-hourly parts each."""
    d = tmp_path_factory.mktemp("pam")
    a, b = d / "a.RAP", d / "b.RAP"
    subprocess.run([RAPGEN, "--nx", "40", "--ny", "30", "--parts", "3", "--start", "2015-07-01T00:00", str(a)], check=True)
    subprocess.run([RAPGEN, "--nx", "40", "--ny", "30", "--parts", "3", "--start", "2016-08-02T06:00", str(b)], check=True)
    assert a.stat().st_size == b.stat().st_size
    return a, b


def tool(*args):
    return subprocess.run(list(args), capture_output=True, text=True, check=True).stdout


def times(path, options=()):
    ds = gdal.OpenEx(str(path), open_options=list(options))
    return [ds.GetRasterBand(i).GetMetadataItem("time") for i in range(1, 4)], \
           [ds.GetRasterBand(i).GetDescription() for i in range(1, 4)], ds.GetMetadataItem("NETCDF_DIM_time_VALUES")


def minutes(start_year_month_day_hour, step=30):
    # Minutes since 1970 of the files' clock: days by the calendar, then the hours.
    import datetime
    first = datetime.datetime(*start_year_month_day_hour)
    base = int((first - datetime.datetime(1970, 1, 1)).total_seconds() // 60)
    return "{%s}" % ",".join(str(base + k * step) for k in range(3))


B_TIMES = ["2016-08-02T06:00", "2016-08-02T06:30", "2016-08-02T07:00"]


@pytest.mark.parametrize("first_step", [["gdalinfo", "-stats"], ["gdalinfo", "-hist"], ["gdaladdo", "-ro"]])
def test_a_replaced_file_shows_its_own_times(pair, tmp_path, first_step):
    a, b = pair
    d = tmp_path / "d.RAP"
    shutil.copyfile(a, d)
    args = first_step + [str(d)] + (["2"] if first_step[0] == "gdaladdo" else [])
    tool(*args)
    assert (tmp_path / "d.RAP.aux.xml").exists() or first_step[0] == "gdaladdo"
    shutil.copyfile(b, d)
    info = tool("gdalinfo", "-json", str(d))
    assert "2015-07" not in info
    band_times, descriptions, values = times(d)
    assert band_times == descriptions == B_TIMES
    assert values == minutes((2016, 8, 2, 6))
    # The statistics of a's cells are not b's.
    ds = gdal.Open(str(d))
    assert ds.GetRasterBand(1).GetMetadataItem("STATISTICS_MEAN") is None
    ds = None
    nc = tmp_path / "d.nc"
    tool("gdal_translate", "-q", "-of", "netCDF", str(d), str(nc))
    assert gdal.Open(str(nc)).GetMetadataItem("NETCDF_DIM_time_VALUES") == values


def test_options_and_statistics_follow_the_open(pair, tmp_path):
    a, b = pair
    d = tmp_path / "d.RAP"
    shutil.copyfile(a, d)
    jst = ["ZONE=JST"]
    firsts = []
    for _ in range(2):
        tool("gdalinfo", "-stats", "-oo", "ZONE=JST", str(d))
        nc = tmp_path / "d.nc"
        tool("gdal_translate", "-q", "-of", "netCDF", "-oo", "ZONE=JST", str(d), str(nc))
        firsts.append(gdal.Open(str(nc)).GetMetadataItem("NETCDF_DIM_time_VALUES"))
    # JST: 9 hours before the stamps, in UTC.
    assert firsts == [minutes((2015, 6, 30, 15))] * 2
    # Opened without the zone: the file's clock, no UTC units.
    ds = gdal.Open(str(d))
    assert ds.GetMetadataItem("NETCDF_DIM_time_VALUES") == minutes((2015, 7, 1, 0))
    assert ds.GetMetadataItem("time#units") == "minutes since 1970-01-01 00:00:00"
    # Statistics written under ZONE=JST: kept for the same options, not for others.
    assert ds.GetRasterBand(1).GetMetadataItem("STATISTICS_MEAN") is None
    ds = gdal.OpenEx(str(d), open_options=jst)
    assert ds.GetRasterBand(1).GetMetadataItem("STATISTICS_MEAN") is not None
    assert ds.GetMetadataItem("time#units") == "minutes since 1970-01-01 00:00:00 UTC"
    # The unit follows UNIT=, never the sidecar.
    tool("gdalinfo", "-stats", "-oo", "UNIT=0.1 mm/h", str(d))
    declared = gdal.OpenEx(str(d), open_options=["UNIT=0.1 mm/h"])
    assert declared.GetRasterBand(1).GetScale() == pytest.approx(0.1)
    plain = gdal.Open(str(d))
    band = plain.GetRasterBand(1)
    assert band.GetScale() == 1.0 and band.GetUnitType() == "" and band.GetMetadataItem("unit") is None


def test_what_the_user_sets_persists(pair, tmp_path):
    a, b = pair
    d = tmp_path / "d.RAP"
    shutil.copyfile(a, d)
    ds = gdal.Open(str(d))
    band = ds.GetRasterBand(2)
    band.SetDescription("the storm's peak")
    band.SetMetadataItem("note", "checked by hand")
    table = gdal.ColorTable()
    table.SetColorEntry(1, (0, 0, 255, 255))
    band.SetColorTable(table)
    ds.SetMetadataItem("project", "typhoon 7")
    ds = None
    ds = gdal.Open(str(d))
    band = ds.GetRasterBand(2)
    assert band.GetDescription() == "the storm's peak"
    assert band.GetMetadataItem("note") == "checked by hand"
    assert band.GetColorTable().GetColorEntry(1) == (0, 0, 255, 255)
    assert ds.GetMetadataItem("project") == "typhoon 7"
    assert band.GetMetadataItem("time") == "2015-07-01T00:30"
    assert ds.GetRasterBand(1).GetDescription() == "2015-07-01T00:00"
    ds = None
    # Replaced by b: the user's items stay, the file's are b's.
    shutil.copyfile(b, d)
    ds = gdal.Open(str(d))
    assert ds.GetRasterBand(2).GetMetadataItem("note") == "checked by hand"
    assert ds.GetRasterBand(2).GetMetadataItem("time") == B_TIMES[1]
    assert ds.GetRasterBand(1).GetDescription() == B_TIMES[0]


def test_a_sidecar_of_an_older_driver_is_read_safely(pair, tmp_path):
    a, b = pair
    d = tmp_path / "d.RAP"
    shutil.copyfile(b, d)
    # As the driver wrote it before it kept its items out: a's times and statistics.
    (tmp_path / "d.RAP.aux.xml").write_text(
        "<PAMDataset><Metadata><MDI key=\"NETCDF_DIM_time_VALUES\">{23928480,23928510,23928540}</MDI></Metadata>"
        "<PAMRasterBand band=\"1\"><Description>2015-07-01T00:00</Description><Metadata>"
        "<MDI key=\"time\">2015-07-01T00:00</MDI><MDI key=\"STATISTICS_MEAN\">3.5</MDI>"
        "<MDI key=\"mine\">kept</MDI></Metadata></PAMRasterBand></PAMDataset>")
    band_times, descriptions, values = times(d)
    assert band_times == descriptions == B_TIMES and values == minutes((2016, 8, 2, 6))
    ds = gdal.Open(str(d))
    band = ds.GetRasterBand(1)
    assert band.GetMetadataItem("STATISTICS_MEAN") is None and band.GetMetadataItem("mine") == "kept"
