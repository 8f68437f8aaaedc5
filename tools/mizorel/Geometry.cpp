/*
 * Puts the core's geometry rules to use for the commands: it passes points and boxes to them and
 * turns the outcome into a cell, a window, a note or a UsageError. Positions given by the user are
 * in nano-degrees while a grid is in micro-degrees, so row and column centres are scaled before
 * they are printed.
 */
#include "Geometry.h"

#include <algorithm>

#include "Arguments.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

bool toNanoDegrees(double degrees, std::int64_t *nano) { return geometryNanoDegrees(degrees, nano); }

bool locateCell(const ReaderGrid &grid, std::int64_t lat, std::int64_t lon, std::int32_t *row,
                std::int32_t *column) {
    const GeometryCell cell = geometryCellAt(grid, lat, lon);
    // row and column are left untouched for a point outside, so a caller must look at the result
    // first.
    if (!cell.inside) return false;
    *row = cell.row;
    *column = cell.column;
    return true;
}

// Compares the stored integers exactly; a grid that differs by one unit in one field counts as
// another.
bool sameGrid(const ReaderGrid &a, const ReaderGrid &b) {
    return a.lat0 == b.lat0 && a.lon0 == b.lon0 && a.dLat == b.dLat && a.dLon == b.dLon && a.nx == b.nx &&
           a.ny == b.ny;
}

std::string degreesText(std::int64_t nano) {
    std::string text;
    // 35123456000 becomes 35.123456.
    appendFixed6(text, static_cast<double>(nano) / 1e9);
    return text;
}

std::string gridExtentText(const ReaderGrid &grid) {
    if (grid.nx <= 0 || grid.ny <= 0) return "no cells";
    constexpr std::int64_t kNanoPerMicro = 1000;
    // Rows run southward, so the first centre is usually the greater one; the smaller and the
    // greater are picked below to print the range upward.
    const std::int64_t lat1 = geometryRowCentre(grid, 0) * kNanoPerMicro,
                       lat2 = geometryRowCentre(grid, grid.ny - 1) * kNanoPerMicro;
    const std::int64_t lon1 = geometryColumnCentre(grid, 0) * kNanoPerMicro,
                       lon2 = geometryColumnCentre(grid, grid.nx - 1) * kNanoPerMicro;
    return "latitudes " + degreesText(std::min(lat1, lat2)) + " to " + degreesText(std::max(lat1, lat2)) +
           ", longitudes " + degreesText(std::min(lon1, lon2)) + " to " + degreesText(std::max(lon1, lon2));
}

namespace {

std::string rangeText(const char *what, std::int32_t begin, std::int32_t count) {
    // The end is inclusive: begin 10 and count 5 give "10 to 14".
    return std::string(what) + " " + std::to_string(begin) + " to " + std::to_string(begin + count - 1);
}

}  // namespace

GridWindow resolveBox(const ReaderGrid &grid, const BoxArg &box, const std::string &file) {
    const GeometryBoxWindow fit = geometryWindowOfBox(grid, box.box);
    // Tested before the window is used, since a box that misses has no cells to give.
    if (fit.misses)
        throw UsageError{"the box " + box.text + " holds no cell centre of " + file + " (" +
                         gridExtentText(grid) + ")"};
    const ReaderWindow &w = fit.window;
    if (fit.clipped)
        note("the box " + box.text + " reaches beyond the grid of " + file + "; clipped to " +
             rangeText("rows", w.rowBegin, w.rowCount) + " and " +
             rangeText("columns", w.colBegin, w.colCount));
    return GridWindow{w.rowBegin, w.rowCount, w.colBegin, w.colCount};
}

}  // namespace tool
