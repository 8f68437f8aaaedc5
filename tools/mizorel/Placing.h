// Where the tool's points, boxes and mesh codes fall on a file's grid: the
// file's datum (the core's rule, Datum.h, with --datum), points and boxes
// given on JGD2011 / WGS 84 moved onto it (through PROJ, place/Place.h),
// and the cells a mesh code names (Mesh.h), with the tool's messages.
#ifndef MIZOREL_TOOL_PLACING_H
#define MIZOREL_TOOL_PLACING_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "../../place/Place.h"
#include "Arguments.h"
#include "Datum.h"
#include "GridCsv.h"
#include "Input.h"
#include "Mesh.h"

namespace tool {

// --datum tokyo|wgs84|auto on a command.
void addDatumOption(CLI::App &command, std::string &text);
DatumChoice datumChoiceOf(const std::string &text);

// The datum of one file and the move onto it.
struct FilePlace {
    Datum datum;
    bool canMove = false;
    std::string cannotMove;  // why not (a build without PROJ over a Tokyo-datum file)
    PlaceTransform transform;
};

// Throws Failure ("FILE: its parts lie on both sides of ...") for a file the
// datum rule refuses.
FilePlace placeOfFile(const InputFile &input, DatumChoice choice);

// A point or box given on JGD2011 / WGS 84, on the file's datum; a wrong use
// (UsageError) when it cannot be moved there.
PointArg pointOnGrid(const FilePlace &place, const PointArg &point, const std::string &file);
BoxArg boxOnGrid(const FilePlace &place, const BoxArg &box, const std::string &file);

// The cells of grid a mesh code names; a wrong use saying which when the code
// is malformed, finer than the grid, outside it (or reaching past it), or
// the grid lies on no mesh.
GridWindow meshWindowOf(const ReaderGrid &grid, const ReaderGridPlace &place, const std::string &code,
                        const std::string &file);

// The code of a cell at the grid's own level; "" when the grid lies on no mesh.
std::string cellMeshCode(const ReaderGrid &grid, const ReaderGridPlace &place, std::int32_t row,
                         std::int32_t column);

}  // namespace tool

#endif
