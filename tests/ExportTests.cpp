// Read_RAP_File and Get_TimeIndex_Count through their C entry points: the
// grid CSV and level listing byte for byte, and what every outcome leaves on
// disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "GridCsv.h"
#include "Mizorel.h"
#include "RainField.h"
#include "RapFile.h"
#include "ReadRapFile.h"
#include "TestSupport.h"

using testsupport::fileExists;
using testsupport::readText;
using testsupport::stderrOf;

namespace {

using testsupport::kSampleCsv;
using testsupport::sampleLayout;
const std::string &kFirstLat = testsupport::kSjisFirstLatitude;
const std::string &kSpacing = testsupport::kSjisSpacing;
const std::string &kCount = testsupport::kSjisCount;
const std::string &kFirstLon = testsupport::kSjisFirstLongitude;

class ExportTest : public testsupport::ScratchDir {};

TEST_F(ExportTest, SampleGridAndListingByteForByte) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        rapw::RapLayout layout = sampleLayout();
        layout.bigEndian = big;
        std::string rap = put("sample.rap", rapw::buildRap(layout));
        std::string err = stderrOf([&] { EXPECT_EQ(Read_RAP_File("", rap.c_str(), "out.csv", 0), 0); });
        EXPECT_EQ(err, "");
        EXPECT_EQ(readText("out.csv"), kSampleCsv);
        EXPECT_EQ(readText("SWT_Level.CSV"), testsupport::kSampleListing);
    }
}

// Lines of a text split at CR LF; the last element is what follows the last
// line end ("" for a text whose every line ends in CR LF).
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    lines.push_back(text.substr(at));
    return lines;
}

// The grid CSV written independently with printf, with the exponent of "%g"
// widened to three digits.
std::string referenceCsv(const rapw::RapLayout &layout, int index, const std::vector<std::int16_t> &grid) {
    auto f = [](const char *format, auto... args) {
        char buffer[256];
        std::snprintf(buffer, sizeof buffer, format, args...);
        return std::string(buffer);
    };
    auto g = [&](double v) {
        std::string t = f("%g", v);
        std::size_t e = t.find('e');
        if (e != std::string::npos)
            while (t.size() - (e + 2) < 3) t.insert(e + 2, "0");
        return t;
    };
    const rapw::PartLayout &p = layout.parts[static_cast<std::size_t>(index)];
    std::string out =
        f("%4d/%2.2d/%2.2d %2.2d:%2.2d:00,%d\r\n", p.year, p.month, p.day, p.hour, p.minute, p.attribute);
    out += kFirstLat + f(",%f\r\n", layout.lat0 / 1000000.0);
    out += kSpacing + ",-" + g(layout.dLat / 1000000.0) + "\r\n";
    out += kCount + f(",%4d\r\n", layout.ny);
    out += kFirstLon + f(",%f\r\n", layout.lon0 / 1000000.0);
    out += kSpacing + ",+" + g(layout.dLon / 1000000.0) + "\r\n";
    out += kCount + f(",%4d\r\n", layout.nx);
    const double lon0 = layout.lon0 / 1000000.0;
    out += f(" ,%f", lon0);
    for (int i = 1; i < layout.nx; ++i) out += f(",%f", (i * (layout.dLon / 1000000.0)) + lon0);
    out += "\r\n";
    for (int j = 0; j < layout.ny; ++j) {
        for (int k = 0; k < layout.nx; ++k) {
            std::int16_t c = grid[static_cast<std::size_t>(j * layout.nx + k)];
            double v = c < 0 ? -1.0f : static_cast<float>(c);
            if (k == layout.nx - 1)
                out += f(",%7.1f\r\n", v);
            else if (k != 0)
                out += f(",%7.1f", v);
            else
                out += f("%f,   %7.1f", (j * (layout.dLat / -1000000.0)) + (layout.lat0 / 1000000.0), v);
        }
    }
    return out;
}

// A file of `parts` parts over an nx x ny grid whose cells are the level
// indexes given, encoded with every kind of code.
rapw::RapLayout gridFile(std::int16_t nx, std::int16_t ny, const std::vector<std::uint8_t> &indexes,
                         std::vector<std::int16_t> levels, std::size_t parts = 1) {
    rapw::RapLayout layout;
    layout.nx = nx;
    layout.ny = ny;
    layout.levels = std::move(levels);
    layout.levelReps = {{0, 10}, {1, 3}, {2, 0}, {70, 5}};
    for (std::size_t i = 0; i < parts; ++i) {
        rapw::PartLayout part;
        part.year = static_cast<std::uint16_t>(2000 + i);
        part.month = static_cast<std::uint8_t>(1 + i % 12);
        part.day = static_cast<std::uint8_t>(1 + i % 28);
        part.hour = static_cast<std::uint8_t>(i % 24);
        part.minute = static_cast<std::uint8_t>(i % 60);
        part.attribute = static_cast<std::uint16_t>(i);
        part.stream = rapw::encodeLevelIndexes(indexes, layout.levelReps);
        layout.parts.push_back(part);
    }
    return layout;
}

std::vector<std::int16_t> cellsOf(const std::vector<std::uint8_t> &indexes,
                                  const std::vector<std::int16_t> &levels) {
    std::vector<std::int16_t> cells;
    for (std::uint8_t i : indexes) cells.push_back(i < levels.size() ? levels[i] : 0);
    return cells;
}

TEST_F(ExportTest, RandomGridsMatchAnIndependentPrintfRendering) {
    std::mt19937 random(7);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const auto nx = static_cast<std::int16_t>(1 + random() % 40);
        const auto ny = static_cast<std::int16_t>(1 + random() % 30);
        std::vector<std::int16_t> levels;
        for (int i = 0; i < 80; ++i) levels.push_back(static_cast<std::int16_t>(random() % 65536));
        std::vector<std::uint8_t> indexes;
        while (indexes.size() < static_cast<std::size_t>(nx * ny)) {
            // Runs of random length, sometimes of levels that need escapes.
            std::uint8_t level = static_cast<std::uint8_t>(random() % (round % 3 == 0 ? 80 : 8));
            for (unsigned n = 1 + random() % 20; n > 0 && indexes.size() < static_cast<std::size_t>(nx * ny);
                 --n)
                indexes.push_back(level);
        }
        rapw::RapLayout layout = gridFile(nx, ny, indexes, levels, 3);
        layout.bigEndian = round % 2 == 1;
        layout.lat0 = static_cast<std::int32_t>(random() % 180000000) - 90000000;
        layout.lon0 = static_cast<std::int32_t>(random() % 360000000) - 180000000;
        layout.dLat = static_cast<std::int32_t>(random() % 2000000) - 1000000;
        layout.dLon = static_cast<std::int32_t>(random() % 200000);
        std::string rap = put("r.rap", rapw::buildRap(layout));
        ASSERT_EQ(Read_RAP_File("host", rap.c_str(), "r.csv", 2), 0);
        EXPECT_EQ(readText("r.csv"), referenceCsv(layout, 2, cellsOf(indexes, levels)));
    }
}

TEST_F(ExportTest, HeadLineAndCoordinateEdgeCases) {
    struct Case {
        const char *name;
        void (*change)(rapw::RapLayout &);
        std::size_t line;  // 0-based line of the grid CSV
        std::string text;
    };
    const Case cases[] = {
        {"dLat 50", [](rapw::RapLayout &s) { s.dLat = 50; }, 2, kSpacing + ",-5e-005"},
        {"dLat 100", [](rapw::RapLayout &s) { s.dLat = 100; }, 2, kSpacing + ",-0.0001"},
        {"dLat -8333", [](rapw::RapLayout &s) { s.dLat = -8333; }, 2, kSpacing + ",--0.008333"},
        {"dLon 1", [](rapw::RapLayout &s) { s.dLon = 1; }, 5, kSpacing + ",+1e-006"},
        {"dLon 0", [](rapw::RapLayout &s) { s.dLon = 0; }, 5, kSpacing + ",+0"},
        {"year 5, month 7, minute 0, attribute 65535",
         [](rapw::RapLayout &s) {
             s.parts[0].year = 5;
             s.parts[0].month = 7;
             s.parts[0].day = 31;
             s.parts[0].hour = 0;
             s.parts[0].minute = 0;
             s.parts[0].attribute = 65535;
         },
         0, "   5/07/31 00:00:00,65535"},
        {"year 65535 and three-digit fields",
         [](rapw::RapLayout &s) {
             s.parts[0].year = 65535;
             s.parts[0].month = 255;
         },
         0, "65535/255/01 03:05:00,10"},
        {"equator row written -0.000000",
         [](rapw::RapLayout &s) {
             s.lat0 = 74997;
             s.dLat = 8333;
             s.ny = 10;
             s.parts[0].stream = {0xC0, 28};
         },
         17, "-0.000000,       0.0,    0.0,    0.0"},
        {"row 3 from 24999 written 0.000000",
         [](rapw::RapLayout &s) {
             s.lat0 = 24999;
             s.ny = 4;
             s.parts[0].stream = {0xC0, 10};
         },
         11, "0.000000,       0.0,    0.0,    0.0"},
        {"negative latitude", [](rapw::RapLayout &s) { s.lat0 = -90000000; }, 1, kFirstLat + ",-90.000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rapw::RapLayout layout = sampleLayout();
        c.change(layout);
        std::string rap = put("e.rap", rapw::buildRap(layout));
        std::string err = stderrOf([&] { EXPECT_EQ(Read_RAP_File("", rap.c_str(), "e.csv", 0), 0); });
        EXPECT_EQ(err, "");
        std::vector<std::string> lines = linesOf(readText("e.csv"));
        ASSERT_GT(lines.size(), c.line);
        EXPECT_EQ(lines[c.line], c.text);
        EXPECT_EQ(lines.back(), "");
    }
}

TEST_F(ExportTest, OneColumnGridWritesNoLatitude) {
    rapw::RapLayout layout = sampleLayout();
    layout.nx = 1;
    layout.ny = 3;
    layout.levels = {7, -2, 32767};
    layout.parts[0].stream = {0x80, 0x81, 0x82};
    std::string rap = put("one.rap", rapw::buildRap(layout));
    ASSERT_EQ(Read_RAP_File("", rap.c_str(), "one.csv", 0), 0);
    std::vector<std::string> lines = linesOf(readText("one.csv"));
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[6], kCount + ",   1");
    EXPECT_EQ(lines[7], " ,139.000000");
    EXPECT_EQ(lines[8], ",    7.0");
    EXPECT_EQ(lines[9], ",   -1.0");
    EXPECT_EQ(lines[10], ",32767.0");
}

TEST_F(ExportTest, NegativeCellsOfAnySizeAreMinusOne) {
    rapw::RapLayout layout = sampleLayout();
    layout.nx = 5;
    layout.ny = 1;
    layout.levels = {-1, -2, -32768, 32767, 0};
    layout.parts[0].stream = {0x80, 0x81, 0x82, 0x83, 0x84};
    std::string rap = put("neg.rap", rapw::buildRap(layout));
    ASSERT_EQ(Read_RAP_File("", rap.c_str(), "neg.csv", 0), 0);
    EXPECT_EQ(linesOf(readText("neg.csv"))[8], "36.000000,      -1.0,   -1.0,   -1.0,32767.0,    0.0");
}

TEST_F(ExportTest, TimeIndexRange) {
    std::vector<std::uint8_t> indexes(6, 1);
    rapw::RapLayout layout = gridFile(3, 2, indexes, {0, 5}, 50);
    std::string rap = put("day.rap", rapw::buildRap(layout));
    ASSERT_EQ(Read_RAP_File("", rap.c_str(), "47.csv", 47), 0);
    EXPECT_EQ(linesOf(readText("47.csv"))[0], "2047/12/20 23:47:00,47");

    // Outside 0 to 47 nothing is created or emptied, even for a file of 50.
    ASSERT_TRUE(rapw::writeFile("keep.csv", {'o', 'l', 'd'}));
    for (int index : {48, 49, -1, INT32_MIN, INT32_MAX}) {
        std::string err = stderrOf([&] {
            EXPECT_EQ(Read_RAP_File("", rap.c_str(), "keep.csv", index), -1);
            EXPECT_EQ(Read_RAP_File("", rap.c_str(), "new.csv", index), -1);
        });
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(readText("keep.csv"), "old");
    EXPECT_FALSE(fileExists("new.csv"));
}

TEST_F(ExportTest, FailuresAndWhatTheyLeaveOnDisk) {
    std::vector<std::uint8_t> indexes(6, 1);
    std::string rap = put("three.rap", rapw::buildRap(gridFile(3, 2, indexes, {0, 5}, 3)));
    rapw::RapLayout damaged = gridFile(3, 2, indexes, {0, 5}, 1);
    damaged.parts[0].stream = {0x81, 0xE0};
    std::string bad = put("damaged.rap", rapw::buildRap(damaged));
    const std::string listing = "Level Max Counts , 0\r\nLevel No. , Index number\r\n";
    struct Case {
        const char *name;
        std::string rapPath;
        int index;
        std::string err;
    };
    const Case cases[] = {
        {"index not below the count", rap, 5, "rapfGet_noUnComp() : no = 5 >= 3\n"},
        {"missing RAP file", "missing.rap", 0, "Open_RAP_File() : can not open 'missing.rap'\n"},
        {"damaged stream", bad, 0,
         "81 e0 \nrapfUnComp() : "
         "\x89\xf0\x93\x80\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rapw::writeFile("SWT_Level.CSV", rapw::Bytes(listing.begin(), listing.end())));
        ASSERT_TRUE(rapw::writeFile("out.csv", {'o', 'l', 'd'}));
        std::string err =
            stderrOf([&] { EXPECT_EQ(Read_RAP_File("", c.rapPath.c_str(), "out.csv", c.index), -1); });
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(fileExists("out.csv"));
        EXPECT_EQ(readText("out.csv"), "");
        EXPECT_EQ(readText("SWT_Level.CSV"), listing);
    }
}

TEST_F(ExportTest, GridCsvThatCannotBeCreatedTouchesNothingElse) {
    std::vector<std::uint8_t> indexes(6, 1);
    std::string rap = put("ok.rap", rapw::buildRap(gridFile(3, 2, indexes, {0, 5})));
    mkdir("adir", 0755);
    struct Case {
        std::string csv;
        int error;
    };
    for (const Case &c : {Case{"no/such/dir/out.csv", ENOENT}, Case{"", ENOENT}, Case{"adir", EISDIR}}) {
        SCOPED_TRACE(c.csv);
        // A missing RAP file shows that it was not even opened: no diagnostic.
        std::string err = stderrOf([&] {
            EXPECT_EQ(Read_RAP_File("", rap.c_str(), c.csv.c_str(), 0), c.error);
            EXPECT_EQ(Read_RAP_File("", "missing.rap", c.csv.c_str(), 0), c.error);
        });
        EXPECT_EQ(err, "");
        EXPECT_FALSE(fileExists("SWT_Level.CSV"));
    }
}

TEST_F(ExportTest, PathsThatCannotBeUsedAreRefusedBeforeCreatingAnything) {
    std::vector<std::uint8_t> indexes(6, 1);
    std::string rap = put("ok.rap", rapw::buildRap(gridFile(3, 2, indexes, {0, 5})));
    std::string tooLong(2048, 'x');
    std::string err = stderrOf([&] {
        EXPECT_EQ(Read_RAP_File("", nullptr, "a.csv", 0), -1);
        EXPECT_EQ(Read_RAP_File("", rap.c_str(), nullptr, 0), -1);
        EXPECT_EQ(Read_RAP_File(nullptr, rap.c_str(), "b.csv", 0), 0);
        EXPECT_EQ(Read_RAP_File("", tooLong.c_str(), "c.csv", 0), -1);
        EXPECT_EQ(Read_RAP_File("", rap.c_str(), tooLong.c_str(), 0), -1);
    });
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fileExists("a.csv"));
    EXPECT_TRUE(fileExists("b.csv"));
    EXPECT_FALSE(fileExists("c.csv"));
}

TEST_F(ExportTest, RapFileIsNeverEmptiedByItsOwnExport) {
    std::vector<std::uint8_t> indexes(6, 1);
    const rapw::Bytes bytes = rapw::buildRap(gridFile(3, 2, indexes, {0, 5}));
    std::string rap = put("self.rap", bytes);
    ASSERT_EQ(link(rap.c_str(), path("hard.rap").c_str()), 0);
    ASSERT_EQ(symlink("self.rap", "soft.rap"), 0);
    mkdir("sub", 0755);
    for (std::string csv : {rap, std::string("self.rap"), std::string("./sub/../self.rap"),
                            std::string("hard.rap"), std::string("soft.rap")}) {
        SCOPED_TRACE(csv);
        std::string err = stderrOf([&] { EXPECT_EQ(Read_RAP_File("", rap.c_str(), csv.c_str(), 0), -1); });
        EXPECT_EQ(err, "Read_RAP_File() : '" + csv + "' is the RAP file itself; it is not overwritten.\n");
        EXPECT_EQ(rapw::readFile(rap), bytes);
    }
    EXPECT_FALSE(fileExists("SWT_Level.CSV"));
}

TEST_F(ExportTest, LevelListingSizesAndSignedValues) {
    struct Case {
        const char *name;
        std::vector<std::int16_t> levels;
    };
    std::vector<std::int16_t> full(256);
    for (int i = 0; i < 256; ++i)
        full[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i * 257 - 32768);
    const Case cases[] = {
        {"no levels", {}},
        {"signed values", {-1, static_cast<std::int16_t>(0x8000), 0, 32767}},
        {"256 levels", full},
    };
    for (bool big : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big-endian" : ""));
            rapw::RapLayout layout = sampleLayout();
            layout.bigEndian = big;
            layout.levels = c.levels;
            layout.parts[0].stream = {0xFE, 0xFF, 0xC0, 0x03};  // levels past the table are 0
            std::string rap = put("lv.rap", rapw::buildRap(layout));
            ASSERT_EQ(Read_RAP_File("", rap.c_str(), "lv.csv", 0), 0);
            std::string expected =
                "Level Max Counts , " + std::to_string(c.levels.size()) + "\r\nLevel No. , Index number\r\n";
            for (std::size_t j = 0; j < c.levels.size(); ++j)
                expected += " " + std::to_string(j) + " , " + std::to_string(c.levels[j]) + "\r\n";
            EXPECT_EQ(readText("SWT_Level.CSV"), expected);
        }
    }
}

TEST_F(ExportTest, ListingIsReplacedWholeAndLandsInTheCurrentDirectory) {
    std::vector<std::uint8_t> indexes(6, 1);
    std::vector<std::int16_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::string big = put("ten.rap", rapw::buildRap(gridFile(3, 2, indexes, ten, 2)));
    std::string small = put("three.rap", rapw::buildRap(gridFile(3, 2, indexes, {0, 1, 2}, 2)));
    mkdir("elsewhere", 0755);
    ASSERT_EQ(Read_RAP_File("", big.c_str(), "elsewhere/a.csv", 0), 0);
    const std::string tenListing = readText("SWT_Level.CSV");
    ASSERT_EQ(Read_RAP_File("", big.c_str(), "elsewhere/a.csv", 1), 0);
    EXPECT_EQ(readText("SWT_Level.CSV"), tenListing);  // the same for every index
    ASSERT_EQ(Read_RAP_File("", small.c_str(), "elsewhere/b.csv", 0), 0);
    EXPECT_EQ(linesOf(readText("SWT_Level.CSV")).size(), 6u);  // 5 lines and what follows the last
    EXPECT_FALSE(fileExists("elsewhere/SWT_Level.CSV"));

    // A grid CSV named like the listing is written first, then replaced by it.
    ASSERT_EQ(Read_RAP_File("", small.c_str(), "SWT_Level.CSV", 0), 0);
    EXPECT_EQ(readText("SWT_Level.CSV"),
              "Level Max Counts , 3\r\nLevel No. , Index number\r\n 0 , 0\r\n 1 , 1\r\n 2 , 2\r\n");
}

int appendTo(void *context, const char *data, std::size_t n) {
    static_cast<std::string *>(context)->append(data, n);
    return 0;
}

// What an export should give, from the whole decode of the part and the grid
// CSV of the whole grid: the decode's result and diagnostic, or its CSV.
struct WholeDecode {
    int code;
    std::string err;
    std::string csv;
};

WholeDecode decodeWhole(const std::string &rap) {
    WholeDecode whole{};
    RapRecord record = rapfOpenRecord(rap.c_str());
    EXPECT_TRUE(record);
    if (!record) return whole;
    whole.err = stderrOf([&] { whole.code = rapfGet(record.get(), 0); });
    if (whole.code == RAPF_OK) {
        const GridWindow window = gridFullWindow(*record);
        std::vector<char> workspace(gridCsvWorkspaceBytes(window));
        EXPECT_EQ(gridCsvWrite(*record, 0, window, workspace.data(), appendTo, &whole.csv), 0);
    }
    return whole;
}

// Decoded straight into text, and into the whole grid first: the same
// result, diagnostic and files as the whole decode followed by the grid CSV,
// for grids of one column, two, a few and many (runs across many rows, rows
// longer than a batch of codes), for streams that are whole, damaged early,
// midway or in the last rows, cut short, too long, or damaged past the grid;
// to a file and to a full device.
TEST_F(ExportTest, DecodingIntoTextGivesWhatTheWholeDecodeGives) {
    const std::string listingBefore = "Level Max Counts , 0\r\nLevel No. , Index number\r\n";
    std::mt19937 random(19);
    for (const std::int16_t nx : {1, 2, 50, 3000}) {
        const std::int16_t ny = nx == 3000 ? 90 : 40;
        // Long runs of one level first (runs across many rows), then short ones.
        std::vector<std::uint8_t> indexes(static_cast<std::size_t>(nx) * ny, 1);
        for (std::size_t i = indexes.size() * 3 / 4; i < indexes.size();) {
            const auto level = static_cast<std::uint8_t>(random() % 6);
            for (unsigned n = 1 + random() % 20; n > 0 && i < indexes.size(); --n) indexes[i++] = level;
        }
        const rapw::RapLayout layout = gridFile(nx, ny, indexes, {0, 10, 20, 35, 41, 55});
        const rapw::Bytes stream = layout.parts[0].stream;
        auto at = [&](std::size_t percent) {
            return stream.begin() + static_cast<std::ptrdiff_t>(stream.size() * percent / 100);
        };
        struct Case {
            const char *name;
            rapw::Bytes stream;
        };
        std::vector<Case> cases = {{"whole", stream},
                                   {"cut short", rapw::Bytes(stream.begin(), at(60))},
                                   {"one cell too many", stream},
                                   {"a run past the grid", stream},
                                   {"damaged past the grid", stream}};
        cases[2].stream.push_back(0x80);
        cases[3].stream.insert(cases[3].stream.end(), {0xC2, 0xFF});
        cases[4].stream.insert(cases[4].stream.end(), {0x81, 0xE3});
        for (const std::size_t percent : {1, 50, 99}) {
            rapw::Bytes damaged = stream;
            damaged.insert(damaged.begin() + (at(percent) - stream.begin()), 0xEE);
            cases.push_back({percent == 1    ? "damaged early"
                             : percent == 50 ? "damaged midway"
                                             : "damaged late",
                             damaged});
        }
        for (const Case &c : cases) {
            rapw::RapLayout file = layout;
            file.parts[0].stream = c.stream;
            const std::string rap = put("in.rap", rapw::buildRap(file));
            const WholeDecode whole = decodeWhole(rap);
            for (const ExportDecode decode : {ExportDecode::kToText, ExportDecode::kWholeGrid}) {
                for (const bool fullDevice : {false, true}) {
                    SCOPED_TRACE(std::to_string(nx) + " columns, " + c.name +
                                 (decode == ExportDecode::kToText ? ", into text" : ", whole grid first") +
                                 (fullDevice ? ", to a full device" : ""));
                    ASSERT_TRUE(rapw::writeFile("SWT_Level.CSV",
                                                rapw::Bytes(listingBefore.begin(), listingBefore.end())));
                    ASSERT_TRUE(rapw::writeFile("out.csv", {'o', 'l', 'd'}));
                    const char *csv = fullDevice ? "/dev/full" : "out.csv";
                    int result = -99;
                    const std::string err =
                        stderrOf([&] { result = readRapFileWith(rap.c_str(), csv, 0, decode); });
                    if (whole.code != RAPF_OK) {
                        EXPECT_EQ(result, -1);
                        EXPECT_EQ(err, whole.err);
                    } else if (fullDevice) {
                        EXPECT_EQ(result, ENOSPC);
                        EXPECT_EQ(err, "Read_RAP_File() : can not write '/dev/full' (error 28).\n");
                    } else {
                        EXPECT_EQ(result, 0);
                        EXPECT_EQ(err, "");
                        EXPECT_TRUE(readText("out.csv") == whole.csv);
                        EXPECT_NE(readText("SWT_Level.CSV"), listingBefore);
                        continue;
                    }
                    EXPECT_EQ(readText("out.csv"), fullDevice ? "old" : "");
                    EXPECT_EQ(readText("SWT_Level.CSV"), listingBefore);
                }
            }
        }
    }
}

TEST_F(ExportTest, LargeGridMatchesTheReference) {
    // Rows longer than the write blocks' slack and a file of several blocks.
    const std::int16_t nx = 4000, ny = 300;
    std::vector<std::uint8_t> indexes(static_cast<std::size_t>(nx) * ny);
    std::mt19937 random(3);
    for (std::size_t i = 0; i < indexes.size();) {
        std::uint8_t level = static_cast<std::uint8_t>(random() % 40);
        for (unsigned n = 1 + random() % 300; n > 0 && i < indexes.size(); --n) indexes[i++] = level;
    }
    std::vector<std::int16_t> levels;
    for (int i = 0; i < 80; ++i) levels.push_back(static_cast<std::int16_t>(i * 13 - 100));
    rapw::RapLayout layout = gridFile(nx, ny, indexes, levels);
    layout.lat0 = rainfield::kJmaLat0;
    layout.lon0 = rainfield::kJmaLon0;
    std::string rap = put("large.rap", rapw::buildRap(layout));
    ASSERT_EQ(Read_RAP_File("", rap.c_str(), "large.csv", 0), 0);
    const std::string written = readText("large.csv");
    EXPECT_GT(written.size(), 3u << 20);
    EXPECT_TRUE(written == referenceCsv(layout, 0, cellsOf(indexes, levels)));
}

}  // namespace
