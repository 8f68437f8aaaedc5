// Totals from windows that tile: which values make each window, and why a
// window that cannot be made is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Geometry.h"
#include "Totals.h"

namespace {

// Minutes since 1970 of a UTC time.
std::int64_t utc(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                 std::int32_t minute) {
    ReaderTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    return geometryMinutesSince1970(t).minutes;
}
const std::int64_t kT0 = utc(2015, 7, 1, 0, 0);  // 2015-07-01T00:00Z

// count values every step minutes, the first ending at first minutes after
// kT0, each covering period minutes; the positions in masked are unusable.
std::vector<TotalStep> series(std::int64_t first, std::int32_t step, int count, std::int32_t period,
                              const std::vector<int> &masked = {}) {
    std::vector<TotalStep> steps;
    for (int k = 0; k < count; ++k) steps.push_back({kT0 + first + std::int64_t{step} * k, period, true});
    for (const int k : masked) steps[static_cast<std::size_t>(k)].usable = false;
    return steps;
}

std::vector<TotalStep> joined(std::vector<TotalStep> a, const std::vector<TotalStep> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Totals, WindowSpecs) {
    struct Case {
        const char *text;
        bool allowDay, ok;
        std::int32_t hours;
        bool day;
    };
    const Case cases[] = {
        {"1h", true, true, 1, false},    {"3h", true, true, 3, false},      {"24h", true, true, 24, false},
        {"48h", false, true, 48, false}, {"72h", true, true, 72, false},    {"day", true, true, 24, true},
        {"day", false, false, 0, false}, {"5h", true, false, 0, false},     {"0h", true, false, 0, false},
        {"25h", true, false, 0, false},  {"h", true, false, 0, false},      {"1", true, false, 0, false},
        {"01h", true, false, 0, false},  {"1.5h", true, false, 0, false},   {"-3h", true, false, 0, false},
        {"30m", true, false, 0, false},  {"99999h", true, false, 0, false},
    };
    for (const Case &c : cases) {
        TotalLength windowLength;
        const char *message = nullptr;
        EXPECT_EQ(totalParseLength(c.text, c.allowDay, &windowLength, &message), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(windowLength.hours, c.hours) << c.text;
            EXPECT_EQ(windowLength.day, c.day) << c.text;
        } else {
            EXPECT_NE(std::string(message).find("is no window"), std::string::npos) << c.text;
        }
    }
}

// Each window as (end in minutes after kT0, the positions of its values
// latest first) or (end, the gap's kind, from, to after kT0).
struct WantWindow {
    std::int64_t end;
    std::vector<std::size_t> steps;
    TotalGapKind gap = TotalGapKind::kNone;
    std::int64_t gapFrom = 0, gapTo = 0;
};

void expectWindows(const std::vector<TotalWindow> &got, const std::vector<WantWindow> &want,
                   std::int64_t hours) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].endMinutes - kT0, want[i].end);
        EXPECT_EQ(got[i].endMinutes - got[i].startMinutes, hours * 60);
        EXPECT_EQ(got[i].tiled, want[i].gap == TotalGapKind::kNone);
        EXPECT_EQ(got[i].steps, want[i].steps);
        EXPECT_EQ(got[i].gap.kind, want[i].gap);
        if (want[i].gap != TotalGapKind::kNone) {
            EXPECT_EQ(got[i].gap.fromMinutes - kT0, want[i].gapFrom);
            EXPECT_EQ(got[i].gap.toMinutes - kT0, want[i].gapTo);
        }
    }
}

TEST(Totals, FixedWindowsTakeEachHourOnce) {
    struct Case {
        const char *name;
        std::vector<TotalStep> steps;
        std::int32_t hours;
        std::vector<WantWindow> want;
    };
    const std::vector<Case> cases = {
        // 1-hour values every 30 minutes (from June 2003): every other one.
        {"30-minute era, hourly totals", series(30, 30, 6, 60), 1, {{60, {1}}, {120, {3}}, {180, {5}}}},
        {"30-minute era, 3-hour total", series(30, 30, 6, 60), 3, {{180, {5, 3, 1}}}},
        {"hourly era, 3-hour totals", series(60, 60, 6, 60), 3, {{180, {2, 1, 0}}, {360, {5, 4, 3}}}},
        // Hourly values, then 1-hour values every 30 minutes.
        {"across the eras", joined(series(60, 60, 2, 60), series(150, 30, 4, 60)), 4, {{240, {5, 3, 1, 0}}}},
        // 30-minute values of 30-minute intervals (rates of a nowcast): all.
        {"30-minute intervals", series(30, 30, 4, 30), 2, {{120, {3, 2, 1, 0}}}},
        {"a gap",
         joined(series(60, 60, 1, 60), series(180, 60, 1, 60)),
         3,
         {{180, {}, TotalGapKind::kNoValue, 60, 120}}},
        {"a masked value", series(60, 60, 3, 60, {1}), 3, {{180, {}, TotalGapKind::kUnusable, 60, 120}}},
        {"values longer than the window",
         series(180, 180, 2, 180),
         1,
         {{180, {}, TotalGapKind::kTooCoarse, 120, 180}, {360, {}, TotalGapKind::kTooCoarse, 300, 360}}},
        // A window the data reaches only in part is listed, and not made.
        {"the span's ends",
         series(90, 60, 2, 60),
         1,
         {{120, {}, TotalGapKind::kNoValue, 90, 120}, {180, {}, TotalGapKind::kNoValue, 150, 180}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectWindows(totalFixedWindows(TotalLength{c.hours, false}, 0, c.steps), c.want, c.hours);
    }
}

// Where the longest value first leads nowhere, the search takes another:
// A 02:00 (60 min), E 02:00 (75 min), B 01:00 (60 min, masked), C 01:00 (30
// min), D 00:30 (30 min).
TEST(Totals, TilingTriesOtherValuesWhereTheFirstLeadsNowhere) {
    const std::vector<TotalStep> steps = {
        {kT0 + 120, 60, true}, {kT0 + 120, 75, true}, {kT0 + 60, 60, false},
        {kT0 + 60, 30, true},  {kT0 + 30, 30, true},
    };
    expectWindows(totalFixedWindows(TotalLength{2, false}, 0, steps), {{120, {0, 3, 4}}}, 2);
    // Without C, nothing tiles 00:00 to 01:00: B, the value there, is masked.
    std::vector<TotalStep> withoutC = steps;
    withoutC.erase(withoutC.begin() + 3);
    const auto w = totalFixedWindows(TotalLength{2, false}, 0, withoutC);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_FALSE(w[0].tiled);
    EXPECT_TRUE(w[0].steps.empty());
}

TEST(Totals, TheJstDayAcrossAUtcDate) {
    // 1-hour values every 30 minutes from 2015-07-01T00:30+09:00
    // (2015-06-30T15:30Z) to 2015-07-02T00:00+09:00 (2015-07-01T15:00Z).
    const std::vector<TotalStep> steps = series(-9 * 60 + 30, 30, 48, 60);
    const TotalLength day{24, true};
    const auto windows = totalFixedWindows(day, 540, steps);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0].tiled);
    EXPECT_EQ(windows[0].startMinutes, kT0 - 9 * 60);
    EXPECT_EQ(windows[0].endMinutes, kT0 + 15 * 60);
    std::vector<std::size_t> everyOther;
    for (std::size_t k = 47; k < 48; k -= 2) everyOther.push_back(k);
    EXPECT_EQ(windows[0].steps, everyOther);
    EXPECT_EQ(totalEndLabel(windows[0].endMinutes, day, 540), "2015-07-01");
    EXPECT_EQ(totalEndLabel(windows[0].endMinutes, TotalLength{24, false}, 540), "2015-07-01T24:00+09:00");

    // The same values grouped by UTC days make two days, neither whole.
    const auto utcDays = totalFixedWindows(day, 0, steps);
    ASSERT_EQ(utcDays.size(), 2u);
    EXPECT_FALSE(utcDays[0].tiled);
    EXPECT_FALSE(utcDays[1].tiled);
    EXPECT_EQ(totalEndLabel(utcDays[0].endMinutes, day, 0), "2015-06-30");

    // Starting at 09:00 JST, the day is listed, and not made.
    const auto late = totalFixedWindows(day, 540, series(60, 30, 29, 60));
    ASSERT_EQ(late.size(), 1u);
    EXPECT_FALSE(late[0].tiled);
    EXPECT_EQ(totalGapText(late[0].gap, 540),
              "no value covers 2015-07-01T00:00+09:00 to 2015-07-01T09:00+09:00");
}

TEST(Totals, WindowsOfSeveralDaysCountFromTheFirstDay) {
    // Hourly values over three JST days: 48-hour windows from 00:00 JST of
    // the first day.
    const auto windows = totalFixedWindows(TotalLength{48, false}, 540, series(-8 * 60, 60, 72, 60));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].startMinutes, kT0 - 9 * 60);
    EXPECT_TRUE(windows[0].tiled);
    EXPECT_EQ(windows[0].steps.size(), 48u);
    EXPECT_FALSE(windows[1].tiled);
}

TEST(Totals, SlidingWindowsEndAtEveryValue) {
    // 3-hour windows over hourly values: the first two reach before the data.
    expectWindows(totalSlidingWindows(3, series(60, 60, 4, 60)),
                  {{60, {}, TotalGapKind::kNoValue, -120, 0},
                   {120, {}, TotalGapKind::kNoValue, -60, 0},
                   {180, {2, 1, 0}},
                   {240, {3, 2, 1}}},
                  3);
    // 1-hour windows over 1-hour values every 30 minutes: one value each.
    const auto w = totalSlidingWindows(1, series(30, 30, 4, 60));
    ASSERT_EQ(w.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(w[i].tiled);
        EXPECT_EQ(w[i].steps, std::vector<std::size_t>{i});
    }
    // Duplicate ends make one window.
    EXPECT_EQ(totalSlidingWindows(1, joined(series(60, 60, 1, 60), series(60, 60, 1, 60))).size(), 1u);
}

TEST(Totals, WeightsChecksAndTexts) {
    double w = 0;
    ASSERT_TRUE(totalWeight(QuantityUnit::kMillimetres, 60, &w));
    EXPECT_EQ(w, 1.0);
    ASSERT_TRUE(totalWeight(QuantityUnit::kMillimetresPerHour, 30, &w));
    EXPECT_EQ(w, 0.5);
    ASSERT_TRUE(totalWeight(QuantityUnit::kMillimetresPerHour, 60, &w));
    EXPECT_EQ(w, 1.0);
    EXPECT_FALSE(totalWeight(QuantityUnit::kRawLevel, 60, &w));

    struct Case {
        InputResolution r;
        const char *words;
    };
    const Quantity rate{QuantityUnit::kMillimetresPerHour, 1.0, 0.0};
    const Case cases[] = {
        {{quantityRawLevels(), TimeZone{true, 540}, 60}, "a.RAP: its values are raw level values"},
        {{rate, TimeZone{true, 540}, 0}, "declare it (--period 60"},
        {{rate, TimeZone{}, 60}, "declare it (--zone JST"},
    };
    for (const Case &c : cases) {
        std::string message;
        EXPECT_FALSE(totalCheckInput("a.RAP", c.r, DeclarationNames{}, &message));
        EXPECT_NE(message.find(c.words), std::string::npos) << message;
        EXPECT_EQ(message.rfind("a.RAP: ", 0), 0u) << message;
    }
    std::string message;
    EXPECT_TRUE(totalCheckInput("a.RAP", {rate, TimeZone{true, 540}, 60}, DeclarationNames{}, &message));

    EXPECT_EQ(totalEndLabel(kT0 + 60, TotalLength{1, false}, 540), "2015-07-01T10:00+09:00");
    EXPECT_EQ(totalEndLabel(kT0 + 60, TotalLength{1, false}, 0), "2015-07-01T01:00Z");
    EXPECT_EQ(totalEndLabel(kT0, TotalLength{3, false}, 0), "2015-06-30T24:00Z");
    EXPECT_EQ(totalEndLabel(kT0, TotalLength{24, true}, 0), "2015-06-30");
    EXPECT_EQ(totalEndLabel(utc(1969, 12, 31, 1, 0), TotalLength{1, false}, 0), "1969-12-31T01:00Z");
    TotalGap gap{TotalGapKind::kUnusable, kT0 + 60, kT0 + 120, 60};
    EXPECT_EQ(totalGapText(gap, 0),
              "the value of 2015-07-01T01:00Z to 2015-07-01T02:00Z is masked or damaged");
    gap = TotalGap{TotalGapKind::kTooCoarse, kT0 + 120, kT0 + 180, 180};
    EXPECT_EQ(
        totalGapText(gap, 0),
        "the values ending at 2015-07-01T03:00Z cover 180 minutes each, reaching before the window's start "
        "at 2015-07-01T02:00Z");
}

}  // namespace
