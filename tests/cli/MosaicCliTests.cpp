// The tool on tiled and multi-grid GRIB2 files of the project's writer:
// count, info, check, export and series held to the mosaics the test itself
// wrote (the cells every tile was cut from), the valid times worked out here
// from the reference and forecast times, and damage in one tile costing that
// tile only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CliRun.h"
#include "GribWriter.h"
#include "TestSupport.h"

using clitest::RunResult;
using clitest::runTool;
using clitest::splitLines;
using testsupport::readText;

namespace {

const std::vector<std::uint16_t> kRepresentative{5, 10, 20, 50, 100, 300};  // tenths of mm/h

// The 250 m mosaic: 40 x 24 cells from row 8000, column 9600 of the 250 m
// lattice; the 1 km one: the same area, 10 x 6 cells from row 2000, 2400.
constexpr std::uint32_t kNx = 40, kNy = 24, kRow0 = 8000, kCol0 = 9600;
constexpr std::uint32_t kCoarseNx = 10, kCoarseNy = 6;

std::vector<std::uint16_t> mosaic(std::uint32_t nx, std::uint32_t ny, int seed) {
    std::vector<std::uint16_t> levels(std::size_t{nx} * ny);
    for (std::uint32_t r = 0; r < ny; ++r)
        for (std::uint32_t c = 0; c < nx; ++c)
            levels[std::size_t{r} * nx + c] =
                static_cast<std::uint16_t>((r / 2 + c / 3 + 2 * static_cast<std::uint32_t>(seed)) % 7);
    return levels;
}

gribw::Field rate(std::int32_t minutes) {
    gribw::Field f;
    f.parameter = 52;
    f.forecastTime = minutes;
    f.representative = kRepresentative;
    f.decimalScale = 1;
    return f;
}

// 250 m tiles of 16 x 16 overlapping by 2, in reverse order, at 0, 10 and 30
// minutes; 1 km tiles of 4 x 4 at 30 and 40 minutes. Tile `disagree` of the
// first 250 m step (in file order) raises one value it shares with the tile
// before it and with no later tile.
struct Written {
    gribw::Bytes bytes;
    std::vector<std::vector<std::uint16_t>> fine, coarse;  // per step
    std::vector<gribw::Tile> fineTiles;
};

Written nowcast(int disagree = -1) {
    Written w;
    gribw::Message m;
    m.reference = gribw::Time{2024, 8, 30, 23, 50, 0};
    std::vector<gribw::Tile> tiles = gribw::tileCover(kNx, kNy, 16, 2);
    std::reverse(tiles.begin(), tiles.end());
    w.fineTiles = tiles;
    int seed = 0;
    for (std::int32_t minutes : {0, 10, 30}) {
        w.fine.push_back(mosaic(kNx, kNy, seed++));
        auto fields =
            gribw::tileFields(gribw::kLattice250m, kRow0, kCol0, kNx, w.fine.back(), tiles, rate(minutes));
        if (minutes == 0 && disagree >= 0) {
            // Tile `disagree` and the one before it in the file overlap.
            const gribw::Tile &t = tiles[static_cast<std::size_t>(disagree)],
                              &before = tiles[static_cast<std::size_t>(disagree - 1)];
            bool changed = false;
            for (std::uint32_t r = 0; r < t.nj && !changed; ++r)
                for (std::uint32_t c = 0; c < t.ni && !changed; ++c) {
                    const std::uint32_t gr = t.row + r, gc = t.column + c;
                    auto holds = [&](const gribw::Tile &x) {
                        return gr >= x.row && gr < x.row + x.nj && gc >= x.column && gc < x.column + x.ni;
                    };
                    bool later = false;
                    for (std::size_t k = static_cast<std::size_t>(disagree) + 1; k < tiles.size(); ++k)
                        later = later || holds(tiles[k]);
                    const bool shared = holds(before) && !later;
                    std::uint16_t &l =
                        fields[static_cast<std::size_t>(disagree)].levels[std::size_t{r} * t.ni + c];
                    if (shared && l >= 1 && l < kRepresentative.size()) {
                        ++l;
                        changed = true;
                    }
                }
            EXPECT_TRUE(changed);
        }
        for (auto &f : fields) m.fields.push_back(std::move(f));
    }
    for (std::int32_t minutes : {30, 40}) {
        w.coarse.push_back(mosaic(kCoarseNx, kCoarseNy, 5 + seed++));
        for (auto &f : gribw::tileFields(gribw::kLattice1km, kRow0 / 4, kCol0 / 4, kCoarseNx, w.coarse.back(),
                                         gribw::tileCover(kCoarseNx, kCoarseNy, 4), rate(minutes)))
            m.fields.push_back(std::move(f));
    }
    w.bytes = gribw::build({m}).bytes;
    return w;
}

// The grid CSV's cells as numbers, row after row (each row's latitude left out).
std::vector<std::vector<double>> csvCells(const std::string &text) {
    std::vector<std::vector<double>> rows;
    const std::vector<std::string> lines = splitLines(text);
    for (std::size_t k = 8; k < lines.size(); ++k) {
        std::vector<double> row;
        std::size_t at = lines[k].find(',');
        while (at != std::string::npos) {
            row.push_back(std::strtod(lines[k].c_str() + at + 1, nullptr));
            at = lines[k].find(',', at + 1);
        }
        rows.push_back(row);
    }
    return rows;
}

// A level index as the grid CSV writes it: the representative value, -1 missing.
double cellOf(std::uint16_t level) { return level == 0 ? -1.0 : kRepresentative[level - 1u]; }

// The centre of a cell of the 250 m lattice in degrees: 48 - (row + 0.5) x
// 7.5", 118 + (column + 0.5) x 11.25".
double fineLat(std::uint32_t row) { return 48.0 - (row + 0.5) * 7.5 / 3600.0; }
double fineLon(std::uint32_t column) { return 118.0 + (column + 0.5) * 11.25 / 3600.0; }

constexpr double kLatMargin = 0.4 * 7.5 / 3600.0, kLonMargin = 0.4 * 11.25 / 3600.0;

class MosaicCliTest : public testsupport::ScratchDir {
  protected:
    std::string putGrib(const std::string &name, const gribw::Bytes &bytes) {
        return put(name, rapw::Bytes(bytes.begin(), bytes.end()));
    }
};

TEST_F(MosaicCliTest, CountAndInfoShowTheGridsAndTheirSteps) {
    const std::string file = putGrib("now.grib2", nowcast().bytes);
    const RunResult count = runTool({"count", file});
    ASSERT_EQ(count.status, 0) << count.err;
    EXPECT_EQ(count.out, "3 grid1\n2 grid2\n");

    const RunResult info = runTool({"info", "--json", file});
    ASSERT_EQ(info.status, 0) << info.err;
    const nlohmann::json j = nlohmann::json::parse(info.out);
    ASSERT_EQ(j["grids"].size(), 2u);
    EXPECT_EQ(j["grids"][0]["nx"], kNx);
    EXPECT_EQ(j["grids"][0]["ny"], kNy);
    EXPECT_EQ(j["grids"][1]["nx"], kCoarseNx);
    EXPECT_NEAR(j["grids"][0]["lat0"].get<double>(), fineLat(kRow0), 1e-6);
    EXPECT_NEAR(j["grids"][0]["lon0"].get<double>(), fineLon(kCol0), 1e-6);
    // Valid times: 23:50 on 30 August plus the forecast minutes, past midnight.
    const std::vector<std::vector<std::string>> valid = {
        {"2024-08-30T23:50Z", "2024-08-31T00:00Z", "2024-08-31T00:20Z"},
        {"2024-08-31T00:20Z", "2024-08-31T00:30Z"}};
    const std::vector<std::vector<int>> forecasts = {{0, 10, 30}, {30, 40}};
    for (std::size_t g = 0; g < 2; ++g)
        for (std::size_t s = 0; s < valid[g].size(); ++s) {
            const nlohmann::json &step = j["grids"][g]["steps"][s];
            EXPECT_EQ(step["time"], valid[g][s]);
            EXPECT_EQ(step["reference_time"], "2024-08-30T23:50Z");
            EXPECT_EQ(step["forecast_minutes"], forecasts[g][s]);
            EXPECT_EQ(step["parts"].size(), 6u);
        }
    EXPECT_EQ(j["parts"][0]["grid"], "grid1");
    EXPECT_EQ(j["parts"][6]["step"], 1);
    EXPECT_EQ(j["parts"][18]["grid"], "grid2");
}

TEST_F(MosaicCliTest, ExportOfAStepIsItsMosaicWholeOrInABox) {
    const Written w = nowcast();
    const std::string file = putGrib("now.grib2", w.bytes);
    struct Case {
        const char *grid;
        int step;
        std::uint32_t row, column, rows, columns;  // the window, in cells of the mosaic
    };
    const Case cases[] = {
        {"grid1", 0, 0, 0, kNy, kNx},
        {"grid1", 1, 3, 5, 4, 9},
        {"grid1", 2, 14, 12, 6, 6},
        {"grid1", 2, 20, 30, 4, 10},
        {"grid2", 1, 0, 0, kCoarseNy, kCoarseNx},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.grid) + " step " + std::to_string(c.step) + " at " +
                     std::to_string(c.row) + "," + std::to_string(c.column));
        const bool fine = std::string(c.grid) == "grid1";
        std::vector<std::string> args = {"export", "--no-listing", "--grid", c.grid};
        const std::uint32_t nx = fine ? kNx : kCoarseNx, ny = fine ? kNy : kCoarseNy;
        if (c.rows != ny || c.columns != nx) {
            // A box around the window's cell centres.
            // Edges 0.4 cells beyond the outer centres.
            const double north = fineLat(kRow0 + c.row) + kLatMargin,
                         south = fineLat(kRow0 + c.row + c.rows - 1) - kLatMargin;
            const double west = fineLon(kCol0 + c.column) - kLonMargin,
                         east = fineLon(kCol0 + c.column + c.columns - 1) + kLonMargin;
            args.push_back("--bbox");
            args.push_back(std::to_string(south) + "," + std::to_string(west) + "," + std::to_string(north) +
                           "," + std::to_string(east));
        }
        args.insert(args.end(), {file, std::to_string(c.step), "out.csv"});
        const RunResult r = runTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::vector<double>> cells = csvCells(readText("out.csv"));
        const std::vector<std::uint16_t> &levels =
            fine ? w.fine[static_cast<std::size_t>(c.step)] : w.coarse[static_cast<std::size_t>(c.step)];
        ASSERT_EQ(cells.size(), c.rows);
        for (std::uint32_t r = 0; r < c.rows; ++r) {
            ASSERT_EQ(cells[r].size(), c.columns);
            for (std::uint32_t k = 0; k < c.columns; ++k)
                EXPECT_EQ(cells[r][k], cellOf(levels[std::size_t{c.row + r} * nx + c.column + k]))
                    << "row " << r << " column " << k;
        }
    }
    // A grid the file does not hold.
    EXPECT_EQ(runTool({"export", "--grid", "grid3", file, "0", "x.csv"}).status, 2);
}

// export --all writes every step of every grid, the grid in each name; with
// --grid only that grid's steps, named as a file of one grid's. Each file is
// held to the mosaic the test cut the tiles from, and to the single export
// of that step.
TEST_F(MosaicCliTest, ExportAllWritesEveryStepOfEveryGrid) {
    const Written w = nowcast();
    const std::string file = putGrib("now.grib2", w.bytes);
    const RunResult all = runTool({"export", "--all", file, "all"});
    ASSERT_EQ(all.status, 0) << all.err;
    const RunResult one = runTool({"export", "--all", "--no-listing", "--grid", "grid2", file, "two"});
    ASSERT_EQ(one.status, 0) << one.err;
    struct Case {
        std::string path;
        const char *grid;
        std::size_t step;
    };
    const Case cases[] = {
        {"all/now_grid1_00.csv", "grid1", 0}, {"all/now_grid1_01.csv", "grid1", 1},
        {"all/now_grid1_02.csv", "grid1", 2}, {"all/now_grid2_00.csv", "grid2", 0},
        {"all/now_grid2_01.csv", "grid2", 1}, {"two/now_00.csv", "grid2", 0},
        {"two/now_01.csv", "grid2", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const bool fine = std::string(c.grid) == "grid1";
        const std::uint32_t nx = fine ? kNx : kCoarseNx, ny = fine ? kNy : kCoarseNy;
        const std::vector<std::uint16_t> &levels = fine ? w.fine[c.step] : w.coarse[c.step];
        const std::string text = readText(c.path);
        const std::vector<std::vector<double>> cells = csvCells(text);
        ASSERT_EQ(cells.size(), ny);
        for (std::uint32_t r = 0; r < ny; ++r) {
            ASSERT_EQ(cells[r].size(), nx);
            for (std::uint32_t k = 0; k < nx; ++k)
                EXPECT_EQ(cells[r][k], cellOf(levels[std::size_t{r} * nx + k]))
                    << "row " << r << " column " << k;
        }
        const RunResult single =
            runTool({"export", "--no-listing", "--grid", c.grid, file, std::to_string(c.step), "single.csv"});
        ASSERT_EQ(single.status, 0) << single.err;
        EXPECT_EQ(text, readText("single.csv"));
    }
    // Nothing else: no step beyond the grids', no name without the grid, one listing.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator("all"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"now_SWT_Level.CSV", "now_grid1_00.csv", "now_grid1_01.csv",
                                               "now_grid1_02.csv", "now_grid2_00.csv", "now_grid2_01.csv"}));
    EXPECT_FALSE(std::filesystem::exists("two/now_02.csv"));
    EXPECT_FALSE(std::filesystem::exists("two/now_SWT_Level.CSV"));

    // With --bbox each grid's files are its window, as the single export writes it.
    const std::string box = std::to_string(fineLat(kRow0 + 9) - kLatMargin) + "," +
                            std::to_string(fineLon(kCol0 + 5) - kLonMargin) + "," +
                            std::to_string(fineLat(kRow0 + 3) + kLatMargin) + "," +
                            std::to_string(fineLon(kCol0 + 13) + kLonMargin);
    const RunResult boxed = runTool({"export", "--all", "--no-listing", "--bbox", box, file, "boxed"});
    ASSERT_EQ(boxed.status, 0) << boxed.err;
    for (const Case &c : cases) {
        if (c.path.rfind("all/", 0) != 0) continue;
        SCOPED_TRACE("boxed " + c.path);
        const RunResult single = runTool({"export", "--no-listing", "--bbox", box, "--grid", c.grid, file,
                                          std::to_string(c.step), "single.csv"});
        ASSERT_EQ(single.status, 0) << single.err;
        const std::string text = readText("boxed/" + c.path.substr(4));
        EXPECT_EQ(text, readText("single.csv"));
        if (std::string(c.grid) == "grid1") {
            const std::vector<std::vector<double>> cells = csvCells(text);
            ASSERT_EQ(cells.size(), 7u);
            ASSERT_EQ(cells[0].size(), 9u);
            EXPECT_EQ(cells[6][8], cellOf(w.fine[c.step][std::size_t{9} * kNx + 13]));
        }
    }

    // A box that misses one grid of several leaves that grid out, noted; one
    // that misses every grid is a wrong use.
    gribw::Message far;
    far.reference = gribw::Time{2024, 8, 30, 23, 50, 0};
    far.fields = gribw::tileFields(gribw::kLattice250m, kRow0, kCol0, kNx, w.fine[0],
                                   gribw::tileCover(kNx, kNy, 16, 2), rate(0));
    for (auto &f : gribw::tileFields(gribw::kLattice1km, 100, 100, 8, mosaic(8, 8, 1),
                                     gribw::tileCover(8, 8, 8), rate(0)))
        far.fields.push_back(std::move(f));
    const gribw::Bytes both = gribw::build({far}).bytes;
    const std::string apart = putGrib("apart.grib2", both);
    const RunResult some = runTool({"export", "--all", "--no-listing", "--bbox", box, apart, "some"});
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_NE(some.err.find("--bbox misses grid2 of " + apart), std::string::npos) << some.err;
    EXPECT_EQ(readText("some/apart_grid1_00.csv"), readText("boxed/now_grid1_00.csv"));
    EXPECT_FALSE(std::filesystem::exists("some/apart_grid2_00.csv"));
    EXPECT_EQ(runTool({"export", "--all", "--bbox", "20,120,21,121", apart, "nowhere"}).status, 2);
    EXPECT_FALSE(std::filesystem::exists("nowhere"));

    // A grid the file does not hold is a wrong use; --format mesh does not read it yet.
    EXPECT_EQ(runTool({"export", "--all", "--grid", "grid3", file, "none"}).status, 2);
    EXPECT_FALSE(std::filesystem::exists("none"));
    const RunResult mesh = runTool({"export", "--all", "--format", "mesh", file, "mesh"});
    EXPECT_EQ(mesh.status, 1);
    EXPECT_NE(mesh.err.find("tiles or several grids"), std::string::npos) << mesh.err;
}

// A damaged tile costs its step under export --all: noted, left out, the
// rest written, exit status 1; --strict stops at it.
TEST_F(MosaicCliTest, ExportAllLeavesOutADamagedStep) {
    const Written w = nowcast(1);
    const std::string file = putGrib("bad.grib2", w.bytes);
    const RunResult all = runTool({"export", "--all", "--no-listing", file, "out"});
    EXPECT_EQ(all.status, 1);
    EXPECT_NE(all.err.find("part 1 (2024-08-30T23:50Z)"), std::string::npos) << all.err;
    EXPECT_FALSE(std::filesystem::exists("out/bad_grid1_00.csv"));
    for (const char *name :
         {"out/bad_grid1_01.csv", "out/bad_grid1_02.csv", "out/bad_grid2_00.csv", "out/bad_grid2_01.csv"})
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
    EXPECT_EQ(csvCells(readText("out/bad_grid1_01.csv"))[0][0], cellOf(w.fine[1][0]));
    // No temporary file is left beside them.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("out")) ++files;
    EXPECT_EQ(files, 4u);
    const RunResult strict = runTool({"export", "--all", "--strict", "--no-listing", file, "strict"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_FALSE(std::filesystem::exists("strict/bad_grid1_01.csv"));
}

TEST_F(MosaicCliTest, DamageInOneTileCostsThatTileOnly) {
    // In file order (the cover reversed): tile 1 is the cover's (16, 16),
    // rows 16 to 23 and columns 16 to 33; tile 0 is (16, 32).
    const int bad = 1;
    const Written w = nowcast(bad);
    const std::string file = putGrib("bad.grib2", w.bytes);
    const RunResult check = runTool({"check", file});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out,
              file +
                  ": part 1 (2024-08-30T23:50Z): the tile's values disagree with an earlier tile it "
                  "overlaps\n" +
                  file + ": 30 parts, 1 damaged\n");

    // The whole step is refused; a window the tile does not meet reads.
    EXPECT_EQ(runTool({"export", "--no-listing", file, "0", "whole.csv"}).status, 1);
    const gribw::Tile &t = w.fineTiles[bad];
    ASSERT_EQ(t.row, 16u);
    ASSERT_EQ(t.column, 16u);
    const std::string box = std::to_string(fineLat(kRow0 + 2) - kLatMargin) + "," +
                            std::to_string(fineLon(kCol0) - kLonMargin) + "," +
                            std::to_string(fineLat(kRow0) + kLatMargin) + "," +
                            std::to_string(fineLon(kCol0 + 2) + kLonMargin);
    const RunResult corner = runTool({"export", "--no-listing", "--bbox", box, file, "0", "corner.csv"});
    ASSERT_EQ(corner.status, 0) << corner.err;
    const std::vector<std::vector<double>> cells = csvCells(readText("corner.csv"));
    ASSERT_EQ(cells.size(), 3u);
    for (std::uint32_t r = 0; r < 3; ++r)
        for (std::uint32_t c = 0; c < 3; ++c)
            EXPECT_EQ(cells[r][c], cellOf(w.fine[0][std::size_t{r} * kNx + c]));

    // series at a cell of the bad tile alone (row 20, column 25: no other
    // tile covers it): empty at its time, noted, exit status 1.
    const std::uint32_t sr = 20, sc = 25;
    const std::string at = std::to_string(fineLat(kRow0 + sr)) + "," + std::to_string(fineLon(kCol0 + sc));
    const RunResult series = runTool({"series", "--at", at, file});
    EXPECT_EQ(series.status, 1);
    const std::vector<std::string> lines = splitLines(series.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "2024-08-30T23:50Z,");
    EXPECT_NE(series.err.find("part 1 (2024-08-30T23:50Z)"), std::string::npos) << series.err;
}

// Each point from the finest grid that has a value there at each time: at
// 00:20 both grids have a step, and where the 250 m cell is missing the 1 km
// cell's value is read.
TEST_F(MosaicCliTest, SeriesReadsTheFinestGridWithAValue) {
    const Written w = nowcast();
    const std::string file = putGrib("now.grib2", w.bytes);
    // A point with a value in the 250 m step of 00:20 and one without.
    std::uint32_t withValue = kNx * kNy, without = kNx * kNy;
    for (std::uint32_t k = 0; k < kNx * kNy; ++k) {
        if (w.fine[2][k] != 0 && withValue == kNx * kNy) withValue = k;
        if (w.fine[2][k] == 0 && without == kNx * kNy &&
            w.coarse[0][(k / kNx / 4) * kCoarseNx + (k % kNx) / 4] != 0)
            without = k;
    }
    ASSERT_LT(withValue, kNx * kNy);
    ASSERT_LT(without, kNx * kNy);
    auto pointOf = [](std::uint32_t k) {
        return std::to_string(fineLat(kRow0 + k / kNx)) + "," + std::to_string(fineLon(kCol0 + k % kNx));
    };
    const RunResult r = runTool({"series", "--at", pointOf(withValue), "--at", pointOf(without), file});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 5u);  // the heading; 23:50, 00:00, 00:20, 00:30
    auto text = [](double tenths) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.1f", tenths / 10.0);
        return std::string(buffer);
    };
    auto coarseAt = [&](std::size_t step, std::uint32_t k) {
        return w.coarse[step][(k / kNx / 4) * kCoarseNx + (k % kNx) / 4];
    };
    EXPECT_EQ(lines[3], "2024-08-31T00:20Z," + text(kRepresentative[w.fine[2][withValue] - 1u]) + "," +
                            text(kRepresentative[coarseAt(0, without) - 1u]));
    const std::uint16_t late = coarseAt(1, withValue);
    EXPECT_EQ(lines[4].substr(0, 18), "2024-08-31T00:30Z,");
    if (late != 0) {
        EXPECT_EQ(lines[4].substr(18, lines[4].find(',', 18) - 18), text(kRepresentative[late - 1u]));
    }
}

}  // namespace

namespace {

// --total and --max-total over a file of two grids: 250 m tiles at 23:10,
// 23:20 and 23:30, 1 km tiles at 23:30 to 00:00, every 10 minutes. Each
// value, mm/h over the 10 minutes that end at its time, adds rate / 6 mm;
// at 23:30 the 250 m value is taken where there is one, else the 1 km one.
TEST_F(MosaicCliTest, TotalsTakeEachTimesFinestValue) {
    gribw::Message m;
    m.reference = gribw::Time{2024, 8, 30, 23, 0, 0};
    std::vector<std::vector<std::uint16_t>> fine, coarse;
    for (std::int32_t minutes : {10, 20, 30}) {
        fine.push_back(mosaic(kNx, kNy, static_cast<int>(fine.size())));
        for (auto &f : gribw::tileFields(gribw::kLattice250m, kRow0, kCol0, kNx, fine.back(),
                                         gribw::tileCover(kNx, kNy, 16, 2), rate(minutes)))
            m.fields.push_back(std::move(f));
    }
    for (std::int32_t minutes : {30, 40, 50, 60}) {
        coarse.push_back(mosaic(kCoarseNx, kCoarseNy, 4 + static_cast<int>(coarse.size())));
        for (auto &f : gribw::tileFields(gribw::kLattice1km, kRow0 / 4, kCol0 / 4, kCoarseNx, coarse.back(),
                                         gribw::tileCover(kCoarseNx, kCoarseNy, 4), rate(minutes)))
            m.fields.push_back(std::move(f));
    }
    const std::string file = putGrib("two.grib2", gribw::build({m}).bytes);
    auto coarseAt = [&](std::size_t step, std::uint32_t k) {
        return coarse[step][(k / kNx / 4) * kCoarseNx + (k % kNx) / 4];
    };
    // Two points with values at every time: one with a 250 m value at 23:30,
    // one without (its 1 km value read instead).
    std::uint32_t withFine = kNx * kNy, withCoarse = kNx * kNy;
    for (std::uint32_t k = 0; k < kNx * kNy; ++k) {
        bool coarseAll = true;
        for (std::size_t s = 0; s < coarse.size(); ++s) coarseAll = coarseAll && coarseAt(s, k) != 0;
        if (fine[0][k] == 0 || fine[1][k] == 0 || !coarseAll) continue;
        if (fine[2][k] != 0 && withFine == kNx * kNy) withFine = k;
        if (fine[2][k] == 0 && withCoarse == kNx * kNy) withCoarse = k;
    }
    ASSERT_LT(withFine, kNx * kNy);
    ASSERT_LT(withCoarse, kNx * kNy);
    // The totals in mm: tenths of mm/h over 10 minutes are tenths / 60 mm.
    auto totalOf = [&](std::uint32_t k) {
        double tenths = 0;
        for (std::size_t s = 0; s < 2; ++s) tenths += kRepresentative[fine[s][k] - 1u];
        tenths += kRepresentative[(fine[2][k] != 0 ? fine[2][k] : coarseAt(0, k)) - 1u];
        for (std::size_t s = 1; s < coarse.size(); ++s) tenths += kRepresentative[coarseAt(s, k) - 1u];
        return tenths / 60.0;
    };
    auto pointOf = [](std::uint32_t k) {
        return std::to_string(fineLat(kRow0 + k / kNx)) + "," + std::to_string(fineLon(kCol0 + k % kNx));
    };
    const std::vector<std::string> points = {"--at", pointOf(withFine) + ",a", "--at",
                                             pointOf(withCoarse) + ",b"};

    std::vector<std::string> args = {"series", "--period", "10", "--total", "1h"};
    args.insert(args.end(), points.begin(), points.end());
    args.push_back(file);
    const RunResult total = runTool(args);
    ASSERT_EQ(total.status, 0) << total.err;
    std::vector<std::string> lines = splitLines(total.out);
    ASSERT_EQ(lines.size(), 2u) << total.out;
    EXPECT_EQ(lines[0], "time,a [mm],b [mm]");
    // The one hour window, 23:00 to 00:00 UTC, labelled on the day's zone, JST.
    ASSERT_EQ(lines[1].substr(0, 23), "2024-08-31T09:00+09:00,");
    const std::size_t comma = lines[1].find(',', 23);
    EXPECT_NEAR(std::strtod(lines[1].c_str() + 23, nullptr), totalOf(withFine), 1e-9);
    EXPECT_NEAR(std::strtod(lines[1].c_str() + comma + 1, nullptr), totalOf(withCoarse), 1e-9);

    args = {"series", "--period", "10", "--max-total", "1h"};
    args.insert(args.end(), points.begin(), points.end());
    args.push_back(file);
    const RunResult most = runTool(args);
    ASSERT_EQ(most.status, 0) << most.err;
    lines = splitLines(most.out);
    ASSERT_EQ(lines.size(), 3u) << most.out;
    EXPECT_EQ(lines[0], "name,max_total [mm],end_time");
    for (std::size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(lines[1 + p]);
        EXPECT_EQ(lines[1 + p].substr(0, 2), p == 0 ? "a," : "b,");
        EXPECT_NEAR(std::strtod(lines[1 + p].c_str() + 2, nullptr), totalOf(p == 0 ? withFine : withCoarse),
                    1e-9);
        EXPECT_EQ(lines[1 + p].substr(lines[1 + p].rfind(',') + 1), "2024-08-31T09:00+09:00");
    }
}

}  // namespace
