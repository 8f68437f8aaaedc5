// Declarations per input and totals, end to end: a RAP archive on JST and
// GRIB2 files in UTC in one series (every time in UTC, each file in its
// own unit), series --total and --max-total against sums written here from
// the cells the fixtures were built with, and each refusal naming its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "CliRun.h"
#include "GribWriter.h"
#include "TestSupport.h"

using clitest::RunResult;
using clitest::runTool;
using clitest::splitLines;

namespace {

// A 2 x 2 grid at 36,139, cells 0.01 degrees apart: cell 0 (36.00,139.00),
// 1 (36.00,139.01), 2 (35.99,139.00), 3 (35.99,139.01).
constexpr int kCells = 4;
const int kLevelValues[] = {0, 1, 2, 4};  // mm/h as declared for the RAP file, tenths in GRIB2

// The value (mm/h) of cell c in the k-th value of the fixtures; none for a
// missing cell (cell 3 of value 11, which ends on a full hour).
std::optional<int> valueOf(int c, int k) {
    if (c == 3 && k == 11) return std::nullopt;
    return kLevelValues[(c * 3 + k * k) % 4];
}
int levelIndexOf(int c, int k) { return valueOf(c, k) ? (c * 3 + k * k) % 4 : 4; }

// 1-hour values every 30 minutes of 2015-07-01 JST, as JMA's archive
// stamps them: value k at 00:30 + 30k minutes (the last at 24:00, stamped
// 2015-07-02 00:00); damaged, value `damaged`'s stream is invalid.
rapw::Bytes jstDay(int damaged = -1) {
    rapw::RapLayout layout;
    layout.nx = 2;
    layout.ny = 2;
    layout.dLat = 10000;
    layout.dLon = 10000;
    layout.levels = {0, 1, 2, 4, -1};
    for (int k = 0; k < 48; ++k) {
        rapw::PartLayout part;
        const int minutes = 30 + 30 * k;
        part.day = static_cast<std::uint8_t>(1 + minutes / 1440);
        part.hour = static_cast<std::uint8_t>(minutes % 1440 / 60);
        part.minute = static_cast<std::uint8_t>(minutes % 60);
        std::vector<std::uint8_t> cells;
        for (int c = 0; c < kCells; ++c) cells.push_back(static_cast<std::uint8_t>(levelIndexOf(c, k)));
        part.stream = k == damaged ? rapw::Bytes(600, 0x80) : rapw::encodeLevelIndexes(cells, {});
        layout.parts.push_back(part);
    }
    return rapw::buildRap(layout);
}

// Rates (mm/h, tenths: D = 1) on the same grid after the RAP day: field j
// at 2015-07-01T15:30Z + 30j (2015-07-02T00:30+09:00 on), the values of
// valueOf(c, 48 + j). With amounts, 1-hour amounts (template 4.8).
gribw::Bytes utcFields(int fields, bool amounts = false) {
    gribw::Message m;
    m.reference = gribw::Time{2015, 7, 1, 15, 0, 0};
    m.grid.ni = 2;
    m.grid.nj = 2;
    m.grid.la1 = 36000000;
    m.grid.lo1 = 139000000;
    m.grid.di = 10000;
    m.grid.dj = 10000;
    for (int j = 0; j < fields; ++j) {
        gribw::Field f;
        f.category = 1;
        f.parameter = amounts ? 8 : 52;
        f.timeUnit = 0;
        f.forecastTime = 30 * (j + 1);
        f.representative = {0, 10, 20, 40};
        f.decimalScale = 1;
        for (int c = 0; c < kCells; ++c) {
            const std::optional<int> v = valueOf(c, 48 + j);
            f.levels.push_back(static_cast<std::uint16_t>(v ? 1 + (c * 3 + (48 + j) * (48 + j)) % 4 : 0));
        }
        if (amounts) {
            f.productTemplate = 8;
            f.forecastTime -= 60;
            const int end = 15 * 60 + 30 * (j + 1);
            f.intervalEnd = {2015,
                             7,
                             static_cast<std::uint8_t>(1 + end / 1440),
                             static_cast<std::uint8_t>(end % 1440 / 60),
                             static_cast<std::uint8_t>(end % 60),
                             0};
            f.intervalLength = 60;
        }
        m.fields.push_back(f);
    }
    return gribw::build({m}).bytes;
}

std::string fixed(double value, int decimals) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, r.ptr);
}

// "YYYY-MM-DDThh:mm" of minutes from 2015-07-01T00:00 of one clock (within
// July 2015), and its suffix; midnight as 24:00 of the day before with hour24.
std::string clockText(int minutes, const std::string &suffix, bool hour24 = false) {
    int day = 1 + minutes / 1440, ofDay = minutes % 1440;
    if (minutes < 0) {
        day = 0;
        ofDay = minutes + 1440;
    }
    if (hour24 && ofDay == 0) {
        day -= 1;
        ofDay = 1440;
    }
    const std::string date =
        day == 0 ? "2015-06-30" : "2015-07-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    const int h = ofDay / 60, mi = ofDay % 60;
    return date + "T" + (h < 10 ? "0" : "") + std::to_string(h) + ":" + (mi < 10 ? "0" : "") +
           std::to_string(mi) + suffix;
}

class TotalsCliTest : public testsupport::ScratchDir {
  protected:
    void putGrib(const std::string &name, const gribw::Bytes &bytes) {
        put(name, rapw::Bytes(bytes.begin(), bytes.end()));
    }
};

const std::vector<std::string> kDeclared = {"--unit", "mm/h", "--zone", "JST", "--period", "60"};

std::vector<std::string> args(std::vector<std::string> a, const std::vector<std::string> &more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

TEST_F(TotalsCliTest, AJstRapArchiveAndUtcGrib2InOneSeriesInUtc) {
    put("0701.RAP", jstDay());
    putGrib("0702.grib2", utcFields(6));
    // One declaration for every file: the RAP file takes it, the GRIB2 file
    // keeps its own unit (mm/h in tenths) and zone (UTC).
    const RunResult r = runTool(
        args({"series", "--at", "36,139,a"}, {"--unit", "mm/h", "--zone", "JST", "0701.RAP", "0702.grib2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = "time,a [mm/h]\n";
    for (int k = 0; k < 54; ++k)  // RAP value k at JST 00:30 + 30k, that is UTC -08:30 + 30k
        want += clockText(-510 + 30 * k, "Z") + "," + fixed(*valueOf(0, k), 1) + "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");

    // Files of one zone keep today's text, in that zone; --output-zone UTC
    // writes UTC.
    RunResult one = runTool({"series", "--at", "36,139,a", "--zone", "JST", "0701.RAP"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(splitLines(one.out)[1], "2015-07-01T00:30+09:00,    " + fixed(kLevelValues[0], 1));
    one = runTool({"series", "--at", "36,139,a", "--zone", "JST", "--output-zone", "UTC", "0701.RAP"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(splitLines(one.out)[1].substr(0, 18), "2015-06-30T15:30Z,");

    // The same with patterns, each for its files.
    const RunResult p =
        runTool({"series", "--at", "36,139,a", "--unit", "mm/h@*.RAP", "--unit", "mm/h@*.grib2", "--zone",
                 "JST@0701.*", "--zone", "UTC@*.grib2", "0701.RAP", "0702.grib2"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, r.out);
}

TEST_F(TotalsCliTest, DayTotalsTakeEachHourOnceOverTheJstDay) {
    put("0701.RAP", jstDay());
    putGrib("0702.grib2", utcFields(6));
    const RunResult r = runTool(args({"series", "--at", "36,139,a", "--at", "35.99,139.01,d", "--box-mean",
                                      "35.985,138.995,36.005,139.015,all", "--total", "day"},
                                     args(kDeclared, {"0701.RAP", "0702.grib2"})));
    ASSERT_EQ(r.status, 0) << r.err;
    // The day's hours end at 01:00 ... 24:00 JST: every other value (odd k),
    // each mm/h of a 60-minute interval an mm. Cell 3 is missing in value 11,
    // so its total is missing and the box counts it.
    int a = 0;
    double box = 0;
    for (int k = 1; k < 48; k += 2) a += *valueOf(0, k);
    for (int c = 0; c < 3; ++c)
        for (int k = 1; k < 48; k += 2) box += *valueOf(c, k);
    EXPECT_EQ(r.out,
              "time,a [mm],d [mm],all mean [mm],all missing\n"
              "2015-07-01," +
                  fixed(a, 1) + ",," + fixed(box / 3, 3) +
                  ",1\n"
                  "2015-07-02,,,,\n");
    // The naive sum of all 48 values, halved, is another number.
    int all = 0;
    for (int k = 0; k < 48; ++k) all += *valueOf(0, k);
    EXPECT_NE(fixed(all / 2.0, 1), fixed(a, 1));
    EXPECT_EQ(
        r.err,
        "mizorel: series: the 24-hour window ending 2015-07-02T24:00+09:00 is left blank: no value covers "
        "2015-07-02T03:00+09:00 to 2015-07-03T00:00+09:00\n");

    // 3-hour totals in UTC days: windows end on multiples of 3 hours of UTC.
    const RunResult u = runTool(args({"series", "--at", "36,139,a", "--total", "3h", "--day-zone", "UTC"},
                                     args(kDeclared, {"0701.RAP"})));
    ASSERT_EQ(u.status, 0) << u.err;
    const std::vector<std::string> lines = splitLines(u.out);
    // Value k ends at UTC -510 + 30k minutes (15:30Z of 2015-06-30 on): the
    // window from 15:00Z to 18:00Z holds the values ending 16:00, 17:00 and
    // 18:00 (k = 1, 3, 5), the next those ending 19:00, 20:00, 21:00.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1], "2015-06-30T18:00Z," + fixed(*valueOf(0, 1) + *valueOf(0, 3) + *valueOf(0, 5), 1));
    EXPECT_EQ(lines[2], "2015-06-30T21:00Z," + fixed(*valueOf(0, 7) + *valueOf(0, 9) + *valueOf(0, 11), 1));
    // The last window, 12:00Z to 15:00Z, ends with the day's last value.
    EXPECT_EQ(lines[8].substr(0, 18), "2015-07-01T15:00Z,");
}

TEST_F(TotalsCliTest, MaximaOfSlidingWindows) {
    put("0701.RAP", jstDay());
    const RunResult r = runTool(args({"series", "--at", "36,139,a", "--at", "35.99,139.01,d", "--box-mean",
                                      "35.985,138.995,36.005,139.015,all", "--max-total", "3h"},
                                     args(kDeclared, {"0701.RAP"})));
    ASSERT_EQ(r.status, 0) << r.err;
    // The 3-hour window ending with value k holds values k, k-2 and k-4.
    struct Best {
        double value = -1;
        int k = -1;
    };
    Best a, d, box;
    for (int k = 4; k < 48; ++k) {
        const auto total = [&](int c) -> std::optional<double> {
            double s = 0;
            for (int j : {k, k - 2, k - 4}) {
                if (!valueOf(c, j)) return std::nullopt;
                s += *valueOf(c, j);
            }
            return s;
        };
        const auto keep = [&](Best &b, std::optional<double> v) {
            if (v && *v > b.value) b = Best{*v, k};
        };
        keep(a, total(0));
        keep(d, total(3));
        double sum = 0;
        int counted = 0;
        for (int c = 0; c < kCells; ++c)
            if (total(c)) {
                sum += *total(c);
                ++counted;
            }
        keep(box, sum / counted);
    }
    const auto end = [](int k) { return clockText(30 + 30 * k, "+09:00", true); };
    EXPECT_EQ(r.out,
              "name,max_total [mm],end_time\n"
              "a," +
                  fixed(a.value, 1) + "," + end(a.k) +
                  "\n"
                  "d," +
                  fixed(d.value, 1) + "," + end(d.k) +
                  "\n"
                  "all," +
                  fixed(box.value, 3) + "," + end(box.k) + "\n");
    EXPECT_EQ(
        r.err,
        "mizorel: series: the 3-hour window ending 2015-07-01T00:30+09:00 is left blank: no value covers "
        "2015-06-30T21:30+09:00 to 2015-06-30T23:30+09:00\n"
        "mizorel: series: 3 more 3-hour windows cannot be made from the values and are not counted\n");
}

TEST_F(TotalsCliTest, ADamagedValueLeavesItsWindowBlank) {
    put("0701.RAP", jstDay(5));  // value 5 ends at 03:00 JST
    const RunResult r =
        runTool(args({"series", "--at", "36,139,a", "--total", "3h"}, args(kDeclared, {"0701.RAP"})));
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1], "2015-07-01T03:00+09:00,");
    int w = 0;
    for (int k : {11, 9, 7}) w += *valueOf(0, k);
    EXPECT_EQ(lines[2], "2015-07-01T06:00+09:00," + fixed(w, 1));
    EXPECT_NE(
        r.err.find("mizorel: series: the 3-hour window ending 2015-07-01T03:00+09:00 is left blank: the "
                   "value of 2015-07-01T02:00+09:00 to 2015-07-01T03:00+09:00 is masked or damaged\n"),
        std::string::npos)
        << r.err;
}

TEST_F(TotalsCliTest, AmountsOfTemplate48BringTheirInterval) {
    putGrib("amounts.grib2", utcFields(6, true));
    // 1-hour amounts ending 00:30 ... 03:00 JST of 2015-07-02: the 3-hour
    // window ending 03:00 is fields 5, 3 and 1; no --period, no --zone.
    const RunResult r = runTool({"series", "--at", "36,139,a", "--total", "3h", "amounts.grib2"});
    ASSERT_EQ(r.status, 0) << r.err;
    int w = 0;
    for (int j : {5, 3, 1}) w += *valueOf(0, 48 + j);
    EXPECT_EQ(r.out, "time,a [mm]\n2015-07-02T03:00+09:00," + fixed(w, 1) + "\n");
}

TEST_F(TotalsCliTest, RefusalsNameTheFile) {
    put("0701.RAP", jstDay());
    putGrib("0702.grib2", utcFields(2));
    putGrib("amounts.grib2", utcFields(2, true));
    struct Case {
        std::vector<std::string> args;
        std::string words;
    };
    const std::vector<Case> cases = {
        {{"--total", "day", "--unit", "mm/h", "--zone", "JST", "0701.RAP"},
         "mizorel: 0701.RAP: no interval is known for its values (a RAP file states none), and a total needs "
         "one: declare it (--period 60"},
        {{"--total", "day", "--unit", "mm/h", "--period", "60", "0701.RAP"},
         "mizorel: 0701.RAP: no time zone is known for its times (a RAP file states none; GRIB2 files are "
         "UTC), "
         "and a total needs one: declare it (--zone JST"},
        {{"--total", "day", "--zone", "JST", "--period", "60", "0701.RAP"},
         "mizorel: 0701.RAP: its values are raw level values, and a total needs mm or mm/h"},
        {{"--zone", "JST@*", "--unit", "mm/h", "0701.RAP", "0702.grib2"},
         "mizorel: --zone 'JST@*' contradicts what 0702.grib2 states (UTC)"},
        {{"--unit", "mm@*.grib2", "0702.grib2"},
         "mizorel: --unit 'mm@*.grib2' contradicts what 0702.grib2 states (mm/h)"},
        {{"--period", "30@amounts.*", "--total", "3h", "amounts.grib2"},
         "mizorel: --period '30@amounts.*' contradicts what amounts.grib2 states (60 minutes)"},
        {{"--unit", "mm", "--zone", "JST", "0701.RAP", "0702.grib2"},
         "mizorel: 0701.RAP is in mm and 0702.grib2 in mm/h: values in different units cannot go together"},
        {{"--unit", "mm/h", "0701.RAP", "0702.grib2"},
         "mizorel: series: 0701.RAP states no time zone, so its times cannot be written in UTC beside those "
         "of "
         "the other files; declare its zone (--zone JST@GLOB"},
        {{"--zone", "JST", "--zone", "UTC", "0701.RAP"},
         "mizorel: --zone 'UTC' contradicts 'JST', given before"},
        {{"--total", "5h", "0701.RAP"}, "mizorel: --total '5h' is no window"},
        {{"--max-total", "day", "0701.RAP"}, "mizorel: --max-total 'day' is no window for a maximum"},
    };
    for (const Case &c : cases) {
        const RunResult r = runTool(args({"series", "--at", "36,139,a"}, c.args));
        EXPECT_EQ(r.status, 2) << c.words;
        EXPECT_EQ(r.err.rfind(c.words, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // mm/h for a GRIB2 field of mm/h with a decimal scale factor is no
    // contradiction, in every command that takes --unit.
    for (const std::vector<std::string> &a : std::vector<std::vector<std::string>>{
             {"series", "--at", "36,139", "--unit", "mm/h@*.grib2", "0702.grib2"},
             {"info", "--unit", "mm/h@*", "--zone", "UTC@*", "0702.grib2"},
             {"preview", "--unit", "mm/h", "--zone", "JST", "0702.grib2", "0", "p.png"}}) {
        const RunResult r = runTool(a);
        EXPECT_EQ(r.status, 0) << a[0] << ": " << r.err;
    }
}

}  // namespace
