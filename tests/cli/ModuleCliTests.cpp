// The modules the tool loads only when a command needs them: PROJ (the place
// module), FFmpeg (the video module), GDAL and GEOS (the areas module). The
// tool links none of their libraries; a command that needs none of them runs
// without the modules; one that needs a missing module says which.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliRun.h"
#include "RapWriter.h"
#include "TestSupport.h"

namespace {

// A 4 x 3 grid whose cells hold the level 5; 35.99 deg N, 139.0 deg E lies in the north-west cell.
void writeFile(const std::string &path, int year) {
    rapw::RapLayout layout;
    layout.lat0 = 35'995'833;
    layout.lon0 = 139'006'250;
    layout.nx = 4;
    layout.ny = 3;
    for (int k = 0; k < 250; ++k) layout.levels.push_back(static_cast<std::int16_t>(k));
    rapw::PartLayout part;
    part.year = static_cast<std::uint16_t>(year);
    part.stream = rapw::encodeLevelIndexes(std::vector<std::uint8_t>(12, 5), {});
    layout.parts.push_back(part);
    ASSERT_TRUE(rapw::writeFile(path, rapw::buildRap(layout)));
}

TEST(ToolModules, TheToolLinksNoneOfTheLibrariesOfItsModules) {
    const auto dynamic = processrun::run({"readelf", "-d", clitest::toolPath()});
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    ASSERT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
    for (const char *library : {"[libproj.", "[libgdal.", "[libgeos", "[libavcodec.", "[libavformat.",
                                "[libavutil.", "[libswscale.", "[libcurl"})
        EXPECT_EQ(dynamic.out.find(library), std::string::npos) << library << " in\n" << dynamic.out;
    const std::string dir = std::filesystem::path(clitest::toolPath()).parent_path().string();
    EXPECT_TRUE(testsupport::fileExists(dir + "/mizorel_place.so"));
    EXPECT_TRUE(testsupport::fileExists(dir + "/mizorel_video.so"));
}

class ToolAlone : public testsupport::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        writeFile("tokyo.rap", 2001);
        writeFile("jgd.rap", 2006);
        std::filesystem::create_directory("alone");
        std::filesystem::copy_file(clitest::toolPath(), "alone/mizorel");
    }
    clitest::RunResult runAlone(std::vector<std::string> args) const {
        args.insert(args.begin(), path("alone/mizorel"));
        return processrun::run(args);
    }
};

TEST_F(ToolAlone, RunsWhatNeedsNoModuleAndNamesTheModuleAMissingOneWouldGive) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, errHolds;
    };
    const Case cases[] = {
        {{"count", "jgd.rap"}, 0, "1\n", ""},
        // A point onto a JGD2011 grid is not moved, which needs no PROJ.
        {{"series", "--at=35.99,139.0,x", "jgd.rap"}, 0, "time,x\n2006-07-01T00:00,    5.0\n", ""},
        {{"series", "--at=35.99,139.0,x", "--datum", "wgs84", "tokyo.rap"},
         0,
         "time,x\n2001-07-01T00:00,    5.0\n",
         ""},
        // Onto the Tokyo datum it needs PROJ.
        {{"series", "--at=35.99,139.0,x", "tokyo.rap"},
         2,
         "",
         "tokyo.rap lies on the Tokyo datum: the place module mizorel_place.so (datums through PROJ) cannot "
         "be loaded: "},
        {{"preview", "--animate", "jgd.rap", "out.gif"},
         1,
         "",
         "preview --animate needs the video module mizorel_video.so (FFmpeg), which cannot be loaded: "},
    };
    for (const Case &c : cases) {
        const auto run = runAlone(c.args);
        const std::string what = c.args[0] + " " + c.args.back();
        EXPECT_EQ(run.status, c.status) << what << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << what;
        if (!c.errHolds.empty()) {
            EXPECT_NE(run.err.find(c.errHolds), std::string::npos) << what << ": " << run.err;
        }
    }
    EXPECT_FALSE(testsupport::fileExists("out.gif"));
}

}  // namespace
