// The weights of areas on grids against first principles: cells whose share
// is known exactly, and sums against GeographicLib's area of the polygon
// densified to 100 m or less along straight lines in degrees.
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_geometry.h>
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
#include "GribWriter.h"
#include "ProcessRun.h"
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

// Only the cells a ring's edge passes through are clipped; every other cell
// is taken whole or left out. Every cell's share, against the cell clipped
// whole by OGR (planar shares, which within a cell differ from the
// ellipsoid's by far less than the tolerance): wiggly rings, a hole, edges
// along cells' edges and through their corners, a part beside another.
TEST_F(AreasTest, EveryCellsShareIsTheCellClippedWhole) {
    Ring star, hole;
    for (int k = 0; k < 48; ++k) {
        const double t = 2 * 3.14159265358979 * k / 48;
        const double r = 0.09 * (1 + 0.35 * std::cos(5 * t));
        star.push_back({west(14) + 1.2 * r * std::cos(t), north(14) + r * std::sin(t)});
        hole.push_back({west(14) + 0.3 * r * std::cos(-t), north(14) + 0.25 * r * std::sin(-t)});
    }
    star.push_back(star.front());
    hole.push_back(hole.front());
    // A staircase along cells' edges, and a diamond through cells' corners.
    const Ring stairs = {{west(30), north(20)}, {west(33), north(20)}, {west(33), north(22)},
                         {west(35), north(22)}, {west(35), north(26)}, {west(30), north(26)},
                         {west(30), north(20)}};
    const Ring diamond = {{west(4), north(20)},
                          {west(8), north(24)},
                          {west(4), north(28)},
                          {west(0), north(24)},
                          {west(4), north(20)}};
    const std::vector<std::pair<std::string, std::vector<Polygon>>> input = {
        {"star", {{star, hole}}},
        {"stairs and diamond", {{stairs}, {diamond}}},
    };
    std::vector<std::string> notes;
    const AreaSet areas = readAreas(writeAreas(path("shapes.geojson"), input), &notes);
    const Weighed w = weigh(areas);
    for (std::size_t a = 0; a < input.size(); ++a) {
        OGRMultiPolygon multi;
        for (const Polygon &p : input[a].second) {
            OGRPolygon polygon;
            for (const Ring &ring : p) {
                OGRLinearRing r;
                for (const auto &[x, y] : ring) r.addPoint(x, y);
                polygon.addRing(&r);
            }
            multi.addGeometry(&polygon);
        }
        const auto got = fractions(w.weights.areas[a]);
        std::size_t whole = 0, clipped = 0;
        for (int row = 0; row < 30; ++row)
            for (int column = 0; column < 40; ++column) {
                OGRPolygon cell;
                OGRLinearRing r;
                for (const auto &[x, y] : cellRing(row, column)) r.addPoint(x, y);
                cell.addRing(&r);
                std::unique_ptr<OGRGeometry> piece(multi.Intersection(&cell));
                double expected = 0;
                if (piece && !piece->IsEmpty()) {
                    const auto type = wkbFlatten(piece->getGeometryType());
                    if (type == wkbPolygon || type == wkbMultiPolygon || type == wkbGeometryCollection)
                        expected = OGR_G_Area(OGRGeometry::ToHandle(piece.get())) / cell.get_Area();
                }
                const auto it = got.find({row, column});
                const double share = it == got.end() ? 0 : it->second;
                EXPECT_NEAR(share, expected, 1e-4) << input[a].first << " cell " << row << "," << column;
                whole += share == 1;
                clipped += share > 0 && share < 1;
            }
        EXPECT_GT(whole, 10u) << input[a].first;
        EXPECT_GT(clipped, 10u) << input[a].first;
    }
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
        if (cell != std::make_pair(4, 6)) {
            EXPECT_LT(f, 1e-6);
        }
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
    // A name given twice is told apart, and said; a circle's is refused.
    std::ofstream(path("e.csv"))
        << "WKT,name\n\"POLYGON ((139.1 35.9,139.2 35.9,139.2 35.95,139.1 35.9))\",tri\n";
    notes.clear();
    ASSERT_TRUE(areas.addFile(path("e.csv"), "", "EPSG:6668", &notes, &why)) << why;
    EXPECT_EQ(areas.name(1), "tri #2");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("is named as an area before it: it is 'tri #2' here"), std::string::npos)
        << notes[0];
    EXPECT_FALSE(areas.addCircle(35.9, 139.1, 1, "tri", &why));
    EXPECT_NE(why.find("an area named 'tri' is given already"), std::string::npos) << why;
}

TEST_F(AreasTest, TokyoGridsTakeTheAreaWhereProjPutsIt) {
    // A box of 3 x 3 cells given in JGD2011, on a grid on the Tokyo datum:
    // the weights' centre is the box's centre moved by PROJ.
    const Ring given = box(west(10), north(13), west(13), north(10));
    std::vector<std::string> notes;
    const AreaSet areas = readAreas(writeAreas(path("t.geojson"), {{"box", {{given}}}}, "EPSG:6668"), &notes);
    Datum tokyo;
    tokyo.kind = DatumKind::kTokyo;
    tokyo.epsg = 4301;
    tokyo.semiMajor = 6377397.155;
    tokyo.semiMinor = 6377397.155 * (1 - 1 / 299.1528128);
    const AreaGrid grid = areaGridOf(testGrid(), nullptr, tokyo, false);
    const Weighed w = weigh(areas, grid);
    double lat = 0, lon = 0, sum = 0;
    for (const AreaCell &c : w.weights.areas[0].cells) {
        const AreaCellEdges e = areaCellEdges(grid, c.row, c.column);
        lat += c.weightM2 * (e.north + e.south) / 2;
        lon += c.weightM2 * (e.east + e.west) / 2;
        sum += c.weightM2;
    }
    OGRSpatialReference jgd, old;
    jgd.importFromEPSG(6668);
    old.importFromEPSG(4301);
    jgd.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    old.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> move(OGRCreateCoordinateTransformation(&jgd, &old));
    ASSERT_TRUE(move);
    double x = west(10) + 1.5 * 0.0125, y = north(13) + 1.5 * 0.01;
    ASSERT_TRUE(move->Transform(1, &x, &y));
    // Some hundreds of metres away, and the weights centred there.
    EXPECT_GT(std::hypot(x - (west(10) + 1.5 * 0.0125), y - (north(13) + 1.5 * 0.01)), 0.002);
    EXPECT_NEAR(lat / sum, y, 2e-5);
    EXPECT_NEAR(lon / sum, x, 2e-5);
    // Measured on Bessel's ellipsoid: the same ground within 0.01 %.
    const double expected = geodesicArea(given);
    EXPECT_NEAR(sum, expected, expected * 1e-4);
}

// A grid on the third mesh (45" x 30"): mesh squares are whole cells, and
// cells are named by their codes.
TEST_F(AreasTest, MeshSquaresOnAMeshGridAreWholeCells) {
    ReaderGrid g;
    g.lat0 = 47995833;
    g.lon0 = 118006250;
    g.dLat = 8333;
    g.dLon = 12500;
    g.nx = 64;
    g.ny = 48;
    const AreaGrid grid = areaGridOf(g, nullptr, jgd2011(), true);
    ASSERT_EQ(grid.geometry, AreaGeometry::kMesh);
    AreaSet areas;
    std::string why;
    // Second-level square 711861: latitudes 47 50' to 47 55', longitudes
    // 118 7.5' to 118 15': rows 10 to 19, columns 10 to 19. Third-level
    // 71186190: its north-west cell.
    ASSERT_TRUE(areas.addMesh("711861", &why)) << why;
    ASSERT_TRUE(areas.addMesh("71186190", &why)) << why;
    const Weighed w = weigh(areas, grid);
    const auto square = fractions(w.weights.areas[0]);
    ASSERT_EQ(square.size(), 100u);
    for (const auto &[cell, f] : square) {
        EXPECT_EQ(f, 1.0);
        EXPECT_TRUE(cell.first >= 10 && cell.first <= 19 && cell.second >= 10 && cell.second <= 19);
    }
    EXPECT_EQ(fractions(w.weights.areas[1]), (std::map<std::pair<int, int>, double>{{{10, 10}, 1.0}}));
    // The stored micro-degrees miss the exact edges by a little.
    const Weighed stored = weigh(areas, areaGridOf(g, nullptr, jgd2011(), false));
    double least = 1;
    for (const AreaCell &c : stored.weights.areas[1].cells) least = std::min(least, c.fraction);
    EXPECT_LT(least, 1.0);
}

// The statistics of zonal against a brute-force reference: the grids
// expanded from the level indexes the fixtures are written from, times the
// weights that mizorel weights writes.
namespace zonaltest {

using Grid = std::vector<std::vector<double>>;  // [row][column], NaN missing

constexpr int kNx = 40, kNy = 30;
const std::vector<std::int16_t> kRapLevels = {0,  5,   10,  20, 40,
                                              80, 160, 320, -1};                  // tenths of mm/h; 8 missing
const std::vector<std::uint16_t> kGribValues = {0, 5, 10, 20, 40, 80, 160, 320};  // R_1..R_8, D = 1

// Level index k (0..8, 8 missing) of a cell in step s: runs along rows, a
// few missing cells.
int indexOf(int row, int column, int step) {
    if ((row * 7 + column * 3 + step) % 23 == 0) return 8;
    return (row / 3 + column / 5 + step * 2) % 8;
}

Grid expanded(int step) {
    Grid g(kNy, std::vector<double>(kNx));
    for (int r = 0; r < kNy; ++r)
        for (int c = 0; c < kNx; ++c) {
            const int k = indexOf(r, c, step);
            g[r][c] = k == 8 ? std::nan("") : kRapLevels[k] * 0.1;
        }
    return g;
}

std::string writeRap(const std::string &path, bool damagedThird) {
    std::vector<rapw::Bytes> streams;
    for (int step = 0; step < 3; ++step) {
        std::vector<std::uint8_t> indexes;
        for (int r = 0; r < kNy; ++r)
            for (int c = 0; c < kNx; ++c) indexes.push_back(static_cast<std::uint8_t>(indexOf(r, c, step)));
        if (damagedThird && step == 2) indexes.resize(indexes.size() - 10);
        streams.push_back(rapw::encodeLevelIndexes(indexes, {}));
    }
    rapw::RapLayout layout = testsupport::smallLayout(kNx, kNy, streams);
    layout.levels = kRapLevels;
    layout.lat0 = 36005000;
    layout.lon0 = 139006250;
    layout.dLat = 10000;
    layout.dLon = 12500;
    rapw::writeFile(path, rapw::buildRap(layout));
    return path;
}

// Step 3 at 00:10Z.
std::string writeGrib(const std::string &path) {
    gribw::Message m;
    m.reference = {2015, 7, 1, 0, 0, 0};
    m.grid.ni = kNx;
    m.grid.nj = kNy;
    m.grid.la1 = 36005000;
    m.grid.lo1 = 139006250;
    m.grid.di = 12500;
    m.grid.dj = 10000;
    gribw::Field f;
    f.parameter = 52;  // precipitation rate, mm/h
    f.forecastTime = 10;
    f.representative = kGribValues;
    f.decimalScale = 1;
    for (int r = 0; r < kNy; ++r)
        for (int c = 0; c < kNx; ++c) {
            const int k = indexOf(r, c, 3);
            f.levels.push_back(static_cast<std::uint16_t>(k == 8 ? 0 : k + 1));
        }
    m.fields.push_back(f);
    rapw::writeFile(path, gribw::build({m}).bytes);
    return path;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == ',')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

struct FileWeights {
    std::map<std::string, std::vector<AreaCell>> cells;
    std::map<std::string, double> total;
};

FileWeights parseWeights(const std::string &text) {
    FileWeights w;
    bool cells = false;
    for (const std::string &line : lines(text)) {
        const auto f = fields(line);
        if (f[0] == "#area_total" && f[1] != "name") w.total[f[1]] = std::stod(f[3]);
        if (cells)
            w.cells[f[0]].push_back({std::stoi(f[2]), std::stoi(f[3]), std::stod(f[5]), std::stod(f[6])});
        if (f[0] == "area") cells = true;
    }
    return w;
}

processrun::Output tool(std::vector<std::string> args) {
    args.insert(args.begin(), MIZOREL_TOOL);
    return processrun::run(args);
}

class ZonalTest : public testsupport::ScratchDir {};

TEST_F(ZonalTest, StatisticsAgreeWithTheExpandedGridTimesTheWeights) {
    const Ring bowTie = {{west(20), north(25)},
                         {west(25), north(20)},
                         {west(25), north(25)},
                         {west(20), north(20)},
                         {west(20), north(25)}};
    const std::vector<std::pair<std::string, std::vector<Polygon>>> input = {
        {"one cell", {{cellRing(2, 3)}}},
        {"half cell", {{box(west(5), north(7) - 0.01, west(5) + 0.00625, north(7))}}},
        {"triangle",
         {{{{139.0031, 35.9423}, {139.4117, 35.8911}, {139.2002, 35.7512}, {139.0031, 35.9423}}}}},
        {"holed",
         {{box(west(10), north(14), west(14), north(10)), box(west(11), north(13), west(13), north(11))}}},
        {"overlapping", {{box(west(12), north(12), west(16), north(9))}}},
        {"across", {{cellRing(8, 8)}, {box(138.98, north(6), west(1), north(5))}}},
        {"bow tie", {{bowTie}}},
        {"far away", {{box(141.0, 35.0, 141.1, 35.1)}}},
    };
    writeAreas(path("areas.geojson"), input);
    // An area given in another CRS (JGD2011 / UTM zone 54N): cells 16 to 19
    // of rows 3 to 5, their corners moved there.
    OGRSpatialReference utm, geographic;
    utm.importFromEPSG(6690);
    geographic.importFromEPSG(6668);
    geographic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> toUtm(OGRCreateCoordinateTransformation(&geographic, &utm));
    ASSERT_TRUE(toUtm);
    Ring inUtm;
    for (auto [x, y] : box(west(16), north(6), west(20), north(3))) {
        ASSERT_TRUE(toUtm->Transform(1, &x, &y));
        inUtm.push_back({x, y});
    }
    writeAreas(path("utm.geojson"), {{"in utm", {{inUtm}}}}, "urn:ogc:def:crs:EPSG::6690");
    std::vector<std::string> names;
    for (const auto &area : input) names.push_back(area.first);
    names.push_back("in utm");
    writeRap(path("a.rap"), true);
    writeGrib(path("b.grib2"));
    const std::vector<std::string> common = {"--areas", "areas.geojson", "--areas", "utm.geojson",
                                             "--unit",  "0.1 mm/h",      "--zone",  "UTC"};
    auto withCommon = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, common.begin(), common.end());
        return args;
    };
    const processrun::Output run = tool(withCommon({"zonal", "b.grib2", "a.rap"}));
    // The damaged third RAP part is masked, and said; the run fails.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("a.rap: part 2"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("area 'far away' lies outside the grid"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("'bow tie'"), std::string::npos) << run.err;

    const processrun::Output wa =
        tool({"weights", "--areas", "areas.geojson", "--areas", "utm.geojson", "--grid", "a.rap"});
    const processrun::Output wb =
        tool({"weights", "--areas", "areas.geojson", "--areas", "utm.geojson", "--grid", "b.grib2"});
    ASSERT_EQ(wa.status, 0) << wa.err;
    ASSERT_EQ(wb.status, 0) << wb.err;
    const FileWeights weightsOf[2] = {parseWeights(wa.out), parseWeights(wb.out)};

    const std::vector<std::string> out = lines(run.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0],
              "area,time,mean [mm/h],max [mm/h],max_row,max_col,max_mesh_code,valid_area_m2,valid_fraction,"
              "missing_fraction,masked_fraction,volume_m3");
    // Steps in time order: RAP 00:00, GRIB2 00:10, RAP 00:30, RAP 01:00 (damaged).
    struct Step {
        const char *time;
        int file, step;
        bool masked;
    };
    const Step steps[] = {{"2015-07-01T00:00Z", 0, 0, false},
                          {"2015-07-01T00:10Z", 1, 3, false},
                          {"2015-07-01T00:30Z", 0, 1, false},
                          {"2015-07-01T01:00Z", 0, 2, true}};
    ASSERT_EQ(out.size(), 1 + names.size() * 4);
    std::size_t line = 1;
    // Each step's areas in the order given, steps in time order.
    for (const Step &s : steps) {
        for (const std::string &name : names) {
            const auto f = fields(out[line++]);
            ASSERT_EQ(f.size(), 12u) << out[line - 1];
            EXPECT_EQ(f[0], name);
            EXPECT_EQ(f[1], s.time);
            const FileWeights &w = weightsOf[s.file];
            const Grid g = expanded(s.step);
            double valid = 0, missing = 0, sum = 0, max = -1, inside = 0;
            int maxRow = -1, maxColumn = -1;
            for (const AreaCell &c : w.cells.count(name) ? w.cells.at(name) : std::vector<AreaCell>{}) {
                inside += c.weightM2;
                const double v = g[c.row][c.column];
                if (std::isnan(v)) {
                    missing += c.weightM2;
                    continue;
                }
                valid += c.weightM2;
                sum += c.weightM2 * v;
                if (v > max) {
                    max = v;
                    maxRow = c.row;
                    maxColumn = c.column;
                }
            }
            const double total = w.total.at(name);
            const std::string where = name + " at " + s.time;
            if (s.masked || valid == 0) {
                EXPECT_EQ(f[2], "") << where;
                EXPECT_EQ(f[3], "") << where;
                EXPECT_EQ(f[4], "") << where;
            } else {
                EXPECT_NEAR(std::stod(f[2]), sum / valid, 5e-4) << where;
                EXPECT_NEAR(std::stod(f[3]), max, 1e-9) << where;
                EXPECT_EQ(f[4], std::to_string(maxRow)) << where;
                EXPECT_EQ(f[5], std::to_string(maxColumn)) << where;
            }
            EXPECT_NEAR(std::stod(f[7]), s.masked ? 0 : valid, 0.06) << where;
            EXPECT_NEAR(std::stod(f[8]), s.masked ? 0 : valid / total, 6e-7) << where;
            EXPECT_NEAR(std::stod(f[9]), s.masked ? 0 : missing / total, 6e-7) << where;
            EXPECT_NEAR(std::stod(f[10]), s.masked ? inside / total : 0, 6e-7) << where;
        }
    }
    // Missing cells and cells across the grid's edge did count; the area in
    // UTM lies on its cells.
    EXPECT_NE(run.out.find("across,2015-07-01T00:00Z"), std::string::npos);
    {
        const std::vector<AreaCell> &utmCells = weightsOf[0].cells.at("in utm");
        double whole = 0;
        for (const AreaCell &c : utmCells)
            if (c.fraction > 0.999) {
                whole += 1;
                EXPECT_TRUE(c.row >= 3 && c.row <= 5 && c.column >= 16 && c.column <= 19)
                    << c.row << "," << c.column;
            }
        EXPECT_GE(whole, 6);
    }

    // Weights on one thread or many are the same bytes.
    const processrun::Output oneThread = tool({"weights", "--areas", "areas.geojson", "--areas",
                                               "utm.geojson", "--grid", "a.rap", "--threads", "1"});
    EXPECT_EQ(oneThread.out, wa.out);
    // The weights file read back, one core, the same bytes.
    ASSERT_EQ(tool({"weights", "--areas", "areas.geojson", "--areas", "utm.geojson", "--grid", "a.rap",
                    "b.grib2", "-o", "w.csv"})
                  .status,
              0);
    const processrun::Output again = tool({"zonal", "--weights", "w.csv", "--unit", "0.1 mm/h", "--zone",
                                           "UTC", "--threads", "1", "b.grib2", "a.rap"});
    EXPECT_EQ(again.out, run.out);
    EXPECT_EQ(again.status, 1);
    // --damaged skip leaves the part out, with exit status 0.
    const processrun::Output skipped = tool(withCommon({"zonal", "--damaged", "skip", "a.rap"}));
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_EQ(skipped.out.find("01:00"), std::string::npos);
}

TEST_F(ZonalTest, WideMinValidAndRefusedWeights) {
    writeAreas(path("areas.geojson"),
               {{"オ川", {{box(west(0), north(6), west(6), north(0))}}}, {"b", {{cellRing(9, 9)}}}});
    writeRap(path("a.rap"), false);
    const processrun::Output wide =
        tool({"zonal", "--areas", "areas.geojson", "--unit", "0.1 mm/h", "--wide", "--excel", "a.rap"});
    ASSERT_EQ(wide.status, 0) << wide.err;
    const std::vector<std::string> out = lines(wide.out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "\xEF\xBB\xBFtime,オ川 mean [mm/h],b mean [mm/h]");
    // Cell (9, 9) at 00:00 is index (3 + 1) = 4: 4.0 mm/h.
    EXPECT_EQ(out[1].substr(out[1].rfind(',')), ",4.000");
    // The first area holds a missing cell (row 2, column 3): at --min-valid 1
    // its mean is blank.
    const processrun::Output strictValid = tool(
        {"zonal", "--areas", "areas.geojson", "--unit", "0.1 mm/h", "--min-valid", "1", "--wide", "a.rap"});
    ASSERT_EQ(strictValid.status, 0);
    EXPECT_EQ(lines(strictValid.out)[1].substr(0, 18), "2015-07-01T00:00,,") << strictValid.out;

    // Weights of another grid are refused, naming the file.
    rapw::RapLayout other =
        testsupport::smallLayout(5, 5, {rapw::encodeLevelIndexes(std::vector<std::uint8_t>(25, 0), {})});
    rapw::writeFile(path("other.rap"), rapw::buildRap(other));
    ASSERT_EQ(tool({"weights", "--areas", "areas.geojson", "--grid", "a.rap", "-o", "w.csv"}).status, 0);
    const processrun::Output refused = tool({"zonal", "--weights", "w.csv", "other.rap"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("are for other grids than that of other.rap"), std::string::npos)
        << refused.err;
    const processrun::Output both = tool({"zonal", "--weights", "w.csv", "--circle", "36,139,3", "a.rap"});
    EXPECT_EQ(both.status, 2);
}

TEST_F(ZonalTest, TotalsSumTheStepsThatTileEachWindow) {
    writeAreas(
        path("areas.geojson"),
        {{"tri", {{{{139.0031, 35.9423}, {139.4117, 35.8911}, {139.2002, 35.7512}, {139.0031, 35.9423}}}}}});
    writeRap(path("a.rap"), false);  // 00:00, 00:30, 01:00
    const std::vector<std::string> base = {"zonal",  "--areas", "areas.geojson", "--unit", "0.1 mm/h",
                                           "--zone", "UTC",     "--period",      "60",     "a.rap"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return tool(args);
    };
    const processrun::Output hours = with({"--total", "1h", "--day-zone", "UTC"});
    ASSERT_EQ(hours.status, 0) << hours.err;
    const processrun::Output wa = tool({"weights", "--areas", "areas.geojson", "--grid", "a.rap"});
    const FileWeights weights = parseWeights(wa.out);
    auto meanOf = [&](int step) {
        const Grid g = expanded(step);
        double sum = 0, valid = 0;
        for (const AreaCell &c : weights.cells.at("tri"))
            if (!std::isnan(g[c.row][c.column])) {
                sum += c.weightM2 * g[c.row][c.column];
                valid += c.weightM2;
            }
        return sum / valid;
    };
    // The hour to 00:00 is the value at 00:00, the hour to 01:00 the one at
    // 01:00 (the 00:30 value straddles both): one hour each, in mm.
    const std::vector<std::string> out = lines(hours.out);
    ASSERT_EQ(out.size(), 3u) << hours.out;
    EXPECT_EQ(out[0], "area,time,total [mm],max [mm],max_row,max_col,max_mesh_code,valid_fraction,volume_m3");
    EXPECT_EQ(fields(out[1])[1], "2015-06-30T24:00Z");
    EXPECT_NEAR(std::stod(fields(out[1])[2]), meanOf(0), 5e-4);
    EXPECT_EQ(fields(out[2])[1], "2015-07-01T01:00Z");
    EXPECT_NEAR(std::stod(fields(out[2])[2]), meanOf(2), 5e-4);
    // A day the values do not tile is left empty, never summed in part.
    const processrun::Output day = with({"--total", "day", "--day-zone", "UTC"});
    ASSERT_EQ(day.status, 0) << day.err;
    EXPECT_NE(day.out.find("tri,2015-07-01,,,,,,,\n"), std::string::npos) << day.out;
    EXPECT_NE(day.err.find("is left empty: no value covers"), std::string::npos) << day.err;
    // Without the period no total can be made: said, a wrong use.
    const processrun::Output noPeriod = tool({"zonal", "--areas", "areas.geojson", "--unit", "0.1 mm/h",
                                              "--zone", "UTC", "--total", "1h", "a.rap"});
    EXPECT_EQ(noPeriod.status, 2);
    EXPECT_NE(noPeriod.err.find("--period 60"), std::string::npos) << noPeriod.err;
}

// A total is made cell by cell: each cell's values over the steps that tile
// the window are added first, so the maximum is the largest cell total (not
// the sum of each step's maximum), the mean the weighted mean of the cells'
// totals, and a cell missing in any step has no total.
TEST_F(ZonalTest, TotalsAreMadeCellByCell) {
    const Ring bowTie = {{west(20), north(25)},
                         {west(25), north(20)},
                         {west(25), north(25)},
                         {west(20), north(20)},
                         {west(20), north(25)}};
    const std::vector<std::pair<std::string, std::vector<Polygon>>> input = {
        {"triangle",
         {{{{139.0031, 35.9423}, {139.4117, 35.8911}, {139.2002, 35.7512}, {139.0031, 35.9423}}}}},
        {"holed",
         {{box(west(10), north(14), west(14), north(10)), box(west(11), north(13), west(13), north(11))}}},
        {"overlapping", {{box(west(12), north(12), west(16), north(9))}}},
        {"across", {{cellRing(8, 8)}, {box(138.98, north(6), west(1), north(5))}}},
        {"bow tie", {{bowTie}}},
        {"far away", {{box(141.0, 35.0, 141.1, 35.1)}}},
    };
    writeAreas(path("areas.geojson"), input);
    writeRap(path("a.rap"), false);  // 00:00, 00:30, 01:00, each 30 minutes of mm/h
    const processrun::Output run =
        tool({"zonal", "--areas", "areas.geojson", "--unit", "0.1 mm/h", "--zone", "UTC", "--period", "30",
              "--total", "1h", "--day-zone", "UTC", "a.rap"});
    ASSERT_EQ(run.status, 0) << run.err;
    const processrun::Output wa = tool({"weights", "--areas", "areas.geojson", "--grid", "a.rap"});
    ASSERT_EQ(wa.status, 0) << wa.err;
    const FileWeights weights = parseWeights(wa.out);
    const std::vector<std::string> out = lines(run.out);
    // Two windows an area: to 00:00 (23:30 has no value: empty) and to 01:00
    // (00:30 and 01:00, half an hour each).
    ASSERT_EQ(out.size(), 1 + 2 * input.size()) << run.out;
    const Grid steps[2] = {expanded(1), expanded(2)};
    bool meanOfTotalsDiffers = false, maxOfTotalsDiffers = false;
    std::map<std::string, double> validShare;  // of each area with a total
    for (std::size_t a = 0; a < input.size(); ++a) {
        const std::string &name = input[a].first;
        const auto empty = fields(out[1 + 2 * a]);
        ASSERT_EQ(empty.size(), 9u) << out[1 + 2 * a];
        EXPECT_EQ(empty[1], "2015-06-30T24:00Z");
        for (std::size_t k = 2; k < empty.size(); ++k) EXPECT_EQ(empty[k], "") << name;
        const auto f = fields(out[2 + 2 * a]);
        ASSERT_EQ(f.size(), 9u) << out[2 + 2 * a];
        EXPECT_EQ(f[0], name);
        EXPECT_EQ(f[1], "2015-07-01T01:00Z");
        // The reference: every cell's total, from the expanded grids.
        double valid = 0, sum = 0, maxTotal = -1, stepMeans = 0;
        double stepMax[2] = {-1, -1}, stepValid[2] = {0, 0}, stepSum[2] = {0, 0};
        int maxRow = -1, maxColumn = -1;
        for (const AreaCell &c :
             weights.cells.count(name) ? weights.cells.at(name) : std::vector<AreaCell>{}) {
            const double v0 = steps[0][c.row][c.column], v1 = steps[1][c.row][c.column];
            for (int s = 0; s < 2; ++s) {
                const double v = steps[s][c.row][c.column];
                if (std::isnan(v)) continue;
                stepMax[s] = std::max(stepMax[s], v * 0.5);
                stepValid[s] += c.weightM2;
                stepSum[s] += c.weightM2 * v * 0.5;
            }
            if (std::isnan(v0) || std::isnan(v1)) continue;
            const double total = 0.5 * v0 + 0.5 * v1;
            valid += c.weightM2;
            sum += c.weightM2 * total;
            if (total > maxTotal) {
                maxTotal = total;
                maxRow = c.row;
                maxColumn = c.column;
            }
        }
        if (valid == 0) {
            EXPECT_EQ(name, "far away");
            for (std::size_t k = 2; k < f.size(); ++k) EXPECT_EQ(f[k], "") << name;
            continue;
        }
        const std::string where = name + " to 01:00";
        validShare[name] = valid / weights.total.at(name);
        EXPECT_NEAR(std::stod(f[2]), sum / valid, 5e-4) << where;
        EXPECT_NEAR(std::stod(f[3]), maxTotal, 5e-4) << where;
        EXPECT_EQ(f[4], std::to_string(maxRow)) << where;
        EXPECT_EQ(f[5], std::to_string(maxColumn)) << where;
        EXPECT_EQ(f[6], "") << where;  // not a grid on the mesh
        EXPECT_NEAR(std::stod(f[7]), valid / weights.total.at(name), 6e-7) << where;
        EXPECT_NEAR(std::stod(f[8]), sum / 1000, 0.06) << where;
        // What a total of the steps' own statistics would give is not that.
        if (stepMax[0] + stepMax[1] > maxTotal + 1e-3) maxOfTotalsDiffers = true;
        stepMeans = stepSum[0] / stepValid[0] + stepSum[1] / stepValid[1];
        if (std::fabs(stepMeans - sum / valid) > 1e-3) meanOfTotalsDiffers = true;
    }
    EXPECT_TRUE(meanOfTotalsDiffers) << "the fixture's missing cells should tell the two means apart";
    EXPECT_TRUE(maxOfTotalsDiffers) << "the fixture should tell the largest total from the summed maxima";
    EXPECT_NE(run.err.find("the window ending 2015-06-30T24:00Z is left empty"), std::string::npos)
        << run.err;

    // --min-valid blanks a window where too little of the area has a total.
    const processrun::Output strict =
        tool({"zonal", "--areas", "areas.geojson", "--unit", "0.1 mm/h", "--zone", "UTC", "--period", "30",
              "--total", "1h", "--day-zone", "UTC", "--min-valid", "0.915", "a.rap"});
    ASSERT_EQ(strict.status, 0) << strict.err;
    const std::vector<std::string> strictOut = lines(strict.out);
    ASSERT_EQ(strictOut.size(), out.size());
    bool someBlank = false, someKept = false;
    for (std::size_t a = 0; a < input.size(); ++a) {
        const auto it = validShare.find(input[a].first);
        if (it == validShare.end()) continue;
        const bool blank = fields(strictOut[2 + 2 * a])[2].empty();
        EXPECT_EQ(blank, it->second < 0.915) << input[a].first << " " << it->second;
        (blank ? someBlank : someKept) = true;
    }
    EXPECT_TRUE(someBlank && someKept) << "the fixture should hold areas on either side of 0.915";

    // A damaged part of the window leaves it empty, as any window it is
    // needed for; the run says so.
    writeRap(path("d.rap"), true);  // 01:00 cut short
    const processrun::Output damaged =
        tool({"zonal", "--areas", "areas.geojson", "--unit", "0.1 mm/h", "--zone", "UTC", "--period", "30",
              "--total", "1h", "--day-zone", "UTC", "--damaged", "mask", "d.rap"});
    EXPECT_EQ(damaged.status, 0) << damaged.err;
    EXPECT_NE(damaged.out.find("triangle,2015-07-01T01:00Z,,,,,,,\n"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.err.find("the window ending 2015-07-01T01:00Z is left empty"), std::string::npos)
        << damaged.err;
}

TEST_F(ZonalTest, MeshGridsNameTheCellOfTheMaximum) {
    rapw::RapLayout layout = testsupport::smallLayout(
        64, 48, {rapw::encodeLevelIndexes(std::vector<std::uint8_t>(64 * 48, 1), {})});
    layout.lat0 = 47995833;
    layout.lon0 = 118006250;
    layout.dLat = 8333;
    layout.dLon = 12500;
    rapw::writeFile(path("m.rap"), rapw::buildRap(layout));
    const processrun::Output w = tool({"weights", "--mesh", "711861", "--grid", "m.rap"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_NE(w.out.find(",EPSG:4326,mesh\n"), std::string::npos) << w.out.substr(0, 400);
    EXPECT_NE(w.out.find("\n711861,1,10,10,71186190,1,"), std::string::npos) << w.out.substr(0, 400);
    const processrun::Output z = tool({"zonal", "--mesh", "711861", "m.rap"});
    ASSERT_EQ(z.status, 0) << z.err;
    // Every cell 1: the first in row order holds the maximum.
    EXPECT_NE(z.out.find("711861,2015-07-01T00:00,1.000,1.0,10,10,71186190,"), std::string::npos) << z.out;
}

}  // namespace zonaltest

}  // namespace
