#include "QgisStyle.h"

#include <array>
#include <charconv>
#include <cmath>

namespace tool {

namespace {

std::string rgba(RainColour c, int alpha) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
           std::to_string(alpha);
}

}  // namespace

std::string xmlEscaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string xmlNumber(double value) {
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::string qgisRasterPipe(const RainScale &scale, int band, const std::string &indent) {
    const std::string min = xmlNumber(scale.minimum), max = xmlNumber(scale.maximum);
    const std::string i1 = indent + "  ", i2 = i1 + "  ", i3 = i2 + "  ", i4 = i3 + "  ";
    std::string x;
    x += indent + "<pipe>\n";
    x += i1 + "<provider>\n";
    x += i2 +
         "<resampling enabled=\"false\" zoomedInResamplingMethod=\"nearestNeighbour\" "
         "zoomedOutResamplingMethod=\"nearestNeighbour\" maxOversampling=\"2\"/>\n";
    x += i1 + "</provider>\n";
    x += i1 + "<rasterrenderer type=\"singlebandpseudocolor\" band=\"" + std::to_string(band) +
         "\" opacity=\"1\" alphaBand=\"-1\" classificationMin=\"" + min + "\" classificationMax=\"" + max +
         "\" nodataColor=\"" + rgba(kMissingColour, 255) + "\">\n";
    x += i2 + "<rasterTransparency/>\n";
    x += i2 + "<minMaxOrigin>\n";
    x += i3 + "<limits>None</limits>\n" + i3 + "<extent>WholeRaster</extent>\n" + i3 +
         "<statAccuracy>Estimated</statAccuracy>\n" + i3 + "<cumulativeCutLower>0.02</cumulativeCutLower>\n" +
         i3 + "<cumulativeCutUpper>0.98</cumulativeCutUpper>\n" + i3 + "<stdDevFactor>2</stdDevFactor>\n";
    x += i2 + "</minMaxOrigin>\n";
    x += i2 + "<rastershader>\n";
    x += i3 +
         "<colorrampshader colorRampType=\"DISCRETE\" classificationMode=\"1\" clip=\"0\" minimumValue=\"" +
         min + "\" maximumValue=\"" + max + "\" labelPrecision=\"6\">\n";
    x += i4 + "<item value=\"0\" color=\"#ffffff\" alpha=\"0\" label=\"" + xmlEscaped(scale.dryLabel) +
         "\"/>\n";
    for (const RainClass &c : scale.wet)
        x += i4 + "<item value=\"" + xmlNumber(c.upTo) + "\" color=\"" + colourHex(c.colour) +
             "\" alpha=\"255\" label=\"" + xmlEscaped(c.label) + "\"/>\n";
    x += i4 +
         "<rampLegendSettings useContinuousLegend=\"0\" orientation=\"2\" direction=\"0\" prefix=\"\" "
         "suffix=\"" +
         xmlEscaped(scale.unit.empty() ? "" : " " + scale.unit) +
         "\" minimumLabel=\"\" maximumLabel=\"\"/>\n";
    x += i3 + "</colorrampshader>\n";
    x += i2 + "</rastershader>\n";
    x += i1 + "</rasterrenderer>\n";
    x += i1 + "<brightnesscontrast brightness=\"0\" contrast=\"0\" gamma=\"1\"/>\n";
    x += i1 +
         "<huesaturation saturation=\"0\" grayscaleMode=\"0\" invertColors=\"0\" colorizeOn=\"0\" "
         "colorizeRed=\"255\" colorizeGreen=\"128\" colorizeBlue=\"128\" colorizeStrength=\"100\"/>\n";
    x += i1 + "<rasterresampler maxOversampling=\"2\"/>\n";
    x += i1 + "<resamplingStage>resamplingFilter</resamplingStage>\n";
    x += indent + "</pipe>\n";
    return x;
}

std::string qgisLayerStyle(const RainScale &scale, int band) {
    std::string x = "<!DOCTYPE qgis PUBLIC 'http://mrcc.com/qgis.dtd' 'SYSTEM'>\n";
    x += std::string("<qgis version=\"") + kQgisVersion +
         "\" styleCategories=\"Symbology\" hasScaleBasedVisibilityFlag=\"0\" minScale=\"1e+08\" "
         "maxScale=\"0\">\n";
    x += qgisRasterPipe(scale, band, "  ");
    x += "  <blendMode>0</blendMode>\n";
    x += "</qgis>\n";
    return x;
}

std::string qgisRampLibrary(const RainScale &scale, const std::string &name) {
    // A gradient ramp made discrete: each colour holds from its stop (a
    // fraction of the ramp) to the next. The classes take equal shares.
    const std::size_t n = scale.wet.size();
    std::string stops;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (!stops.empty()) stops += ':';
        stops += xmlNumber(static_cast<double>(i) / static_cast<double>(n - 1)) + ";" +
                 rgba(scale.wet[i].colour, 255);
    }
    const std::string first = rgba(scale.wet.front().colour, 255), last = rgba(scale.wet.back().colour, 255);
    std::string x = "<!DOCTYPE qgis_style>\n<qgis_style version=\"2\">\n  <symbols/>\n  <colorramps>\n";
    x += "    <colorramp type=\"gradient\" name=\"" + xmlEscaped(name) + "\">\n";
    x += "      <Option type=\"Map\">\n";
    x += "        <Option type=\"QString\" name=\"color1\" value=\"" + first + "\"/>\n";
    x += "        <Option type=\"QString\" name=\"color2\" value=\"" + last + "\"/>\n";
    x += "        <Option type=\"QString\" name=\"discrete\" value=\"1\"/>\n";
    x += "        <Option type=\"QString\" name=\"rampType\" value=\"gradient\"/>\n";
    x += "        <Option type=\"QString\" name=\"stops\" value=\"" + stops + "\"/>\n";
    x += "      </Option>\n";
    x += "    </colorramp>\n  </colorramps>\n</qgis_style>\n";
    return x;
}

}  // namespace tool
