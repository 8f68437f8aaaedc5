// The colour scale of rainfall that the QGIS style, the QGIS project and the
// animation share. Values are those of the layer: level * scale + offset in
// the part's unit. A rate or an amount takes JMA's own steps (below 1, 1 to
// 5, 5 to 10, 10 to 20, 20 to 30, 30 to 50, 50 to 80, 80 and above, in the
// colours of JMA's rainfall maps); raw level values, which measure nothing
// known, take a neutral ramp over the file's own positive level values, so
// that the map never looks like one of mm/h. Dry cells (0) are transparent,
// missing cells grey.
#ifndef MIZOREL_TOOL_RAINSCALE_H
#define MIZOREL_TOOL_RAINSCALE_H

#include <cstdint>
#include <string>
#include <vector>

#include "Quantity.h"
#include "Reader.h"

namespace tool {

struct RainColour {
    std::uint8_t r, g, b;
};

// One class: the values above the previous class's upTo up to upTo
// (inclusive, as QGIS's discrete colour ramp takes them; infinity for the
// last), its colour and its legend label.
struct RainClass {
    double upTo;
    RainColour colour;
    std::string label;
};

struct RainScale {
    std::string unit;            // "mm/h", "mm", or "" for raw level values
    std::string dryLabel;        // "0 mm/h (dry)"
    std::vector<RainClass> wet;  // ascending, after the dry class (values <= 0)
    double minimum = 0.0;        // the range the classes span, for QGIS
    double maximum = 0.0;
    // The colour of a value; false for a dry cell (drawn transparent).
    bool colourOf(float value, RainColour *colour) const;
};

constexpr RainColour kMissingColour{150, 150, 150};

// The scale for values of quantity; part gives the level table that a scale
// of raw level values is drawn over.
RainScale rainScaleOf(const Quantity &quantity, const ReaderPart &part);

// "#rrggbb".
std::string colourHex(RainColour colour);

}  // namespace tool

#endif
