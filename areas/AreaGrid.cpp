// The frame of a grid's cells as weights see it (Areas.h): pure arithmetic
// on the core's grids and meshes, with none of the libraries the weights
// need, so that the statistics of a part (Zonal.h) go without them too.
#include "Areas.h"

const char *areaGeometryName(AreaGeometry geometry) {
    return geometry == AreaGeometry::kMesh ? "mesh" : "stored";
}

AreaGrid areaGridOf(const ReaderGrid &grid, const ReaderGridPlace *place, const Datum &datum, bool wantMesh) {
    AreaGrid g;
    g.grid = grid;
    g.datum = datum;
    if (wantMesh) g.mesh = meshOfGrid(grid, place);
    if (wantMesh && g.mesh.onMesh) {
        // Units of 1/57600 degree; ticks are half units, so that edges are whole.
        g.geometry = AreaGeometry::kMesh;
        g.ticksPerDegree = 2 * 57600;
        g.centreLat0 = 2 * g.mesh.lat0;
        g.centreLon0 = 2 * g.mesh.lon0;
        g.dLat = 2 * g.mesh.dLat;
        g.dLon = 2 * g.mesh.dLon;
    } else {
        g.mesh = MeshGrid{};
        g.geometry = AreaGeometry::kStored;
        g.ticksPerDegree = 2'000'000;  // half micro-degrees
        g.centreLat0 = 2 * std::int64_t{grid.lat0};
        g.centreLon0 = 2 * std::int64_t{grid.lon0};
        g.dLat = 2 * std::int64_t{grid.dLat};
        g.dLon = 2 * std::int64_t{grid.dLon};
    }
    return g;
}

bool areaGridSame(const AreaGrid &a, const AreaGrid &b) {
    return a.grid.lat0 == b.grid.lat0 && a.grid.lon0 == b.grid.lon0 && a.grid.dLat == b.grid.dLat &&
           a.grid.dLon == b.grid.dLon && a.grid.nx == b.grid.nx && a.grid.ny == b.grid.ny &&
           a.datum.kind == b.datum.kind && a.datum.epsg == b.datum.epsg &&
           a.datum.semiMajor == b.datum.semiMajor && a.datum.semiMinor == b.datum.semiMinor &&
           a.geometry == b.geometry;
}
