#include "RainScale.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "TextFormat.h"

namespace tool {

namespace {

// JMA's steps of rain rate (mm/h) and the colours of its maps: each class
// runs from its lower bound up to, not including, the next.
struct JmaStep {
    double from;
    RainColour colour;
};
constexpr JmaStep kJmaSteps[] = {{0, {242, 242, 255}}, {1, {160, 210, 255}}, {5, {33, 140, 255}},
                                 {10, {0, 65, 255}},   {20, {250, 245, 0}},  {30, {255, 153, 0}},
                                 {50, {255, 40, 0}},   {80, {180, 0, 104}}};
constexpr std::size_t kJmaStepCount = sizeof kJmaSteps / sizeof kJmaSteps[0];

// The neutral ramp of raw level values: viridis, light to dark, so that
// more is darker as on a rainfall map and no colour is the missing grey.
constexpr RainColour kNeutral[] = {{253, 231, 37}, {144, 215, 67}, {53, 183, 121}, {33, 145, 140},
                                   {49, 104, 142}, {68, 57, 131},  {68, 1, 84}};
constexpr std::size_t kNeutralCount = sizeof kNeutral / sizeof kNeutral[0];
// At most this many classes of raw level values.
constexpr std::size_t kRawClasses = 10;

// The largest value QGIS still puts below a JMA bound: the bound less a
// millionth of it, far below a level's step and far above float rounding.
double justBelow(double bound) { return bound - bound * 1e-6; }

std::string numberText(double value) {
    std::string text;
    appendGeneral6(text, value);
    return text;
}

RainColour blend(RainColour a, RainColour b, double t) {
    auto mix = [t](std::uint8_t x, std::uint8_t y) {
        return static_cast<std::uint8_t>(std::lround(x + (y - x) * t));
    };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

RainColour neutralAt(double t) {
    const double at = std::clamp(t, 0.0, 1.0) * (kNeutralCount - 1);
    const std::size_t i = std::min(static_cast<std::size_t>(at), kNeutralCount - 2);
    return blend(kNeutral[i], kNeutral[i + 1], at - static_cast<double>(i));
}

RainScale jmaScale(const std::string &unit) {
    RainScale scale;
    scale.unit = unit;
    scale.dryLabel = "0 " + unit + " (dry)";
    for (std::size_t i = 0; i < kJmaStepCount; ++i) {
        const bool last = i + 1 == kJmaStepCount;
        const double from = kJmaSteps[i].from;
        std::string label;
        if (i == 0)
            label = "below " + numberText(kJmaSteps[1].from) + " " + unit;
        else if (last)
            label = numberText(from) + " " + unit + " and above";
        else
            label = numberText(from) + " to " + numberText(kJmaSteps[i + 1].from) + " " + unit;
        scale.wet.push_back(
            {last ? std::numeric_limits<double>::infinity() : justBelow(kJmaSteps[i + 1].from),
             kJmaSteps[i].colour, label});
    }
    scale.minimum = 0;
    scale.maximum = kJmaSteps[kJmaStepCount - 1].from;
    return scale;
}

RainScale rawScale(const ReaderPart &part) {
    std::vector<int> values;
    for (std::int32_t i = 0; i < part.nLevels; ++i)
        if (part.levels[i] > 0) values.push_back(part.levels[i]);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.empty()) values.push_back(1);
    RainScale scale;
    scale.dryLabel = "0 (dry; raw level values, no unit)";
    // Classes of about equally many level values; each class ends on one.
    const std::size_t classes = std::min(values.size(), kRawClasses);
    std::size_t first = 0;
    for (std::size_t c = 0; c < classes; ++c) {
        const std::size_t last = (c + 1) * values.size() / classes - 1;
        const int from = values[first], upTo = values[last];
        std::string label =
            from == upTo ? std::to_string(from) : std::to_string(from) + " to " + std::to_string(upTo);
        if (c == 0) label += " (level values)";
        const bool top = c + 1 == classes;
        scale.wet.push_back(
            {top ? std::numeric_limits<double>::infinity() : static_cast<double>(upTo),
             neutralAt(classes > 1 ? static_cast<double>(c) / static_cast<double>(classes - 1) : 1.0),
             top && from == upTo ? std::to_string(from) + " and above" : label});
        first = last + 1;
    }
    scale.minimum = 0;
    scale.maximum = values.back();
    return scale;
}

}  // namespace

bool RainScale::colourOf(float value, RainColour *colour) const {
    if (!(value > 0.0f)) return false;
    for (const RainClass &c : wet)
        if (static_cast<double>(value) <= c.upTo) {
            *colour = c.colour;
            return true;
        }
    *colour = wet.back().colour;
    return true;
}

RainScale rainScaleOf(const Quantity &quantity, const ReaderPart &part) {
    const char *unit = quantityUnitTexts(quantity.unit).text;
    if (quantity.unit == QuantityUnit::kRawLevel || unit == nullptr || unit[0] == '\0') return rawScale(part);
    return jmaScale(unit);
}

std::string colourHex(RainColour colour) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "#";
    for (std::uint8_t v : {colour.r, colour.g, colour.b}) {
        text += digits[v >> 4];
        text += digits[v & 15];
    }
    return text;
}

}  // namespace tool
