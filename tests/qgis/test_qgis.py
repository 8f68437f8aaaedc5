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
