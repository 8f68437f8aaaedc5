// The weights of areas on grids against first principles: cells whose share
// is known exactly, and sums against GeographicLib's area of the polygon
// densified to 100 m or less along straight lines in degrees.
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/PolygonArea.hpp>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Areas.h"
#include "TestSupport.h"

namespace {

using Ring = std::vector<std::pair<double, double>>;  // (longitude, latitude)
using Polygon = std::vector<Ring>;                    // exterior, then holes

// 40 x 30 cells of 0.0125 x 0.01 degrees; row 0's north edge at 36.01,
// column 0's west edge at 139.0.
ReaderGrid testGrid() {
    ReaderGrid g;
    g.lat0 = 36005000;
    g.lon0 = 139006250;
    g.dLat = 10000;
    g.dLon = 12500;
    g.nx = 40;
    g.ny = 30;
    return g;
}

Datum jgd2011() {
    Datum d;
    d.kind = DatumKind::kJgd2011;
    d.epsg = 6668;
    d.semiMajor = 6378137.0;
    d.semiMinor = 6378137.0 * (1 - 1 / 298.257222101);
    return d;
}

AreaGrid frame() { return areaGridOf(testGrid(), nullptr, jgd2011(), false); }

double north(int row) { return 36.01 - 0.01 * row; }
double west(int column) { return 139.0 + 0.0125 * column; }

Ring box(double w, double s, double e, double n) { return {{w, s}, {e, s}, {e, n}, {w, n}, {w, s}}; }
Ring cellRing(int row, int column) {
    return box(west(column), north(row) - 0.01, west(column + 1), north(row));
}

std::string ringJson(const Ring &ring) {
    std::string text = "[";
    char buf[64];
    for (std::size_t i = 0; i < ring.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s[%.12f,%.12f]", i ? "," : "", ring[i].first, ring[i].second);
        text += buf;
    }
    return text + "]";
}
std::string polygonJson(const Polygon &p) {
    std::string text = "[";
    for (std::size_t i = 0; i < p.size(); ++i) text += (i ? "," : "") + ringJson(p[i]);
    return text + "]";
}

// A GeoJSON file of named multipolygons.
std::string writeAreas(const std::string &path,
                       const std::vector<std::pair<std::string, std::vector<Polygon>>> &areas,
                       const std::string &crs = "") {
    std::string text = "{\"type\":\"FeatureCollection\",";
    if (!crs.empty()) text += "\"crs\":{\"type\":\"name\",\"properties\":{\"name\":\"" + crs + "\"}},";
    text += "\"features\":[";
    for (std::size_t a = 0; a < areas.size(); ++a) {
        text += std::string(a ? "," : "") + "{\"type\":\"Feature\",\"properties\":{\"name\":\"" +
                areas[a].first + "\"},\"geometry\":{\"type\":\"MultiPolygon\",\"coordinates\":[";
        for (std::size_t p = 0; p < areas[a].second.size(); ++p)
            text += (p ? "," : "") + polygonJson(areas[a].second[p]);
        text += "]}}";
    }
    text += "]}";
    std::ofstream(path) << text;
    return path;
}

const GeographicLib::Geodesic &grs80() {
    static const GeographicLib::Geodesic g(6378137.0, 1 / 298.257222101);
    return g;
}

// GeographicLib's area of a ring densified to 100 m or less along straight
// lines in degrees.
double geodesicArea(const Ring &ring) {
    GeographicLib::PolygonArea polygon(grs80());
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        const auto [x0, y0] = ring[i];
        const auto [x1, y1] = ring[i + 1];
        double length = 0;
        grs80().Inverse(y0, x0, y1, x1, length);
        const int pieces = std::max(1, static_cast<int>(std::ceil(length / 100)));
        for (int k = 0; k < pieces; ++k) {
            const double t = static_cast<double>(k) / pieces;
            polygon.AddPoint(y0 + t * (y1 - y0), x0 + t * (x1 - x0));
        }
    }
    double perimeter = 0, area = 0;
    polygon.Compute(false, true, perimeter, area);
    return std::fabs(area);
}

double geodesicArea(const Polygon &p) {
    double area = geodesicArea(p[0]);
    for (std::size_t h = 1; h < p.size(); ++h) area -= geodesicArea(p[h]);
    return area;
}

struct Weighed {
    GridWeights weights;
    std::vector<std::string> notes;
};

Weighed weigh(const AreaSet &areas, const AreaGrid &grid = frame()) {
    Weighed w;
    std::string why;
    EXPECT_TRUE(areaWeightsOf(areas, grid, &w.weights, &w.notes, &why)) << why;
    return w;
}

AreaSet readAreas(const std::string &path, std::vector<std::string> *notes, const std::string &srs = "") {
    AreaSet areas;
    std::string why;
    EXPECT_TRUE(areas.addFile(path, "", srs, notes, &why)) << why;
    return areas;
}

std::map<std::pair<int, int>, double> fractions(const AreaWeights &w) {
    std::map<std::pair<int, int>, double> out;
    for (const AreaCell &c : w.cells) out[{c.row, c.column}] = c.fraction;
    return out;
}

double weightSum(const AreaWeights &w) {
    double sum = 0;
    for (const AreaCell &c : w.cells) sum += c.weightM2;
    return sum;
}

std::string joined(const std::vector<std::string> &notes) {
    std::string text;
    for (const std::string &n : notes) text += n + "\n";
    return text;
}

class AreasTest : public testsupport::ScratchDir {};

TEST_F(AreasTest, CellsOfKnownShareAndSumsAgainstGeographicLib) {
    const Ring triangle = {
        {139.0031, 35.9423}, {139.4117, 35.8911}, {139.2002, 35.7512}, {139.0031, 35.9423}};
    const Polygon holed = {box(west(10), north(14), west(14), north(10)),
                           box(west(11), north(13), west(13), north(11))};
    const std::vector<std::pair<std::string, std::vector<Polygon>>> input = {
        {"one cell", {{cellRing(2, 3)}}},
        {"half cell", {{box(west(5), north(7) - 0.01, west(5) + 0.00625, north(7))}}},
        {"triangle", {{triangle}}},
        {"holed", {holed}},
        {"overlapping", {{box(west(12), north(12), west(16), north(9))}}},
    };
    std::vector<std::string> notes;
    const AreaSet areas = readAreas(writeAreas(path("a.geojson"), input), &notes);
    ASSERT_EQ(areas.size(), 5u);
    EXPECT_EQ(areas.name(2), "triangle");
    // GeoJSON is WGS 84 unless it says otherwise: nothing to note.
    EXPECT_TRUE(notes.empty()) << joined(notes);
    const Weighed w = weigh(areas);
    const AreaGrid grid = frame();

    // One cell: that cell whole, its area the cell's.
    EXPECT_EQ(fractions(w.weights.areas[0]), (std::map<std::pair<int, int>, double>{{{2, 3}, 1.0}}));
    EXPECT_DOUBLE_EQ(w.weights.areas[0].cells[0].weightM2, areaCellM2(grid, 2));
    // Half a cell by longitude: exactly half of it (the ellipsoid's area
    // depends on latitude only).
    ASSERT_EQ(w.weights.areas[1].cells.size(), 1u);
    EXPECT_NEAR(w.weights.areas[1].cells[0].fraction, 0.5, 1e-12);
    // A hole of 2 x 2 cells in 4 x 4: the 12 around it, whole.
    const auto holedCells = fractions(w.weights.areas[3]);
    EXPECT_EQ(holedCells.size(), 12u);
    for (const auto &[cell, f] : holedCells) {
        EXPECT_EQ(f, 1.0);
        EXPECT_FALSE(cell.first >= 11 && cell.first <= 12 && cell.second >= 11 && cell.second <= 12);
    }
    // Overlapping areas each keep the cells they share: rows 10 and 11 of
    // columns 12 and 13 lie in both.
    const auto over = fractions(w.weights.areas[4]);
    EXPECT_EQ(over.size(), 12u);
    EXPECT_EQ(over.count({10, 12}), 1u);
    EXPECT_EQ(holedCells.count({10, 12}), 1u);

    // Every area's weights add up to its area, within 0.01 %; the cells of
    // the triangle are clipped along all three edges.
    for (std::size_t a = 0; a < input.size(); ++a) {
        double expected = 0;
        for (const Polygon &p : input[a].second) expected += geodesicArea(p);
        const AreaWeights &aw = w.weights.areas[a];
        EXPECT_NEAR(weightSum(aw), expected, expected * 1e-4) << input[a].first;
        EXPECT_NEAR(aw.totalM2, expected, expected * 1e-4) << input[a].first;
        EXPECT_DOUBLE_EQ(aw.insideM2, weightSum(aw));
        for (std::size_t k = 1; k < aw.cells.size(); ++k)
            EXPECT_TRUE(
                aw.cells[k - 1].row < aw.cells[k].row ||
                (aw.cells[k - 1].row == aw.cells[k].row && aw.cells[k - 1].column < aw.cells[k].column));
    }
    std::size_t partial = 0;
    for (const AreaCell &c : w.weights.areas[2].cells) partial += c.fraction < 1;
    EXPECT_GT(partial, 40u);
    EXPECT_TRUE(w.notes.empty()) << joined(w.notes);
}

TEST_F(AreasTest, AcrossTheEdgeOutsideAndMendedRings) {
    // Two parts: a cell inside, and a box from west of the grid over its
    // first column of row 5. A bow tie (its ring crosses itself) over cells
    // 20..24 of rows 20..24. A box east of the grid.
    const Ring bowTie = {{west(20), north(25)},
                         {west(25), north(20)},
                         {west(25), north(25)},
                         {west(20), north(20)},
                         {west(20), north(25)}};
    const std::vector<std::pair<std::string, std::vector<Polygon>>> input = {
        {"across", {{cellRing(8, 8)}, {box(138.98, north(6), west(1), north(5))}}},
        {"bow tie", {{bowTie}}},
        {"far away", {{box(141.0, 35.0, 141.1, 35.1)}}},
    };
    std::vector<std::string> notes;
    const AreaSet areas = readAreas(writeAreas(path("b.geojson"), input), &notes);
    ASSERT_EQ(areas.size(), 3u);
    const std::string said = joined(notes);
    EXPECT_NE(said.find("area 'bow tie'"), std::string::npos) << said;
    EXPECT_NE(said.find("mended with make-valid"), std::string::npos) << said;
    EXPECT_NE(said.find("Self-intersection"), std::string::npos) << said;

    const Weighed w = weigh(areas);
    EXPECT_EQ(fractions(w.weights.areas[0]),
              (std::map<std::pair<int, int>, double>{{{5, 0}, 1.0}, {{8, 8}, 1.0}}));
    const double inside = areaCellM2(frame(), 5) + areaCellM2(frame(), 8);
    EXPECT_NEAR(w.weights.areas[0].insideM2, inside, inside * 1e-12);
    EXPECT_GT(w.weights.areas[0].totalM2, 1.5 * inside);
    // The mended bow tie: two triangles meeting at the centre, a quarter of
    // the 5 x 5 cells each.
    const Ring left = {
        {west(20), north(25)}, {west(22.5), north(22.5)}, {west(20), north(20)}, {west(20), north(25)}};
    const Ring right = {
        {west(25), north(20)}, {west(25), north(25)}, {west(22.5), north(22.5)}, {west(25), north(20)}};
    const double expected = geodesicArea(left) + geodesicArea(right);
    EXPECT_NEAR(weightSum(w.weights.areas[1]), expected, expected * 1e-4);
    EXPECT_TRUE(w.weights.areas[2].cells.empty());
    const std::string weighedNotes = joined(w.notes);
    EXPECT_NE(weighedNotes.find("area 'far away' lies outside the grid"), std::string::npos) << weighedNotes;
    EXPECT_NE(weighedNotes.find("area 'across': "), std::string::npos) << weighedNotes;
}

TEST_F(AreasTest, AnotherCrsCirclesAndMeshSquares) {
    // Cell (4, 6) with its corners in JGD2011 / UTM zone 54N: back on the
    // grid's datum it is that cell again.
    OGRSpatialReference utm, geographic;
    utm.importFromEPSG(6690);
    geographic.importFromEPSG(6668);
    geographic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> toUtm(OGRCreateCoordinateTransformation(&geographic, &utm));
    ASSERT_TRUE(toUtm);
    Ring inUtm;
    for (auto [x, y] : cellRing(4, 6)) {
        ASSERT_TRUE(toUtm->Transform(1, &x, &y));
        inUtm.push_back({x, y});
    }
    std::vector<std::string> notes;
    AreaSet areas = readAreas(
        writeAreas(path("utm.geojson"), {{"utm", {{inUtm}}}}, "urn:ogc:def:crs:EPSG::6690"), &notes);
    EXPECT_TRUE(notes.empty()) << joined(notes);
    std::string why;
    ASSERT_TRUE(areas.addCircle(35.88, 139.25, 5.0, "circle", &why)) << why;
    EXPECT_FALSE(areas.addCircle(35.88, 139.25, -1, "bad", &why));
    EXPECT_NE(why.find("radius of circle 'bad'"), std::string::npos) << why;

    const Weighed w = weigh(areas);
    const auto utmCells = fractions(w.weights.areas[0]);
    ASSERT_EQ(utmCells.count({4, 6}), 1u);
    EXPECT_NEAR(utmCells.at({4, 6}), 1.0, 1e-6);
    for (const auto &[cell, f] : utmCells) {
        if (cell != std::make_pair(4, 6)) EXPECT_LT(f, 1e-6);
    }
    // The circle: 720 vertices 5 km from the centre, the polygon's area.
    Ring circle;
    for (int k = 0; k <= 720; ++k) {
        double lat = 0, lon = 0;
        grs80().Direct(35.88, 139.25, (k % 720) * 0.5, 5000.0, lat, lon);
        circle.push_back({lon, lat});
    }
    const double expected = geodesicArea(circle);
    EXPECT_NEAR(weightSum(w.weights.areas[1]), expected, expected * 1e-4);
    EXPECT_NEAR(expected, 3.14159265 * 25e6, 25e6 * 0.01);

    AreaSet malformed;
    EXPECT_FALSE(malformed.addMesh("53x9", &why));
    EXPECT_NE(why.find("mesh code '53x9'"), std::string::npos) << why;
}

TEST_F(AreasTest, UnreadableSourcesAndNamesAreSaid) {
    std::vector<std::string> notes;
    AreaSet areas;
    std::string why;
    EXPECT_FALSE(areas.addFile(path("none.geojson"), "", "", &notes, &why));
    EXPECT_NE(why.find("cannot read areas from"), std::string::npos) << why;
    const std::string file = writeAreas(path("c.geojson"), {{"x", {{cellRing(1, 1)}}}});
    EXPECT_FALSE(areas.addFile(file, "basin", "", &notes, &why));
    EXPECT_NE(why.find("has no field 'basin' (its fields: name)"), std::string::npos) << why;
    EXPECT_FALSE(areas.addFile(file, "", "EPSG:nonsense", &notes, &why));
    EXPECT_NE(why.find("names no coordinate reference system"), std::string::npos) << why;
    // A CSV of WKT states no CRS: JGD2011, said.
    std::ofstream(path("d.csv"))
        << "WKT,name\n\"POLYGON ((139.1 35.9,139.2 35.9,139.2 35.95,139.1 35.9))\",tri\n";
    notes.clear();
    ASSERT_TRUE(areas.addFile(path("d.csv"), "", "", &notes, &why)) << why;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find(
                  "states no coordinate reference system: its coordinates are taken as JGD2011 (EPSG:6668)"),
              std::string::npos)
        << notes[0];
    EXPECT_EQ(areas.name(0), "tri");
}

}  // namespace
