#include "Geometry.h"

#include <algorithm>
#include <cmath>

#include "Arguments.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

constexpr std::int64_t kNanoPerMicro = 1000;

// Floor and ceiling of a / b for b > 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

std::int64_t rowCentre(const RapFileInfo &info, std::int64_t row) {
    return (info.lat0 - row * info.dLat) * kNanoPerMicro;
}
std::int64_t columnCentre(const RapFileInfo &info, std::int64_t column) {
    return (info.lon0 + column * info.dLon) * kNanoPerMicro;
}

IndexRange within(std::int32_t count, std::int64_t low, std::int64_t high,
                  std::int64_t (*centre)(const RapFileInfo &, std::int64_t), const RapFileInfo &info) {
    IndexRange range{0, -1};
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int64_t c = centre(info, i);
        if (c < low || c > high) continue;
        if (range.empty()) range.first = i;
        range.last = i;
    }
    return range;
}

// Index of the cell along one axis that holds position p, where cell i is
// centred at first + i * step, and on an edge the cell towards `increasing`
// (east or south) wins. -1 or count when p lies beyond the ends.
std::int64_t locate(std::int64_t p, std::int64_t first, std::int64_t step, std::int32_t count,
                    bool increasing) {
    if (step == 0) return p == first && count > 0 ? 0 : -1;
    // Along the index direction: offset from the first centre, and the
    // spacing as a positive number.
    const std::int64_t sign = step > 0 ? 1 : -1;
    const std::int64_t offset = (p - first) * sign, spacing = step * sign;
    // The cell with the higher index wins an edge when indices grow towards
    // the winning side, the lower one otherwise.
    const bool higherWins = (sign > 0) == increasing;
    const std::int64_t index =
        higherWins ? floorDiv(2 * offset + spacing, 2 * spacing) : ceilDiv(2 * offset - spacing, 2 * spacing);
    return std::max<std::int64_t>(-1, std::min<std::int64_t>(index, count));
}

// The outer edges of the grid along one axis: low and high ends.
void outerEdges(std::int64_t first, std::int64_t step, std::int32_t count, std::int64_t *low,
                std::int64_t *high) {
    const std::int64_t last = first + (count - 1) * step;
    const std::int64_t half = (step < 0 ? -step : step) / 2;
    *low = std::min(first, last) - half;
    *high = std::max(first, last) + half;
}

}  // namespace

bool toNanoDegrees(double degrees, std::int64_t *nano) {
    if (!std::isfinite(degrees) || degrees < -360 || degrees > 360) return false;
    *nano = std::llround(degrees * 1e9);
    return true;
}

IndexRange rowsWithin(const RapFileInfo &info, std::int64_t south, std::int64_t north) {
    return within(info.ny, south, north, rowCentre, info);
}

IndexRange columnsWithin(const RapFileInfo &info, std::int64_t west, std::int64_t east) {
    return within(info.nx, west, east, columnCentre, info);
}

bool reachesBeyondGrid(const RapFileInfo &info, const NanoBox &box) {
    std::int64_t south, north, west, east;
    outerEdges(rowCentre(info, 0), -std::int64_t{info.dLat} * kNanoPerMicro, info.ny, &south, &north);
    outerEdges(columnCentre(info, 0), std::int64_t{info.dLon} * kNanoPerMicro, info.nx, &west, &east);
    return box.south < south || box.north > north || box.west < west || box.east > east;
}

bool locateCell(const RapFileInfo &info, std::int64_t lat, std::int64_t lon, std::int32_t *row,
                std::int32_t *column) {
    if (info.nx <= 0 || info.ny <= 0) return false;
    // Latitudes: the winning side is the south, where latitude decreases.
    const std::int64_t r =
        locate(-lat, -rowCentre(info, 0), std::int64_t{info.dLat} * kNanoPerMicro, info.ny, true);
    const std::int64_t c =
        locate(lon, columnCentre(info, 0), std::int64_t{info.dLon} * kNanoPerMicro, info.nx, true);
    if (r < 0 || r >= info.ny || c < 0 || c >= info.nx) return false;
    *row = static_cast<std::int32_t>(r);
    *column = static_cast<std::int32_t>(c);
    return true;
}

std::string degreesText(std::int64_t nano) {
    std::string text;
    appendFixed6(text, static_cast<double>(nano) / 1e9);
    return text;
}

std::string gridExtentText(const RapFileInfo &info) {
    if (info.nx <= 0 || info.ny <= 0) return "no cells";
    const std::int64_t lat1 = rowCentre(info, 0), lat2 = rowCentre(info, info.ny - 1);
    const std::int64_t lon1 = columnCentre(info, 0), lon2 = columnCentre(info, info.nx - 1);
    return "latitudes " + degreesText(std::min(lat1, lat2)) + " to " + degreesText(std::max(lat1, lat2)) +
           ", longitudes " + degreesText(std::min(lon1, lon2)) + " to " + degreesText(std::max(lon1, lon2));
}

namespace {

std::string rangeText(const char *what, const IndexRange &range) {
    return std::string(what) + " " + std::to_string(range.first) + " to " + std::to_string(range.last);
}

}  // namespace

GridWindow resolveBox(const RapFileInfo &info, const BoxArg &box, const std::string &file) {
    IndexRange rows = rowsWithin(info, box.box.south, box.box.north);
    IndexRange columns = columnsWithin(info, box.box.west, box.box.east);
    // A box between cell centres, smaller than a cell along that axis, takes
    // the cell that holds its centre (as a one-pixel window of GDAL's).
    if (rows.empty() || columns.empty()) {
        std::int32_t row = 0, column = 0;
        if (locateCell(info, (box.box.south + box.box.north) / 2, (box.box.west + box.box.east) / 2, &row,
                       &column)) {
            if (rows.empty()) rows = IndexRange{row, row};
            if (columns.empty()) columns = IndexRange{column, column};
        }
    }
    if (rows.empty() || columns.empty())
        throw UsageError{"the box " + box.text + " holds no cell centre of " + file + " (" +
                         gridExtentText(info) + ")"};
    if (reachesBeyondGrid(info, box.box))
        note("the box " + box.text + " reaches beyond the grid of " + file + "; clipped to " +
             rangeText("rows", rows) + " and " + rangeText("columns", columns));
    return GridWindow{rows.first, rows.count(), columns.first, columns.count()};
}

}  // namespace tool
