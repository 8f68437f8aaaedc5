// QGIS's own files for a rainfall layer: the layer style (.qml) that QGIS
// loads as a layer's default when it lies beside the file under the file's
// name, and the renderer pipe that a project's layer holds. The renderer is
// QGIS's single-band pseudocolour on one band (one time step) with a
// discrete colour ramp of the rainfall scale (RainScale.h): dry cells
// transparent, missing (NoData) cells grey, every legend entry labelled with
// the unit the style assumes. Without such a style QGIS 3.22 draws any raster
// of more than one band as a multiband colour composite.
#ifndef MIZOREL_TOOL_QGISSTYLE_H
#define MIZOREL_TOOL_QGISSTYLE_H

#include <string>

#include "RainScale.h"

namespace tool {

// The version of QGIS the files are written for (QGIS reads them in later
// versions too).
constexpr char kQgisVersion[] = "3.22.0-Bialowieza";

// "&amp;" and the like for an XML attribute or text.
std::string xmlEscaped(const std::string &text);
// The shortest text that reads back as value ("inf" for infinity).
std::string xmlNumber(double value);

// The <pipe> element of a raster layer drawing band (1 for the first time
// step) on scale, each line after indent.
std::string qgisRasterPipe(const RainScale &scale, int band, const std::string &indent);

// A whole layer style file (.qml) for band.
std::string qgisLayerStyle(const RainScale &scale, int band);

// A QGIS style library file holding the scale as a discrete colour ramp
// named name (Style Manager -> Import/Export -> Import Items).
std::string qgisRampLibrary(const RainScale &scale, const std::string &name);

}  // namespace tool

#endif
