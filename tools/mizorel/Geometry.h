// Where points and boxes given in degrees fall on a file's grid. Everything
// is worked out in whole nano-degrees, so that a point on a cell's edge or a
// box edge on a cell's centre is decided exactly, not by rounding.
//
// A cell holds its centre and reaches half a spacing to either side. A point
// on the edge between two cells belongs to the cell east of it and to the
// cell south of it: each cell holds its western and northern edges, not its
// eastern and southern ones. So the grid's outer north-west corner is in
// cell (0, 0) of a grid whose rows run south and columns east, and its outer
// south-east corner is outside.
#ifndef MIZOREL_GEOMETRY_H
#define MIZOREL_GEOMETRY_H

#include <cstdint>
#include <string>

#include "GridCsv.h"
#include "RapFile.h"

namespace tool {

// Degrees to nano-degrees, rounded to the nearest; false for a value that is
// no number or beyond +-360 degrees.
bool toNanoDegrees(double degrees, std::int64_t *nano);

struct NanoBox {
    std::int64_t south, west, north, east;
};

// First and last index of a run of rows or columns; empty when last < first.
struct IndexRange {
    std::int32_t first, last;
    bool empty() const { return last < first; }
    std::int32_t count() const { return empty() ? 0 : last - first + 1; }
};

// The rows whose centre latitude lies within south to north, both included,
// and the columns whose centre longitude lies within west to east.
IndexRange rowsWithin(const RapFileInfo &info, std::int64_t south, std::int64_t north);
IndexRange columnsWithin(const RapFileInfo &info, std::int64_t west, std::int64_t east);

// True when the box reaches past the grid's outer cell edges on any side.
bool reachesBeyondGrid(const RapFileInfo &info, const NanoBox &box);

// The cell that holds the point; false when the point lies outside the grid.
bool locateCell(const RapFileInfo &info, std::int64_t lat, std::int64_t lon, std::int32_t *row,
                std::int32_t *column);

// "latitudes 34.671366 to 37.162933, longitudes 138.506250 to 142.493750",
// the extent of the grid's cell centres, for messages.
std::string gridExtentText(const RapFileInfo &info);

// "35.123456" for a nano-degree value, for messages.
std::string degreesText(std::int64_t nano);

struct BoxArg;
// The rows and columns of info's grid whose cell centres lie inside the box;
// a box smaller than a cell along an axis takes the cell holding its centre.
// A box that misses the grid is a wrong use (UsageError); one that reaches
// beyond the grid's edge is clipped, with a note on standard error.
GridWindow resolveBox(const RapFileInfo &info, const BoxArg &box, const std::string &file);

}  // namespace tool

#endif
