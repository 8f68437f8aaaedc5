// Japan's standard grid squares (JIS X 0410 regional mesh codes): the code
// of the square at a level that holds a point, the square a code names, and
// the mesh a grid lies on.
//
// The squares, each the previous divided (or, for the 2x and 5x meshes,
// the third level joined):
//   level    lat x lon        digits  code
//   first    40' x 1 deg        4     floor(lat * 1.5), floor(lon) - 100
//   second   5' x 7'30"         6     + row and column in the first, 0-7
//   5x       2'30" x 3'45"      7     + quarter of the second, 1-4
//   2x       1' x 1'30"         9     + row and column in the second, 0 2 4 6 8, + "5"
//   third    30" x 45"          8     + row and column in the second, 0-9
//   half     15" x 22.5"        9     + quarter of the third, 1-4
//   quarter  7.5" x 11.25"     10     + quarter of the half, 1-4
//   eighth   3.75" x 5.625"    11     + quarter of the quarter, 1-4
// A quarter digit counts 1 south-west, 2 south-east, 3 north-west, 4
// north-east. A code names its square's south-west corner; a square holds
// its southern and western edges, not its northern and eastern ones.
//
// All arithmetic is in whole units of 1/16 arc-second (57,600 a degree), in
// which every square's edges and centre are whole numbers; a point in
// nano-degrees is taken to the unit below it exactly, so that a point on an
// edge is decided without rounding.
#ifndef MIZOREL_MESH_H
#define MIZOREL_MESH_H

#include <cstddef>
#include <cstdint>

#include "Reader.h"

// Coarsest first.
enum class MeshLevel : std::uint8_t { kFirst, kSecond, kFivefold, kDouble, kThird, kHalf, kQuarter, kEighth };
constexpr int kMeshLevelCount = 8;

constexpr std::int64_t kMeshUnitsPerDegree = 57'600;  // 1/16 arc-second

// The level's name as the tool takes it: "first", "second", "5x", "2x",
// "third", "half", "quarter", "eighth".
const char *meshLevelName(MeshLevel level);
// The level of a name above; false for any other text.
bool meshLevelFromName(const char *name, std::size_t length, MeshLevel *level);
// Digits of a code of the level (4 to 11).
int meshLevelDigits(MeshLevel level);

// A square's height and width in units.
struct MeshSize {
    std::int64_t lat, lon;
};
MeshSize meshLevelSize(MeshLevel level);

// A code's text: at most kMeshCodeMaxDigits digits and a NUL.
constexpr std::size_t kMeshCodeMaxDigits = 11;
struct MeshCodeText {
    char digits[kMeshCodeMaxDigits + 1] = {};
    std::size_t length = 0;
};

// The codes reach from the equator to 66 deg 40' N and from 100 deg E to
// 200 deg E (first-level digits 00 to 99).
// The code of the square at level that holds a point (nano-degrees; see
// Geometry.h); false, and the text empty, when the point lies outside the
// codes' reach or is no point (beyond kGeometryMaxNano).
bool meshCodeOfPoint(std::int64_t latNano, std::int64_t lonNano, MeshLevel level, MeshCodeText *code);
// The same for a point in units (as a square's corner or centre).
bool meshCodeOfUnits(std::int64_t latUnits, std::int64_t lonUnits, MeshLevel level, MeshCodeText *code);

// The square a code names, edges and centre exact in units.
struct MeshSquare {
    MeshLevel level = MeshLevel::kThird;
    std::int64_t south = 0, west = 0, north = 0, east = 0;
    std::int64_t centreLat = 0, centreLon = 0;
};

// Units in degrees: the double nearest to the exact value.
double meshDegrees(std::int64_t units);

// A code read from text: ok, or why not in one English sentence without a
// trailing full stop, naming what is wrong ("holds a character that is not
// a digit", "has 5 digits; a mesh code has 4, 6, 7, 8, 9, 10 or 11",
// "its second-level digits run 0 to 7, not 8", ...), for the front end to
// put after the code it quotes.
constexpr std::size_t kMeshWhyChars = 120;
struct MeshParsed {
    bool ok = false;
    MeshSquare square;
    char why[kMeshWhyChars] = {};
};
MeshParsed meshParseCode(const char *text, std::size_t length);

// The mesh a grid lies on: the grid's stored first centre and spacings
// (micro-degrees) each lie within one micro-degree of a level's exact
// values (the stored number rounded or cut), the first centre is a cell
// centre of that level, rows run south and columns east, and (for a GRIB2
// grid, which states its last grid point) the last grid point lies within
// one micro-degree of the level's centre of the last row and column. onMesh
// is false otherwise, and the rest of the record then says nothing.
struct MeshGrid {
    bool onMesh = false;
    MeshLevel level = MeshLevel::kThird;
    std::int64_t lat0 = 0, lon0 = 0;  // first cell centre, units
    std::int64_t dLat = 0, dLon = 0;  // spacings, units (rows run south, columns east)
    std::int32_t nx = 0, ny = 0;
};
// place may be null (no last grid point is then checked).
MeshGrid meshOfGrid(const ReaderGrid &grid, const ReaderGridPlace *place);

// Exact centres of the mesh grid as the nearest doubles, in degrees.
double meshRowLatitude(const MeshGrid &mesh, std::int64_t row);
double meshColumnLongitude(const MeshGrid &mesh, std::int64_t column);
// GDAL's affine transform of the exact mesh (as geometryGeoTransform, each
// value the double nearest to the exact one).
void meshGeoTransform(const MeshGrid &mesh, double transform[6]);

// The code of a cell of the grid at the grid's own level or a coarser one
// (a square that holds whole cells); false when the level is finer or its
// squares do not hold whole cells, or the cell lies outside the codes' reach.
bool meshCodeOfCell(const MeshGrid &mesh, std::int32_t row, std::int32_t column, MeshLevel level,
                    MeshCodeText *code);

// The cells of the grid that a code's square holds.
enum class MeshFit {
    kCells,      // window holds them (clipped: the square reaches past the grid)
    kMalformed,  // no code (why says what)
    kNoMesh,     // the grid lies on no mesh
    kFiner,      // the code's level is finer than the grid's
    kNotWhole,   // the code's squares do not hold whole cells of the grid (2x on a 5x grid)
    kOutside,    // the square lies outside the grid
};
struct MeshCells {
    MeshFit fit = MeshFit::kMalformed;
    MeshSquare square;
    ReaderWindow window;
    bool clipped = false;
    char why[kMeshWhyChars] = {};  // for every fit but kCells: the reason, as meshParseCode's
};
MeshCells meshCellsOfCode(const MeshGrid &mesh, const char *text, std::size_t length);

// The choice of geometry a front end is given (GDAL's GEOMETRY=, the
// backend's geometry=, convert's --geometry): "mesh" (the exact mesh where
// the grid lies on one) sets *mesh true, "stored" (the file's own numbers)
// false; false for any other text.
bool geometryChoiceFromName(const char *name, std::size_t length, bool *mesh);

#endif
