// The mizorel tool end to end, through the built binary: what each command
// prints and writes, its exit statuses, and its answers to wrong use,
// missing and damaged files.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CliRun.h"
#include "Mizorel.h"
#include "RapFile.h"
#include "TestSupport.h"
#include "Vocabulary.h"

using clitest::RunResult;
using clitest::runTool;
using clitest::splitLines;
using testsupport::fileExists;
using testsupport::readText;

namespace {

// Levels of a small file: no rain, three rain values, missing, and a value
// above 255 (level index 5 is the last one a direct code reaches here).
const std::vector<std::int16_t> kLevels{0, 5, 10, 200, -1, 3000};

// A 4 x 3 grid per part, as level indexes, row 0 first.
std::vector<std::uint8_t> partCells(int part) {
    std::vector<std::uint8_t> cells(12, 0);
    cells[static_cast<std::size_t>(part) % 12] = 1;
    cells[5] = 3;
    cells[6] = 2;
    cells[11] = 4;
    cells[8] = 5;
    return cells;
}

rapw::RapLayout fileLayout(int parts, bool bigEndian = false) {
    rapw::RapLayout layout;
    layout.bigEndian = bigEndian;
    layout.nx = 4;  // the writer's default geometry otherwise
    layout.ny = 3;
    layout.levels = kLevels;
    layout.levelReps = {{0, 0}, {4, 1}};
    for (int i = 0; i < parts; ++i) {
        rapw::PartLayout part;  // from the writer's default day
        part.day = static_cast<std::uint8_t>(part.day + i / 48);
        part.hour = static_cast<std::uint8_t>(i % 48 / 2);
        part.minute = static_cast<std::uint8_t>(30 * (i % 2));
        part.attribute = static_cast<std::uint16_t>(100 + i);
        part.stream = rapw::encodeLevelIndexes(partCells(i), layout.levelReps);
        layout.parts.push_back(part);
    }
    return layout;
}

// The first line of standard error, and whether the usage follows it.
void expectUsageError(const RunResult &r, const std::string &firstLine, const std::string &usageStart) {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = splitLines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], firstLine);
    EXPECT_EQ(lines[1].rfind(usageStart, 0), 0u) << lines[1];
}

class CliTest : public testsupport::ScratchDir {
  protected:
    // Exports index with the library itself into lib-NAME, and returns its
    // grid CSV and level listing.
    std::pair<std::string, std::string> libraryExport(const std::string &rap, int index) {
        const std::string out = path("lib-out.csv");
        EXPECT_EQ(Read_RAP_File("", rap.c_str(), out.c_str(), index), 0);
        return {readText(out), readText("SWT_Level.CSV")};
    }
};

TEST_F(CliTest, CountPrintsTheLibrarysCountInBothByteOrders) {
    struct Case {
        int parts;
        bool big;
    };
    for (Case c : {Case{5, false}, Case{3, true}, Case{1, true}, Case{0, false}}) {
        SCOPED_TRACE(std::to_string(c.parts) + (c.big ? " big-endian" : " little-endian"));
        const std::string rap = put("count.rap", rapw::buildRap(fileLayout(c.parts, c.big)));
        const RunResult r = runTool({"count", rap});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::to_string(c.parts) + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CliTest, ARefusedFileIsNamedWithTheReasonItsHeadEscaped) {
    rapw::RapLayout badMagic = fileLayout(2);
    std::memcpy(badMagic.head.data(), "JMARAQ", 6);
    put("magic.rap", rapw::buildRap(badMagic));
    rapw::Bytes truncated = rapw::buildRap(fileLayout(2));
    truncated.resize(90);
    put("short.rap", truncated);
    put("picture.rap", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
    struct Case {
        std::string file, message;
    };
    for (const Case &c :
         {Case{"missing.rap", "mizorel: cannot open 'missing.rap': No such file or directory"},
          Case{"magic.rap",
               "mizorel: 'magic.rap' is neither a RAP nor a GRIB2 file: it begins with \"JMARAQ\", not "
               "\"JMARAP\" or \"GRIB\" of edition 2"},
          Case{"picture.rap",
               "mizorel: 'picture.rap' is neither a RAP nor a GRIB2 file: it begins with "
               "\"\\x89PNG\\x0d\\x0a\", "
               "not \"JMARAP\" or \"GRIB\" of edition 2"},
          Case{"short.rap", "mizorel: cannot read 'short.rap': the file ends inside its head or tables"}}) {
        SCOPED_TRACE(c.file);
        for (const char *command : {"count", "info", "export"}) {
            std::vector<std::string> args{command, c.file};
            if (std::string(command) == "export") args.insert(args.end(), {"0", "out.csv"});
            const RunResult r = runTool(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message + "\n");  // the library's diagnostics held back
        }
        EXPECT_FALSE(fileExists("out.csv"));
    }
}

TEST_F(CliTest, CountAndInfoTakeSeveralFiles) {
    const std::string a = put("a.rap", rapw::buildRap(fileLayout(5)));
    const std::string b = put("b.rap", rapw::buildRap(fileLayout(3, true)));
    RunResult r = runTool({"count", "a.rap", "missing.rap", "b.rap"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "5 a.rap\n3 b.rap\n");
    EXPECT_EQ(r.err, "mizorel: cannot open 'missing.rap': No such file or directory\n");
    r = runTool({"info", "--json", "a.rap", "b.rap"});
    ASSERT_EQ(r.status, 0) << r.err;
    // JSON Lines: one object per file, one line each.
    std::vector<std::string> files;
    for (const std::string &line : splitLines(r.out)) files.push_back(nlohmann::json::parse(line)["file"]);
    EXPECT_EQ(files, (std::vector<std::string>{"a.rap", "b.rap"}));
    r = runTool({"info", "a.rap", "b.rap"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("file                a.rap\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n\nfile                b.rap\n"), std::string::npos);
}

TEST_F(CliTest, ExportWritesWhatTheLibraryWrites) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const std::string rap = put("in.rap", rapw::buildRap(fileLayout(48, big)));
        for (int index : {0, 47}) {
            const RunResult r = runTool({"export", rap, std::to_string(index), "tool.csv"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            const std::string csv = readText("tool.csv"), listing = readText("SWT_Level.CSV");
            const auto expected = libraryExport(rap, index);
            EXPECT_EQ(csv, expected.first);
            EXPECT_EQ(listing, expected.second);
            EXPECT_NE(csv.find(index == 0 ? "2015/07/01 00:00:00,100\r\n" : "2015/07/01 23:30:00,147\r\n"),
                      std::string::npos);
        }
    }
}

// Every failure is found before any file is written: an existing grid CSV
// and level listing stay as they were, and no temporary file is left.
TEST_F(CliTest, ExportFailuresLeaveExistingFilesAsTheyWere) {
    const std::string rap = put("in.rap", rapw::buildRap(fileLayout(3)));
    rapw::RapLayout damaged = fileLayout(3);
    damaged.parts[1].stream = {0x80, 0xE5};
    put("damaged.rap", rapw::buildRap(damaged));
    rapw::RapLayout fifty = fileLayout(50);
    put("fifty.rap", rapw::buildRap(fifty));
    struct Case {
        std::vector<std::string> args;
        std::string diagnostic;  // the library's, before the tool's message
        std::string message;
    };
    const Case cases[] = {
        {{"in.rap", "48", "out.csv"}, "", "mizorel: time index 48 is outside 0 to 2"},
        {{"in.rap", "-1", "out.csv"}, "", "mizorel: time index -1 is outside 0 to 2"},
        {{"in.rap", "5", "out.csv"}, "", "mizorel: time index 5 is outside 0 to 2"},
        {{"fifty.rap", "48", "out.csv"},
         "",
         "mizorel: time index 48 is past the export limit of 48 parts (time indices 0 to 47); fifty.rap "
         "holds 50 parts, 2015-07-01T00:00 to 2015-07-02T00:30"},
        {{"fifty.rap", "50", "out.csv"}, "", "mizorel: time index 50 is outside 0 to 47"},
        {{"--time", "2015-07-02T00:00", "fifty.rap", "out.csv"},
         "",
         "mizorel: the part of fifty.rap stamped 2015-07-02T00:00 is time index 48, past the export limit "
         "of 48 parts (time indices 0 to 47); fifty.rap holds 50 parts, 2015-07-01T00:00 to "
         "2015-07-02T00:30"},
        {{"--time", "2015-07-03", "fifty.rap", "out.csv"},
         "",
         "mizorel: no time index of fifty.rap is stamped 2015-07-03 (it holds 2015-07-01T00:00 to "
         "2015-07-02T00:30)"},
        {{"--time", "2015-07-01T05:00", "in.rap", "out.csv"},
         "",
         "mizorel: no time index of in.rap is stamped 2015-07-01T05:00 (it holds 2015-07-01T00:00 to "
         "2015-07-01T01:00)"},
        {{"missing.rap", "0", "out.csv"},
         "",
         "mizorel: cannot open 'missing.rap': No such file or directory"},
        {{"damaged.rap", "1", "out.csv"},
         "",
         "mizorel: damaged.rap: part 1 (2015-07-01T00:30): the data part's stream holds an invalid code"},
        {{"in.rap", "0", "nodir/out.csv"},
         "",
         "mizorel: cannot create nodir/out.csv: No such file or directory"},
        {{"in.rap", "0", ""}, "", "mizorel: cannot create : No such file or directory"},
    };
    const std::string before = "a good grid CSV of an earlier run\r\n", listing = "an earlier listing\r\n";
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        put("out.csv", rapw::Bytes(before.begin(), before.end()));
        put("SWT_Level.CSV", rapw::Bytes(listing.begin(), listing.end()));
        std::vector<std::string> args{"export"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = runTool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.diagnostic + c.message + "\n");
        EXPECT_EQ(readText("out.csv"), before);
        EXPECT_EQ(readText("SWT_Level.CSV"), listing);
        std::size_t entries = 0;
        for (const auto &e : std::filesystem::directory_iterator(".")) entries += e.is_regular_file();
        EXPECT_EQ(entries, 5u);  // the three RAP files, out.csv and the listing: no temporary file left
    }
}

TEST_F(CliTest, ExportByTimeStampAndToStandardOutput) {
    const std::string rap = put("in.rap", rapw::buildRap(fileLayout(3)));
    RunResult r = runTool({"export", "--time", "2015-07-01T00:30", rap, "t.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText("t.csv"), libraryExport(rap, 1).first);
    r = runTool({"export", "--no-listing", rap, "2", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, libraryExport(rap, 2).first);
    std::filesystem::remove("SWT_Level.CSV");
    // Beside standard output there is no listing unless one is named.
    r = runTool({"export", rap, "2", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fileExists("SWT_Level.CSV"));
    r = runTool({"export", "--listing", "levels.csv", rap, "2", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText("levels.csv"), libraryExport(rap, 2).second);
    r = runTool({"export", "--time", "2015-07-01T24:00", rap, "t.csv"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(splitLines(r.err).at(0),
              "mizorel: --time '2015-07-01T24:00' names no day or minute of the calendar");
}

TEST_F(CliTest, TheListingGoesBesideTheOutputOrWhereItIsTold) {
    const std::string rap = put("in.rap", rapw::buildRap(fileLayout(3)));
    std::filesystem::create_directory("out");
    RunResult r = runTool({"export", rap, "1", "out/t.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto expected = libraryExport(rap, 1);
    std::filesystem::remove("SWT_Level.CSV");
    EXPECT_EQ(readText("out/t.csv"), expected.first);
    EXPECT_EQ(readText("out/SWT_Level.CSV"), expected.second);
    EXPECT_FALSE(fileExists("SWT_Level.CSV"));
    r = runTool({"export", "--listing", "levels.csv", rap, "1", "out/u.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText("levels.csv"), expected.second);
    r = runTool({"export", "--no-listing", rap, "1", "v.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fileExists("SWT_Level.CSV"));
    // A grid CSV named as the listing would be replaced by it: a wrong use.
    r = runTool({"export", rap, "1", "out/SWT_Level.CSV"});
    EXPECT_EQ(r.status, 2);
    r = runTool({"export", "--listing", "x.csv", "--no-listing", rap, "1", "w.csv"});
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(fileExists("w.csv"));
}

// Outputs through a link replace the file it names and keep the link;
// devices are written as they are.
TEST_F(CliTest, OutputsThroughLinksAndToDevices) {
    const std::string rap = put("in.rap", rapw::buildRap(fileLayout(3)));
    put("real.csv", {'x'});
    std::filesystem::create_symlink("real.csv", "link.csv");
    RunResult r = runTool({"export", "--no-listing", rap, "1", "link.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink("link.csv"));
    EXPECT_EQ(readText("real.csv"), libraryExport(rap, 1).first);
    r = runTool({"export", "--no-listing", rap, "1", "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = runTool({"series", "--at", "36,139", "-o", "/dev/full", rap});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: cannot write /dev/full: No space left on device\n");
}

TEST_F(CliTest, AListingThatCannotBeWrittenIsNamedAsSuch) {
    const std::string rap = put("in.rap", rapw::buildRap(fileLayout(3)));
    const RunResult r = runTool({"export", "--listing", "nodir/levels.csv", rap, "1", "t.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: cannot create nodir/levels.csv: No such file or directory\n");
    EXPECT_EQ(readText("t.csv"), libraryExport(rap, 1).first);
}

TEST_F(CliTest, ExportAllWritesEveryExportableIndex) {
    const std::string rap = put("day.rap", rapw::buildRap(fileLayout(3, true)));
    const RunResult r = runTool({"export", "--all", rap, "slices/new"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress when standard error is no terminal
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator("slices/new"))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"day_00.csv", "day_01.csv", "day_02.csv", "day_SWT_Level.CSV"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(readText("slices/new/day_0" + std::to_string(i) + ".csv"), libraryExport(rap, i).first);
    EXPECT_EQ(readText("slices/new/day_SWT_Level.CSV"), libraryExport(rap, 0).second);
}

// Every command that works on a pool of threads takes --threads N, and its
// output does not depend on N; 0 threads is a wrong use.
TEST_F(CliTest, EveryPoolTakesThreads) {
    const std::string rap = put("day.rap", rapw::buildRap(fileLayout(6)));
    const std::vector<std::vector<std::string>> commands = {
        {"check", rap},
        {"series", "--at", "36,139", rap},
        {"export", "--all", rap, "OUT"},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        std::string written[3];
        RunResult runs[3];
        const char *threads[3] = {nullptr, "1", "3"};
        for (int k = 0; k < 3; ++k) {
            std::vector<std::string> args = command;
            if (args.back() == "OUT") args.back() = "out" + std::to_string(k);
            if (threads[k] != nullptr) args.insert(args.begin() + 1, {"--threads", threads[k]});
            runs[k] = runTool(args);
            EXPECT_EQ(runs[k].status, 0) << runs[k].err;
            if (command.back() == "OUT") {
                for (int i = 0; i < 6; ++i)
                    written[k] += readText("out" + std::to_string(k) + "/day_0" + std::to_string(i) + ".csv");
                EXPECT_FALSE(written[k].empty());
            }
        }
        for (int k = 1; k < 3; ++k) {
            EXPECT_EQ(runs[k].out, runs[0].out);
            EXPECT_EQ(written[k], written[0]);
        }
        std::vector<std::string> zero = command;
        zero.insert(zero.begin() + 1, {"--threads", "0"});
        EXPECT_EQ(runTool(zero).status, 2);
    }
}

TEST_F(CliTest, ExportAllStopsAt48AndSaysSo) {
    const std::string rap = put("long.rap", rapw::buildRap(fileLayout(50)));
    const RunResult r = runTool({"export", "--all", rap, "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "mizorel: " + rap + " holds 50 time indices; only 0 to 47 can be exported\n");
    EXPECT_TRUE(fileExists("out/long_47.csv"));
    EXPECT_FALSE(fileExists("out/long_48.csv"));
}

TEST_F(CliTest, ExportAllShowsProgressOnATerminal) {
    const std::string rap = put("day.rap", rapw::buildRap(fileLayout(3)));
    const RunResult r = clitest::runToolInTerminal({"export", "--all", rap, "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Counted as the file names are: day_00.csv is time index 0.
    EXPECT_NE(r.out.find("\rexported time indices 0 to 2 of 0 to 2 of " + rap + " to out"), std::string::npos)
        << r.out;
}

TEST_F(CliTest, ExportAllFailures) {
    put("in.rap", rapw::buildRap(fileLayout(2)));
    put("file", {1});
    std::filesystem::create_directories("a");
    std::filesystem::create_directories("b");
    put("a/day.rap", rapw::buildRap(fileLayout(2)));
    put("b/day.rap", rapw::buildRap(fileLayout(2)));
    RunResult r = runTool({"export", "--all", "missing.rap", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: cannot open 'missing.rap': No such file or directory\n");
    EXPECT_FALSE(fileExists("out"));
    r = runTool({"export", "--all", "in.rap", "file/out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(splitLines(r.err).back().rfind("mizorel: cannot make directory file/out", 0), 0u) << r.err;
    // Two inputs of one name would write the same files.
    r = runTool({"export", "--all", "a/day.rap", "b/day.rap", "out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(splitLines(r.err).at(0),
              "mizorel: a/day.rap and b/day.rap would both write day_00.csv, ... to out; export them to "
              "different directories");
    EXPECT_FALSE(fileExists("out"));
}

// An archive with damaged files: export --all goes on past them, names each
// once and fails at the end; --strict stops at the first.
TEST_F(CliTest, ExportAllGoesOnPastDamage) {
    rapw::RapLayout damaged = fileLayout(3);
    damaged.parts[1].stream = {0x80, 0xE5};
    const std::string bad = put("bad.rap", rapw::buildRap(damaged));
    const std::string good = put("good.rap", rapw::buildRap(fileLayout(2, true)));
    RunResult r = runTool({"export", "--all", "missing.rap", "bad.rap", "good.rap", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mizorel: cannot open 'missing.rap': No such file or directory\n"
              "mizorel: bad.rap: part 1 (2015-07-01T00:30): the data part's stream holds an invalid code\n");
    EXPECT_EQ(readText("out/bad_00.csv"), libraryExport(bad, 0).first);
    EXPECT_FALSE(fileExists("out/bad_01.csv"));
    EXPECT_EQ(readText("out/bad_02.csv"), libraryExport(bad, 2).first);
    EXPECT_EQ(readText("out/good_01.csv"), libraryExport(good, 1).first);
    EXPECT_EQ(readText("out/good_SWT_Level.CSV"), libraryExport(good, 1).second);

    std::filesystem::remove_all("out");
    r = runTool({"export", "--all", "--strict", "bad.rap", "good.rap", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mizorel: bad.rap: part 1 (2015-07-01T00:30): the data part's stream holds an invalid code\n");
    EXPECT_TRUE(fileExists("out/bad_00.csv"));
    EXPECT_FALSE(fileExists("out/bad_02.csv"));
    EXPECT_FALSE(fileExists("out/good_00.csv"));
}

// A grid of several bands of rows: every part the tool writes is the
// library's grid CSV, and a part the library refuses is refused as export of
// that one index refuses it. A stream that stops short fails after some bands
// were written and leaves no file behind; one that describes cells past the
// grid's end is refused too, as Read_RAP_File refuses it.
TEST_F(CliTest, ExportAllInBandsIsTheExportOfEachIndex) {
    rapw::RapLayout layout = fileLayout(0);
    layout.nx = 4096;  // 32 rows to a band
    layout.ny = 70;
    const std::size_t cells = std::size_t{4096} * 70;
    auto stream = [&](std::size_t n, int seed) {
        std::vector<std::uint8_t> levels(n);
        for (std::size_t k = 0; k < n; ++k) levels[k] = static_cast<std::uint8_t>((k / 37 + k * seed) % 6);
        return rapw::encodeLevelIndexes(levels, layout.levelReps);
    };
    for (int i = 0; i < 4; ++i) {
        rapw::PartLayout part;
        part.minute = static_cast<std::uint8_t>(10 * i);
        part.stream = stream(i == 1 ? cells + 4096 : i == 2 ? cells - 5000 : cells, i + 1);
        layout.parts.push_back(part);
    }
    const std::string rap = put("wide.rap", rapw::buildRap(layout));
    const RunResult r = runTool({"export", "--all", "--no-listing", rap, "out"});
    EXPECT_EQ(r.status, 1);
    std::string eachErr;
    for (const char *index : {"1", "2"}) {
        SCOPED_TRACE(index);
        const RunResult one = runTool({"export", "--no-listing", rap, index, "one.csv"});
        EXPECT_EQ(one.status, 1);
        EXPECT_EQ(one.err.rfind("mizorel: " + rap + ": part " + index + " (", 0), 0u) << one.err;
        EXPECT_EQ(Read_RAP_File("", rap.c_str(), path("lib-out.csv").c_str(), std::atoi(index)), -1);
        eachErr += one.err;
    }
    EXPECT_EQ(r.err, eachErr);
    EXPECT_EQ(readText("out/wide_00.csv"), libraryExport(rap, 0).first);
    EXPECT_EQ(readText("out/wide_03.csv"), libraryExport(rap, 3).first);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator("out")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"wide_00.csv", "wide_03.csv"}));
}

TEST_F(CliTest, InfoJsonDescribesTheHead) {
    rapw::RapLayout layout = fileLayout(3, true);
    layout.lat0 = -100;   // just south of the equator
    layout.dLat = -8333;  // rows go north
    const std::string rap = put("info.rap", rapw::buildRap(layout));
    const RunResult r = runTool({"info", "--json", rap});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["file"], rap);
    EXPECT_EQ(j["format"], "RAP");
    EXPECT_EQ(j["byte_order"], "big-endian");
    EXPECT_EQ(j["part_count"], 3);
    EXPECT_EQ(j["compress_method"], 1);
    EXPECT_EQ(j["level_count"], 6);
    EXPECT_EQ(j["levels"], nlohmann::json(kLevels));
    EXPECT_EQ(j["level_rep_count"], 2);
    EXPECT_EQ(j["nx"], 4);
    EXPECT_EQ(j["ny"], 3);
    EXPECT_DOUBLE_EQ(j["lat0"].get<double>(), -0.0001);
    EXPECT_DOUBLE_EQ(j["lon0"].get<double>(), 139.0);
    EXPECT_DOUBLE_EQ(j["dlat"].get<double>(), -0.008333);
    EXPECT_DOUBLE_EQ(j["dlon"].get<double>(), 0.0125);
    EXPECT_TRUE(j["unit"].is_null());  // raw level values unless declared
    EXPECT_EQ(j["scale_factor"], 1.0);
    EXPECT_TRUE(j["time_zone"].is_null());
    ASSERT_EQ(j["parts"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const nlohmann::json &p = j["parts"][i];
        EXPECT_EQ(p["part_index"], i);
        EXPECT_EQ(p["time"], i == 2 ? "2015-07-01T01:00" : i == 1 ? "2015-07-01T00:30" : "2015-07-01T00:00");
        EXPECT_EQ(p["part_attribute"], 100 + i);
        EXPECT_EQ(p["part_offset"], rapw::partOffset(layout, i));
        EXPECT_EQ(p["comp_size"], layout.parts[i].stream.size());
        EXPECT_EQ(p["load_result"], 0);
    }
    // Every name but the tool's own (file, parts and what loading a part
    // tells) is one of the shared vocabulary.
    auto known = [](const std::string &name) {
        for (const vocab::Term &t : vocab::kTerms)
            if (name == t.name) return true;
        return name == "file" || name == "parts" || name == "part_offset" || name == "comp_size" ||
               name == "load_result";
    };
    for (const auto &item : j.items()) EXPECT_TRUE(known(item.key())) << item.key();
    for (const auto &item : j["parts"][0].items()) EXPECT_TRUE(known(item.key())) << item.key();

    // Declared: the unit and zone, and times with the zone.
    const nlohmann::json d =
        nlohmann::json::parse(runTool({"info", "--json", "--unit", "0.1 mm/h", "--zone", "JST", rap}).out);
    EXPECT_EQ(d["unit"], "mm/h");
    EXPECT_DOUBLE_EQ(d["scale_factor"].get<double>(), 0.1);
    EXPECT_EQ(d["time_zone"], "+09:00");
    EXPECT_EQ(d["parts"][1]["time"], "2015-07-01T00:30+09:00");
}

TEST_F(CliTest, InfoTextForAPerson) {
    const std::string rap = put("info.rap", rapw::buildRap(fileLayout(2)));
    const RunResult r = runTool({"info", rap});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = splitLines(r.out);
    auto has = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("byte order          little-endian")) << r.out;
    EXPECT_TRUE(has("data parts          2")) << r.out;
    EXPECT_TRUE(has("grid                4 columns x 3 rows")) << r.out;
    EXPECT_TRUE(has("rows (latitude)     36.000000 southward by 0.008333 to 35.983334")) << r.out;
    EXPECT_TRUE(has("columns (longitude) 139.000000 eastward by 0.0125 to 139.037500")) << r.out;
    EXPECT_TRUE(has("    0:     0   1:     5   2:    10   3:   200   4:    -1   5:  3000")) << r.out;
    const std::string offset = std::to_string(rapw::partOffset(fileLayout(2), 1));
    const std::string size = std::to_string(fileLayout(2).parts[1].stream.size());
    EXPECT_TRUE(has("index  time (no zone)       attribute      offset  compressed size")) << r.out;
    const std::string part1 = "    1  2015-07-01T00:30           101  " +
                              std::string(10 - offset.size(), ' ') + offset + "  " +
                              std::string(15 - size.size(), ' ') + size;
    EXPECT_NE(r.out.find(part1), std::string::npos) << r.out;
}

TEST_F(CliTest, InfoShowsPartsThatCannotBeLoaded) {
    rapw::RapLayout layout = fileLayout(3);
    layout.parts[1].compSize = 0;
    rapw::Bytes bytes = rapw::buildRap(layout);
    bytes.resize(rapw::partOffset(layout, 2) + 6);  // part 2 cut short
    const std::string rap = put("damaged.rap", bytes);
    const RunResult r = runTool({"info", "--json", rap});
    EXPECT_EQ(r.status, 1);
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["parts"][0]["load_result"], 0);
    EXPECT_EQ(j["parts"][1]["load_result"], RAPF_GET_BAD_SIZE);
    EXPECT_TRUE(j["parts"][1]["comp_size"].is_null());
    EXPECT_EQ(j["parts"][2]["load_result"], RAPF_GET_MISSING_PART);
    // One line for the file, not the loader's diagnostic of each part.
    EXPECT_EQ(r.err, "mizorel: 2 of 3 data parts of " + rap +
                         " cannot be loaded, the first time index 1: the data part's compressed size is "
                         "impossible\n");

    EXPECT_EQ(runTool({"info", "missing.rap"}).status, 1);
}

struct Png {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::array<int, 3> at(int x, int y) const {
        const std::uint8_t *p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

Png readPng(const std::string &path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    Png png;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << "not a PNG: " << path << ": " << image.message;
        return png;
    }
    image.format = PNG_FORMAT_RGB;
    png.width = static_cast<int>(image.width);
    png.height = static_cast<int>(image.height);
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) << image.message;
    return png;
}

const std::array<int, 3> kWhite{255, 255, 255};
const std::array<int, 3> kGrey{150, 150, 150};

TEST_F(CliTest, PreviewDrawsOnePixelPerCellNorthUp) {
    for (bool rowsGoNorth : {false, true}) {
        SCOPED_TRACE(rowsGoNorth ? "rows go north" : "rows go south");
        rapw::RapLayout layout = fileLayout(2);
        if (rowsGoNorth) layout.dLat = -layout.dLat;
        const std::string rap = put("in.rap", rapw::buildRap(layout));
        const RunResult r = runTool({"preview", rap, "1", "slice.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Png png = readPng("slice.png");
        EXPECT_GT(png.width, 4 + 1);  // the field, its edge, the legend
        EXPECT_GE(png.height, 3);
        // Part 1: row 0 holds levels 0 1 0 0, row 1 0 3 2 0, row 2 5 0 0 4.
        auto cell = [&](int column, int row) { return png.at(column, rowsGoNorth ? 2 - row : row); };
        EXPECT_EQ(cell(0, 0), kWhite);
        EXPECT_EQ(cell(3, 2), kGrey);
        const std::array<int, 3> light = cell(1, 0), middle = cell(2, 1), heavy = cell(1, 1),
                                 top = cell(0, 2);
        for (const auto &c : {light, middle, heavy, top}) {
            EXPECT_NE(c, kWhite);
            EXPECT_NE(c, kGrey);
        }
        EXPECT_NE(light, middle);
        EXPECT_NE(middle, heavy);
        EXPECT_NE(heavy, top);
        EXPECT_EQ(png.at(4, 0), png.at(4, 2));  // the field's edge, one colour
    }
}

// The text beside the field: the time stamp, then the four edges, their
// datum, a blank line, the legend's title and its entries, one line every 14
// pixels.
std::vector<std::array<int, 3>> textLine(const Png &png, int fieldWidth, int line) {
    std::vector<std::array<int, 3>> pixels;
    for (int y = 6 + 14 * line; y < 16 + 14 * line; ++y)
        for (int x = fieldWidth + 1; x < png.width; ++x) pixels.push_back(png.at(x, y));
    return pixels;
}

bool hasInk(const std::vector<std::array<int, 3>> &pixels) {
    return std::find(pixels.begin(), pixels.end(), std::array<int, 3>{40, 40, 40}) != pixels.end();
}

TEST_F(CliTest, PreviewShowsTheTimeTheEdgesAndWhatTheColoursStandFor) {
    rapw::RapLayout layout = fileLayout(2);
    put("a.rap", rapw::buildRap(layout));
    layout.lat0 += 100000;  // the northern and southern edges move
    put("b.rap", rapw::buildRap(layout));
    ASSERT_EQ(runTool({"preview", "a.rap", "0", "a0.png"}).status, 0);
    ASSERT_EQ(runTool({"preview", "a.rap", "1", "a1.png"}).status, 0);
    const RunResult toStdout = runTool({"preview", "--time", "2015-07-01T00:00", "b.rap", "-"});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    rapw::writeFile("b0.png", rapw::Bytes(toStdout.out.begin(), toStdout.out.end()));
    const Png a0 = readPng("a0.png"), a1 = readPng("a1.png"), b0 = readPng("b0.png");
    ASSERT_EQ(a0.width, b0.width);
    for (int line = 0; line < 8; ++line) {
        SCOPED_TRACE(line);
        if (line == 6) {
            EXPECT_FALSE(hasInk(textLine(a0, 4, line)));
            continue;
        }
        EXPECT_TRUE(hasInk(textLine(a0, 4, line)));
        // The time differs between parts, the edges between grids.
        EXPECT_EQ(textLine(a0, 4, line) == textLine(a1, 4, line), line != 0);
        EXPECT_EQ(textLine(a0, 4, line) == textLine(b0, 4, line), line != 1 && line != 2);
    }
}

TEST_F(CliTest, PreviewOfTheSampleIsTheSizeOfItsGrid) {
    const RunResult r = runTool({"preview", clitest::samplePath(), "20", "sample.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png png = readPng("sample.png");
    EXPECT_GT(png.width, 320);
    EXPECT_EQ(png.height, 300);
    EXPECT_EQ(png.at(319, 299), kGrey);  // far out to sea, beyond the radars
    EXPECT_EQ(png.at(319, 0), kWhite);
}

TEST_F(CliTest, PreviewFailures) {
    const std::string rap = put("in.rap", rapw::buildRap(fileLayout(2)));
    RunResult r = runTool({"preview", rap, "2", "p.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: time index 2 is outside 0 to 1\n");
    EXPECT_FALSE(fileExists("p.png"));
    r = runTool({"preview", rap, "0", "nodir/p.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: cannot create nodir/p.png: No such file or directory\n");
    r = runTool({"preview", "missing.rap", "0", "p.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mizorel: cannot open 'missing.rap': No such file or directory\n");
}

TEST_F(CliTest, WrongUseIsExitStatus2WithTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error, usage;
    };
    const Case cases[] = {
        {{}, "mizorel: A subcommand is required", "Usage: mizorel [--help]"},
        {{"convert", "a.rap"}, "mizorel: unknown command 'convert'", "Usage: mizorel [--help]"},
        {{"--frobnicate"}, "mizorel: unknown option '--frobnicate'", "Usage: mizorel [--help]"},
        {{"count"}, "mizorel: FILE is required", "Usage: mizorel count FILE"},
        {{"count", "--all", "b"},
         "mizorel: The following argument was not expected: --all",
         "Usage: mizorel count FILE"},
        {{"export", "a.rap", "1"}, "mizorel: export wants FILE INDEX OUT.csv", "Usage: mizorel export "},
        {{"export", "a.rap", "x", "o.csv"},
         "mizorel: INDEX must be a whole number, not 'x'",
         "Usage: mizorel export "},
        {{"export", "a.rap", "1.5", "o.csv"},
         "mizorel: INDEX must be a whole number, not '1.5'",
         "Usage: mizorel export "},
        {{"info", "--xml", "a.rap"},
         "mizorel: The following argument was not expected: --xml",
         "Usage: mizorel info [--json] [--unit UNIT[@GLOB]]... [--zone ZONE[@GLOB]]... FILE"},
        {{"export", "--all", "a.rap"},
         "mizorel: export --all wants FILE... OUTDIR",
         "Usage: mizorel export "},
        {{"export", "--all", "--time", "2015-07-01T00:00", "a.rap", "o"},
         "mizorel: export --all writes every time index; --time does not go with it",
         "Usage: mizorel export "},
        {{"preview", "a.rap", "one", "p.png"},
         "mizorel: INDEX must be a whole number, not 'one'",
         "Usage: mizorel preview FILE INDEX OUT.png"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        expectUsageError(runTool(c.args), c.error, c.usage);
    }
    EXPECT_FALSE(fileExists("o.csv"));
}

TEST_F(CliTest, HelpAndVersion) {
    RunResult r = runTool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "mizorel 1.0.0\n");
    r = runTool({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *command : {"count", "export", "info", "mesh", "preview", "series", "torap"})
        EXPECT_NE(r.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    for (const char *command : {"count", "export", "info", "mesh", "preview", "series", "torap"}) {
        SCOPED_TRACE(command);
        r = runTool({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(std::string("Usage: mizorel ") + command), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Exit status: 0 success, 1 a failed operation, 2 a wrong use."),
                  std::string::npos);
        EXPECT_NE(r.out.find("--verbose"), std::string::npos);
    }
}

// The bundled sample: a day of half-hourly parts, every part decodes, and
// its streams use every kind of code and the repetition table.
TEST(Sample, IsADayOfHalfHoursUsingEveryCodeKind) {
    RapFileInfo *opened = nullptr;
    ASSERT_EQ(Open_RAP_File(clitest::samplePath().c_str(), &opened), 0);
    std::unique_ptr<RapFileInfo, int (*)(RapFileInfo *)> info(opened, Close_RAP_File);
    EXPECT_EQ(info->nDataParts, 48);
    EXPECT_EQ(info->nx, 320);
    EXPECT_EQ(info->ny, 300);
    EXPECT_GT(info->nLevelReps, 0);
    std::size_t kinds[4] = {};  // pattern, direct, run, escape
    std::int64_t missing = 0, rain = 0;
    for (int t = 0; t < 48; ++t) {
        ASSERT_EQ(rapfGet(info.get(), t), 0) << t;
        EXPECT_EQ(info->entries[t].hour * 60 + info->entries[t].minute, 30 * t);
        for (std::int32_t pos = 0; pos < info->compSize;) {
            const std::uint8_t code = info->compData[pos];
            const int kind = code < 0x80 ? 0 : code < 0xC0 ? 1 : code < 0xE0 ? 2 : 3;
            ++kinds[kind];
            pos += kind >= 2 ? 2 : 1;
        }
        for (std::int64_t c = 0; c < 320 * 300; ++c) {
            missing += info->grid[c] < 0;
            rain += info->grid[c] > 0;
        }
    }
    for (std::size_t kind = 0; kind < 4; ++kind) EXPECT_GT(kinds[kind], 0u) << kind;
    EXPECT_GT(missing, 0);
    EXPECT_GT(rain, 48 * 320 * 300 / 20);  // rain over a good part of the day's fields
}

}  // namespace
