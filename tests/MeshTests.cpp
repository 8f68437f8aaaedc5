// JIS X 0410 mesh codes: the code of known points at every level, the
// square of a code (and back), the refusals of malformed codes, the mesh a
// grid lies on (the exact mesh against the stored spacing), and the cells a
// code names on a grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Geometry.h"
#include "Mesh.h"

namespace {

constexpr std::int64_t kNano = 1'000'000'000;

// Degrees given as text to nano-degrees exactly ("35.6812" -> 35'681'200'000).
std::int64_t nano(const std::string &text) {
    if (text[0] == '-') return -nano(text.substr(1));
    const std::string &degrees = text;
    const std::size_t dot = degrees.find('.');
    std::int64_t whole = std::stoll(degrees.substr(0, dot)) * kNano;
    if (dot == std::string::npos) return whole;
    std::string fraction = degrees.substr(dot + 1);
    fraction.resize(9, '0');
    return whole + std::stoll(fraction);
}

std::string codeOf(const std::string &lat, const std::string &lon, MeshLevel level) {
    MeshCodeText code;
    if (!meshCodeOfPoint(nano(lat), nano(lon), level, &code)) return "(outside)";
    return std::string(code.digits, code.length);
}

MeshLevel level(const char *name) {
    MeshLevel l = MeshLevel::kThird;
    EXPECT_TRUE(meshLevelFromName(name, std::strlen(name), &l)) << name;
    return l;
}

// The JMA 1 km grid as its files store it.
ReaderGrid jmaGrid() {
    ReaderGrid g;
    g.lat0 = 47'995'833;
    g.lon0 = 118'006'250;
    g.dLat = 8'333;
    g.dLon = 12'500;
    g.nx = 2'560;
    g.ny = 3'360;
    return g;
}

TEST(MeshCodes, KnownPointsAtEveryLevel) {
    // Worked out by hand from the definition (first: floor(lat x 1.5),
    // floor(lon) - 100; second: 5' x 7'30" within it; third: 30" x 45"
    // within the second; 5x / half / quarter / eighth: the quarter 1 SW, 2
    // SE, 3 NW, 4 NE; 2x: even row and column within the second, then 5).
    struct Case {
        const char *lat, *lon, *level, *code;
    };
    const Case cases[] = {
        // Tokyo station: 22.32" north and 16.56" east of its third-level square's SW corner.
        {"35.6812", "139.7671", "first", "5339"},
        {"35.6812", "139.7671", "second", "533946"},
        {"35.6812", "139.7671", "5x", "5339461"},
        {"35.6812", "139.7671", "2x", "533946005"},
        {"35.6812", "139.7671", "third", "53394611"},
        {"35.6812", "139.7671", "half", "533946113"},
        {"35.6812", "139.7671", "quarter", "5339461132"},
        {"35.6812", "139.7671", "eighth", "53394611323"},
        // The worked examples: Naha, Sapporo, Fukuoka.
        {"26.2124", "127.6809", "third", "39272554"},
        {"43.0642", "141.3469", "third", "64414277"},
        {"33.5902", "130.4017", "third", "50303302"},
        // The four corner cells of the 1 km grid (their centres).
        {"47.995833", "118.00625", "third", "71187090"},
        {"47.995833", "149.99375", "third", "71497799"},
        {"20.004167", "118.00625", "third", "30180000"},
        {"20.004167", "149.99375", "third", "30490709"},
        // A first-level boundary (36 deg = 54 x 40'): the edge belongs to the square north of it.
        {"36", "140", "third", "54400000"},
        {"35.999999999", "139.999999999", "third", "53397799"},
        {"36", "140", "eighth", "54400000111"},
        {"35.999999999", "139.999999999", "eighth", "53397799444"},
        // Other digits of the finer levels.
        {"35.999999999", "139.999999999", "5x", "5339774"},
        {"35.999999999", "139.999999999", "2x", "533977885"},
        {"35.38", "139.3", "5x", "5339023"},
        {"35.341", "139.3", "5x", "5339021"},
        // Out of reach: south of the equator, west of 100 deg E, north of 66 deg 40'.
        {"-0.1", "139", "third", "(outside)"},
        {"35", "99.999", "third", "(outside)"},
        {"66.666666667", "139", "first", "(outside)"},
        {"35", "200", "first", "(outside)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(codeOf(c.lat, c.lon, level(c.level)), c.code) << c.lat << " " << c.lon << " " << c.level;
}

TEST(MeshCodes, EverySquareHoldsItsPointsAndNamesItself) {
    // For a spread of points and every level: the square of the point's code
    // holds the point (south and west edges in, north and east out), has the
    // level's size, and its corners and centre give the code back.
    for (int k = 0; k < kMeshLevelCount; ++k) {
        const auto l = static_cast<MeshLevel>(k);
        for (std::int64_t lat = nano("20.0001"); lat < nano("48"); lat += nano("0.7131")) {
            for (std::int64_t lon = nano("118.0003"); lon < nano("150"); lon += nano("0.9377")) {
                MeshCodeText code;
                ASSERT_TRUE(meshCodeOfPoint(lat, lon, l, &code));
                EXPECT_EQ(code.length, static_cast<std::size_t>(meshLevelDigits(l)));
                const MeshParsed parsed = meshParseCode(code.digits, code.length);
                ASSERT_TRUE(parsed.ok) << code.digits << ": " << parsed.why;
                const MeshSquare &sq = parsed.square;
                EXPECT_EQ(sq.level, l);
                EXPECT_EQ(sq.north - sq.south, meshLevelSize(l).lat);
                EXPECT_EQ(sq.east - sq.west, meshLevelSize(l).lon);
                // In nano-degrees x 57,600 to stay exact: south <= lat < north.
                EXPECT_LE(sq.south * kNano, lat * kMeshUnitsPerDegree);
                EXPECT_GT(sq.north * kNano, lat * kMeshUnitsPerDegree);
                EXPECT_LE(sq.west * kNano, lon * kMeshUnitsPerDegree);
                EXPECT_GT(sq.east * kNano, lon * kMeshUnitsPerDegree);
                for (const auto &p : {std::pair{sq.south, sq.west}, std::pair{sq.centreLat, sq.centreLon},
                                      std::pair{sq.north - 1, sq.east - 1}}) {
                    MeshCodeText back;
                    ASSERT_TRUE(meshCodeOfUnits(p.first, p.second, l, &back));
                    EXPECT_STREQ(back.digits, code.digits);
                }
            }
        }
    }
}

TEST(MeshCodes, SquaresOfKnownCodes) {
    struct Case {
        const char *code;
        double south, west, north, east;
    };
    const Case cases[] = {
        {"5339", 35.0 + 20.0 / 60, 139.0, 36.0, 140.0},
        {"533946", 35.0 + 40.0 / 60, 139.75, 35.75, 139.875},
        {"53394611", 35.675, 139.7625, 35.675 + 1.0 / 120, 139.775},
        {"5339461", 35.0 + 40.0 / 60, 139.75, 35.0 + 42.5 / 60, 139.8125},
        {"533946025", 35.0 + 40.0 / 60, 139.775, 35.0 + 41.0 / 60, 139.8},
        {"533946113", 35.675 + 1.0 / 240, 139.7625, 35.675 + 1.0 / 120, 139.7625 + 1.0 / 160},
        {"5339461132", 35.675 + 1.0 / 240, 139.7625 + 1.0 / 320, 35.675 + 1.5 / 240, 139.7625 + 1.0 / 160},
        {"30180000", 20.0, 118.0, 20.0 + 1.0 / 120, 118.0125},
    };
    for (const Case &c : cases) {
        const MeshParsed p = meshParseCode(c.code, std::strlen(c.code));
        ASSERT_TRUE(p.ok) << c.code << ": " << p.why;
        EXPECT_NEAR(meshDegrees(p.square.south), c.south, 1e-12) << c.code;
        EXPECT_NEAR(meshDegrees(p.square.west), c.west, 1e-12) << c.code;
        EXPECT_NEAR(meshDegrees(p.square.north), c.north, 1e-12) << c.code;
        EXPECT_NEAR(meshDegrees(p.square.east), c.east, 1e-12) << c.code;
        EXPECT_NEAR(meshDegrees(p.square.centreLat), (c.south + c.north) / 2, 1e-12) << c.code;
        EXPECT_NEAR(meshDegrees(p.square.centreLon), (c.west + c.east) / 2, 1e-12) << c.code;
    }
}

TEST(MeshCodes, MalformedCodesAreRefusedSayingWhy) {
    struct Case {
        const char *code, *why;
    };
    const Case cases[] = {
        {"", "has 0 digits; a mesh code has 4, 6, 7, 8, 9, 10 or 11"},
        {"53394", "has 5 digits; a mesh code has 4, 6, 7, 8, 9, 10 or 11"},
        {"533946111111", "has 12 digits; a mesh code has 4, 6, 7, 8, 9, 10 or 11"},
        {"5339-46-11", "holds a character that is not a digit"},
        {"53x94611", "holds a character that is not a digit"},
        {"53398611", "its second-level digits run 0 to 7, not 8"},
        {"533949", "its second-level digits run 0 to 7, not 9"},
        {"5339460", "its 5x-level digit names a quarter, 1 to 4, not 0"},
        {"533946110", "ends in 0; a 9-digit code ends in 1 to 4 (a half-level square) or 5 (a 2x square)"},
        {"533946135", "its 2x digits are even, 0 to 8, not 1"},
        {"5339461135", "its quarter-level digit names a quarter, 1 to 4, not 5"},
        {"53394611210", "its eighth-level digit names a quarter, 1 to 4, not 0"},
    };
    for (const Case &c : cases) {
        const MeshParsed p = meshParseCode(c.code, std::strlen(c.code));
        EXPECT_FALSE(p.ok) << c.code;
        EXPECT_STREQ(p.why, c.why) << c.code;
    }
}

TEST(MeshOfGrid, TheJmaGridsLieOnTheirMeshes) {
    struct Case {
        std::int32_t lat0, lon0, dLat, dLon;
        const char *level;
    };
    const Case cases[] = {
        {47'995'833, 118'006'250, 8'333, 12'500, "third"},       // 1 km
        {47'958'333, 118'062'500, 83'333, 125'000, "second"},    // 10 km nowcast
        {47'998'958, 118'001'563, 2'083, 3'125, "quarter"},      // 250 m (centre rounded up)
        {47'998'958, 118'001'562, 2'083, 3'125, "quarter"},      // (or cut)
        {47'997'917, 118'003'125, 4'167, 6'250, "half"},         // 500 m
        {47'999'479, 118'000'781, 1'042, 1'563, "eighth"},       // 125 m
        {47'991'667, 118'012'500, 16'667, 25'000, "2x"},         // 2 km
        {47'979'167, 118'031'250, 41'667, 62'500, "5x"},         // 5 km
        {47'666'667, 118'500'000, 666'667, 1'000'000, "first"},  // 80 km
    };
    for (const Case &c : cases) {
        ReaderGrid g = jmaGrid();
        g.lat0 = c.lat0;
        g.lon0 = c.lon0;
        g.dLat = c.dLat;
        g.dLon = c.dLon;
        const MeshGrid mesh = meshOfGrid(g, nullptr);
        ASSERT_TRUE(mesh.onMesh) << c.level;
        EXPECT_STREQ(meshLevelName(mesh.level), c.level);
    }
}

TEST(MeshOfGrid, GridsOffTheMeshAreNot) {
    struct Case {
        std::int32_t lat0, lon0, dLat, dLon;
        const char *what;
    };
    const Case cases[] = {
        {47'987'500, 118'018'750, 25'000, 37'500, "the 2.5 km grid (1'30\" x 2'15\")"},
        {47'995'000, 118'006'250, 8'333, 12'500, "a first centre off the mesh's centres"},
        {47'995'833, 118'000'000, 8'333, 12'500, "a first centre on a cell edge"},
        {47'995'833, 118'006'250, 8'330, 12'500, "a spacing three micro-degrees off"},
        {47'995'833, 118'006'250, -8'333, 12'500, "rows running north"},
    };
    for (const Case &c : cases) {
        ReaderGrid g = jmaGrid();
        g.lat0 = c.lat0;
        g.lon0 = c.lon0;
        g.dLat = c.dLat;
        g.dLon = c.dLon;
        EXPECT_FALSE(meshOfGrid(g, nullptr).onMesh) << c.what;
    }
}

TEST(MeshOfGrid, TheExactMeshAgainstTheStoredSpacingAtTheLastRow) {
    const ReaderGrid g = jmaGrid();
    const MeshGrid mesh = meshOfGrid(g, nullptr);
    ASSERT_TRUE(mesh.onMesh);
    // Row 3359's centre is 20 deg + 15", column 2559's 150 deg - 22.5".
    EXPECT_EQ(meshRowLatitude(mesh, 3359), 20.0 + 1.0 / 240);
    EXPECT_EQ(meshColumnLongitude(mesh, 2559), 150.0 - 1.0 / 160);
    EXPECT_EQ(meshRowLatitude(mesh, 0), 48.0 - 1.0 / 240);
    // The stored spacing (8,333 micro-degrees for 30") puts that row
    // 3,359 x 1/3 micro-degree north of it, less the 1/3 by which the first
    // centre is stored south of its own: about 124 m.
    const double drift = geometryRowLatitude(g, 3359) - meshRowLatitude(mesh, 3359);
    EXPECT_NEAR(drift, 3358.0 / 3.0 * 1e-6, 1e-9);
    EXPECT_GT(drift * 111'000, 120.0);
    // Columns: 45" is 12,500 micro-degrees exactly, so the two agree.
    EXPECT_NEAR(geometryColumnLongitude(g, 2559), meshColumnLongitude(mesh, 2559), 1e-12);
    double t[6];
    meshGeoTransform(mesh, t);
    EXPECT_EQ(t[0], 118.0);
    EXPECT_EQ(t[1], 0.0125);
    EXPECT_EQ(t[3], 48.0);
    EXPECT_EQ(t[5], -1.0 / 120);
    EXPECT_EQ(t[2], 0.0);
    EXPECT_EQ(t[4], 0.0);
}

TEST(MeshOfGrid, AGribGridsLastPointMustLieOnTheMeshToo) {
    const ReaderGrid g = jmaGrid();
    ReaderGridPlace place;
    place.hasLastPoint = true;
    place.lat1 = 20'004'167;  // the mesh's last centre, rounded
    place.lon1 = 149'993'750;
    EXPECT_TRUE(meshOfGrid(g, &place).onMesh);
    place.lat1 = 47'995'833 - 3'359 * 8'333;  // La1 less (Nj - 1) x Dj: 124 m north of the mesh
    EXPECT_FALSE(meshOfGrid(g, &place).onMesh);
    place.lat1 = 20'004'167;
    place.lon1 = 149'993'750 + 12'500;
    EXPECT_FALSE(meshOfGrid(g, &place).onMesh);
}

TEST(MeshCells, CodesOnTheOneKilometreGrid) {
    const MeshGrid mesh = meshOfGrid(jmaGrid(), nullptr);
    struct Case {
        const char *code;
        MeshFit fit;
        std::int32_t rowBegin, rowCount, colBegin, colCount;
        const char *why;
    };
    const Case cases[] = {
        // Tokyo's third-level cell: row (48 - 35.679167) x 120, column (139.76875 - 118) / 0.0125.
        {"53394611", MeshFit::kCells, 1478, 1, 1741, 1, ""},
        {"71187090", MeshFit::kCells, 0, 1, 0, 1, ""},
        {"30490709", MeshFit::kCells, 3359, 1, 2559, 1, ""},
        {"533946", MeshFit::kCells, 1470, 10, 1740, 10, ""},
        {"5339461", MeshFit::kCells, 1475, 5, 1740, 5, ""},
        {"533946025", MeshFit::kCells, 1478, 2, 1742, 2, ""},
        {"5339", MeshFit::kCells, 1440, 80, 1680, 80, ""},
        {"533946113", MeshFit::kFiner, 0, 0, 0, 0,
         "is a half-level square, finer than the grid's third-level cells"},
        {"30170000", MeshFit::kOutside, 0, 0, 0, 0, "lies outside the grid"},
        {"72180000", MeshFit::kOutside, 0, 0, 0, 0, "lies outside the grid"},
        {"5339x", MeshFit::kMalformed, 0, 0, 0, 0, "holds a character that is not a digit"},
    };
    for (const Case &c : cases) {
        const MeshCells cells = meshCellsOfCode(mesh, c.code, std::strlen(c.code));
        EXPECT_EQ(cells.fit, c.fit) << c.code;
        EXPECT_STREQ(cells.why, c.why) << c.code;
        if (c.fit != MeshFit::kCells) continue;
        EXPECT_FALSE(cells.clipped) << c.code;
        EXPECT_EQ(cells.window.rowBegin, c.rowBegin) << c.code;
        EXPECT_EQ(cells.window.rowCount, c.rowCount) << c.code;
        EXPECT_EQ(cells.window.colBegin, c.colBegin) << c.code;
        EXPECT_EQ(cells.window.colCount, c.colCount) << c.code;
    }
    // The cell a code names holds its point by the stored geometry too (far from any edge).
    const GeometryCell tokyo = geometryCellAt(jmaGrid(), nano("35.6812"), nano("139.7671"));
    EXPECT_EQ(tokyo.row, 1478);
    EXPECT_EQ(tokyo.column, 1741);
}

TEST(MeshCells, CodesOnOtherGridsAndEdges) {
    // A 64 x 48 corner of the 1 km grid: a first-level square reaches past it.
    ReaderGrid small = jmaGrid();
    small.nx = 64;
    small.ny = 48;
    const MeshGrid mesh = meshOfGrid(small, nullptr);
    const MeshCells first = meshCellsOfCode(mesh, "7118", 4);
    EXPECT_EQ(first.fit, MeshFit::kCells);
    EXPECT_TRUE(first.clipped);
    EXPECT_EQ(first.window.rowCount, 48);
    EXPECT_EQ(first.window.colCount, 64);
    // A 5x grid takes no 2x square, a 2x grid no 5x square.
    ReaderGrid fivefold = jmaGrid();
    fivefold.lat0 = 47'979'167;
    fivefold.lon0 = 118'031'250;
    fivefold.dLat = 41'667;
    fivefold.dLon = 62'500;
    fivefold.nx = 200;
    fivefold.ny = 200;
    const MeshGrid five = meshOfGrid(fivefold, nullptr);
    EXPECT_EQ(meshCellsOfCode(five, "711870005", 9).fit, MeshFit::kFiner);
    EXPECT_EQ(meshCellsOfCode(five, "7118701", 7).fit, MeshFit::kCells);
    ReaderGrid doubled = fivefold;
    doubled.lat0 = 47'991'667;
    doubled.lon0 = 118'012'500;
    doubled.dLat = 16'667;
    doubled.dLon = 25'000;
    const MeshCells notWhole = meshCellsOfCode(meshOfGrid(doubled, nullptr), "7118701", 7);
    EXPECT_EQ(notWhole.fit, MeshFit::kNotWhole);
    EXPECT_STREQ(notWhole.why, "is a 5x-level square, which holds no whole 2x-level cells");
    // A grid on no mesh.
    ReaderGrid off = jmaGrid();
    off.dLat = 25'000;
    EXPECT_EQ(meshCellsOfCode(meshOfGrid(off, nullptr), "53394611", 8).fit, MeshFit::kNoMesh);
}

TEST(MeshCells, TheCodeOfACell) {
    const MeshGrid mesh = meshOfGrid(jmaGrid(), nullptr);
    struct Case {
        std::int32_t row, column;
        const char *level, *code;
    };
    const Case cases[] = {
        {0, 0, "third", "71187090"},       {3359, 2559, "third", "30490709"},
        {1478, 1741, "third", "53394611"}, {1478, 1741, "second", "533946"},
        {1478, 1741, "2x", "533946005"},   {1478, 1741, "5x", "5339461"},
        {1478, 1741, "first", "5339"},     {1478, 1741, "half", ""},
    };
    for (const Case &c : cases) {
        MeshCodeText code;
        const bool ok = meshCodeOfCell(mesh, c.row, c.column, level(c.level), &code);
        EXPECT_EQ(ok, c.code[0] != '\0') << c.row << "," << c.column << " " << c.level;
        EXPECT_STREQ(code.digits, c.code);
    }
}

TEST(MeshGeometryChoice, MeshOrStored) {
    bool mesh = false;
    EXPECT_TRUE(geometryChoiceFromName("mesh", 4, &mesh));
    EXPECT_TRUE(mesh);
    EXPECT_TRUE(geometryChoiceFromName("stored", 6, &mesh));
    EXPECT_FALSE(mesh);
    for (const char *other : {"", "Mesh", "meshes", "store", "auto"})
        EXPECT_FALSE(geometryChoiceFromName(other, std::strlen(other), &mesh)) << other;
    EXPECT_FALSE(geometryChoiceFromName("mesh!", 4 + 1, &mesh));
    EXPECT_TRUE(geometryChoiceFromName("meshes", 4, &mesh));  // the length given is the text
}

}  // namespace
