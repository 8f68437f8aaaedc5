// No command of the tool writes onto one of its inputs, however the output
// names it: every command that writes a file, against every spelling of its
// input (the same name, ./name, a detour through a directory, a symbolic
// link, a hard link). Each must fail (exit status not 0) and leave the input
// byte for byte as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliRun.h"
#include "TestSupport.h"

using clitest::RunResult;
using testsupport::readText;

namespace {

// The commands, with OUT where the output goes and IN where the input does.
const std::vector<std::vector<std::string>> &commandsWritingFiles() {
    static const std::vector<std::vector<std::string>> commands = {
        {"export", "IN", "1", "OUT"},
        {"export", "--time", "2015-07-01T00:30", "IN", "OUT"},
        {"export", "--bbox", "35.99,139.0,36.0,139.02", "IN", "1", "OUT"},
        {"export", "--listing", "OUT", "IN", "1", "grid.csv"},
        {"series", "--at", "36,139", "-o", "OUT", "IN"},
        {"series", "--box-mean", "35.99,139.0,36.0,139.02", "--output", "OUT", "IN", "IN"},
        {"preview", "IN", "1", "OUT"},
        {"torap", "IN", "-o", "OUT"},
    };
    return commands;
}

std::vector<std::string> filled(const std::vector<std::string> &command, const std::string &in,
                                const std::string &out) {
    std::vector<std::string> args;
    for (const std::string &a : command) args.push_back(a == "IN" ? in : a == "OUT" ? out : a);
    return args;
}

rapw::RapLayout victimLayout() {
    rapw::RapLayout layout;
    layout.nx = 2;
    layout.ny = 2;
    layout.levels = {0, 5, 10};
    for (int t = 0; t < 3; ++t) {
        rapw::PartLayout part;
        part.minute = static_cast<std::uint8_t>(30 * (t % 2));
        part.hour = static_cast<std::uint8_t>(t / 2);
        part.stream = rapw::encodeLevelIndexes({0, 1, 2, static_cast<std::uint8_t>(t % 3)}, {});
        layout.parts.push_back(part);
    }
    return layout;
}

class DataLossTest : public testsupport::ScratchDir {
  protected:
    void SetUp() override {
        testsupport::ScratchDir::SetUp();
        bytes_ = rapw::buildRap(victimLayout());
        put("victim.rap", bytes_);
        std::filesystem::create_directory("sub");
        std::filesystem::create_symlink("victim.rap", "link.rap");
        std::filesystem::create_hard_link("victim.rap", "hard.rap");
        // Wine shows a name that begins with a dot as hidden: the same file
        // with other attribute bits.
        std::filesystem::create_hard_link("victim.rap", ".hard.rap");
    }
    std::string original() const { return std::string(bytes_.begin(), bytes_.end()); }
    // Every command that writes files, run by run with victim.rap as its
    // input and each spelling as its output, fails and leaves the input as
    // it was.
    void expectEveryCommandRefuses(const std::vector<std::string> &spellings,
                                   RunResult (*run)(const std::vector<std::string> &), bool withPreview) {
        for (const std::vector<std::string> &command : commandsWritingFiles()) {
            if (command[0] == "preview" && !withPreview) continue;
            for (const std::string &out : spellings) {
                SCOPED_TRACE(command[0] + " " + command[1] + " to " + out);
                const RunResult r = run(filled(command, "victim.rap", out));
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_EQ(r.err.rfind("mizorel: the output '" + out + "' is one of the inputs", 0), 0u)
                    << r.err;
                EXPECT_EQ(readText("victim.rap"), original());
                EXPECT_FALSE(testsupport::fileExists("grid.csv"));
            }
        }
    }
    rapw::Bytes bytes_;
};

TEST_F(DataLossTest, NoCommandOverwritesItsInput) {
    const std::vector<std::string> spellings = {"victim.rap", "./victim.rap", "sub/../victim.rap",
                                                "link.rap",   "hard.rap",     ".hard.rap"};
    expectEveryCommandRefuses(spellings, clitest::runTool, true);
}

TEST_F(DataLossTest, ExportAllOverwritesNoInput) {
    for (const char *kind : {"symbolic", "hard"}) {
        SCOPED_TRACE(kind);
        std::filesystem::remove_all("out");
        std::filesystem::create_directory("out");
        if (std::string(kind) == "hard") {
            std::filesystem::create_hard_link("victim.rap", "out/victim_02.csv");
        } else {
            std::filesystem::create_symlink("../victim.rap", "out/victim_02.csv");
        }
        const RunResult r = clitest::runTool({"export", "--all", "victim.rap", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "mizorel: the output 'out/victim_02.csv' is one of the inputs (as 'victim.rap'); it is "
                  "not overwritten\n");
        EXPECT_EQ(readText("victim.rap"), original());
        EXPECT_FALSE(testsupport::fileExists("out/victim_00.csv"));  // refused before anything is written
    }
}

TEST_F(DataLossTest, APointsFileIsAnInputToo) {
    const std::string points = "name,lat,lon\nKita,36.0,139.0\n";
    rapw::writeFile("points.csv", rapw::Bytes(points.begin(), points.end()));
    const RunResult r =
        clitest::runTool({"series", "--points", "points.csv", "-o", "./points.csv", "victim.rap"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readText("points.csv"), points);
}

// A failed run leaves what was there before, and so does an interrupted one:
// nothing reaches the destination until it is complete.
TEST_F(DataLossTest, AFailedRunLeavesAnExistingOutputAsItWas) {
    const std::string before = "an earlier output\n";
    const std::vector<std::vector<std::string>> failing = {
        {"export", "missing.rap", "1", "out.file"},
        {"export", "victim.rap", "7", "out.file"},
        {"series", "--at", "36,139", "-o", "out.file", "missing.rap"},
        {"series", "--at", "36,139", "--strict", "-o", "out.file", "victim.rap", "missing.rap"},
        {"preview", "victim.rap", "9", "out.file"},
    };
    for (const std::vector<std::string> &args : failing) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        rapw::writeFile("out.file", rapw::Bytes(before.begin(), before.end()));
        const RunResult r = clitest::runTool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(readText("out.file"), before);
        std::size_t files = 0;
        for (const auto &e : std::filesystem::directory_iterator(".")) files += e.is_regular_file();
        EXPECT_EQ(files, 5u);  // victim.rap, its three links and out.file: no temporary file left
    }
}

// mizorel.exe under Wine, with the spellings of Windows too: another case,
// backslashes.
class WineDataLossTest : public DataLossTest {};

TEST_F(WineDataLossTest, NoCommandOverwritesItsInput) {
    ASSERT_TRUE(testsupport::fileExists(clitest::wineToolPath())) << clitest::wineToolPath() << " is missing";
    const std::vector<std::string> spellings = {
        "victim.rap", "VICTIM.RAP", ".\\victim.rap", "sub\\..\\Victim.rap",
        "link.rap",   "hard.rap",   ".hard.rap"};
    expectEveryCommandRefuses(spellings, clitest::runWineTool, false);  // no preview in the Windows build
}

}  // namespace
