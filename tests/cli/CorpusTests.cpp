// The tool's export against the library's Read_RAP_File over every file of
// the fuzz seed corpus (every kind of damage the reader tests for) and a few
// streams damaged where a decode that stops early cannot see it: for every
// exportable time index, the tool writes exactly the library's bytes when
// the library exports the part, and refuses (exit status 1, nothing
// written) when it does not, through `export` and `export --all` alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliRun.h"
#include "Mizorel.h"
#include "RapFile.h"
#include "TestSupport.h"

using clitest::RunResult;
using clitest::runTool;
using testsupport::fileExists;
using testsupport::readText;

namespace fs = std::filesystem;

namespace {

struct CorpusFile {
    std::string name;
    rapw::Bytes bytes;
};

// The seed corpus as the fuzz targets see it, less their two control bytes.
std::vector<CorpusFile> seedFiles() {
    std::vector<CorpusFile> files;
    for (const fs::directory_entry &entry : fs::directory_iterator(MIZOREL_FUZZ_SEEDS)) {
        const std::string name = entry.path().filename().string();
        if (name.find("-outputs-") != std::string::npos) continue;  // the same file, other outputs
        const std::string text = readText(entry.path().string());
        if (text.size() < 2) continue;
        files.push_back({name, rapw::Bytes(text.begin() + 2, text.end())});
    }
    return files;
}

// Streams of a 3 x 2 grid whose damage lies past the cells a window of the
// first row, or a decode that stops once the grid is full, would read.
std::vector<CorpusFile> lateDamageFiles() {
    const std::vector<rapw::LevelRep> reps;
    const rapw::Bytes whole = rapw::encodeLevelIndexes({1, 2, 0, 0, 1, 2}, reps, {false, false});
    auto withTail = [&](const rapw::Bytes &tail) {
        rapw::Bytes stream = whole;
        stream.insert(stream.end(), tail.begin(), tail.end());
        return stream;
    };
    auto file = [&](std::vector<rapw::Bytes> streams) {
        return rapw::buildRap(testsupport::smallLayout(3, 2, std::move(streams)));
    };
    return {
        {"invalid-code-after-the-last-cell", file({whole, withTail({0xE5})})},
        {"cells-past-the-grid", file({withTail({0x81, 0x81}), whole})},
        {"invalid-code-in-the-last-row", file({whole, {0x81, 0x82, 0x80, 0xE5, 0x81, 0x82}})},
        {"too-few-cells", file({{0x81, 0x82, 0x80}, whole})},
    };
}

class CorpusExportTest : public testsupport::ScratchDir {};

TEST_F(CorpusExportTest, EveryPartExportsAsTheLibraryExportsItOrIsRefused) {
    std::vector<CorpusFile> files = seedFiles();
    ASSERT_GT(files.size(), 40u) << "no seed corpus at " << MIZOREL_FUZZ_SEEDS;
    for (CorpusFile &f : lateDamageFiles()) files.push_back(std::move(f));
    int exported = 0, refused = 0;
    for (const CorpusFile &f : files) {
        SCOPED_TRACE(f.name);
        const std::string rap = put("in.rap", f.bytes);
        const int count = Get_TimeIndex_Count(rap.c_str());
        fs::remove_all(path("all"));
        const RunResult all = runTool({"export", "--all", rap, path("all")});
        bool anyRefused = count < 0;
        for (int index = 0; index < std::max(1, std::min(count, kMaxExportIndex + 1)); ++index) {
            SCOPED_TRACE("time index " + std::to_string(index));
            fs::remove("lib.csv");
            fs::remove("SWT_Level.CSV");
            int library = 0;
            testsupport::stderrOf([&] { library = Read_RAP_File("", rap.c_str(), "lib.csv", index); });
            const std::string libCsv = readText("lib.csv"), libListing = readText("SWT_Level.CSV");
            fs::remove("SWT_Level.CSV");
            const RunResult one = runTool({"export", rap, std::to_string(index), "tool.csv"});
            const std::string allCsv =
                path("all/in_" + std::string(index < 10 ? "0" : "") + std::to_string(index) + ".csv");
            if (library == 0) {
                ++exported;
                EXPECT_EQ(one.status, 0) << one.err;
                EXPECT_EQ(readText("tool.csv"), libCsv);
                EXPECT_EQ(readText("SWT_Level.CSV"), libListing);
                EXPECT_EQ(readText(allCsv), libCsv);
            } else {
                ++refused;
                anyRefused = anyRefused || index < count;
                EXPECT_EQ(one.status, 1) << one.err;
                EXPECT_FALSE(fileExists("tool.csv"));
                EXPECT_FALSE(fileExists("SWT_Level.CSV"));
                EXPECT_FALSE(fileExists(allCsv));
                EXPECT_EQ(one.err.rfind("mizorel: ", 0), 0u) << one.err;
            }
            fs::remove("tool.csv");
        }
        EXPECT_EQ(all.status, anyRefused ? 1 : 0) << all.err;
    }
    // The table holds both kinds, so that neither side is vacuous.
    EXPECT_GT(exported, 20);
    EXPECT_GT(refused, 20);
}

// series at the first cell reads each part whole too: a part damaged
// anywhere, past that cell included, has empty fields exactly where the
// library refuses it, over the seed corpus and the late damage alike.
TEST_F(CorpusExportTest, SeriesAtOneCellSeesDamageAnywhereInThePart) {
    std::vector<CorpusFile> files = seedFiles();
    for (CorpusFile &f : lateDamageFiles()) files.push_back(std::move(f));
    int emptied = 0;
    for (const CorpusFile &f : files) {
        SCOPED_TRACE(f.name);
        const std::string rap = put("in.rap", f.bytes);
        const int count = Get_TimeIndex_Count(rap.c_str());
        const RunResult r = runTool({"series", "--at", "36,139", rap});  // cell (0, 0) of the writer's grids
        if (count < 0) {
            EXPECT_EQ(r.status, 1) << r.err;
            continue;
        }
        if (r.status == 2) {  // a grid without cells holds no point
            EXPECT_NE(r.err.find("is outside the grid of"), std::string::npos) << r.err;
            continue;
        }
        const std::vector<std::string> lines = clitest::splitLines(r.out);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(count) + 1) << r.err;
        bool anyRefused = false;
        for (int index = 0; index < std::min(count, kMaxExportIndex + 1); ++index) {
            int library = 0;
            testsupport::stderrOf([&] { library = Read_RAP_File("", rap.c_str(), "lib.csv", index); });
            const bool named = r.err.find(": part " + std::to_string(index) + " (") != std::string::npos;
            EXPECT_EQ(named, library != 0) << index << ": " << r.err;
            anyRefused = anyRefused || library != 0;
            emptied += library != 0;
        }
        EXPECT_EQ(r.status, anyRefused ? 1 : 0) << r.err;
    }
    EXPECT_GT(emptied, 20);
}

}  // namespace
