// The tool's places: points given on JGD2011 read the cell that holds them
// after PROJ's move onto a pre-2003 file's Tokyo datum, mesh codes name the
// cells their squares hold (--mesh, --mesh-codes), the mesh command, and the
// refusals. References come from first principles: the cell holding a point
// by the grid's stored geometry, codes by the definition's floor arithmetic,
// the move by PROJ called here.
#include <gtest/gtest.h>
#include <proj.h>

#include <cmath>
#include <string>
#include <vector>

#include "CliRun.h"
#include "RapWriter.h"
#include "TestSupport.h"

using clitest::runTool;
using clitest::splitLines;

namespace {

// A 64 x 48 corner of the 1 km grid around Tokyo: the third-level mesh from
// 36 deg N, 139 deg E, stored as the files store it. Cell (r, c) holds
// level (7r + c) mod 250, so that neighbours differ.
constexpr int kNx = 64, kNy = 48;
constexpr double kLat0 = 35.995833, kLon0 = 139.00625, kDLat = 0.008333, kDLon = 0.0125;

int cellLevel(int r, int c) { return (7 * r + c) % 250; }

void writeFile(const std::string &path, int year) {
    rapw::RapLayout layout;
    layout.lat0 = 35'995'833;
    layout.lon0 = 139'006'250;
    layout.nx = kNx;
    layout.ny = kNy;
    for (int k = 0; k < 250; ++k) layout.levels.push_back(static_cast<std::int16_t>(k));
    std::vector<std::uint8_t> cells;
    for (int r = 0; r < kNy; ++r)
        for (int c = 0; c < kNx; ++c) cells.push_back(static_cast<std::uint8_t>(cellLevel(r, c)));
    rapw::PartLayout part;
    part.year = static_cast<std::uint16_t>(year);
    part.stream = rapw::encodeLevelIndexes(cells, {});
    layout.parts.push_back(part);
    ASSERT_TRUE(rapw::writeFile(path, rapw::buildRap(layout)));
}

// The cell holding a point by the stored geometry: cells reach half a spacing around their centres.
std::pair<int, int> cellOf(double lat, double lon) {
    return {static_cast<int>(std::floor((kLat0 + kDLat / 2 - lat) / kDLat)),
            static_cast<int>(std::floor((lon - (kLon0 - kDLon / 2)) / kDLon))};
}

// "%7.1f" of a level, as series writes raw values.
std::string raw(int level) {
    char text[16];
    std::snprintf(text, sizeof text, "%7.1f", static_cast<double>(level));
    return text;
}

// The third-level code of a point, by the definition (floor arithmetic in degrees, away from edges).
std::string thirdCode(double lat, double lon) {
    const int p = static_cast<int>(std::floor(lat * 1.5)), u = static_cast<int>(std::floor(lon)) - 100;
    const double m = lat * 60 - p * 40, n = (lon - std::floor(lon)) * 60;
    const int q = static_cast<int>(m / 5), v = static_cast<int>(n / 7.5);
    const int r = static_cast<int>((m - q * 5) * 60 / 30), w = static_cast<int>((n - v * 7.5) * 60 / 45);
    char text[64];
    std::snprintf(text, sizeof text, "%02d%02d%d%d%d%d", p, u, q, v, r, w);
    return text;
}

// Each test in a scratch directory of its own: tests run in parallel.
class PlaceCli : public testsupport::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        writeFile("place-2001.rap", 2001);
        writeFile("place-2006.rap", 2006);
    }
};

TEST_F(PlaceCli, APointOverAPre2003FileReadsTheCellThatHoldsItOnTheTokyoDatum) {
    // Points on JGD2011; PROJ's move onto the Tokyo datum (about 0.003 deg south and east here).
    // Each lies within the shift of its cell's south-east corner, so that the moved point is in another cell.
    const double points[][2] = {{35.6848, 139.7485}, {35.8015, 139.4985}, {35.7015, 139.2985}};
    PJ_CONTEXT *ctx = proj_context_create();
    PJ *move = proj_create_crs_to_crs(ctx, "EPSG:6668", "EPSG:4301", nullptr);
    ASSERT_NE(move, nullptr);
    for (const auto &pt : points) {
        const PJ_COORD t = proj_trans(move, PJ_FWD, proj_coord(pt[0], pt[1], 0, 0));
        const auto [oldRow, oldCol] = cellOf(t.v[0], t.v[1]);
        const auto [newRow, newCol] = cellOf(pt[0], pt[1]);
        ASSERT_NE(cellLevel(oldRow, oldCol), cellLevel(newRow, newCol)) << "a point the shift does not show";
        const std::string at = "--at=" + std::to_string(pt[0]) + "," + std::to_string(pt[1]) + ",x";
        const auto old = runTool({"series", at, "place-2001.rap"});
        EXPECT_EQ(old.status, 0) << old.err;
        EXPECT_EQ(old.out, "time,x\n2001-07-01T00:00," + raw(cellLevel(oldRow, oldCol)) + "\n");
        const auto recent = runTool({"series", at, "place-2006.rap"});
        EXPECT_EQ(recent.out, "time,x\n2006-07-01T00:00," + raw(cellLevel(newRow, newCol)) + "\n");
        // --datum wgs84 takes the old grid as if it lay on WGS 84.
        const auto asWgs = runTool({"series", at, "--datum", "wgs84", "place-2001.rap"});
        EXPECT_EQ(asWgs.out, "time,x\n2001-07-01T00:00," + raw(cellLevel(newRow, newCol)) + "\n");
        // --mesh-codes: the code of the cell read, on the grid's own datum (the exact mesh centre).
        const auto coded = runTool({"series", at, "--mesh-codes", "place-2001.rap"});
        const double centreLat = 36.0 - (2 * oldRow + 1) / 240.0,
                     centreLon = 139.0 + (2 * oldCol + 1) / 160.0;
        EXPECT_EQ(coded.out, "time,x,x mesh_code\n2001-07-01T00:00," + raw(cellLevel(oldRow, oldCol)) + "," +
                                 thirdCode(centreLat, centreLon) + "\n");
    }
    proj_destroy(move);
    proj_context_destroy(ctx);
}

TEST_F(PlaceCli, MeshCodesNameCellsAndSquares) {
    // Tokyo station's cell: 53394611, row (36 - 35.679167) x 120 = 38, column (139.76875 - 139) / 0.0125
    // = 61.
    const auto one = runTool({"series", "--mesh", "53394611", "place-2006.rap"});
    EXPECT_EQ(one.status, 0) << one.err;
    char mean[32];
    std::snprintf(mean, sizeof mean, "%.3f", static_cast<double>(cellLevel(38, 61)));
    EXPECT_EQ(one.out, "time,53394611 mean,53394611 missing\n2006-07-01T00:00," + std::string(mean) + ",0\n");
    // A second-level square: 533946 covers rows 30-39 (35 deg 40' to 35 deg 45') and columns 60-63
    // and beyond the grid's east edge: refused. 533945 covers columns 50-59.
    const auto second = runTool({"series", "--mesh", "533945", "place-2006.rap"});
    double sum = 0;
    for (int r = 30; r < 40; ++r)
        for (int c = 50; c < 60; ++c) sum += cellLevel(r, c);
    std::snprintf(mean, sizeof mean, "%.3f", sum / 100);
    EXPECT_EQ(second.out, "time,533945 mean,533945 missing\n2006-07-01T00:00," + std::string(mean) + ",0\n");
    struct Refusal {
        const char *code, *why;
    };
    const Refusal refusals[] = {
        {"533946",
         "mesh code 533946 on place-2006.rap: its square reaches past the grid, which holds only part "
         "of it"},
        {"533946113",
         "mesh code 533946113 on place-2006.rap: is a half-level square, finer than the grid's "
         "third-level cells"},
        {"52394611", "mesh code 52394611 on place-2006.rap: lies outside the grid"},
        {"5339461x", "mesh code 5339461x: holds a character that is not a digit"},
        {"53398611", "mesh code 53398611: its second-level digits run 0 to 7, not 8"},
    };
    for (const Refusal &r : refusals) {
        const auto out = runTool({"series", "--mesh", r.code, "place-2006.rap"});
        EXPECT_EQ(out.status, 2) << r.code;
        EXPECT_EQ(splitLines(out.err).at(0), std::string("mizorel: ") + r.why) << r.code;
    }
}

// "%.1f" of a level, as export --format mesh writes raw values.
std::string oneDecimal(int level) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(level));
    return text;
}

TEST_F(PlaceCli, ExportAsMeshLines) {
    // The 2 x 3 cells whose centres lie in the box, each keyed by its code.
    const auto out = runTool({"export", "--format", "mesh", "--no-listing", "--bbox",
                              "35.9,139.3,35.92,139.34", "place-2006.rap", "0", "-"});
    EXPECT_EQ(out.status, 0) << out.err;
    std::string expected = "mesh_code,2006-07-01T00:00\n";
    int lines = 0;
    for (int r = 0; r < kNy; ++r)
        for (int c = 0; c < kNx; ++c) {
            const double lat = kLat0 - r * kDLat, lon = kLon0 + c * kDLon;
            if (lat < 35.9 || lat > 35.92 || lon < 139.3 || lon > 139.34) continue;
            expected += thirdCode(36.0 - (2 * r + 1) / 240.0, 139.0 + (2 * c + 1) / 160.0) + "," +
                        oneDecimal(cellLevel(r, c)) + "\n";
            ++lines;
        }
    EXPECT_EQ(lines, 6);
    EXPECT_EQ(out.out, expected);
    // A declared unit scales the values and names the unit.
    const auto mm = runTool({"export", "--format", "mesh", "--unit", "0.1 mm/h", "--no-listing", "--bbox",
                             "35.9,139.3,35.9,139.3", "place-2006.rap", "0", "-"});
    const auto [r, c] = cellOf(35.9, 139.3);
    char value[32];
    std::snprintf(value, sizeof value, "%.1f", cellLevel(r, c) * 0.1);
    EXPECT_EQ(mm.out, "mesh_code,2006-07-01T00:00 [mm/h]\n" +
                          thirdCode(36.0 - (2 * r + 1) / 240.0, 139.0 + (2 * c + 1) / 160.0) + "," + value +
                          "\n");
    // The grid CSV takes no unit; a grid on no mesh has no codes.
    EXPECT_EQ(runTool({"export", "--unit", "mm/h", "place-2006.rap", "0", "-"}).status, 2);
    rapw::RapLayout off;
    off.nx = 2;
    off.ny = 2;
    off.dLat = 25'000;
    off.levels = {0, 1};
    rapw::PartLayout part;
    part.stream = rapw::encodeLevelIndexes({0, 1, 0, 1}, {});
    off.parts.push_back(part);
    ASSERT_TRUE(rapw::writeFile("place-off.rap", rapw::buildRap(off)));
    const auto refused = runTool({"export", "--format", "mesh", "place-off.rap", "0", "-"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(
        splitLines(refused.err).at(0),
        "mizorel: --format mesh: the grid of place-off.rap lies on no JIS X 0410 mesh, so its cells have no "
        "mesh codes");
}

TEST_F(PlaceCli, AnExportBoxIsMovedOntoThePre2003Datum) {
    // A box smaller than a cell takes the cell holding its centre: after PROJ's move, another cell.
    const double lat = 35.6848, lon = 139.7485;
    PJ_CONTEXT *ctx = proj_context_create();
    PJ *move = proj_create_crs_to_crs(ctx, "EPSG:6668", "EPSG:4301", nullptr);
    ASSERT_NE(move, nullptr);
    const PJ_COORD t = proj_trans(move, PJ_FWD, proj_coord(lat, lon, 0, 0));
    proj_destroy(move);
    proj_context_destroy(ctx);
    const auto [r, c] = cellOf(t.v[0], t.v[1]);
    const std::string box = "35.68479,139.74849,35.68481,139.74851";
    const auto old =
        runTool({"export", "--format", "mesh", "--no-listing", "--bbox", box, "place-2001.rap", "0", "-"});
    EXPECT_EQ(old.status, 0) << old.err;
    EXPECT_EQ(old.out, "mesh_code,2001-07-01T00:00\n" +
                           thirdCode(36.0 - (2 * r + 1) / 240.0, 139.0 + (2 * c + 1) / 160.0) + "," +
                           oneDecimal(cellLevel(r, c)) + "\n");
    const auto [r2, c2] = cellOf(lat, lon);
    ASSERT_NE(r * kNx + c, r2 * kNx + c2);
    const auto recent =
        runTool({"export", "--format", "mesh", "--no-listing", "--bbox", box, "place-2006.rap", "0", "-"});
    EXPECT_EQ(recent.out, "mesh_code,2006-07-01T00:00\n" +
                              thirdCode(36.0 - (2 * r2 + 1) / 240.0, 139.0 + (2 * c2 + 1) / 160.0) + "," +
                              oneDecimal(cellLevel(r2, c2)) + "\n");
}

TEST_F(PlaceCli, ThePreviewSaysTheDatumOfItsEdges) {
    // The caption names the datum by its EPSG code: the Tokyo datum for 2001 unless --datum says otherwise.
    auto preview = [](const std::string &file, const std::string &datum, const std::string &out) {
        const auto r = runTool({"preview", "--datum", datum, file, "0", out});
        EXPECT_EQ(r.status, 0) << r.err;
        return testsupport::readText(out);
    };
    const std::string autoOld = preview("place-2001.rap", "auto", "a.png");
    EXPECT_EQ(autoOld, preview("place-2001.rap", "tokyo", "t.png"));
    EXPECT_NE(autoOld, preview("place-2001.rap", "wgs84", "w.png"));
    const std::string autoNew = preview("place-2006.rap", "auto", "n.png");
    EXPECT_EQ(autoNew, preview("place-2006.rap", "wgs84", "nw.png"));
    EXPECT_NE(autoNew, preview("place-2006.rap", "tokyo", "nt.png"));
}

TEST_F(PlaceCli, AFileAcrossTheDatumsEraIsRefused) {
    rapw::RapLayout layout;
    layout.nx = 2;
    layout.ny = 2;
    layout.levels = {0, 1};
    for (const int day : {31, 1}) {
        rapw::PartLayout part;
        part.year = 2003;
        part.month = static_cast<std::uint8_t>(day == 31 ? 5 : 6);
        part.day = static_cast<std::uint8_t>(day);
        part.stream = rapw::encodeLevelIndexes({0, 1, 0, 1}, {});
        layout.parts.push_back(part);
    }
    ASSERT_TRUE(rapw::writeFile("place-both.rap", rapw::buildRap(layout)));
    const auto out = runTool({"series", "--at", "36,139", "place-both.rap"});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(
        out.err,
        "mizorel: place-both.rap: its parts lie on both sides of 2003-06-01T00:00, when the grids moved "
        "from the Tokyo datum to WGS 84: part 2003-05-31T00:00 is before it, part 2003-06-01T00:00 after "
        "it; give the datum (tokyo or wgs84) to read it\n");
    EXPECT_EQ(runTool({"series", "--at", "36,139", "--datum", "tokyo", "place-both.rap"}).status, 0);
    // The preview, which states its datum, refuses it too, and writes nothing.
    EXPECT_EQ(runTool({"preview", "place-both.rap", "0", "both.png"}).status, 1);
    EXPECT_FALSE(testsupport::fileExists("both.png"));
}

TEST(MeshCommand, CodesAndSquares) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"mesh", "35.6812,139.7671"}, 0, "53394611\n"},
        {{"mesh", "26.2124,127.6809"}, 0, "39272554\n"},
        {{"mesh", "35.6812,139.7671", "--level", "first"}, 0, "5339\n"},
        {{"mesh", "35.6812,139.7671", "--level", "quarter"}, 0, "5339461132\n"},
        {{"mesh", "53394611"}, 0, "35.675,139.7625,35.68333333333333,139.775\n35.67916666666667,139.76875\n"},
        {{"mesh", "5339"}, 0, "35.333333333333336,139,36,140\n35.666666666666664,139.5\n"},
        {{"mesh", "53394611", "--level", "half"}, 2, ""},
        {{"mesh", "35,139", "--level", "ninth"}, 2, ""},
        {{"mesh", "-35,139"}, 2, ""},
    };
    for (const Case &c : cases) {
        const auto out = runTool(c.args);
        EXPECT_EQ(out.status, c.status) << c.args[1] << out.err;
        EXPECT_EQ(out.out, c.out) << c.args[1];
    }
}

}  // namespace
