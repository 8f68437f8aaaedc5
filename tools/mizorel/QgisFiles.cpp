// mizorel_qgis_files DIR: the files the package installs for QGIS users, made
// at build time from the tool's own scale: DIR/rainfall.qml, the layer style
// of rain rates in mm/h (Layer Properties -> Symbology -> Style -> Load
// Style), and DIR/rainfall-ramp.xml, the colour ramp as a QGIS style library
// (Style Manager -> Import Items).
#include <cstdio>
#include <string>

#include "QgisStyle.h"

namespace {

bool writeFile(const std::string &path, const std::string &text) {
    const std::string temporary = path + ".tmp";
    std::FILE *fp = std::fopen(temporary.c_str(), "wb");
    if (fp == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    if (std::fclose(fp) != 0 || !written) return false;
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: mizorel_qgis_files DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    const tool::RainScale scale =
        tool::rainScaleOf(Quantity{QuantityUnit::kMillimetresPerHour, 1.0, 0.0}, ReaderPart{});
    if (!writeFile(dir + "/rainfall.qml", tool::qgisLayerStyle(scale, 1)) ||
        !writeFile(dir + "/rainfall-ramp.xml", tool::qgisRampLibrary(scale, "JMA rainfall (mm/h)"))) {
        std::fprintf(stderr, "mizorel_qgis_files: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
