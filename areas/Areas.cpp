// Areas and their weights on grids: OGR reads and mends, PROJ (through
// OGR) moves onto a grid's datum, GEOS clips the cells a boundary crosses,
// GeographicLib gives the ellipsoid's authalic latitude that areas are
// measured with.
#include "Areas.h"

#define GEOS_USE_ONLY_R_API
#include <cpl_error.h>
#include <gdal_priv.h>
#include <geos_c.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <GeographicLib/Ellipsoid.hpp>
#include <GeographicLib/Geodesic.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

const char kAreasDefaultSrs[] = "EPSG:6668";

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kGrs80A = 6378137.0;
constexpr double kGrs80F = 1 / 298.257222101;
constexpr int kCircleVertices = 720;
// A share of a cell this close to all of it is all of it, and one this
// close to none is none: what the rounding of clipped corners leaves.
constexpr double kFractionSnap = 1e-9;

struct GeometryDeleter {
    void operator()(OGRGeometry *g) const { OGRGeometryFactory::destroyGeometry(g); }
};
using GeometryPtr = std::unique_ptr<OGRGeometry, GeometryDeleter>;

// GDAL's messages held back while it works for us: a library never prints,
// and what counts is said in the notes and refusals.
struct QuietGdal {
    QuietGdal() {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~QuietGdal() { CPLPopErrorHandler(); }
    QuietGdal(const QuietGdal &) = delete;
    QuietGdal &operator=(const QuietGdal &) = delete;
};

void registerOnce() {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

std::shared_ptr<OGRSpatialReference> srsOf(const char *text, std::string *why) {
    auto srs = std::make_shared<OGRSpatialReference>();
    CPLErrorReset();
    if (srs->SetFromUserInput(text) != OGRERR_NONE) {
        *why = std::string("'") + text + "' names no coordinate reference system";
        return nullptr;
    }
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

std::string lastGdalError() {
    const char *text = CPLGetLastErrorMsg();
    return text && *text ? text : "not a data source OGR reads";
}

// The polygons of g (a polygon, a multipolygon, a collection) as one
// multipolygon; curves are made linear. Null when g holds no polygon.
GeometryPtr polygonsOf(const OGRGeometry *g) {
    const OGRwkbGeometryType type = wkbFlatten(g->getGeometryType());
    if (type == wkbPolygon || type == wkbCurvePolygon) {
        GeometryPtr linear(g->getLinearGeometry());
        auto *multi = new OGRMultiPolygon();
        multi->addGeometryDirectly(linear.release());
        return GeometryPtr(multi);
    }
    if (type == wkbMultiPolygon || type == wkbMultiSurface || type == wkbGeometryCollection) {
        auto *multi = new OGRMultiPolygon();
        GeometryPtr result(multi);
        const auto *collection = g->toGeometryCollection();
        for (int i = 0; i < collection->getNumGeometries(); ++i) {
            GeometryPtr part = polygonsOf(collection->getGeometryRef(i));
            if (!part) continue;
            const auto *parts = part->toMultiPolygon();
            for (int k = 0; k < parts->getNumGeometries(); ++k) multi->addGeometry(parts->getGeometryRef(k));
        }
        if (multi->IsEmpty()) return nullptr;
        return result;
    }
    return nullptr;
}

// Why GEOS finds a geometry invalid, in its words.
std::string invalidReason(const OGRGeometry &g) {
    GEOSContextHandle_t ctx = GEOS_init_r();
    std::string reason = "invalid";
    if (GEOSGeometry *gg = g.exportToGEOS(ctx)) {
        if (char *text = GEOSisValidReason_r(ctx, gg)) {
            reason = text;
            GEOSFree_r(ctx, text);
        }
        GEOSGeom_destroy_r(ctx, gg);
    }
    GEOS_finish_r(ctx);
    return reason;
}

// The authalic function: the area of the ellipsoid between the equator and
// latitude phi (degrees) per radian of longitude, m2.
class Authalic {
  public:
    // The authalic radius squared: the ellipsoid's area over 4 pi.
    Authalic(double a, double b) : ellipsoid_(a, (a - b) / a), r2_(ellipsoid_.Area() / (4 * kPi)) {}
    double q(double phi) const { return r2_ * std::sin(ellipsoid_.AuthalicLatitude(phi) * (kPi / 180)); }

  private:
    GeographicLib::Ellipsoid ellipsoid_;
    double r2_;
};

// The signed area of a ring whose edges run straight in degrees: minus the
// contour integral of q(phi) d(lambda), each edge by three-point
// Gauss-Legendre over pieces of at most a tenth of a degree of latitude,
// with q taken from the first vertex's (a constant integrates to 0 on a
// closed ring) to keep the digits.
template <class Vertex>
double ringArea(const Authalic &authalic, std::size_t n, Vertex vertex) {
    if (n < 3) return 0;
    double x0, y0;
    vertex(0, &x0, &y0);
    const double qRef = authalic.q(y0);
    static const double kNodes[3] = {0.5 - 0.5 * 0.7745966692414834, 0.5, 0.5 + 0.5 * 0.7745966692414834};
    static const double kWeights[3] = {5.0 / 18, 8.0 / 18, 5.0 / 18};
    double sum = 0;
    double xa = x0, ya = y0;
    for (std::size_t k = 1; k <= n; ++k) {
        double xb, yb;
        vertex(k % n, &xb, &yb);
        const double dx = xb - xa, dy = yb - ya;
        if (dx != 0) {
            const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(dy) / 0.1)));
            double mean = 0;
            for (int p = 0; p < pieces; ++p)
                for (int g = 0; g < 3; ++g) {
                    const double t = (p + kNodes[g]) / pieces;
                    mean += kWeights[g] * (authalic.q(ya + t * dy) - qRef);
                }
            sum += dx * (kPi / 180) * mean / pieces;
        }
        xa = xb;
        ya = yb;
    }
    return -sum;
}

double geosRingArea(GEOSContextHandle_t ctx, const GEOSGeometry *ring, const Authalic &authalic) {
    const GEOSCoordSequence *seq = GEOSGeom_getCoordSeq_r(ctx, ring);
    unsigned int size = 0;
    if (seq == nullptr || !GEOSCoordSeq_getSize_r(ctx, seq, &size) || size < 4) return 0;
    // The closing vertex repeats the first.
    return std::fabs(ringArea(authalic, size - 1, [&](std::size_t i, double *x, double *y) {
        GEOSCoordSeq_getXY_r(ctx, seq, static_cast<unsigned int>(i), x, y);
    }));
}

double geosArea(GEOSContextHandle_t ctx, const GEOSGeometry *g, const Authalic &authalic) {
    const int type = GEOSGeomTypeId_r(ctx, g);
    if (type == GEOS_POLYGON) {
        if (GEOSisEmpty_r(ctx, g)) return 0;
        double area = geosRingArea(ctx, GEOSGetExteriorRing_r(ctx, g), authalic);
        const int holes = GEOSGetNumInteriorRings_r(ctx, g);
        for (int h = 0; h < holes; ++h)
            area -= geosRingArea(ctx, GEOSGetInteriorRingN_r(ctx, g, h), authalic);
        return std::max(area, 0.0);
    }
    if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
        double area = 0;
        const int n = GEOSGetNumGeometries_r(ctx, g);
        for (int i = 0; i < n; ++i) area += geosArea(ctx, GEOSGetGeometryN_r(ctx, g, i), authalic);
        return area;
    }
    return 0;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

double tickDegrees(const AreaGrid &grid, std::int64_t ticks) {
    return static_cast<double>(ticks) / static_cast<double>(grid.ticksPerDegree);
}

double semiMajorOf(const Datum &d) { return d.semiMajor > 0 ? d.semiMajor : kGrs80A; }
double semiMinorOf(const Datum &d) {
    return d.semiMajor > 0 && d.semiMinor > 0 ? d.semiMinor : kGrs80A * (1 - kGrs80F);
}

std::shared_ptr<OGRSpatialReference> srsOfDatum(const Datum &datum, std::string *why) {
    auto srs = std::make_shared<OGRSpatialReference>();
    OGRErr err = OGRERR_NONE;
    if (datum.epsg > 0) {
        err = srs->importFromEPSG(datum.epsg);
    } else {
        const double a = semiMajorOf(datum), b = semiMinorOf(datum);
        err = srs->SetGeogCS("custom", "custom", "custom ellipsoid", a, a == b ? 0.0 : a / (a - b));
    }
    if (err != OGRERR_NONE) {
        *why = "PROJ knows no CRS for the datum " + std::string(datumName(datum.kind));
        return nullptr;
    }
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

}  // namespace

struct AreaItem {
    std::string name;
    GeometryPtr geometry;                      // a multipolygon in its coordinates (x longitude)
    std::shared_ptr<OGRSpatialReference> srs;  // null: on every grid's own datum (mesh squares)
};

struct AreaSet::Impl {
    std::vector<AreaItem> items;
    bool named(const std::string &name) const {
        for (const AreaItem &item : items)
            if (item.name == name) return true;
        return false;
    }
};

AreaSet::AreaSet() : impl_(std::make_unique<Impl>()) {}
AreaSet::~AreaSet() = default;
AreaSet::AreaSet(AreaSet &&) noexcept = default;
AreaSet &AreaSet::operator=(AreaSet &&) noexcept = default;
std::size_t AreaSet::size() const { return impl_->items.size(); }
const std::string &AreaSet::name(std::size_t area) const { return impl_->items[area].name; }

bool AreaSet::addFile(const std::string &path, const std::string &field, const std::string &srsText,
                      std::vector<std::string> *notes, std::string *why) {
    registerOnce();
    const QuietGdal quiet;
    GDALDatasetUniquePtr ds(
        GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!ds) {
        *why = "cannot read areas from '" + path + "': " + lastGdalError();
        return false;
    }
    OGRLayer *layer = ds->GetLayerCount() > 0 ? ds->GetLayer(0) : nullptr;
    if (layer == nullptr) {
        *why = "'" + path + "' holds no layer of areas";
        return false;
    }
    std::shared_ptr<OGRSpatialReference> srs;
    if (!srsText.empty()) {
        srs = srsOf(srsText.c_str(), why);
        if (!srs) return false;
    } else if (const OGRSpatialReference *own = layer->GetSpatialRef()) {
        srs =
            std::shared_ptr<OGRSpatialReference>(own->Clone(), [](OGRSpatialReference *s) { s->Release(); });
        srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    } else {
        srs = srsOf(kAreasDefaultSrs, why);
        notes->push_back("'" + path +
                         "' states no coordinate reference system: its coordinates are taken as JGD2011 "
                         "(EPSG:6668) longitudes and latitudes");
    }
    OGRFeatureDefn *defn = layer->GetLayerDefn();
    int nameField = -1;
    if (!field.empty()) {
        nameField = defn->GetFieldIndex(field.c_str());
        if (nameField < 0) {
            std::string fields;
            for (int i = 0; i < defn->GetFieldCount(); ++i)
                fields += std::string(i ? ", " : "") + defn->GetFieldDefn(i)->GetNameRef();
            *why = "'" + path + "' has no field '" + field +
                   "' (its fields: " + (fields.empty() ? std::string("none") : fields) + ")";
            return false;
        }
    } else {
        for (const char *candidate : {"name", "NAME", "Name"})
            if ((nameField = defn->GetFieldIndex(candidate)) >= 0) break;
    }
    const std::size_t before = impl_->items.size();
    layer->ResetReading();
    std::int64_t number = 0;
    for (auto &feature : *layer) {
        ++number;
        std::string name = nameField >= 0 && feature->IsFieldSetAndNotNull(nameField)
                               ? feature->GetFieldAsString(nameField)
                               : std::to_string(number);
        const OGRGeometry *g = feature->GetGeometryRef();
        if (g == nullptr || g->IsEmpty()) {
            notes->push_back("area '" + name + "' of '" + path + "' has no geometry and is left out");
            continue;
        }
        GeometryPtr polygons = polygonsOf(g);
        if (!polygons) {
            notes->push_back("area '" + name + "' of '" + path + "' is a " +
                             OGRGeometryTypeToName(g->getGeometryType()) +
                             ", not a polygon, and is left out");
            continue;
        }
        polygons->flattenTo2D();
        if (!polygons->IsValid()) {
            const std::string reason = invalidReason(*polygons);
            GeometryPtr mended(polygons->MakeValid());
            GeometryPtr kept = mended ? polygonsOf(mended.get()) : nullptr;
            if (!kept) {
                notes->push_back("area '" + name + "' of '" + path + "' is invalid (" + reason +
                                 ") and make-valid leaves no polygon of it: it is left out");
                continue;
            }
            notes->push_back("area '" + name + "' of '" + path + "' is invalid (" + reason +
                             "): mended with make-valid");
            polygons = std::move(kept);
        }
        if (impl_->named(name)) {
            // Names key every line of output: a second one is told apart.
            std::string unique;
            for (int k = 2; impl_->named(unique = name + " #" + std::to_string(k)); ++k) {
            }
            notes->push_back("area '" + name + "' of '" + path + "' is named as an area before it: it is '" +
                             unique + "' here");
            name = unique;
        }
        impl_->items.push_back({name, std::move(polygons), srs});
    }
    if (impl_->items.size() == before) {
        *why = "'" + path + "' holds no polygon";
        return false;
    }
    return true;
}

bool AreaSet::addCircle(double lat, double lon, double radiusKm, const std::string &name, std::string *why) {
    if (!(lat >= -90 && lat <= 90) || !(lon >= -180 && lon <= 360)) {
        *why = "the centre of circle '" + name + "' is no point (latitude, longitude in degrees)";
        return false;
    }
    if (impl_->named(name)) {
        *why = "an area named '" + name + "' is given already";
        return false;
    }
    if (!(radiusKm > 0 && radiusKm <= 5000)) {
        *why = "the radius of circle '" + name + "' is to be above 0 and at most 5000 km";
        return false;
    }
    const QuietGdal quiet;
    const GeographicLib::Geodesic geodesic(kGrs80A, kGrs80F);
    auto *ring = new OGRLinearRing();
    // Clockwise from north, as azimuths run.
    for (int k = 0; k < kCircleVertices; ++k) {
        double lat2 = 0, lon2 = 0;
        geodesic.Direct(lat, lon, k * (360.0 / kCircleVertices), radiusKm * 1000, lat2, lon2);
        if (lon2 < lon - 180) lon2 += 360;
        if (lon2 > lon + 180) lon2 -= 360;
        ring->addPoint(lon2, lat2);
    }
    ring->closeRings();
    auto *polygon = new OGRPolygon();
    polygon->addRingDirectly(ring);
    auto *multi = new OGRMultiPolygon();
    GeometryPtr owned(multi);
    multi->addGeometryDirectly(polygon);
    std::shared_ptr<OGRSpatialReference> srs = srsOf(kAreasDefaultSrs, why);
    if (!srs) return false;
    impl_->items.push_back({name, std::move(owned), srs});
    return true;
}

bool AreaSet::addMesh(const std::string &code, std::string *why) {
    if (impl_->named(code)) {
        *why = "an area named '" + code + "' is given already";
        return false;
    }
    const MeshParsed parsed = meshParseCode(code.data(), code.size());
    if (!parsed.ok) {
        *why = "mesh code '" + code + "' " + parsed.why;
        return false;
    }
    const MeshSquare &s = parsed.square;
    auto *ring = new OGRLinearRing();
    ring->addPoint(meshDegrees(s.west), meshDegrees(s.south));
    ring->addPoint(meshDegrees(s.east), meshDegrees(s.south));
    ring->addPoint(meshDegrees(s.east), meshDegrees(s.north));
    ring->addPoint(meshDegrees(s.west), meshDegrees(s.north));
    ring->closeRings();
    auto *polygon = new OGRPolygon();
    polygon->addRingDirectly(ring);
    auto *multi = new OGRMultiPolygon();
    multi->addGeometryDirectly(polygon);
    impl_->items.push_back({code, GeometryPtr(multi), nullptr});
    return true;
}

AreaCellEdges areaCellEdges(const AreaGrid &grid, std::int32_t row, std::int32_t column) {
    const std::int64_t lat = grid.centreLat0 - row * grid.dLat, lon = grid.centreLon0 + column * grid.dLon;
    const std::int64_t halfLat = std::llabs(grid.dLat) / 2, halfLon = std::llabs(grid.dLon) / 2;
    return {tickDegrees(grid, lat - halfLat), tickDegrees(grid, lat + halfLat),
            tickDegrees(grid, lon - halfLon), tickDegrees(grid, lon + halfLon)};
}

double areaCellM2(const AreaGrid &grid, std::int32_t row) {
    const Authalic authalic(semiMajorOf(grid.datum), semiMinorOf(grid.datum));
    const AreaCellEdges e = areaCellEdges(grid, row, 0);
    return (e.east - e.west) * (kPi / 180) * (authalic.q(e.north) - authalic.q(e.south));
}

double areaPolygonM2(const std::vector<std::vector<std::pair<double, double>>> &rings, double semiMajor,
                     double semiMinor) {
    const Authalic authalic(semiMajor, semiMinor);
    double area = 0;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        const auto &ring = rings[r];
        std::size_t n = ring.size();
        if (n > 1 && ring.front() == ring.back()) --n;
        const double a = std::fabs(ringArea(authalic, n, [&](std::size_t i, double *x, double *y) {
            *x = ring[i].first;
            *y = ring[i].second;
        }));
        area += r == 0 ? a : -a;
    }
    return area;
}

namespace {

// An edge from (x0, y0) to (x1, y1) in degrees, of a polygon's ring or of a
// line (what clipping leaves where a polygon only touches the strip).
struct Segment {
    double x0, y0, x1, y1;
    bool ring;
};
// Degrees an edge is widened by before the cells it passes through are
// found: an edge that ends on a cell's edge marks the cell beside it too.
constexpr double kEdgeSlack = 1e-9;

// Reused by the rows of a worker's areas.
struct WeighScratch {
    std::vector<Segment> segments;
    std::vector<char> crossed;
    std::vector<double> crossings;
};

// The edges of every ring and line of g.
void stripSegments(GEOSContextHandle_t ctx, const GEOSGeometry *g, std::vector<Segment> *out) {
    auto ofSequence = [&](const GEOSGeometry *line, bool ring) {
        const GEOSCoordSequence *seq = GEOSGeom_getCoordSeq_r(ctx, line);
        unsigned int size = 0;
        if (seq == nullptr || !GEOSCoordSeq_getSize_r(ctx, seq, &size) || size < 2) return;
        double xa = 0, ya = 0;
        GEOSCoordSeq_getXY_r(ctx, seq, 0, &xa, &ya);
        for (unsigned int i = 1; i < size; ++i) {
            double xb = 0, yb = 0;
            GEOSCoordSeq_getXY_r(ctx, seq, i, &xb, &yb);
            out->push_back({xa, ya, xb, yb, ring});
            xa = xb;
            ya = yb;
        }
    };
    switch (GEOSGeomTypeId_r(ctx, g)) {
        case GEOS_POLYGON: {
            if (GEOSisEmpty_r(ctx, g)) return;
            ofSequence(GEOSGetExteriorRing_r(ctx, g), true);
            const int holes = GEOSGetNumInteriorRings_r(ctx, g);
            for (int h = 0; h < holes; ++h) ofSequence(GEOSGetInteriorRingN_r(ctx, g, h), true);
            return;
        }
        case GEOS_LINESTRING:
        case GEOS_LINEARRING:
            ofSequence(g, false);
            return;
        case GEOS_MULTIPOLYGON:
        case GEOS_MULTILINESTRING:
        case GEOS_GEOMETRYCOLLECTION: {
            const int n = GEOSGetNumGeometries_r(ctx, g);
            for (int i = 0; i < n; ++i) stripSegments(ctx, GEOSGetGeometryN_r(ctx, g, i), out);
            return;
        }
        default:
            return;
    }
}

// One area on one grid, its polygons in the grid's coordinates (GEOS).
void weighArea(GEOSContextHandle_t ctx, const GEOSGeometry *g, const AreaGrid &grid, const Authalic &authalic,
               WeighScratch &scratch, AreaWeights *out) {
    out->totalM2 = geosArea(ctx, g, authalic);
    double xmin, ymin, xmax, ymax;
    if (GEOSisEmpty_r(ctx, g) || !GEOSGeom_getXMin_r(ctx, g, &xmin) || !GEOSGeom_getYMin_r(ctx, g, &ymin) ||
        !GEOSGeom_getXMax_r(ctx, g, &xmax) || !GEOSGeom_getYMax_r(ctx, g, &ymax))
        return;
    const ReaderGrid &rg = grid.grid;
    if (rg.nx <= 0 || rg.ny <= 0 || grid.dLat <= 0 || grid.dLon <= 0) return;
    const double t = static_cast<double>(grid.ticksPerDegree);
    // Rows and columns whose cells may meet the box, one more each way.
    const std::int64_t northEdge0 = grid.centreLat0 + grid.dLat / 2,
                       westEdge0 = grid.centreLon0 - grid.dLon / 2;
    auto rowOf = [&](double lat) {
        return floorDiv(northEdge0 - static_cast<std::int64_t>(std::floor(lat * t)), grid.dLat);
    };
    auto columnOf = [&](double lon) {
        return floorDiv(static_cast<std::int64_t>(std::floor(lon * t)) - westEdge0, grid.dLon);
    };
    const std::int64_t r0 = std::max<std::int64_t>(0, rowOf(ymax) - 1);
    const std::int64_t r1 = std::min<std::int64_t>(rg.ny - 1, rowOf(ymin) + 1);
    const std::int64_t c0 = std::max<std::int64_t>(0, columnOf(xmin) - 1);
    const std::int64_t c1 = std::min<std::int64_t>(rg.nx - 1, columnOf(xmax) + 1);
    if (r0 > r1 || c0 > c1) return;
    for (std::int64_t r = r0; r <= r1; ++r) {
        const auto row = static_cast<std::int32_t>(r);
        const AreaCellEdges first = areaCellEdges(grid, row, static_cast<std::int32_t>(c0));
        const AreaCellEdges last = areaCellEdges(grid, row, static_cast<std::int32_t>(c1));
        GEOSGeometry *strip = GEOSClipByRect_r(ctx, g, first.west, first.south, last.east, first.north);
        if (strip == nullptr) continue;
        double sx0, sx1;
        if (GEOSisEmpty_r(ctx, strip) || geosArea(ctx, strip, authalic) <= 0 ||
            !GEOSGeom_getXMin_r(ctx, strip, &sx0) || !GEOSGeom_getXMax_r(ctx, strip, &sx1)) {
            GEOSGeom_destroy_r(ctx, strip);
            continue;
        }
        const double cellM2 =
            (first.east - first.west) * (kPi / 180) * (authalic.q(first.north) - authalic.q(first.south));
        const std::int64_t s0 = std::max(c0, columnOf(sx0) - 1), s1 = std::min(c1, columnOf(sx1) + 1);
        // The cells an edge of the strip's rings passes through are clipped;
        // every other cell lies wholly inside or wholly outside, which the
        // crossings of the row's middle line tell. Edges along the strip's
        // north or south side run on cells' edges and cross none.
        std::vector<Segment> &segments = scratch.segments;
        segments.clear();
        stripSegments(ctx, strip, &segments);
        std::vector<char> &crossed = scratch.crossed;
        crossed.assign(static_cast<std::size_t>(s1 - s0 + 1), 0);
        std::vector<double> &crossings = scratch.crossings;
        crossings.clear();
        const double middle = (first.north + first.south) / 2;
        for (const Segment &s : segments) {
            if (s.y0 == s.y1 && (s.y0 == first.north || s.y0 == first.south)) continue;
            const std::int64_t from = std::max(s0, columnOf(std::min(s.x0, s.x1) - kEdgeSlack));
            const std::int64_t to = std::min(s1, columnOf(std::max(s.x0, s.x1) + kEdgeSlack));
            for (std::int64_t c = from; c <= to; ++c) crossed[static_cast<std::size_t>(c - s0)] = 1;
            if (s.ring && (s.y0 > middle) != (s.y1 > middle))
                crossings.push_back(s.x0 + (middle - s.y0) * (s.x1 - s.x0) / (s.y1 - s.y0));
        }
        std::sort(crossings.begin(), crossings.end());
        std::size_t passed = 0;  // crossings west of the cell's centre
        for (std::int64_t c = s0; c <= s1; ++c) {
            const auto column = static_cast<std::int32_t>(c);
            const AreaCellEdges e = areaCellEdges(grid, row, column);
            double fraction = 0;
            if (crossed[static_cast<std::size_t>(c - s0)]) {
                GEOSGeometry *piece = GEOSClipByRect_r(ctx, strip, e.west, e.south, e.east, e.north);
                if (piece != nullptr) {
                    fraction = std::min(1.0, geosArea(ctx, piece, authalic) / cellM2);
                    GEOSGeom_destroy_r(ctx, piece);
                }
                if (fraction > 1 - kFractionSnap) fraction = 1;
            } else {
                const double centre = (e.west + e.east) / 2;
                while (passed < crossings.size() && crossings[passed] < centre) ++passed;
                fraction = passed % 2 == 1 ? 1 : 0;
            }
            if (fraction < kFractionSnap) continue;
            const double weight = fraction == 1 ? cellM2 : fraction * cellM2;
            out->cells.push_back({row, column, fraction, weight});
            out->insideM2 += weight;
        }
        GEOSGeom_destroy_r(ctx, strip);
    }
}

std::string percentText(double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", share * 100);
    return text;
}

}  // namespace

bool areaWeightsOf(const AreaSet &areas, const AreaGrid &grid, GridWeights *out,
                   std::vector<std::string> *notes, std::string *why, unsigned threads) {
    const std::vector<AreaItem> &items = areas.impl().items;
    out->grid = grid;
    out->names.clear();
    out->areas.assign(items.size(), AreaWeights{});
    for (const AreaItem &item : items) out->names.push_back(item.name);
    // Whether each area's CRS is the grid's own, found once here: areas
    // given on the grid's datum (the usual case) are weighed without any CRS
    // object in the workers.
    std::map<const OGRSpatialReference *, bool> same;
    {
        const QuietGdal quiet;
        const std::shared_ptr<OGRSpatialReference> target = srsOfDatum(grid.datum, why);
        if (!target) return false;
        for (const AreaItem &item : items)
            if (item.srs && same.count(item.srs.get()) == 0)
                same[item.srs.get()] = item.srs->IsSame(target.get());
    }
    const Authalic authalic(semiMajorOf(grid.datum), semiMinorOf(grid.datum));
    std::vector<std::string> failures(items.size());
    std::atomic<std::size_t> next{0};
    // OGR's CRS objects are not to be shared between threads: each worker
    // that moves areas makes its own, one at a time.
    std::mutex setUp;
    auto work = [&] {
        const QuietGdal quiet;
        std::shared_ptr<OGRSpatialReference> target;
        std::map<const OGRSpatialReference *, std::unique_ptr<OGRCoordinateTransformation>> transforms;
        GEOSContextHandle_t ctx = GEOS_init_r();
        WeighScratch scratch;
        for (std::size_t i; (i = next++) < items.size();) {
            const AreaItem &item = items[i];
            GeometryPtr moved(item.geometry->clone());
            if (item.srs && !same.at(item.srs.get())) {
                OGRCoordinateTransformation *ct = nullptr;
                {
                    const std::lock_guard<std::mutex> lock(setUp);
                    std::string ignored;
                    if (!target) target = srsOfDatum(grid.datum, &ignored);
                    auto &t = transforms[item.srs.get()];
                    if (!t) t.reset(OGRCreateCoordinateTransformation(item.srs.get(), target.get()));
                    ct = t.get();
                }
                if (ct == nullptr || moved->transform(ct) != OGRERR_NONE) {
                    failures[i] = "area '" + item.name + "' cannot be moved onto the datum " +
                                  datumName(grid.datum.kind) + ": " + lastGdalError();
                    continue;
                }
            }
            if (GEOSGeometry *g = moved->exportToGEOS(ctx)) {
                weighArea(ctx, g, grid, authalic, scratch, &out->areas[i]);
                GEOSGeom_destroy_r(ctx, g);
            }
        }
        GEOS_finish_r(ctx);
    };
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, items.size()));
    std::vector<std::thread> pool;
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
    for (std::thread &t : pool) t.join();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!failures[i].empty()) {
            *why = failures[i];
            return false;
        }
        const AreaWeights &weights = out->areas[i];
        if (weights.cells.empty()) {
            notes->push_back("area '" + items[i].name + "' lies outside the grid: its rows are empty");
        } else if (weights.insideM2 < weights.totalM2 * (1 - 1e-6)) {
            notes->push_back("area '" + items[i].name +
                             "': " + percentText(1 - weights.insideM2 / weights.totalM2) +
                             " % of it lies outside the grid");
        }
    }
    return true;
}
