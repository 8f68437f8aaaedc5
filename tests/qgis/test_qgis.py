"""QGIS 3.22 on the tool's styles: rendered headless with PyQGIS through the
RAP driver, the pixels checked against the rainfall scale written out here."""
import os
import subprocess

import numpy as np
import pytest
from osgeo import gdal

TOOL = os.environ["MIZOREL_TOOL"]
RAPGEN = os.environ["MIZOREL_RAPGEN"]
GRIBGEN = os.environ["MIZOREL_GRIBGEN"]

# JMA's steps of mm/h, lower bounds and colours, as the agency's maps draw them.
JMA = [(0, 0xF2F2FF), (1, 0xA0D2FF), (5, 0x218CFF), (10, 0x0041FF), (20, 0xFAF500), (30, 0xFF9900),
       (50, 0xFF2800), (80, 0xB40068)]
MISSING = 0x969696


def jma_colour(value):
    colour = JMA[0][1]
    for lower, c in JMA:
        if value >= lower:
            colour = c
    return colour


@pytest.fixture(scope="session")
def qgis():
    from qgis.core import QgsApplication
    app = QgsApplication([], False)
    app.initQgis()
    yield app
    # No exitQgis(): tearing QGIS down at exit crashes in 3.22's offscreen
    # platform; the process ends right after.


def run(*args, check=True):
    done = subprocess.run([TOOL, *args], capture_output=True, text=True)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def render(layer, scale=3):
    """The layer drawn at about scale pixels to a cell (QGIS's pixels are
    square, the cells are not): the image, and the ARGB value of each pixel
    whose centre lies well inside a cell with that cell's row and column."""
    from qgis.core import QgsMapRendererSequentialJob, QgsMapSettings
    from qgis.PyQt.QtCore import QSize
    from qgis.PyQt.QtGui import QColor
    extent = layer.extent()
    width = layer.width() * scale
    height = round(width * extent.height() / extent.width())
    settings = QgsMapSettings()
    settings.setLayers([layer])
    settings.setDestinationCrs(layer.crs())
    settings.setExtent(extent)
    settings.setOutputSize(QSize(width, height))
    settings.setBackgroundColor(QColor(0, 0, 0, 0))
    job = QgsMapRendererSequentialJob(settings)
    job.start()
    job.waitForFinished()
    image = job.renderedImage()
    pixels = np.frombuffer(image.constBits().asstring(image.sizeInBytes()), dtype=np.uint32)
    pixels = pixels.reshape(image.height(), image.bytesPerLine() // 4)[:, : image.width()]
    # Pixel centres in map units, then in cells of the layer.
    shown = settings.visibleExtent()
    unit = settings.mapUnitsPerPixel()
    xs = shown.xMinimum() + (np.arange(image.width()) + 0.5) * unit
    ys = shown.yMaximum() - (np.arange(image.height()) + 0.5) * unit
    cols = (xs - extent.xMinimum()) / layer.rasterUnitsPerPixelX()
    rows = (extent.yMaximum() - ys) / layer.rasterUnitsPerPixelY()
    inside = lambda c, n: (c > 0) & (c < n) & (np.abs(c - np.floor(c) - 0.5) < 0.3)
    keep_x, keep_y = inside(cols, layer.width()), inside(rows, layer.height())
    row_at = np.floor(rows[keep_y]).astype(int)
    col_at = np.floor(cols[keep_x]).astype(int)
    return image, pixels[np.ix_(keep_y, keep_x)], np.ix_(row_at, col_at)


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("files")
    rap, grib = d / "event.RAP", d / "nowcast.grib2"
    subprocess.run([RAPGEN, "--nx", "160", "--ny", "120", "--parts", "4", str(rap)], check=True)
    subprocess.run([GRIBGEN, "--nx", "160", "--ny", "120", "--fields", "3", str(grib)], check=True)
    return d, rap, grib


def cells(uri_path, options=(), band=1):
    ds = gdal.OpenEx(str(uri_path), open_options=list(options))
    b = ds.GetRasterBand(band)
    values = b.ReadAsArray().astype(np.float64)
    raw_missing = values == b.GetNoDataValue()
    values = values * (b.GetScale() or 1.0) + (b.GetOffset() or 0.0)
    return np.where(raw_missing | np.isnan(values), np.nan, values)


def check_rain_pixels(pixels, values, colour_of):
    alpha = pixels >> 24
    rgb = pixels & 0xFFFFFF
    dry, missing = values == 0, np.isnan(values)
    wet = ~dry & ~missing
    assert dry.any() and wet.any() and missing.any()
    assert (alpha[dry] == 0).all(), "dry cells are transparent"
    assert (alpha[~dry] == 255).all()
    assert (rgb[missing] == MISSING).all(), "missing cells are grey"
    expected = np.vectorize(colour_of, otypes=[np.uint32])(values[wet])
    assert (rgb[wet] == expected).all()
    assert len(set(rgb[wet].tolist())) >= 5, "rain in more than a few colours"


def test_without_a_style_qgis_draws_a_false_colour_composite(qgis, files):
    from qgis.core import QgsRasterLayer
    d, rap, grib = files
    for path in (rap, grib):
        layer = QgsRasterLayer(str(path), "plain", "gdal")
        assert layer.isValid()
        assert layer.renderer().type() == "multibandcolor"


def test_style_beside_the_file_draws_rain(qgis, files, tmp_path):
    from qgis.core import QgsRasterLayer
    d, rap, grib = files
    for f in tmp_path.iterdir():
        f.unlink()
    rap_copy, grib_copy = tmp_path / "event.RAP", tmp_path / "nowcast.grib2"
    rap_copy.write_bytes(rap.read_bytes())
    grib_copy.write_bytes(grib.read_bytes())
    run("style", "--unit", "0.5 mm/h", str(rap_copy))
    run("style", str(grib_copy))
    assert (tmp_path / "event.qml").exists() and (tmp_path / "nowcast.qml").exists()
    cases = [
        # The layer opened with the unit the style assumes, as a QGIS data source.
        (str(rap_copy) + "|option:UNIT=0.5 mm/h|option:ZONE=JST", rap_copy, ["UNIT=0.5 mm/h"]),
        (str(grib_copy), grib_copy, []),
    ]
    for uri, path, options in cases:
        layer = QgsRasterLayer(uri, "styled", "gdal")
        assert layer.isValid(), uri
        renderer = layer.renderer()
        assert renderer.type() == "singlebandpseudocolor", uri
        assert renderer.band() == 1
        legend = [label for label, _ in renderer.legendSymbologyItems()]
        assert all("mm/h" in label for label in legend), legend
        image, pixels, at = render(layer)
        if path == grib_copy:
            image.save(str(tmp_path / "grib2.png"))
        check_rain_pixels(pixels, cells(path, options)[at], jma_colour)


def test_raw_level_values_take_a_neutral_ramp(qgis, files, tmp_path):
    from qgis.core import QgsRasterLayer
    d, rap, grib = files
    path = tmp_path / "raw.RAP"
    path.write_bytes(rap.read_bytes())
    run("style", str(path))
    layer = QgsRasterLayer(str(path), "raw", "gdal")
    renderer = layer.renderer()
    assert renderer.type() == "singlebandpseudocolor"
    items = renderer.shader().rasterShaderFunction().colorRampItemList()
    colours = {item.color.rgb() & 0xFFFFFF for item in items[1:]}
    assert not colours & {c for _, c in JMA}, "no colour of the mm/h scale"
    assert "no unit" in items[0].label
    levels = sorted({int(v) for v in gdal.Open(str(path)).GetMetadataItem("levels").split(",") if int(v) > 0})
    # Every positive level value of the file falls in a class, the top one open-ended.
    assert items[-1].value == float("inf") and items[1].value >= levels[0]

    def colour_of(value):
        for item in items[1:]:
            if value <= item.value:
                return item.color.rgb() & 0xFFFFFF
    _, pixels, at = render(layer)
    check_rain_pixels(pixels, cells(path)[at], colour_of)


def test_an_existing_style_is_kept_unless_overwrite(files, tmp_path):
    d, rap, grib = files
    path = tmp_path / "a.RAP"
    path.write_bytes(rap.read_bytes())
    style = tmp_path / "a.qml"
    style.write_text("mine")
    done = run("style", str(path), check=False)
    assert done.returncode == 1 and "a.qml exists" in done.stderr
    assert style.read_text() == "mine"
    run("style", "--overwrite", "--unit", "mm/h", str(path))
    assert "singlebandpseudocolor" in style.read_text()
    # -o: anywhere, from a file or for a unit alone, and the same as beside it.
    run("style", "--unit", "mm/h", "-o", str(tmp_path / "elsewhere.qml"), str(path))
    run("style", "--unit", "mm/h", "-o", str(tmp_path / "unit.qml"))
    assert (tmp_path / "elsewhere.qml").read_text() == style.read_text() == (tmp_path / "unit.qml").read_text()
    assert run("style", "-o", str(tmp_path / "x.qml"), check=False).returncode == 2
    assert run("style", "-o", str(tmp_path / "x.qml"), str(path), str(path), check=False).returncode == 2
    assert run("style", "--unit", "0.1 raw", str(path), check=False).returncode == 2
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.RAP", "a.qml", "elsewhere.qml", "unit.qml"]


def test_installed_style_and_ramp(qgis, tmp_path):
    from qgis.core import QgsStyle
    data = os.path.join(os.environ["MIZOREL_BUILD_DIR"], "tools", "mizorel", "qgis")
    run("style", "--unit", "mm/h", "-o", str(tmp_path / "mmh.qml"))
    with open(os.path.join(data, "rainfall.qml")) as f:
        assert f.read() == (tmp_path / "mmh.qml").read_text()
    style = QgsStyle()
    style.createMemoryDatabase()
    assert style.importXml(os.path.join(data, "rainfall-ramp.xml"))
    ramp = style.colorRamp("JMA rainfall (mm/h)")
    assert ramp is not None and ramp.isDiscrete()
    # Classified into JMA's eight classes, the ramp gives JMA's eight colours.
    assert [ramp.color(i / 7).rgb() & 0xFFFFFF for i in range(8)] == [c for _, c in JMA]


def load_project(path):
    from qgis.core import QgsProject
    project = QgsProject.instance()
    project.clear()
    assert project.read(str(path)), path
    layers = sorted(project.mapLayers().values(), key=lambda l: l.temporalProperties().fixedTemporalRange().begin())
    return project, layers


def iso(range_end):
    from qgis.PyQt.QtCore import Qt
    return range_end.toUTC().toString(Qt.ISODate)


def test_project_plays_the_event(qgis, files, tmp_path):
    from qgis.core import (QgsInterval, QgsMapRendererSequentialJob, QgsMapSettings, QgsRasterLayerTemporalProperties,
                           QgsTemporalNavigationObject)
    from qgis.PyQt.QtCore import QSize
    from qgis.PyQt.QtGui import QColor
    d, rap, grib = files
    data = tmp_path / "data"
    data.mkdir()
    (data / "event.RAP").write_bytes(rap.read_bytes())
    (tmp_path / "projects").mkdir()
    out = tmp_path / "projects" / "event.qgz"
    # The RAP file's parts: 2015-07-01 00:00, 00:30, 01:00, 01:30 in JST; --from
    # and --to leave out the first.
    run("qgis", "--zone", "JST", "--unit", "0.5 mm/h", "--from", "2015-07-01T00:30", "--to", "2015-07-01T01:30",
        str(data / "event.RAP"), "-o", str(out))
    # The project names its files relative to itself: both folders may move.
    (tmp_path / "projects").rename(tmp_path / "elsewhere")
    project, layers = load_project(tmp_path / "elsewhere" / "event.qgz")
    assert len(layers) == 3
    # Each step is shown from a second after its stamp to a second before the
    # next (QGIS 3.22's fixed ranges include both ends).
    expected = [("2015-06-30T15:30:01Z", "2015-06-30T15:59:59Z", 2), ("2015-06-30T16:00:01Z", "2015-06-30T16:29:59Z", 3),
                ("2015-06-30T16:30:01Z", "2015-06-30T16:59:59Z", 4)]
    for layer, (begin, end, band) in zip(layers, expected):
        assert layer.isValid()
        # The project's CRS of each layer is the driver's (a RAP file of 2015: WGS 84).
        assert layer.crs().authid() == layer.dataProvider().crs().authid() == "EPSG:4326"
        assert layer.source().endswith("event.RAP|option:UNIT=0.5 mm/h|option:ZONE=+09:00")
        assert layer.renderer().type() == "singlebandpseudocolor" and layer.renderer().band() == band
        properties = layer.temporalProperties()
        assert properties.isActive() and properties.mode() == QgsRasterLayerTemporalProperties.ModeFixedTemporalRange
        r = properties.fixedTemporalRange()
        assert (iso(r.begin()), iso(r.end())) == (begin, end)
    settings_range = project.timeSettings().temporalRange()
    assert (iso(settings_range.begin()), iso(settings_range.end())) == ("2015-06-30T15:30:00Z", "2015-06-30T17:00:00Z")
    assert project.timeSettings().timeStep() == 30

    # The temporal controller's frames: one per step, each showing its step alone.
    navigation = QgsTemporalNavigationObject()
    navigation.setTemporalExtents(project.timeSettings().temporalRange())
    navigation.setFrameDuration(QgsInterval(project.timeSettings().timeStep(), project.timeSettings().timeStepUnit()))
    assert navigation.totalFrameCount() == 3
    for n in range(3):
        shown = navigation.dateTimeRangeForFrameNumber(n)
        assert [l.temporalProperties().isVisibleInTemporalRange(shown) for l in layers] == [i == n for i in range(3)]

    def frame(layer_list, temporal_range=None):
        settings = QgsMapSettings()
        settings.setLayers(layer_list)
        settings.setDestinationCrs(layer_list[0].crs())
        settings.setExtent(layer_list[0].extent())
        settings.setOutputSize(QSize(320, 240))
        settings.setBackgroundColor(QColor(0, 0, 0, 0))
        if temporal_range is not None:
            settings.setIsTemporal(True)
            settings.setTemporalRange(temporal_range)
        job = QgsMapRendererSequentialJob(settings)
        job.start()
        job.waitForFinished()
        image = job.renderedImage()
        return image.constBits().asstring(image.sizeInBytes())
    played = frame(layers, navigation.dateTimeRangeForFrameNumber(1))
    assert played == frame([layers[1]])
    assert played != frame([layers[0]]) and played != frame([layers[2]])


def test_project_of_grib2_and_refusals(qgis, files, tmp_path):
    d, rap, grib = files
    out = tmp_path / "nowcast.qgs"
    run("qgis", str(grib), "-o", str(out))
    project, layers = load_project(out)
    # GRIB2 states UTC and its unit: no open options; steps of 10 minutes.
    assert [l.source() for l in layers] == [str(grib)] * 3
    assert [l.renderer().band() for l in layers] == [1, 2, 3]
    # JMA's GRIB2 earth is GRS80: JGD2011, as the driver says too.
    assert {l.crs().authid() for l in layers} == {l.dataProvider().crs().authid() for l in layers} == {"EPSG:6668"}
    r = project.timeSettings().temporalRange()
    assert (iso(r.begin()), iso(r.end())) == ("2015-07-01T00:00:00Z", "2015-07-01T00:30:00Z")
    legend = [label for label, _ in layers[0].renderer().legendSymbologyItems()]
    assert all("mm/h" in label for label in legend)
    # A RAP file's times need a zone; a project needs -o with its kind; no step is a failure.
    assert run("qgis", str(rap), "-o", str(tmp_path / "x.qgz"), check=False).returncode == 2
    assert run("qgis", "--zone", "UTC", str(rap), "-o", str(tmp_path / "x.zip"), check=False).returncode == 2
    done = run("qgis", "--zone", "UTC", "--from", "2016", str(rap), "-o", str(tmp_path / "x.qgz"), check=False)
    assert done.returncode == 1 and "no time step" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["nowcast.qgs"]


def test_qgis_never_shows_the_times_of_a_replaced_file(qgis, tmp_path):
    from qgis.core import QgsRasterBandStats, QgsRasterLayer
    a, b, d = tmp_path / "a.RAP", tmp_path / "b.RAP", tmp_path / "d.RAP"
    subprocess.run([RAPGEN, "--nx", "40", "--ny", "30", "--parts", "2", "--start", "2015-07-01T00:00", str(a)], check=True)
    subprocess.run([RAPGEN, "--nx", "40", "--ny", "30", "--parts", "2", "--start", "2016-08-02T06:00", str(b)], check=True)
    d.write_bytes(a.read_bytes())
    layer = QgsRasterLayer(str(d), "d", "gdal")
    assert "2015-07-01T00:00" in layer.dataProvider().displayBandName(1)
    layer.dataProvider().bandStatistics(1, QgsRasterBandStats.All)
    del layer  # QGIS's statistics go to d.RAP.aux.xml
    assert (tmp_path / "d.RAP.aux.xml").exists()
    d.write_bytes(b.read_bytes())
    layer = QgsRasterLayer(str(d), "d", "gdal")
    assert "2016-08-02T06:00" in layer.dataProvider().displayBandName(1)
    assert "2015-07" not in layer.dataProvider().htmlMetadata()
