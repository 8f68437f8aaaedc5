// The weights of a zone: areas (polygons read with OGR, geodesic circles,
// mesh squares) and, for each grid, the share of every cell that each area
// covers. The one home of that rule for every front end (the tool's weights
// and zonal commands, the Python package).
//
// A module of its own, outside the core (which depends on nothing): it needs
// GDAL/OGR (reading areas, make-valid, moving them onto a grid's datum with
// PROJ), GEOS (clipping) and GeographicLib (areas on the ellipsoid). CMake
// target mizorel_areas, natively only.
//
// An area's weight of a cell is the exact fraction of the cell the area
// covers times the cell's area on the ellipsoid of the grid's datum, in m2.
// Cells wholly inside an area are taken whole; only the cells its boundary
// crosses are clipped. Edges of areas and cells are straight lines in
// degrees (latitude, longitude), and an area on the ellipsoid is measured
// exactly for such edges (the authalic latitude, GeographicLib), so the
// weights of an area add up to the area of its polygon where the grid
// covers it.
#ifndef MIZOREL_AREAS_H
#define MIZOREL_AREAS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Datum.h"
#include "Mesh.h"
#include "Reader.h"

// What areas are given in when their source says nothing.
extern const char kAreasDefaultSrs[];  // "EPSG:6668" (JGD2011)

// The areas of a run, in the order they were added.
class AreaSet {
  public:
    AreaSet();
    ~AreaSet();
    AreaSet(AreaSet &&) noexcept;
    AreaSet &operator=(AreaSet &&) noexcept;

    // Every feature of the first layer of an OGR data source (a path, a
    // /vsizip/ path, ...): its polygons and multipolygons (other geometries
    // are noted and left out), named by field (empty: a field "name" or
    // "NAME" when there is one, else the feature's number from 1). srs
    // (empty: the layer's own) is what the coordinates are in: anything
    // OGRSpatialReference::SetFromUserInput takes; a layer with none is
    // taken as JGD2011 with a note. An invalid ring is mended with make-valid
    // and noted. Notes are whole sentences, for the caller to show. False,
    // with why, when the source cannot be read or holds no area.
    bool addFile(const std::string &path, const std::string &field, const std::string &srs,
                 std::vector<std::string> *notes, std::string *why);
    // A geodesic circle on GRS80 around a point (degrees, JGD2011 / WGS 84)
    // of radius km, drawn with 720 vertices; false, with why, for a centre
    // or radius out of reach.
    bool addCircle(double lat, double lon, double radiusKm, const std::string &name, std::string *why);
    // The square of a JIS X 0410 mesh code, on each grid's own datum (as mesh
    // codes are); false, with why, for a malformed code.
    bool addMesh(const std::string &code, std::string *why);

    std::size_t size() const;
    const std::string &name(std::size_t area) const;

    struct Impl;
    const Impl &impl() const { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// The frame of one grid's cells as weights see it: its cells' edges exactly
// in ticks (ticksPerDegree to the degree), its datum and geometry mode.
enum class AreaGeometry { kStored, kMesh };
const char *areaGeometryName(AreaGeometry geometry);  // "stored", "mesh"

struct AreaGrid {
    ReaderGrid grid;
    Datum datum;
    AreaGeometry geometry = AreaGeometry::kStored;
    MeshGrid mesh;  // onMesh when geometry is kMesh
    // Cell centres: row j at centreLat0 - j * dLat, column i at centreLon0
    // + i * dLon; edges half a spacing to either side; all in ticks.
    std::int64_t ticksPerDegree = 2'000'000;
    std::int64_t centreLat0 = 0, centreLon0 = 0, dLat = 0, dLon = 0;
};

// The frame of a grid: the exact mesh where wantMesh and the grid lies on
// one (place may be null), else the stored micro-degrees.
AreaGrid areaGridOf(const ReaderGrid &grid, const ReaderGridPlace *place, const Datum &datum, bool wantMesh);
// The same grid, datum and mode.
bool areaGridSame(const AreaGrid &a, const AreaGrid &b);

// Edges of a row's and a column's cells, in degrees (nearest doubles).
struct AreaCellEdges {
    double south, north, west, east;
};
AreaCellEdges areaCellEdges(const AreaGrid &grid, std::int32_t row, std::int32_t column);
// The area of a cell of row (all cells of a row have one) on the datum's
// ellipsoid, m2.
double areaCellM2(const AreaGrid &grid, std::int32_t row);

// One cell of an area.
struct AreaCell {
    std::int32_t row = 0, column = 0;
    double fraction = 0;  // of the cell covered, (0, 1]
    double weightM2 = 0;  // fraction * the cell's area
};

// An area on one grid: its cells in row order, its whole area on the
// grid's ellipsoid (inside the grid or not) and the part on the grid.
struct AreaWeights {
    std::vector<AreaCell> cells;
    double totalM2 = 0;   // the area's polygon, wherever it lies
    double insideM2 = 0;  // the sum of the cells' weights
};

struct GridWeights {
    AreaGrid grid;
    std::vector<std::string> names;  // of the areas, in order
    std::vector<AreaWeights> areas;  // the same order
};

// The weights of every area on a grid: areas moved onto the grid's datum
// with PROJ (mesh areas are on it already), on up to threads threads. Notes
// (sentences) name an area that lies outside the grid, or partly outside.
// False, with why, when an area cannot be moved onto the datum.
bool areaWeightsOf(const AreaSet &areas, const AreaGrid &grid, GridWeights *out,
                   std::vector<std::string> *notes, std::string *why, unsigned threads = 1);

// The area of a polygon on an ellipsoid, its edges straight in degrees:
// rings of (longitude, latitude) degree pairs, the first the exterior, the
// rest holes; m2.
double areaPolygonM2(const std::vector<std::vector<std::pair<double, double>>> &rings, double semiMajor,
                     double semiMinor);

#endif
