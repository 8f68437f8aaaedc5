// Points and boxes given in degrees on a file's grid, for the commands: the
// rules (which cell holds a point, which cells a box takes) are the core's
// (Geometry.h in src/), the messages and the wrong-use errors are here.
#ifndef MIZOREL_TOOL_GEOMETRY_H
#define MIZOREL_TOOL_GEOMETRY_H

#include <cstdint>
#include <string>

#include "../../src/Geometry.h"
#include "GridCsv.h"
#include "Reader.h"

namespace tool {

// Degrees to nano-degrees, rounded to the nearest; false for a value that is
// no number or beyond +-360 degrees.
bool toNanoDegrees(double degrees, std::int64_t *nano);

using NanoBox = GeometryBox;

// The cell that holds the point; false when the point lies outside the grid.
bool locateCell(const ReaderGrid &grid, std::int64_t lat, std::int64_t lon, std::int32_t *row,
                std::int32_t *column);

// "latitudes 34.671366 to 37.162933, longitudes 138.506250 to 142.493750",
// the extent of the grid's cell centres, for messages.
std::string gridExtentText(const ReaderGrid &grid);

// True when two grids are one: the same first centre, spacings and size.
bool sameGrid(const ReaderGrid &a, const ReaderGrid &b);

// "35.123456" for a nano-degree value, for messages.
std::string degreesText(std::int64_t nano);

struct BoxArg;
// The rows and columns of the grid whose cell centres lie inside the box;
// a box smaller than a cell along an axis takes the cell holding its centre.
// A box that misses the grid is a wrong use (UsageError); one that reaches
// beyond the grid's edge is clipped, with a note on standard error.
GridWindow resolveBox(const ReaderGrid &grid, const BoxArg &box, const std::string &file);

}  // namespace tool

#endif
