// Where things lie on a grid and when a part was taken: cell centres, outer
// edges, the geotransform, the cell holding a point, the window of a box,
// and the text and minute count of a time. Every front end (the grid CSV,
// the tool, the GDAL driver, the Python package) asks here, so that each
// says the same for the same file, whatever its format.
//
// A cell holds its centre and reaches half a spacing to either side. A point
// on the edge between two cells belongs to the cell east of it and to the
// cell south of it: each cell holds its western and northern edges, not its
// eastern and southern ones. So the grid's outer north-west corner is in
// cell (0, 0) of a grid whose rows run south and columns east, and its outer
// south-east corner is outside.
//
// Points and boxes are given in whole nano-degrees, so that a point on a
// cell's edge or a box edge on a cell's centre (both whole half
// micro-degrees) is decided exactly, not by rounding.
#ifndef MIZOREL_GEOMETRY_H
#define MIZOREL_GEOMETRY_H

#include <cstddef>
#include <cstdint>

#include "RapFile.h"
#include "Reader.h"

// The grid that a RAP file's head describes.
ReaderGrid geometryGridOf(const RapFileInfo &info);

// Latitude of row j and longitude of column i in degrees, as the grid CSV
// writes them: (j * (dLat / -1e6)) + (lat0 / 1e6) and (i * (dLon / 1e6)) +
// (lon0 / 1e6), each operation rounded to double, and column 0 exactly
// lon0 / 1e6. Within far less than a micro-degree of the exact centre; a
// centre on the equator may come out as -0.
double geometryRowLatitude(const ReaderGrid &grid, std::int32_t row);
double geometryColumnLongitude(const ReaderGrid &grid, std::int32_t column);

// The same centres exactly, in micro-degrees.
std::int64_t geometryRowCentre(const ReaderGrid &grid, std::int64_t row);
std::int64_t geometryColumnCentre(const ReaderGrid &grid, std::int64_t column);

// Micro-degrees in degrees: the double nearest to the exact value.
double geometryDegrees(std::int64_t microDegrees);

// The outer edges of the grid's cells, whichever way its rows and columns
// run: north of the northernmost centre, south of the southernmost, and so
// on, by half a spacing. Each is the double nearest to the exact edge. A grid
// without cells has the edges of its first cell.
struct GeometryEdges {
    double north, south, west, east;
};
GeometryEdges geometryOuterEdges(const ReaderGrid &grid);

// GDAL's affine transform of the grid: the outer corner of cell (0, 0), on
// the side away from cell (1, 1), and the spacings, west to east and north
// to south for a grid whose columns run east and rows run south.
constexpr int kGeoTransformValues = 6;
void geometryGeoTransform(const ReaderGrid &grid, double transform[kGeoTransformValues]);

// Points and boxes lie within +-kGeometryMaxNano (360 degrees); a box edge
// beyond it is taken as on it, and a point beyond it is on no grid.
constexpr std::int64_t kGeometryMaxNano = 360'000'000'000;

// Degrees to nano-degrees, rounded to the nearest; false for a value that is
// no number or lies beyond 360 degrees either way.
bool geometryNanoDegrees(double degrees, std::int64_t *nano);

// The cell that holds a point (nano-degrees); inside is false when the point
// lies outside the grid (or the grid has no cells), and row and column are
// then 0.
struct GeometryCell {
    std::int32_t row, column;
    bool inside;
};
GeometryCell geometryCellAt(const ReaderGrid &grid, std::int64_t lat, std::int64_t lon);

// A box in nano-degrees, edges included; south <= north and west <= east.
struct GeometryBox {
    std::int64_t south, west, north, east;
};

// The window of a box: the rows and columns whose cell centres lie inside
// the box. Along an axis where the box holds no centre, being smaller than a
// cell there, it takes the row (column) whose cell holds the box's centre.
// misses: no cell is taken (the window is empty). clipped: the box reaches
// past the grid's outer edges on some side.
struct GeometryBoxWindow {
    ReaderWindow window;
    bool misses;
    bool clipped;
};
GeometryBoxWindow geometryWindowOfBox(const ReaderGrid &grid, const GeometryBox &box);

// The stamp of a RAP data part: no seconds and no zone.
ReaderTime geometryTimeOf(const DataPartEntry &entry);

// ISO 8601 text of a time: "YYYY-MM-DDThh:mm", then ":ss" when the seconds
// are not 0 and "Z" when the time is UTC; every field with at least its
// digits (a year of 5 is "0005"). Written at out, kIsoTimeChars bytes at
// most whatever the fields hold; returns the new end.
constexpr std::size_t kIsoTimeChars = 6 * 11 + 5 + 1;  // six int32 fields, their separators, "Z"
char *geometryIsoTime(char *out, const ReaderTime &time);

// Whole minutes from 1970-01-01T00:00 to a time of the proleptic Gregorian
// calendar, its seconds dropped; valid is false (and minutes 0) for a time
// that names no minute (month 13, 31 June, hour 24, second 60).
struct GeometryMinutes {
    std::int64_t minutes;
    bool valid;
};
GeometryMinutes geometryMinutesSince1970(const ReaderTime &time);

// A RAP data part's stamp as geometryIsoTime writes it ("YYYY-MM-DDThh:mm"),
// at most kIsoTimeStampChars bytes: a damaged entry may hold a 5-digit year
// and 3-digit months, days, hours and minutes.
constexpr std::size_t kIsoTimeStampChars = 21;
char *formatIsoTimeStamp(char *out, const DataPartEntry &entry);

#endif
