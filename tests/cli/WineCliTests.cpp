// mizorel.exe of the 32-bit Windows build under Wine: count and export give
// what the native tool gives, byte for byte, and fail the same way.
#include <gtest/gtest.h>

#include <string>

#include "CliRun.h"
#include "Mizorel.h"
#include "TestSupport.h"

using clitest::RunResult;
using clitest::runWineTool;
using clitest::splitLines;
using testsupport::fileExists;
using testsupport::readText;

namespace {

rapw::RapLayout wineLayout(bool bigEndian) {
    rapw::RapLayout layout;
    layout.bigEndian = bigEndian;
    layout.nx = 3;
    layout.ny = 2;
    layout.dLat = 50;  // "%g" writes 5e-005 on every platform
    layout.levels = {0, 25, -4, 3, 32767, 12};
    layout.levelReps = {{1, 0}};
    for (int i = 0; i < 3; ++i) {
        rapw::PartLayout part;
        part.hour = static_cast<std::uint8_t>(i);
        part.attribute = 65535;
        part.stream = {0x80, 0x00, 0x82, 0x83, static_cast<std::uint8_t>(0x84 + i)};
        layout.parts.push_back(part);
    }
    return layout;
}

class WineCliTest : public testsupport::ScratchDir {
  protected:
    void SetUp() override {
        testsupport::ScratchDir::SetUp();
        ASSERT_TRUE(fileExists(clitest::wineToolPath()))
            << clitest::wineToolPath() << " is missing: build the win32 preset (or set MIZOREL_WIN32_DIR)";
    }
};

TEST_F(WineCliTest, CountAndExportAsTheLibraryDoes) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const std::string rap = put("in.rap", rapw::buildRap(wineLayout(big)));
        RunResult r = runWineTool({"count", "in.rap"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "3\r\n");  // the platform's line ends there
        r = runWineTool({"count", "in.rap", "in.rap"});
        EXPECT_EQ(r.out, "3 in.rap\r\n3 in.rap\r\n");
        for (int index : {0, 2}) {
            r = runWineTool({"export", "in.rap", std::to_string(index), "win.csv"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const std::string csv = readText("win.csv"), listing = readText("SWT_Level.CSV");
            ASSERT_EQ(Read_RAP_File("", rap.c_str(), "native.csv", index), 0);
            EXPECT_EQ(csv, readText("native.csv"));
            EXPECT_EQ(listing, readText("SWT_Level.CSV"));
            EXPECT_NE(csv.find("-5e-005\r\n"), std::string::npos) << csv;
        }
    }
}

TEST_F(WineCliTest, FailuresAndWrongUse) {
    put("in.rap", rapw::buildRap(wineLayout(false)));
    put("in.rap.gz", rapw::Bytes{0x1f, 0x8b, 8, 0});
    rapw::RapLayout damaged = wineLayout(false);
    damaged.parts[1].stream = {0x80, 0xE5};
    put("bad.rap", rapw::buildRap(damaged));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string lastLine;
    };
    const Case cases[] = {
        {{"count", "missing.rap"}, 1, "mizorel: cannot open 'missing.rap': No such file or directory"},
        {{"export", "in.rap", "48", "out.csv"}, 1, "mizorel: time index 48 is outside 0 to 2"},
        {{"export", "in.rap", "3", "out.csv"}, 1, "mizorel: time index 3 is outside 0 to 2"},
        {{"preview", "in.rap", "0", "out.png"}, 1, "mizorel: preview is not available in this build"},
        {{"export", "in.rap", "0", "nodir/out.csv"},
         1,
         "mizorel: cannot create nodir/out.csv: No such file or directory"},
        {{"export", "in.rap", "x", "out.csv"}, 2, "Run 'mizorel export --help' for more."},
        {{"convert"}, 2, "Run 'mizorel --help' for more."},
        // No zlib in the Windows builds.
        {{"count", "in.rap.gz"},
         1,
         "mizorel: cannot read 'in.rap.gz': gzip files are not read by this build"},
    };
    for (const Case &c : cases) {
        std::string joined;  // some cases have a single argument
        for (const std::string &arg : c.args) joined += arg + " ";
        SCOPED_TRACE(joined);
        const RunResult r = runWineTool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(splitLines(r.err).back(), c.lastLine);
    }
    // A damaged part: the native tool's one line.
    const RunResult win = runWineTool({"export", "bad.rap", "1", "out.csv"});
    EXPECT_EQ(win.status, 1);
    EXPECT_EQ(splitLines(win.err), splitLines(clitest::runTool({"export", "bad.rap", "1", "out.csv"}).err));
    EXPECT_EQ(splitLines(win.err).size(), 1u) << win.err;
}

// The commands of the core's reader give the native tool's bytes too: a
// window, and a series written to standard output (no threads there), its
// lines ending in CR LF there.
TEST_F(WineCliTest, WindowAndSeriesAsNatively) {
    const std::string sample = clitest::samplePath();
    const std::vector<std::vector<std::string>> commands = {
        {"export", "--bbox", "35.5,139.5,36.0,140.0", sample, "20", "window.csv"},
        {"series", "--at", "35.68,139.76,Tokyo", "--box-mean", "35.5,139.5,36.0,140.0,basin", sample, sample},
        // Scaled values and means, zone suffixes, periods and missing text
        // in the C runtime's stead.
        {"series", "--unit", "0.1 mm/h", "--zone", "JST", "--from", "2015-09-09T10:00+09:00", "--to",
         "2015-09-09", "--missing", "NA", "--at", "35.68,139.76,Tokyo", "--at", "37.16,142.49,sea",
         "--box-mean", "35.5,139.5,36.0,140.0,basin", sample},
        {"info", "--json", "--unit", "0.01 mm", "--zone", "-03:30", sample},
        {"check", sample},
    };
    for (const std::vector<std::string> &args : commands) {
        SCOPED_TRACE(args[0]);
        const RunResult win = runWineTool(args);
        ASSERT_EQ(win.status, 0) << win.err;
        const std::string winFile = readText("window.csv");
        const RunResult native = clitest::runTool(args);
        ASSERT_EQ(native.status, 0) << native.err;
        EXPECT_EQ(win.out, testsupport::textMode(native.out));
        EXPECT_EQ(winFile, readText("window.csv"));
    }
}

// Mesh codes need no PROJ: the Windows tool gives what the native one does.
// Over a Tokyo-datum file it has no PROJ to move a point, and says what to
// give instead; over a WGS 84 file a point is taken as it is.
TEST_F(WineCliTest, MeshCodesAsNativelyAndNoDatumMoveWithoutProj) {
    for (const int year : {2001, 2006}) {
        rapw::RapLayout layout = testsupport::smallLayout(
            4, 3, {rapw::encodeLevelIndexes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2}, {})});
        layout.lat0 = 35'995'833;
        layout.lon0 = 139'006'250;
        layout.parts[0].year = static_cast<std::uint16_t>(year);
        ASSERT_TRUE(rapw::writeFile("mesh-" + std::to_string(year) + ".rap", rapw::buildRap(layout)));
    }
    const std::vector<std::vector<std::string>> commands = {
        {"mesh", "35.6812,139.7671", "--level", "quarter"},
        {"mesh", "533946025"},
        {"series", "--mesh", "53397090", "--mesh", "53397091", "mesh-2001.rap", "mesh-2006.rap"},
        {"series", "--at", "35.99,139.01", "--mesh-codes", "mesh-2006.rap"},
        {"series", "--at", "35.99,139.01", "--mesh-codes", "--datum", "wgs84", "mesh-2001.rap"},
        {"export", "--format", "mesh", "--no-listing", "mesh-2001.rap", "0", "-"},
    };
    for (const std::vector<std::string> &args : commands) {
        SCOPED_TRACE(args[1]);
        const RunResult win = runWineTool(args);
        ASSERT_EQ(win.status, 0) << win.err;
        const RunResult native = clitest::runTool(args);
        ASSERT_EQ(native.status, 0) << native.err;
        EXPECT_EQ(win.out, testsupport::textMode(native.out));
    }
    const RunResult refused = runWineTool({"series", "--at", "35.99,139.01,p", "mesh-2001.rap"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(
        splitLines(refused.err).at(0),
        "mizorel: point p is given on JGD2011 / WGS 84, and mesh-2001.rap lies on the Tokyo datum: this "
        "build has no PROJ to move a JGD2011 / WGS 84 point onto the grid's datum; name the cell by its "
        "mesh code on the grid's datum (--mesh CODE), or give --datum wgs84 to take the grid as if it lay "
        "on WGS 84 (about 450 m off for the Tokyo datum)");
}

// Files written beside their destination and renamed into place replace an
// existing file on Windows too, and a failure leaves it as it was.
TEST_F(WineCliTest, OutputsReplaceExistingFilesOnlyWhenComplete) {
    const std::string rap = put("in.rap", rapw::buildRap(wineLayout(false)));
    const std::string before = "an earlier output\r\n";
    put("out.csv", rapw::Bytes(before.begin(), before.end()));
    RunResult r = runWineTool({"export", "in.rap", "9", "out.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readText("out.csv"), before);
    r = runWineTool({"export", "in.rap", "1", "out.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Read_RAP_File("", rap.c_str(), "native.csv", 1), 0);
    EXPECT_EQ(readText("out.csv"), readText("native.csv"));
    r = runWineTool({"series", "--at", "36,139", "-o", "s.csv", "in.rap"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText("s.csv").substr(0, 9), "time,p1\r\n");
}

}  // namespace
