// Regions of the grid through the mizorel tool: export --bbox windows cut
// exactly from the full export, and series of points and box means, with the
// cells known from the fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "CliRun.h"
#include "Mizorel.h"
#include "ProcessRun.h"
#include "TestSupport.h"

using clitest::RunResult;
using clitest::runTool;
using clitest::splitLines;
using testsupport::fileExists;
using testsupport::readText;

namespace {

// A 5 x 4 grid: rows at 36.00, 35.99, 35.98, 35.97 (dLat 0.01), columns at
// 139.00, 139.02, ..., 139.08 (dLon 0.02). Cell (r, c) of part t holds
// 100 * t + 10 * r + c + 1, except cell (2, 4), which is missing (-5).
constexpr int kNx = 5, kNy = 4;

std::int16_t cellValue(int part, int row, int column) {
    if (row == 2 && column == 4) return -5;
    return static_cast<std::int16_t>(100 * part + 10 * row + column + 1);
}

// Each cell of each part has a level of its own.
rapw::RapLayout gridLayout(int parts, bool bigEndian = false) {
    rapw::RapLayout layout;
    layout.bigEndian = bigEndian;
    layout.lat0 = 36000000;
    layout.lon0 = 139000000;
    layout.dLat = 10000;
    layout.dLon = 20000;
    layout.nx = kNx;
    layout.ny = kNy;
    for (int t = 0; t < parts; ++t) {
        std::vector<std::uint8_t> cells;
        for (int r = 0; r < kNy; ++r)
            for (int c = 0; c < kNx; ++c) {
                cells.push_back(static_cast<std::uint8_t>(layout.levels.size()));
                layout.levels.push_back(cellValue(t, r, c));
            }
        rapw::PartLayout part;
        part.hour = static_cast<std::uint8_t>(2 * t);  // 00:00, 02:00, ...
        part.stream = rapw::encodeLevelIndexes(cells, {});
        layout.parts.push_back(part);
    }
    return layout;
}

// "%7.1f" of a cell as the grid CSV writes it.
std::string cellText(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%7.1f", value < 0 ? -1.0 : static_cast<double>(value));
    return text;
}

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    for (std::size_t from = 0;;) {
        const std::size_t comma = line.find(',', from);
        out.push_back(line.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

// A grid CSV parsed: its head lines, longitudes, row latitudes and cells, as
// the texts the file holds.
struct GridCsv {
    std::vector<std::string> head;  // lines 1 to 7
    std::vector<std::string> longitudes;
    std::vector<std::string> latitudes;  // empty texts in a grid of one column
    std::vector<std::vector<std::string>> cells;
};

GridCsv parseGridCsv(const std::string &text) {
    GridCsv g;
    const std::vector<std::string> lines = splitLines(text);
    EXPECT_GE(lines.size(), 8u);
    if (lines.size() < 8) return g;
    g.head.assign(lines.begin(), lines.begin() + 7);
    std::vector<std::string> lon = fields(lines[7]);
    g.longitudes.assign(lon.begin() + 1, lon.end());
    const bool oneColumn = g.longitudes.size() == 1;
    for (std::size_t i = 8; i < lines.size(); ++i) {
        std::vector<std::string> f = fields(lines[i]);
        g.latitudes.push_back(f[0]);
        std::vector<std::string> cells(f.begin() + 1, f.end());
        // The first cell follows the latitude after three blanks.
        if (!oneColumn && !cells.empty()) cells[0] = cells[0].substr(3);
        g.cells.push_back(cells);
    }
    return g;
}

// The window's CSV holds exactly the rows and columns cut from the full
// export, and its head describes the window.
void expectCutFrom(const std::string &fullText, const std::string &windowText, int rowBegin, int rowCount,
                   int colBegin, int colCount) {
    const GridCsv full = parseGridCsv(fullText), window = parseGridCsv(windowText);
    ASSERT_EQ(window.head.size(), 7u);
    EXPECT_EQ(window.head[0], full.head[0]);                         // the time stamp
    EXPECT_EQ(fields(window.head[1])[1], full.latitudes[rowBegin]);  // full grids here have columns to spare
    EXPECT_EQ(window.head[2], full.head[2]);
    char count[8];
    std::snprintf(count, sizeof count, "%4d", rowCount);
    EXPECT_EQ(fields(window.head[3])[1], count);
    EXPECT_EQ(fields(window.head[4])[1], full.longitudes[colBegin]);
    EXPECT_EQ(window.head[5], full.head[5]);
    std::snprintf(count, sizeof count, "%4d", colCount);
    EXPECT_EQ(fields(window.head[6])[1], count);
    EXPECT_EQ(window.longitudes, std::vector<std::string>(full.longitudes.begin() + colBegin,
                                                          full.longitudes.begin() + colBegin + colCount));
    ASSERT_EQ(window.cells.size(), static_cast<std::size_t>(rowCount));
    for (int r = 0; r < rowCount; ++r) {
        SCOPED_TRACE("window row " + std::to_string(r));
        const std::vector<std::string> &fullRow = full.cells[rowBegin + r];
        EXPECT_EQ(window.cells[r], std::vector<std::string>(fullRow.begin() + colBegin,
                                                            fullRow.begin() + colBegin + colCount));
        if (colCount > 1) {
            EXPECT_EQ(window.latitudes[r], full.latitudes[rowBegin + r]);
        }
    }
}

class RegionTest : public testsupport::ScratchDir {
  protected:
    std::string fullExport(const std::string &rap, int index) {
        EXPECT_EQ(Read_RAP_File("", rap.c_str(), "full.csv", index), 0);
        return readText("full.csv");
    }
};

TEST_F(RegionTest, BoxWindowsAreCutFromTheFullExport) {
    const std::string rap = put("grid.rap", rapw::buildRap(gridLayout(2, true)));
    struct Case {
        std::string box;
        int rowBegin, rowCount, colBegin, colCount;
    };
    const Case cases[] = {
        {"35.99,139.04,35.99,139.04", 1, 1, 2, 1},      // one cell: edges on its centre
        {"35.985,139.01,35.995,139.03", 1, 1, 1, 1},    // one cell, edges between centres
        {"35.97,139.0,36.0,139.08", 0, 4, 0, 5},        // edges on the outer centres: the whole grid
        {"35.975,139.015,35.995,139.085", 1, 2, 1, 4},  // a block with the missing cell
        {"35.98,139.02,35.98,139.08", 2, 1, 1, 4},      // one row
        // Smaller than a cell: the cell that holds the box's centre.
        {"35.991,139.001,35.999,139.019", 1, 1, 1, 1},  // centred on a corner: the south-east cell
        {"35.992,139.005,35.994,139.008", 1, 1, 0, 1},  // inside one cell
        {"35.992,139.0,35.994,139.08", 1, 1, 0, 5},     // a row's height, the grid's width
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.box);
        for (int index : {0, 1}) {
            const RunResult r =
                runTool({"export", "--bbox", c.box, rap, std::to_string(index), "window.csv"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const std::string window = readText("window.csv"), listing = readText("SWT_Level.CSV");
            expectCutFrom(fullExport(rap, index), window, c.rowBegin, c.rowCount, c.colBegin, c.colCount);
            EXPECT_EQ(listing, readText("SWT_Level.CSV"));  // the same level listing as the full export
        }
    }
    // The window of the whole grid is the full export itself.
    ASSERT_EQ(runTool({"export", "--bbox", "35.97,139.0,36.0,139.08", rap, "1", "window.csv"}).status, 0);
    EXPECT_EQ(readText("window.csv"), fullExport(rap, 1));
}

TEST_F(RegionTest, WindowOfTheSampleMatchesItsFullExport) {
    const std::string sample = clitest::samplePath();
    const RunResult r = runTool({"export", "--bbox", "35.5,139.5,36.0,140.0", sample, "20", "basin.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Rows 140 to 199 (35.996313 to 35.504666), columns 80 to 119 (139.50625 to 139.99375).
    expectCutFrom(fullExport(sample, 20), readText("basin.csv"), 140, 60, 80, 40);
}

TEST_F(RegionTest, ABoxBeyondTheEdgeIsClippedAndSaysSo) {
    const std::string rap = put("grid.rap", rapw::buildRap(gridLayout(1)));
    const RunResult r = runTool({"export", "--bbox", "35.975,138.5,37,139.03", rap, "0", "window.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "mizorel: the box 35.975,138.5,37,139.03 reaches beyond the grid of " + rap +
                         "; clipped to rows 0 to 2 and columns 0 to 1\n");
    expectCutFrom(fullExport(rap, 0), readText("window.csv"), 0, 3, 0, 2);
    // Within the outer cells' edges nothing is clipped.
    EXPECT_EQ(runTool({"export", "--bbox", "35.965,138.99,36.005,139.09", rap, "0", "window.csv"}).err, "");
}

TEST_F(RegionTest, ExportAllWithABox) {
    const std::string rap = put("day.rap", rapw::buildRap(gridLayout(3)));
    const RunResult r = runTool({"export", "--all", "--bbox", "35.98,139.02,35.99,139.06", rap, "cut"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 3; ++i)
        expectCutFrom(fullExport(rap, i), readText("cut/day_0" + std::to_string(i) + ".csv"), 1, 2, 1, 3);
}

TEST_F(RegionTest, BoxesThatMissOrAreMalformedAreWrongUse) {
    const std::string rap = put("grid.rap", rapw::buildRap(gridLayout(1)));
    const std::string extent = " (latitudes 35.970000 to 36.000000, longitudes 139.000000 to 139.080000)";
    struct Case {
        std::string box, error;
    };
    const Case cases[] = {
        {"10,100,11,101", "mizorel: the box 10,100,11,101 holds no cell centre of " + rap + extent},
        {"35,139", "mizorel: --bbox wants SOUTH,WEST,NORTH,EAST in degrees, not '35,139'"},
        {"35,139,36,x", "mizorel: --bbox wants SOUTH,WEST,NORTH,EAST in degrees, not '35,139,36,x'"},
        {"35,139,36,140,name",
         "mizorel: --bbox wants SOUTH,WEST,NORTH,EAST in degrees, not '35,139,36,140,name'"},
        {"36,139,35,140",
         "mizorel: --bbox 36,139,35,140: its south lies north of its north; did you mean 35,139,36,140 "
         "(SOUTH,WEST,NORTH,EAST)?"},
        {"35,140,36,139",
         "mizorel: --bbox 35,140,36,139: its west lies east of its east; did you mean 35,139,36,140 "
         "(SOUTH,WEST,NORTH,EAST)?"},
        {"139,35,140,36",
         "mizorel: --bbox 139,35,140,36: a latitude lies beyond 90 degrees; did you mean 35,139,36,140 "
         "(SOUTH,WEST,NORTH,EAST)?"},
        {"35.9,139.09,35.93,139.2",
         "mizorel: the box 35.9,139.09,35.93,139.2 holds no cell centre of " + rap + extent},
        {"35,139,36,nan", "mizorel: --bbox wants SOUTH,WEST,NORTH,EAST in degrees, not '35,139,36,nan'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.box);
        const RunResult r = runTool({"export", "--bbox", c.box, rap, "0", "window.csv"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(splitLines(r.err).at(0), c.error);
        EXPECT_EQ(splitLines(r.err).at(1).rfind("Usage: mizorel export", 0), 0u);
        EXPECT_FALSE(fileExists("window.csv"));
    }
    RunResult r = runTool({"export", "--bbox", "35.97,139,36,139.08", rap, "48", "window.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: time index 48 is outside 0 to 0\n");
    r = runTool({"export", "--bbox", "35.97,139,36,139.08", rap, "1", "window.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: time index 1 is outside 0 to 0\n");
    r = runTool({"export", "--bbox", "35.97,139,36,139.08", rap, "0", "nodir/window.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: cannot create nodir/window.csv: No such file or directory\n");
}

// The series lines after the heading, split into fields.
std::vector<std::vector<std::string>> seriesRows(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    const std::vector<std::string> lines = splitLines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) rows.push_back(fields(lines[i]));
    return rows;
}

TEST_F(RegionTest, PointsTakeTheCellThatHoldsThem) {
    const std::string rap = put("grid.rap", rapw::buildRap(gridLayout(1)));
    struct Case {
        std::string at;
        int row, column;
    };
    const Case cases[] = {
        {"35.99,139.04", 1, 2},            // on a centre
        {"35.99,139.05", 1, 3},            // on the edge between two columns: the eastern cell
        {"35.985,139.04", 2, 2},           // on the edge between two rows: the southern cell
        {"35.985,139.05", 2, 3},           // on a corner of four cells: south-east
        {"35.9850001,139.0499999", 1, 2},  // just north-west of that corner
        {"36.005,138.99", 0, 0},           // the grid's outer north-west corner
        {"36,139", 0, 0},                  // the centre of the north-west cell
        {"35.97,139.08", 3, 4},            // the centre of the south-east cell
        {"35.9650001,139.0899999", 3, 4},  // just inside the outer south-east corner
        {"35.98,139.08", 2, 4},            // the missing cell
    };
    std::vector<std::string> args{"series"};
    for (const Case &c : cases) args.insert(args.end(), {"--at", c.at});
    args.push_back(rap);
    const RunResult r = runTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(splitLines(r.out).at(0), "time,p1,p2,p3,p4,p5,p6,p7,p8,p9,p10");
    const auto rows = seriesRows(r.out);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 1 + std::size(cases));
    EXPECT_EQ(rows[0][0], "2015-07-01T00:00");
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(rows[0][1 + i], cellValue(0, cases[i].row, cases[i].column) < 0
                                      ? std::string()
                                      : cellText(cellValue(0, cases[i].row, cases[i].column)))
            << cases[i].at;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);  // the platform's line ends: LF here
}

TEST_F(RegionTest, PointsOutsideTheGridAreWrongUse) {
    const std::string rap = put("grid.rap", rapw::buildRap(gridLayout(1)));
    for (const std::string &at : std::vector<std::string>{"35.965,139.0", "36.0,139.09", "36.0051,139.0",
                                                          "36.0,138.9899", "40,139"}) {
        SCOPED_TRACE(at);
        const RunResult r = runTool({"series", "--at", at + ",gauge", rap});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const std::string first = splitLines(r.err).at(0);
        EXPECT_EQ(first.rfind("mizorel: point gauge (", 0), 0u) << first;
        EXPECT_NE(first.find(") is outside the grid of " + rap + " (latitudes 35.970000 to 36.000000"),
                  std::string::npos)
            << first;
    }
}

TEST_F(RegionTest, SeriesAcrossFilesOfDifferentGridsInTimeOrder) {
    // File a: the 5 x 4 grid, little-endian, parts at 00:00 and 02:00.
    const std::string a = put("a.rap", rapw::buildRap(gridLayout(2)));
    // File b: big-endian, 8 x 15, rows run north from 35.95 by 0.005,
    // columns east from 138.99 by 0.01; cell (r, c) holds 1000 + 100 * r + c;
    // parts at 03:00 and 01:00.
    rapw::RapLayout b;
    b.bigEndian = true;
    b.lat0 = 35950000;
    b.dLat = -5000;
    b.lon0 = 138990000;
    b.dLon = 10000;
    b.nx = 8;
    b.ny = 15;
    std::vector<std::uint8_t> cells;
    for (int r = 0; r < b.ny; ++r)
        for (int c = 0; c < b.nx; ++c) cells.push_back(static_cast<std::uint8_t>(r * b.nx + c));
    for (int r = 0; r < b.ny; ++r)
        for (int c = 0; c < b.nx; ++c) b.levels.push_back(static_cast<std::int16_t>(1000 + 100 * r + c));
    for (int hour : {3, 1}) {  // stored out of time order
        rapw::PartLayout part;
        part.hour = static_cast<std::uint8_t>(hour);
        part.stream = rapw::encodeLevelIndexes(cells, {});
        b.parts.push_back(part);
    }
    put("b.rap", rapw::buildRap(b));

    // Point one lies on a cell centre in both grids; point two inside a cell
    // of a, and on a corner of four cells of b.
    const RunResult r = runTool({"series", "--at", "35.99,139.04,one", "--at", "35.9825,139.055,two", "-o",
                                 "series.csv", "a.rap", "b.rap"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string text = readText("series.csv");
    EXPECT_EQ(splitLines(text).at(0), "time,one,two");
    const auto rows = seriesRows(text);
    ASSERT_EQ(rows.size(), 4u);
    // In a: one is (1, 2); two, 1.75 rows and 2.75 columns from the first
    // centre, is (2, 3). In b: one is row 8 (35.95 + 8 * 0.005), column 5
    // (138.99 + 5 * 0.01); two, 6.5 rows and 6.5 columns from the first
    // centre, takes the southern row, 6, and the eastern column, 7.
    const std::vector<std::vector<std::string>> expected = {
        {"2015-07-01T00:00", cellText(cellValue(0, 1, 2)), cellText(cellValue(0, 2, 3))},
        {"2015-07-01T01:00", cellText(1000 + 100 * 8 + 5), cellText(1000 + 100 * 6 + 7)},
        {"2015-07-01T02:00", cellText(cellValue(1, 1, 2)), cellText(cellValue(1, 2, 3))},
        {"2015-07-01T03:00", cellText(1000 + 100 * 8 + 5), cellText(1000 + 100 * 6 + 7)},
    };
    EXPECT_EQ(rows, expected);

    // A point inside a but outside b names b.
    const RunResult outside = runTool({"series", "--at", "35.97,139.08,corner", "a.rap", "b.rap"});
    EXPECT_EQ(outside.status, 2);
    EXPECT_EQ(splitLines(outside.err)
                  .at(0)
                  .rfind("mizorel: point corner (35.970000,139.080000) is outside the grid "
                         "of b.rap (latitudes 35.950000 to 36.020000",
                         0),
              0u)
        << outside.err;
}

TEST_F(RegionTest, BoxMeansCountMissingCellsApart) {
    const std::string rap = put("grid.rap", rapw::buildRap(gridLayout(2)));
    const RunResult r =
        runTool({"series", "--box-mean", "35.975,139.015,35.995,139.085,basin", "--box-mean",
                 "35.99,139.04,35.99,139.04", "--box-mean", "35.975,139.075,35.985,139.085", rap});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(splitLines(r.out).at(0),
              "time,basin mean,basin missing,box2 mean,box2 missing,box3 mean,box3 missing");
    const auto rows = seriesRows(r.out);
    ASSERT_EQ(rows.size(), 2u);
    for (int t = 0; t < 2; ++t) {
        // basin: rows 1 and 2, columns 1 to 4, one cell missing.
        double sum = 0;
        int counted = 0;
        for (int row = 1; row <= 2; ++row)
            for (int column = 1; column <= 4; ++column)
                if (cellValue(t, row, column) >= 0) {
                    sum += cellValue(t, row, column);
                    ++counted;
                }
        EXPECT_EQ(counted, 7);
        EXPECT_NEAR(std::stod(rows[t][1]), sum / counted, 0.0005);
        EXPECT_EQ(rows[t][2], "1");
        EXPECT_EQ(rows[t][3], std::to_string(cellValue(t, 1, 2)) + ".000");  // one cell
        EXPECT_EQ(rows[t][4], "0");
        EXPECT_EQ(rows[t][5], "");  // only the missing cell: no mean
        EXPECT_EQ(rows[t][6], "1");
    }
}

TEST_F(RegionTest, SeriesOfTheSampleMatchesItsFullExports) {
    const std::string sample = clitest::samplePath();
    // Points over land and sea, one far out where the cells are missing.
    const std::vector<std::pair<int, int>> cells = {{0, 0}, {150, 100}, {210, 40}, {299, 319}, {60, 250}};
    std::vector<std::string> args{"series"};
    for (const auto &[row, column] : cells) {
        char at[64];
        std::snprintf(at, sizeof at, "%.6f,%.6f", (37162933 - row * 8333) / 1e6,
                      (138506250 + column * 12500) / 1e6);
        args.insert(args.end(), {"--at", at});
    }
    // Missing cells written as the grid CSV writes them.
    args.insert(args.end(), {"--missing", "   -1.0", "--box-mean", "35.5,139.5,36.0,140.0,basin", sample});
    const RunResult r = runTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = seriesRows(r.out);
    ASSERT_EQ(rows.size(), 48u);
    for (int index : {0, 20, 27, 47}) {
        SCOPED_TRACE(index);
        const GridCsv full = parseGridCsv(fullExport(sample, index));
        // The same time, in ISO 8601.
        const std::string &stamp = full.head[0];
        EXPECT_EQ(rows[index][0] + ",0", stamp.substr(0, 4) + "-" + stamp.substr(5, 2) + "-" +
                                             stamp.substr(8, 2) + "T" + stamp.substr(11, 5) + ",0");
        for (std::size_t p = 0; p < cells.size(); ++p)
            EXPECT_EQ(rows[index][1 + p], full.cells[cells[p].first][cells[p].second]) << p;
        double sum = 0;
        int counted = 0, missing = 0;
        for (int row = 140; row < 200; ++row)
            for (int column = 80; column < 120; ++column) {
                const double v = std::stod(full.cells[row][column]);
                if (v < 0) {
                    ++missing;
                } else {
                    sum += v;
                    ++counted;
                }
            }
        EXPECT_NEAR(std::stod(rows[index][6]), sum / counted, 0.0005);
        EXPECT_EQ(rows[index][7], std::to_string(missing));
    }
    EXPECT_EQ(rows[27][4], "   -1.0");  // far out to sea
}

TEST_F(RegionTest, PointsFromAFile) {
    const std::string rap = put("grid.rap", rapw::buildRap(gridLayout(1)));
    const std::string gauges =
        "name,latitude,longitude\r\n# a comment\r\n\r\nUeno, 35.99 ,139.04\r\n\"Kita, north\",36.0,139.0\n";
    rapw::writeFile("gauges.csv", rapw::Bytes(gauges.begin(), gauges.end()));
    RunResult r = runTool({"series", "--points", "gauges.csv", "--at", "35.97,139.08,Last", rap});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(splitLines(r.out).at(0), "time,Last,Ueno,\"Kita, north\"");
    EXPECT_EQ(seriesRows(r.out).at(0),
              (std::vector<std::string>{"2015-07-01T00:00", cellText(cellValue(0, 3, 4)),
                                        cellText(cellValue(0, 1, 2)), cellText(cellValue(0, 0, 0))}));

    const std::string bad = "Ueno,35.99,139.04\nOji,north,139\n";
    rapw::writeFile("bad.csv", rapw::Bytes(bad.begin(), bad.end()));
    r = runTool({"series", "--points", "bad.csv", rap});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(splitLines(r.err).at(0),
              "mizorel: bad.csv line 2: wants NAME,LATITUDE,LONGITUDE, not 'Oji,north,139'");
    r = runTool({"series", "--points", "missing.csv", rap});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: cannot read missing.csv: No such file or directory\n");
}

TEST_F(RegionTest, SeriesFailures) {
    const std::string rap = put("grid.rap", rapw::buildRap(gridLayout(3)));
    rapw::RapLayout damaged = gridLayout(3);
    damaged.parts[1].stream = {0xE5, 0x80};  // damaged within the cells wanted
    put("damaged.rap", rapw::buildRap(damaged));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string lastLine;
    };
    const Case cases[] = {
        {{"series", rap}, 2, "Run 'mizorel series --help' for more."},
        {{"series", "--at", "36,139"}, 2, "Run 'mizorel series --help' for more."},
        {{"series", "--at", "36", rap}, 2, "Run 'mizorel series --help' for more."},
        {{"series", "--at", "36,139,", rap}, 2, "Run 'mizorel series --help' for more."},
        {{"series", "--box-mean", "36,139,35,140", rap}, 2, "Run 'mizorel series --help' for more."},
        {{"series", "--at", "36,139", "missing.rap"},
         1,
         "mizorel: cannot open 'missing.rap': No such file or directory"},
        {{"series", "--at", "139,36", rap}, 2, "Run 'mizorel series --help' for more."},
        {{"series", "--from", "yesterday", "--at", "36,139", rap},
         2,
         "Run 'mizorel series --help' for more."},
        {{"series", "--strict", "--at", "36,139", "-o", "out.csv", rap, "damaged.rap"},
         1,
         "mizorel: damaged.rap: part 1 (2015-07-01T02:00): the data part's stream holds an invalid code"},
        {{"series", "--at", "36,139", "-o", "nodir/out.csv", rap},
         1,
         "mizorel: cannot create nodir/out.csv: No such file or directory"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const RunResult r = runTool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(splitLines(r.err).back(), c.lastLine);
        EXPECT_FALSE(fileExists("out.csv"));  // nothing written after a failure
    }
}

TEST_F(RegionTest, SeriesShowsProgressOnATerminal) {
    put("a.rap", rapw::buildRap(gridLayout(2)));
    put("b.rap", rapw::buildRap(gridLayout(3)));
    const RunResult r =
        clitest::runToolInTerminal({"series", "--at", "36,139", "-o", "s.csv", "a.rap", "b.rap"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\rseries: 5 of 5 data parts"), std::string::npos) << r.out;
    EXPECT_EQ(seriesRows(readText("s.csv")).size(), 5u);
}

// An archive with damaged files: series goes on past them, leaves the
// damaged part's fields empty, names each damage once in the order of the
// files and parts (whatever order the workers met them in), and fails at the
// end.
TEST_F(RegionTest, SeriesGoesOnPastDamageInAStableOrder) {
    put("grid.rap", rapw::buildRap(gridLayout(3)));
    std::string expectedErr;
    std::vector<std::string> files;
    for (int f = 0; f < 3; ++f) {
        rapw::RapLayout damaged = gridLayout(12);
        for (int t : {3, 7, 10}) damaged.parts[static_cast<std::size_t>(t)].stream = {0xE5, 0x80};
        const std::string name = "damaged" + std::to_string(f) + ".rap";
        put(name, rapw::buildRap(damaged));
        files.push_back(name);
        for (int t : {3, 7, 10})
            expectedErr += "mizorel: " + name + ": part " + std::to_string(t) + " (2015-07-0" +
                           std::to_string(1 + 2 * t / 24) + "T" + (2 * t % 24 < 10 ? "0" : "") +
                           std::to_string(2 * t % 24) +
                           ":00): the data part's stream holds an invalid code\n";
    }
    std::vector<std::string> args{"series",  "--at", "36,139", "--box-mean", "35.97,139,36,139.08,all",
                                  "grid.rap"};
    args.insert(args.end(), files.begin(), files.end());
    for (int run = 0; run < 3; ++run) {
        const RunResult r = runTool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expectedErr +
                             "mizorel: series: 9 of 39 parts damaged, their lines masked (every value "
                             "empty)\n");
        const auto rows = seriesRows(r.out);
        ASSERT_EQ(rows.size(), 3u + 3 * 12);
        std::size_t empty = 0;
        for (const auto &row : rows)
            if (row.at(1).empty()) {
                ++empty;
                EXPECT_EQ(row, (std::vector<std::string>{row[0], "", "", ""}));
            }
        EXPECT_EQ(empty, 9u);
    }
}

TEST_F(RegionTest, SeriesFromTo) {
    const std::string rap = put("grid.rap", rapw::buildRap(gridLayout(4)));  // 00:00 to 06:00
    const RunResult r =
        runTool({"series", "--at", "36,139", "--from", "2015-07-01T02:00", "--to", "2015-07-01 04:00", rap});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = seriesRows(r.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "2015-07-01T02:00");
    EXPECT_EQ(rows[1][0], "2015-07-01T04:00");
    EXPECT_EQ(rows[1][1], cellText(cellValue(2, 0, 0)));
}

// The shell's tools read the series as it comes: LF lines natively.
TEST_F(RegionTest, SeriesThroughAwk) {
    put("grid.rap", rapw::buildRap(gridLayout(3)));
    const std::string command =
        "'" + clitest::toolPath() +
        "' series --at 35.99,139.04 grid.rap | mawk -F, 'NR > 1 && $2 > 100 { print $1 }'";
    const RunResult r = processrun::run({"sh", "-c", command});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2015-07-01T02:00\n2015-07-01T04:00\n");  // 113 and 213; 13 at 00:00
}

TEST_F(RegionTest, PointsFileHeadingsInAnyOrder) {
    const std::string rap = put("grid.rap", rapw::buildRap(gridLayout(1)));
    const std::string gauges =
        "id,Longitude,elevation,LAT,name\n7,139.04,12,35.99,Ueno\n8,139.0,3,36.0,Kita\n";
    rapw::writeFile("gauges.csv", rapw::Bytes(gauges.begin(), gauges.end()));
    RunResult r = runTool({"series", "--points", "gauges.csv", rap});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(splitLines(r.out).at(0), "time,Ueno,Kita");
    EXPECT_EQ(seriesRows(r.out).at(0),
              (std::vector<std::string>{"2015-07-01T00:00", cellText(cellValue(0, 1, 2)),
                                        cellText(cellValue(0, 0, 0))}));
    // A point given LON,LAT gets a hint.
    r = runTool({"series", "--at", "139.04,35.99", rap});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(splitLines(r.err).at(0),
              "mizorel: --at 139.04,35.99: its latitude lies beyond 90 degrees; did you mean 35.99,139.04 "
              "(LAT,LON)?");
}

}  // namespace
