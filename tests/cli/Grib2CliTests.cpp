// The tool on JMA GRIB2 files of the project's GRIB2 writer: every command
// reads them as it reads RAP files, series orders mixed lists by time, and
// torap writes a RAP file whose grid CSV, through the library's own
// Read_RAP_File, is the GRIB2 field's export byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CliRun.h"
#include "GribWriter.h"
#include "Mizorel.h"
#include "TestSupport.h"

using clitest::RunResult;
using clitest::runTool;
using clitest::splitLines;
using testsupport::fileExists;
using testsupport::readText;

namespace {

// A 5 x 4 grid (the same as rapGrid below), values in tenths.
constexpr std::uint32_t kNi = 5, kNj = 4;
const std::vector<std::uint16_t> kRepresentative{0, 5, 10, 200, 3000};

gribw::Grid gribGrid() {
    gribw::Grid g;
    g.ni = kNi;
    g.nj = kNj;
    g.la1 = 36000000;
    g.lo1 = 139000000;
    g.di = 20000;
    g.dj = 10000;
    return g;
}

// Field t: level indexes cycling from t, one cell missing (level 0).
gribw::Field field(int t, std::uint8_t minute) {
    gribw::Field f;
    f.category = 1;
    f.parameter = 52;  // precipitation rate
    f.forecastTime = minute;
    f.representative = kRepresentative;
    f.decimalScale = 1;
    for (std::uint32_t c = 0; c < kNi * kNj; ++c)
        f.levels.push_back(
            static_cast<std::uint16_t>(c == 7 ? 0 : 1 + (c / 3 + static_cast<std::uint32_t>(t)) % 5));
    return f;
}

// Two fields a message, stamped 00:10 and 00:30 UTC.
gribw::Bytes gribFile(bool damageSecond = false) {
    gribw::Message m;
    m.reference = gribw::Time{2020, 7, 1, 0, 0, 0};
    m.grid = gribGrid();
    m.fields = {field(0, 10), field(1, 30)};
    if (damageSecond) m.fields[1].levels.resize(kNi * kNj - 3);  // runs end before the grid does
    return gribw::build({m}).bytes;
}

// A RAP file on the same grid, stamped 00:00 and 00:20.
rapw::RapLayout rapLayout() {
    rapw::RapLayout layout;
    layout.lat0 = 36000000;
    layout.lon0 = 139000000;
    layout.dLat = 10000;
    layout.dLon = 20000;
    layout.nx = kNi;
    layout.ny = kNj;
    layout.levels = {0, 7, 70};
    for (std::uint8_t minute : {0, 20}) {
        rapw::PartLayout p;
        p.year = 2020;
        p.minute = minute;
        p.stream = rapw::encodeLevelIndexes(std::vector<std::uint8_t>(kNi * kNj, minute == 0 ? 1 : 2), {});
        layout.parts.push_back(p);
    }
    return layout;
}

class Grib2CliTest : public testsupport::ScratchDir {
  protected:
    std::string putGrib(const std::string &name, const gribw::Bytes &bytes) {
        return put(name, rapw::Bytes(bytes.begin(), bytes.end()));
    }
    std::pair<std::string, std::string> libraryExport(const std::string &rap, int index) {
        std::filesystem::remove("SWT_Level.CSV");
        EXPECT_EQ(Read_RAP_File("", rap.c_str(), "lib.csv", index), 0);
        return {readText("lib.csv"), readText("SWT_Level.CSV")};
    }
};

TEST_F(Grib2CliTest, ExportWritesTheGridCsvLayoutWithTheLevelValues) {
    const std::string grib = putGrib("day.grib2", gribFile());
    const RunResult r = runTool({"export", grib, "1", "f.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = splitLines(readText("f.csv"));
    ASSERT_EQ(lines.size(), 8u + kNj);
    EXPECT_EQ(lines[0], "2020/07/01 00:30:00,0");
    EXPECT_EQ(lines[1], testsupport::kSjisFirstLatitude + ",36.000000");
    // Row 1: cells 5 to 9; cell 7 missing.
    EXPECT_EQ(lines[9], "35.990000,      10.0,  200.0,   -1.0,  200.0, 3000.0") << lines[9];
    EXPECT_NE(readText("SWT_Level.CSV").find("3000"), std::string::npos);

    // By time, as a window, and with --all: the same cells.
    ASSERT_EQ(runTool({"export", "--time", "2020-07-01T00:30", grib, "t.csv"}).status, 0);
    EXPECT_EQ(readText("t.csv"), readText("f.csv"));
    const RunResult box = runTool({"export", "--bbox", "35.98,139.02,35.99,139.06", grib, "1", "box.csv"});
    ASSERT_EQ(box.status, 0) << box.err;
    const std::vector<std::string> boxLines = splitLines(readText("box.csv"));
    ASSERT_EQ(boxLines.size(), 8u + 2);
    EXPECT_EQ(boxLines[8], "35.990000,     200.0,   -1.0,  200.0");
    ASSERT_EQ(runTool({"export", "--all", grib, "all"}).status, 0);
    EXPECT_EQ(readText("all/day_01.csv"), readText("f.csv"));
    EXPECT_TRUE(fileExists("all/day_SWT_Level.CSV"));
}

TEST_F(Grib2CliTest, ToRapGivesTheLibraryTheSameBytes) {
    const std::string grib = putGrib("day.grib2", gribFile());
    const RunResult r = runTool({"torap", grib, "-o", "day.rap"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Get_TimeIndex_Count(path("day.rap").c_str()), 2);
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        ASSERT_EQ(runTool({"export", "--no-listing", grib, std::to_string(index), "g.csv"}).status, 0);
        EXPECT_EQ(libraryExport(path("day.rap"), index).first, readText("g.csv"));
    }
    // Level index 0 of the RAP file is the missing value, stored 0xFFFF.
    const rapw::Bytes rap = rapw::readFile(path("day.rap"));
    const nlohmann::json info = nlohmann::json::parse(runTool({"info", "--json", "day.rap"}).out);
    EXPECT_EQ(info["levels"], nlohmann::json({-1, 0, 5, 10, 200, 3000}));
    EXPECT_EQ(info["parts"][1]["time"], "2020-07-01T00:30");
}

TEST_F(Grib2CliTest, ToRapRefusals) {
    const std::string grib = putGrib("day.grib2", gribFile());
    putGrib("damaged.grib2", gribFile(true));
    gribw::Message other;
    other.grid = gribGrid();
    other.grid.ni = 6;
    other.fields = {field(0, 0)};
    other.fields[0].levels.resize(6 * kNj, 1);
    putGrib("other.grib2", gribw::build({other}).bytes);
    put("keep.rap", rapw::buildRap(rapLayout()));
    const std::string kept = readText("keep.rap");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"torap", "damaged.grib2", "-o", "keep.rap"},
         1,
         "mizorel: damaged.grib2: part 1 (2020-07-01T00:30Z): the packed data describes fewer cells than the "
         "grid has"},
        {{"torap", "day.grib2", "other.grib2", "-o", "keep.rap"}, 1, "mizorel: other.grib2: part 0 ("},
        {{"torap", "day.grib2", "keep.rap", "-o", "keep.rap"},
         1,
         "mizorel: the output 'keep.rap' is one of the inputs"},
        {{"torap", "day.grib2"}, 2, "mizorel: --output is required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const RunResult r = runTool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(readText("keep.rap"), kept);  // never replaced by a failed run
    }
}

TEST_F(Grib2CliTest, CountInfoAndPreview) {
    const std::string grib = putGrib("day.grib2", gribFile());
    put("day.rap", rapw::buildRap(rapLayout()));
    RunResult r = runTool({"count", "day.grib2", "day.rap"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2 day.grib2\n2 day.rap\n");

    r = runTool({"info", "--json", grib});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["format"], "GRIB2");
    EXPECT_EQ(j["part_count"], 2);
    EXPECT_EQ(j["nx"], kNi);
    EXPECT_EQ(j["dlat"], 0.01);
    EXPECT_EQ(j["time_zone"], "Z");
    EXPECT_EQ(j["unit"], "mm/h");
    EXPECT_EQ(j["parts"][1]["time"], "2020-07-01T00:30Z");
    EXPECT_EQ(j["parts"][1]["reference_time"], "2020-07-01T00:00Z");
    EXPECT_EQ(j["parts"][1]["forecast_minutes"], 30);
    EXPECT_EQ(j["parts"][1]["unit"], "mm/h");
    EXPECT_EQ(j["parts"][1]["levels"], nlohmann::json({-1, 0, 5, 10, 200, 3000}));
    EXPECT_EQ(j["parts"][1]["decode_result"], 0);
    r = runTool({"info", grib});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("format              GRIB2\n"), std::string::npos) << r.out;

    putGrib("damaged.grib2", gribFile(true));
    r = runTool({"info", "damaged.grib2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mizorel: 1 of 2 fields of damaged.grib2 cannot be decoded, the first field 1: the packed data "
              "describes fewer cells than the grid has\n");

    gribw::Message other;
    other.grid = gribGrid();
    other.fields = {field(0, 0)};
    other.fields[0].packingTemplate = 3;
    putGrib("other.grib2", gribw::build({other}).bytes);
    r = runTool({"info", "other.grib2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mizorel: cannot read 'other.grib2': a GRIB2 file with templates this reader does not read "
              "(GRIB2: message 1 holds packing template 5.3, which this reader does not read)\n");

    r = runTool({"preview", grib, "0", "p.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fileExists("p.png"));
}

// One series over RAP and GRIB2 files: every part in time order, each read
// in its own format; a damaged field leaves its fields empty and is named.
// The RAP file's zone is declared: a clock of no known zone is not put
// beside UTC.
TEST_F(Grib2CliTest, SeriesMixesRapAndGrib2InTimeOrder) {
    putGrib("day.grib2", gribFile(true));
    put("day.rap", rapw::buildRap(rapLayout()));
    const RunResult r = runTool(
        {"series", "--unit", "raw", "--zone", "UTC@*.rap", "--at", "35.99,139.02,a", "day.grib2", "day.rap"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "time,a\n"
              "2020-07-01T00:00Z,    7.0\n"
              "2020-07-01T00:10Z,   10.0\n"
              "2020-07-01T00:20Z,   70.0\n"
              "2020-07-01T00:30Z,\n");
    EXPECT_EQ(r.err,
              "mizorel: day.grib2: part 1 (2020-07-01T00:30Z): the packed data describes fewer cells than "
              "the grid has\n"
              "mizorel: series: 1 of 4 parts damaged, their lines masked (every value empty)\n");
}

// Points and boxes (overlapping, over every row) read the same cells from a
// GRIB2 file as from the RAP file torap makes of it.
TEST_F(Grib2CliTest, SeriesReadsTheSameCellsFromGrib2AsFromItsRapFile) {
    putGrib("day.grib2", gribFile());
    ASSERT_EQ(runTool({"torap", "day.grib2", "-o", "day.rap"}).status, 0);
    const std::vector<std::string> wanted = {"series",
                                             "--at",
                                             "35.97,139.08",
                                             "--at",
                                             "35.99,139.0",
                                             "--box-mean",
                                             "35.97,139.0,36.0,139.08,all",
                                             "--box-mean",
                                             "35.98,139.02,35.99,139.04,mid",
                                             "--unit",
                                             "raw"};
    std::vector<std::string> fromGrib = wanted, fromRap = wanted;
    fromGrib.push_back("day.grib2");
    fromRap.push_back("day.rap");
    const RunResult g = runTool(fromGrib), r = runTool(fromRap);
    ASSERT_EQ(g.status, 0) << g.err;
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> gLines = splitLines(g.out), rLines = splitLines(r.out);
    ASSERT_EQ(gLines.size(), 3u);
    ASSERT_EQ(rLines.size(), 3u);
    EXPECT_EQ(gLines[0], rLines[0]);
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_EQ(gLines[i].substr(0, 17), rLines[i].substr(0, 16) + "Z");  // times, the zone aside
        EXPECT_EQ(gLines[i].substr(17), rLines[i].substr(16));
    }
    EXPECT_NE(gLines[1].find(",1,"), std::string::npos) << gLines[1];  // the missing cell is counted
}

// Standard input and gzip files are read as their content; the stream dump
// of a damaged part shows only with --verbose, capped and escaped.
TEST_F(Grib2CliTest, StandardInputGzipAndVerbose) {
    put("day.rap", rapw::buildRap(rapLayout()));
    putGrib("day.grib2", gribFile());
    ASSERT_EQ(runTool({"export", "day.rap", "1", "file.csv"}).status, 0);
    const std::string tool = clitest::toolPath();
    RunResult r = processrun::run({"sh", "-c", tool + " export - 1 in.csv < day.rap"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText("in.csv"), readText("file.csv"));
    r = processrun::run(
        {"sh", "-c", "gzip -c day.rap > day.rap.gz && gzip -c day.grib2 | " + tool + " count day.rap.gz -"},
        dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2 day.rap.gz\n2 -\n");
    ASSERT_EQ(runTool({"export", "day.rap.gz", "1", "gz.csv"}).status, 0);
    EXPECT_EQ(readText("gz.csv"), readText("file.csv"));
    put("cut.gz", rapw::Bytes{0x1f, 0x8b, 8, 0, 0, 0});
    r = runTool({"count", "cut.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: cannot read 'cut.gz': its gzip data ends early\n");

    rapw::RapLayout damaged = rapLayout();
    damaged.parts[1].stream = rapw::Bytes(600, 0x80);  // cells, then an invalid code: a long dump
    damaged.parts[1].stream.push_back(0xE5);
    put("bad.rap", rapw::buildRap(damaged));
    const std::string line =
        "mizorel: bad.rap: part 1 (2020-07-01T00:20): the data part's stream holds an invalid code\n";
    r = runTool({"export", "bad.rap", "1", "bad.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line);
    r = runTool({"export", "--verbose", "bad.rap", "1", "bad.csv"});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = splitLines(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    std::string dump;
    while (dump.size() < 256) dump += "80 ";
    dump.resize(256);
    EXPECT_EQ(lines[0], "mizorel: bad.rap: stream dump: " + dump + "... (" + std::to_string(3 * 601) +
                            " bytes in all)");
    EXPECT_EQ(lines[1].rfind("mizorel: bad.rap: rapfUnComp() : \\x89\\xf0", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2] + "\n", line);
}

}  // namespace
