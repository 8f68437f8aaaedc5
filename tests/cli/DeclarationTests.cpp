// What users declare and choose, end to end: the unit of the values and the
// zone of the times in every command, the one time grammar of --time, --from
// and --to, missing values and damaged parts in series, and check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CliRun.h"
#include "TestSupport.h"

using clitest::RunResult;
using clitest::runTool;
using clitest::splitLines;

namespace {

// A 2 x 2 grid at 36,139 (cells 0.01 apart), parts every hour of
// 2015-07-01 from 00:00: levels 0 (no rain), 190, and -1 (missing).
rapw::RapLayout hourlyLayout(int parts) {
    rapw::RapLayout layout;
    layout.nx = 2;
    layout.ny = 2;
    layout.dLat = 10000;
    layout.dLon = 10000;
    layout.levels = {0, 190, -1};
    for (int i = 0; i < parts; ++i) {
        rapw::PartLayout part;
        part.hour = static_cast<std::uint8_t>(i % 24);
        part.day = static_cast<std::uint8_t>(part.day + i / 24);
        part.stream = rapw::encodeLevelIndexes({1, 0, 2, 1}, {});
        layout.parts.push_back(part);
    }
    return layout;
}

class DeclarationTest : public testsupport::ScratchDir {};

TEST_F(DeclarationTest, SeriesInTheDeclaredUnitAndZone) {
    put("day.rap", rapw::buildRap(hourlyLayout(4)));
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> lines;  // standard output
    };
    const Case cases[] = {
        {{}, {"time,a,m", "2015-07-01T00:00,  190.0,", "2015-07-01T01:00,  190.0,"}},
        {{"--unit", "0.1 mm/h"},
         {"time,a [mm/h],m [mm/h]", "2015-07-01T00:00,19.0,", "2015-07-01T01:00,19.0,"}},
        {{"--unit", "0.01 mm", "--missing", "NA"},
         {"time,a [mm],m [mm]", "2015-07-01T00:00,1.90,NA", "2015-07-01T01:00,1.90,NA"}},
        {{"--zone", "JST", "--unit", "mm/h"},
         {"time,a [mm/h],m [mm/h]", "2015-07-01T00:00+09:00,190.0,", "2015-07-01T01:00+09:00,190.0,"}},
        {{"--zone", "+09:00", "--from", "2015-07-01T01:00", "--to", "2015-07-01T01:00+09:00"},
         {"time,a,m", "2015-07-01T01:00+09:00,  190.0,"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"series", "--at", "36,139,a", "--at", "35.99,139,m"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (std::find(args.begin(), args.end(), "--to") == args.end())
            args.insert(args.end(), {"--to", "2015-07-01T01:00"});
        args.push_back("day.rap");
        std::string joined;
        for (const std::string &a : c.options) joined += a + " ";
        SCOPED_TRACE(joined);
        const RunResult r = runTool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(splitLines(r.out), c.lines);
    }
}

// Every typed time names a period: --from from its first second, --to up
// to its last; dates alone and seconds are taken.
TEST_F(DeclarationTest, FromAndToTakeWholePeriods) {
    put("two.rap", rapw::buildRap(hourlyLayout(30)));  // 2015-07-01T00:00 to 07-02T05:00
    struct Case {
        std::string from, to;
        std::size_t rows;
        std::string first;
    };
    const Case cases[] = {
        {"2015-07-02", "", 6, "2015-07-02T00:00"},
        {"", "2015-07-01", 24, "2015-07-01T00:00"},
        {"2015-07-01T23:00:00", "2015-07-02T00", 0, ""},  // "T00" is no time
        {"2015-07-01T23:00:00", "2015-07-02T00:00", 2, "2015-07-01T23:00"},
        {"2015-07", "2015", 30, "2015-07-01T00:00"},
        {"2015-07-01 05:00", "2015-07-01 05:00", 1, "2015-07-01T05:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from + " / " + c.to);
        std::vector<std::string> args{"series", "--at", "36,139"};
        if (!c.from.empty()) args.insert(args.end(), {"--from", c.from});
        if (!c.to.empty()) args.insert(args.end(), {"--to", c.to});
        args.push_back("two.rap");
        const RunResult r = runTool(args);
        if (c.first.empty() && c.rows == 0) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(splitLines(r.err).at(0).rfind("mizorel: --to '2015-07-02T00' is no time", 0), 0u)
                << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = splitLines(r.out);
        ASSERT_EQ(lines.size(), c.rows + 1);
        EXPECT_EQ(lines[1].substr(0, c.first.size()), c.first);
    }
}

TEST_F(DeclarationTest, ContradictionsAreWrongUse) {
    put("day.rap", rapw::buildRap(hourlyLayout(2)));
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"series", "--at", "36,139", "--from", "2015-07-01T09:00+09:00", "day.rap"},
         "mizorel: --from '2015-07-01T09:00+09:00' has an offset, but no time zone is declared for the "
         "files; "
         "declare it (the zone option) and give the time in it"},
        {{"series", "--at", "36,139", "--zone", "UTC", "--to", "2015-07-01T09:00+09:00", "day.rap"},
         "mizorel: --to '2015-07-01T09:00+09:00' has an offset other than the files' declared time zone; "
         "give the time in that zone"},
        {{"export", "--zone", "JST", "--time", "2015-07-01T00:00Z", "day.rap", "o.csv"},
         "mizorel: --time '2015-07-01T00:00Z' has an offset other than the files' declared time zone; give "
         "the time in that zone"},
        {{"series", "--at", "36,139", "--zone", "Tokyo", "day.rap"},
         "mizorel: --zone 'Tokyo' is no time zone: give UTC, Z, JST or an offset +hh:mm or -hh:mm"},
        {{"info", "--unit", "0.1 mm/d", "day.rap"},
         "mizorel: --unit '0.1 mm/d' is no unit: give raw, mm/h, mm, or a factor and a blank before mm/h or "
         "mm "
         "(0.1 mm/h)"},
        {{"export", "--time", "2015-07-01", "day.rap", "o.csv"},
         "mizorel: --time '2015-07-01': 2 parts of day.rap lie within it; give the minute"},
        {{"series", "--at", "36,139", "--strict", "--damaged", "mask", "day.rap"},
         "mizorel: --strict stops at the first damaged part; --damaged mask does not go with it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
        const RunResult r = runTool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(splitLines(r.err).at(0), c.error);
    }
    EXPECT_FALSE(testsupport::fileExists("o.csv"));
}

TEST_F(DeclarationTest, ExportAndPreviewByTimeInTheDeclaredZone) {
    put("day.rap", rapw::buildRap(hourlyLayout(3)));
    RunResult r = runTool({"export", "--zone", "JST", "--time", "2015-07-01T01:00:00+09:00", "day.rap", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, runTool({"export", "day.rap", "1", "-"}).out);  // the grid CSV keeps raw levels
    r = runTool({"export", "--zone", "JST", "--time", "2015-07-01T03:00", "day.rap", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "mizorel: no time index of day.rap is stamped 2015-07-01T03:00 (it holds 2015-07-01T00:00+09:00 "
        "to 2015-07-01T02:00+09:00)\n");
    // The legend names the unit: another image than the raw levels' one.
    ASSERT_EQ(runTool({"preview", "day.rap", "0", "raw.png"}).status, 0);
    r = runTool({"preview", "--unit", "0.1 mm/h", "--zone", "JST", "--time", "2015-07-01T00:00", "day.rap",
                 "mm.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(testsupport::readText("raw.png"), testsupport::readText("mm.png"));
}

TEST_F(DeclarationTest, DamagedPartsFailMaskOrSkip) {
    rapw::RapLayout layout = hourlyLayout(4);
    layout.parts[1].stream = {0xE5, 0x80};
    put("damaged.rap", rapw::buildRap(layout));
    const std::string damage =
        "mizorel: damaged.rap: part 1 (2015-07-01T01:00): the data part's stream holds an invalid code\n";
    struct Case {
        std::vector<std::string> options;
        int status;
        std::vector<std::string> lines;
        std::string summary;
    };
    const Case cases[] = {
        {{},
         1,
         {"time,p1", "2015-07-01T00:00,  190.0", "2015-07-01T01:00,", "2015-07-01T02:00,  190.0",
          "2015-07-01T03:00,  190.0"},
         "mizorel: series: 1 of 4 parts damaged, their lines masked (every value empty)\n"},
        {{"--damaged", "mask", "--missing", "-"},
         0,
         {"time,p1", "2015-07-01T00:00,  190.0", "2015-07-01T01:00,-", "2015-07-01T02:00,  190.0",
          "2015-07-01T03:00,  190.0"},
         "mizorel: series: 1 of 4 parts damaged, their lines masked (every value '-')\n"},
        {{"--damaged", "skip"},
         0,
         {"time,p1", "2015-07-01T00:00,  190.0", "2015-07-01T02:00,  190.0", "2015-07-01T03:00,  190.0"},
         "mizorel: series: 1 of 4 parts damaged, their lines left out\n"},
        {{"--damaged", "fail"}, 1, {}, ""},
        {{"--strict"}, 1, {}, ""},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.options) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args{"series", "--at", "36,139"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("damaged.rap");
        const RunResult r = runTool(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(splitLines(r.out), c.lines);
        EXPECT_EQ(r.err, damage + c.summary);
    }
}

TEST_F(DeclarationTest, AnEmptySelectionIsNoted) {
    put("day.rap", rapw::buildRap(hourlyLayout(2)));
    put("none.csv", {'#', '\n'});
    RunResult r = runTool({"series", "--at", "36,139", "--from", "2016", "day.rap"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "time,p1\n");
    EXPECT_EQ(r.err, "mizorel: series: no part of the files lies from 2016; only the heading is written\n");
    r = runTool({"series", "--at", "36,139", "--points", "none.csv", "day.rap"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mizorel: series: none.csv holds no points\n");
}

TEST_F(DeclarationTest, CheckNamesEveryDamagedPart) {
    put("sound.rap", rapw::buildRap(hourlyLayout(3)));
    rapw::RapLayout layout = hourlyLayout(30);
    for (int t : {2, 27}) layout.parts[static_cast<std::size_t>(t)].stream = {0xE5, 0x80};
    put("damaged.rap", rapw::buildRap(layout));
    RunResult r = runTool({"check", "sound.rap"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sound.rap: 3 parts, none damaged\n");
    EXPECT_EQ(r.err, "");
    const std::string part2 =
        "damaged.rap: part 2 (2015-07-01T02:00): the data part's stream holds an invalid code\n";
    r = runTool({"check", "damaged.rap", "missing.rap", "sound.rap"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              part2 +
                  "damaged.rap: part 27 (2015-07-02T03:00): the data part's stream holds an invalid code\n"
                  "damaged.rap: 30 parts, 2 damaged\n"
                  "sound.rap: 3 parts, none damaged\n");
    EXPECT_EQ(r.err, "mizorel: cannot open 'missing.rap': No such file or directory\n");
    r = runTool({"check", "--strict", "damaged.rap", "sound.rap"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, part2 + "damaged.rap: 30 parts, 1 damaged\n");
}

TEST_F(DeclarationTest, HelpTellsTheGridCsvTheGlossaryAndStrict) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {{"export", "--help"}, {"Shift_JIS", "CR LF", "8 head lines", "--unit goes only with --format"}},
        {{"info", "--help"}, {"JSON Lines", "docs/glossary.md", "--unit", "--zone"}},
        {{"series", "--help"}, {"--missing", "--damaged", "--unit", "--zone", "--strict"}},
        {{"check", "--help"}, {"Usage: mizorel check", "--strict"}},
        {{"--help"}, {"--strict, in every command", "--zone", "--unit", "YYYY-MM-DDThh:mm:ss"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const RunResult r = runTool(c.args);
        EXPECT_EQ(r.status, 0);
        for (const std::string &text : c.texts) EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
}

}  // namespace
