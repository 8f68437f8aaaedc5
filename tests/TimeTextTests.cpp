// Time zones declared for the files, typed times and the periods they name,
// and stored times counted in UTC or on the files' own clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "TimeText.h"

namespace {

using testsupport::makeTime;

TimeZone zone(const char *text) {
    TimeZone parsed;
    const char *message = nullptr;
    EXPECT_TRUE(timeZoneParse(text, &parsed, &message)) << text;
    return parsed;
}

std::string zoneText(const TimeZone &z) {
    char text[kTimeZoneChars];
    return std::string(text, timeZoneText(text, z));
}

TimePeriod period(const char *text, const TimeZone &z) {
    TimeText parsed;
    TimePeriod result{};
    const char *message = nullptr;
    EXPECT_TRUE(timeTextParse(text, &parsed, &message)) << text;
    EXPECT_TRUE(timeTextResolve(parsed, z, &result, &message)) << text;
    return result;
}

// Seconds since 1970 of a UTC clock time.
std::int64_t utcSeconds(const ReaderTime &time) { return timeSecondsOf(time, timeZoneUtc()).value; }

TEST(TimeZone, DeclarationsAndTheirTexts) {
    struct Case {
        const char *text;
        std::int32_t offsetMinutes;
        const char *written;
    };
    const Case cases[] = {
        {"UTC", 0, "Z"},
        {"Z", 0, "Z"},
        {"+00:00", 0, "Z"},
        {"-00:00", 0, "Z"},
        {"JST", 540, "+09:00"},
        {"+09:00", 540, "+09:00"},
        {"-03:30", -210, "-03:30"},
        {"+05:45", 345, "+05:45"},
        {"-23:59", -1439, "-23:59"},
    };
    for (const Case &c : cases) {
        const TimeZone parsed = zone(c.text);
        EXPECT_TRUE(parsed.known) << c.text;
        EXPECT_EQ(parsed.offsetMinutes, c.offsetMinutes) << c.text;
        EXPECT_EQ(zoneText(parsed), c.written) << c.text;
    }
    const char *refused[] = {"",       "utc",     "jst",     "EST",       "GMT",
                             "+9",     "+09",     "+0900",   "09:00",     "+24:00",
                             "+09:60", " +09:00", "+09:00 ", "UTC+09:00", "Asia/Tokyo"};
    for (const char *text : refused) {
        TimeZone parsed{true, 77};
        const char *message = nullptr;
        EXPECT_FALSE(timeZoneParse(text, &parsed, &message)) << text;
        EXPECT_NE(std::string(message).find("time zone"), std::string::npos) << text;
    }
    EXPECT_EQ(zoneText(TimeZone{}), "");
}

TEST(TimeZone, FilesThatStateUtcKeepIt) {
    TimeZone used;
    const char *message = nullptr;
    ASSERT_TRUE(timeZoneOfFile(TimeZone{}, true, &used, &message));
    EXPECT_TRUE(used.known);
    EXPECT_EQ(used.offsetMinutes, 0);
    ASSERT_TRUE(timeZoneOfFile(zone("Z"), true, &used, &message));
    EXPECT_FALSE(timeZoneOfFile(zone("JST"), true, &used, &message));
    EXPECT_NE(std::string(message).find("UTC"), std::string::npos);
    // A file that states none takes the declaration, or stays zone-less.
    ASSERT_TRUE(timeZoneOfFile(zone("JST"), false, &used, &message));
    EXPECT_EQ(used.offsetMinutes, 540);
    ASSERT_TRUE(timeZoneOfFile(TimeZone{}, false, &used, &message));
    EXPECT_FALSE(used.known);
}

TEST(TimeText, TheGrammar) {
    struct Case {
        const char *text;
        TimePrecision precision;
        std::int32_t year, month, day, hour, minute, second;
        bool zoneWritten;
        std::int32_t offsetMinutes;
    };
    const Case cases[] = {
        // The tool's forms: the T or a blank, and :00 seconds.
        {"2015-07-02T10:00", TimePrecision::kMinute, 2015, 7, 2, 10, 0, 0, false, 0},
        {"2015-07-02 10:00", TimePrecision::kMinute, 2015, 7, 2, 10, 0, 0, false, 0},
        {"2015-07-02T10:00:00", TimePrecision::kSecond, 2015, 7, 2, 10, 0, 0, false, 0},
        {"2015-07-02 23:59:59", TimePrecision::kSecond, 2015, 7, 2, 23, 59, 59, false, 0},
        // Dates, months and years (convert's periods).
        {"2015-07-02", TimePrecision::kDay, 2015, 7, 2, 0, 0, 0, false, 0},
        {"2015-07", TimePrecision::kMonth, 2015, 7, 1, 0, 0, 0, false, 0},
        {"2015", TimePrecision::kYear, 2015, 1, 1, 0, 0, 0, false, 0},
        {"2016-02-29", TimePrecision::kDay, 2016, 2, 29, 0, 0, 0, false, 0},
        // Zones after a time of day.
        {"2015-07-02T10:00Z", TimePrecision::kMinute, 2015, 7, 2, 10, 0, 0, true, 0},
        {"2015-07-02T10:00+09:00", TimePrecision::kMinute, 2015, 7, 2, 10, 0, 0, true, 540},
        {"2015-07-02T10:00:30-03:30", TimePrecision::kSecond, 2015, 7, 2, 10, 0, 30, true, -210},
        {"2015-07-02 10:00+00:00", TimePrecision::kMinute, 2015, 7, 2, 10, 0, 0, true, 0},
    };
    for (const Case &c : cases) {
        TimeText parsed;
        const char *message = nullptr;
        ASSERT_TRUE(timeTextParse(c.text, &parsed, &message)) << c.text;
        EXPECT_EQ(parsed.precision, c.precision) << c.text;
        EXPECT_EQ(parsed.year, c.year) << c.text;
        EXPECT_EQ(parsed.month, c.month) << c.text;
        EXPECT_EQ(parsed.day, c.day) << c.text;
        EXPECT_EQ(parsed.hour, c.hour) << c.text;
        EXPECT_EQ(parsed.minute, c.minute) << c.text;
        EXPECT_EQ(parsed.second, c.second) << c.text;
        EXPECT_EQ(parsed.zoneWritten, c.zoneWritten) << c.text;
        EXPECT_EQ(parsed.offsetMinutes, c.offsetMinutes) << c.text;
    }
    const char *notATime[] = {"",
                              "15-07-02",
                              "2015-7-2",
                              "2015-07-02T10",
                              "2015-07-02T1:00",
                              "2015-07-02T10:00:0",
                              "2015-07-02t10:00",
                              "2015-07-02T10:00z",
                              "2015-07-02Z",
                              "2015-07-02+09:00",
                              "2015-07+09:00",
                              "2015-07-02T10:00+0900",
                              "2015-07-02T10:00 +09:00",
                              "2015-07-02T10:00:00.0",
                              " 2015-07-02",
                              "2015-07-02 ",
                              "2015-07-02T10:00JST",
                              "+2015-07-02",
                              "2015/07/02"};
    for (const char *text : notATime) {
        TimeText parsed;
        const char *message = nullptr;
        EXPECT_FALSE(timeTextParse(text, &parsed, &message)) << text;
        EXPECT_NE(std::string(message).find("no time"), std::string::npos) << text;
    }
    const char *noSuchDay[] = {"2015-02-29", "2015-13",          "2015-00-10",       "2015-06-31",
                               "2015-07-00", "2015-07-02T24:00", "2015-07-02T10:60", "2015-07-02T10:00:60"};
    for (const char *text : noSuchDay) {
        TimeText parsed;
        const char *message = nullptr;
        EXPECT_FALSE(timeTextParse(text, &parsed, &message)) << text;
        EXPECT_NE(std::string(message).find("calendar"), std::string::npos) << text;
    }
}

TEST(TimeText, OffsetsMustMatchTheDeclaredZone) {
    struct Case {
        const char *text;
        const char *zone;  // null: none declared
        bool taken;
        const char *why;  // a word of the refusal
    };
    const Case cases[] = {
        {"2015-07-02T10:00", nullptr, true, ""},
        {"2015-07-02T10:00Z", nullptr, false, "no time zone is declared"},
        {"2015-07-02T10:00+09:00", nullptr, false, "no time zone is declared"},
        {"2015-07-02T10:00", "JST", true, ""},
        {"2015-07-02T10:00+09:00", "JST", true, ""},
        {"2015-07-02T10:00Z", "JST", false, "other than"},
        {"2015-07-02T10:00+08:00", "JST", false, "other than"},
        {"2015-07-02T10:00Z", "UTC", true, ""},
        {"2015-07-02T10:00+00:00", "UTC", true, ""},
        {"2015-07-02T10:00-00:00", "Z", true, ""},
        {"2015-07-02T10:00+09:00", "UTC", false, "other than"},
        {"2015-07-02T10:00-03:30", "-03:30", true, ""},
    };
    for (const Case &c : cases) {
        TimeText parsed;
        TimePeriod result{};
        const char *message = nullptr;
        ASSERT_TRUE(timeTextParse(c.text, &parsed, &message)) << c.text;
        const TimeZone declared = c.zone ? zone(c.zone) : TimeZone{};
        const char *zoneName = c.zone ? c.zone : "(none)";
        EXPECT_EQ(timeTextResolve(parsed, declared, &result, &message), c.taken) << c.text << " " << zoneName;
        if (!c.taken) {
            EXPECT_NE(std::string(message).find(c.why), std::string::npos) << c.text;
        }
    }
}

TEST(TimeText, PeriodsOfFromAndTo) {
    const TimeZone none;
    struct Case {
        const char *text;
        ReaderTime first, end;  // on the files' clock
    };
    const Case cases[] = {
        {"2015-07-02", makeTime(2015, 7, 2, 0, 0), makeTime(2015, 7, 3, 0, 0)},
        {"2015-07-31", makeTime(2015, 7, 31, 0, 0), makeTime(2015, 8, 1, 0, 0)},
        {"2015-12-31", makeTime(2015, 12, 31, 0, 0), makeTime(2016, 1, 1, 0, 0)},
        {"2016-02-29", makeTime(2016, 2, 29, 0, 0), makeTime(2016, 3, 1, 0, 0)},
        {"2015-02", makeTime(2015, 2, 1, 0, 0), makeTime(2015, 3, 1, 0, 0)},
        {"2015-12", makeTime(2015, 12, 1, 0, 0), makeTime(2016, 1, 1, 0, 0)},
        {"2016", makeTime(2016, 1, 1, 0, 0), makeTime(2017, 1, 1, 0, 0)},
        {"2015-07-02T23:59", makeTime(2015, 7, 2, 23, 59), makeTime(2015, 7, 3, 0, 0)},
        {"2015-07-02T10:00:30", makeTime(2015, 7, 2, 10, 0, 30), makeTime(2015, 7, 2, 10, 0, 31)},
    };
    for (const Case &c : cases) {
        const TimePeriod p = period(c.text, none);
        EXPECT_EQ(p.first, timeSecondsOf(c.first, none).value) << c.text;
        EXPECT_EQ(p.end, timeSecondsOf(c.end, none).value) << c.text;
    }
    // --to a date takes in the last part of that day, --from a date its first;
    // a minute bound takes the part stamped at it, on either side.
    const TimePeriod day = period("2015-07-02", none);
    const std::int64_t lastPart = timeSecondsOf(makeTime(2015, 7, 2, 23, 50), none).value;
    const std::int64_t firstPart = timeSecondsOf(makeTime(2015, 7, 2, 0, 0), none).value;
    const std::int64_t nextDay = timeSecondsOf(makeTime(2015, 7, 3, 0, 0), none).value;
    EXPECT_TRUE(timeInRange(lastPart, &day, &day));
    EXPECT_TRUE(timeInRange(firstPart, &day, &day));
    EXPECT_FALSE(timeInRange(nextDay, nullptr, &day));
    EXPECT_FALSE(timeInRange(firstPart - 60, &day, nullptr));
    const TimePeriod minute = period("2015-07-02T10:00", none);
    const std::int64_t atMinute = timeSecondsOf(makeTime(2015, 7, 2, 10, 0), none).value;
    EXPECT_TRUE(timeInRange(atMinute, &minute, &minute));
    EXPECT_FALSE(timeInRange(atMinute + 60, nullptr, &minute));
    EXPECT_FALSE(timeInRange(atMinute - 60, &minute, nullptr));
    EXPECT_TRUE(timeInRange(atMinute, nullptr, nullptr));
}

TEST(TimeText, CountsAcrossBoundariesUnderOffsets) {
    struct Case {
        ReaderTime clock;  // as the file stores it
        const char *zone;
        ReaderTime utc;
    };
    const Case cases[] = {
        {makeTime(2015, 7, 2, 8, 0), "JST", makeTime(2015, 7, 1, 23, 0)},        // the day before
        {makeTime(2015, 7, 1, 3, 10), "JST", makeTime(2015, 6, 30, 18, 10)},     // the month before
        {makeTime(2016, 1, 1, 0, 0), "JST", makeTime(2015, 12, 31, 15, 0)},      // the year before
        {makeTime(2016, 3, 1, 5, 0), "+09:00", makeTime(2016, 2, 29, 20, 0)},    // into a leap day
        {makeTime(2015, 3, 1, 5, 0), "+09:00", makeTime(2015, 2, 28, 20, 0)},    // no leap day
        {makeTime(2015, 12, 31, 22, 0), "-03:30", makeTime(2016, 1, 1, 1, 30)},  // the year after
        {makeTime(1970, 1, 1, 0, 0), "JST", makeTime(1969, 12, 31, 15, 0)},      // before 1970
        {makeTime(2015, 7, 2, 10, 0, 59), "Z", makeTime(2015, 7, 2, 10, 0, 59)},
    };
    for (const Case &c : cases) {
        const TimeZone z = zone(c.zone);
        const TimeCount seconds = timeSecondsOf(c.clock, z);
        ASSERT_TRUE(seconds.valid);
        EXPECT_EQ(seconds.value, utcSeconds(c.utc)) << c.zone;
        const TimeCount minutes = timeMinutesOf(c.clock, z);
        ASSERT_TRUE(minutes.valid);
        EXPECT_EQ(minutes.value * 60, utcSeconds(c.utc) - c.utc.second) << c.zone;
    }
    EXPECT_EQ(timeMinutesOf(makeTime(1970, 1, 1, 9, 0), zone("JST")).value, 0);
    EXPECT_EQ(timeMinutesOf(makeTime(1970, 1, 1, 8, 59, 30), zone("JST")).value, -1);  // seconds drop earlier
    // Without a zone the clock is counted as written; a file that states UTC
    // is never shifted.
    EXPECT_EQ(timeMinutesOf(makeTime(1970, 1, 2, 0, 0), TimeZone{}).value, 1440);
    EXPECT_EQ(timeMinutesOf(makeTime(1970, 1, 2, 0, 0, 0, true), TimeZone{}).value, 1440);
    EXPECT_FALSE(timeSecondsOf(makeTime(2015, 6, 31, 0, 0), zone("JST")).valid);
    EXPECT_FALSE(timeMinutesOf(makeTime(2015, 7, 2, 24, 0), TimeZone{}).valid);
    // A typed time resolves into the same frame as the stamps.
    const TimePeriod typed = period("2016-01-01T00:00+09:00", zone("JST"));
    EXPECT_EQ(typed.first, timeSecondsOf(makeTime(2016, 1, 1, 0, 0), zone("JST")).value);
    EXPECT_EQ(typed.first, utcSeconds(makeTime(2015, 12, 31, 15, 0)));
    const TimePeriod typedDay = period("2016-01-01", zone("JST"));
    EXPECT_EQ(typedDay.end, utcSeconds(makeTime(2016, 1, 1, 15, 0)));
}

TEST(TimeText, WrittenTimesAndCfUnits) {
    struct Case {
        ReaderTime time;
        TimeZone zone;
        const char *text;
    };
    const Case cases[] = {
        {makeTime(2015, 7, 2, 10, 0), TimeZone{}, "2015-07-02T10:00"},
        {makeTime(2015, 7, 2, 10, 0), TimeZone{true, 540}, "2015-07-02T10:00+09:00"},
        {makeTime(2015, 7, 2, 10, 0, 5), TimeZone{true, -210}, "2015-07-02T10:00:05-03:30"},
        {makeTime(2015, 7, 2, 10, 0), TimeZone{true, 0}, "2015-07-02T10:00Z"},
        {makeTime(2015, 7, 2, 1, 0, 0, true), TimeZone{true, 0}, "2015-07-02T01:00Z"},
    };
    for (const Case &c : cases) {
        char text[kTimeIsoChars];
        EXPECT_EQ(std::string(text, timeIsoText(text, c.time, c.zone)), c.text);
    }
    EXPECT_STREQ(timeCfUnits(TimeZone{}), "minutes since 1970-01-01 00:00:00");
    EXPECT_STREQ(timeCfUnits(zone("JST")), "minutes since 1970-01-01 00:00:00 UTC");
    EXPECT_STREQ(timeCfUnits(zone("UTC")), "minutes since 1970-01-01 00:00:00 UTC");
    EXPECT_NE(std::string(kTimeZoneUnstatedComment).find("not UTC"), std::string::npos);
}

TEST(TimeText, ShiftedTimesCrossDaysMonthsYearsAndLeapDays) {
    struct Case {
        ReaderTime from;
        std::int64_t minutes;
        ReaderTime to;
    };
    const Case cases[] = {
        {makeTime(2015, 9, 9, 10, 30), -60, makeTime(2015, 9, 9, 9, 30)},
        {makeTime(2016, 1, 1, 0, 0), -60, makeTime(2015, 12, 31, 23, 0)},
        {makeTime(2016, 3, 1, 0, 30), -1440, makeTime(2016, 2, 29, 0, 30)},
        {makeTime(2015, 3, 1, 0, 30), -1440, makeTime(2015, 2, 28, 0, 30)},
        {makeTime(2100, 3, 1, 0, 0), -1, makeTime(2100, 2, 28, 23, 59)},    // 2100 is no leap year
        {makeTime(2000, 2, 28, 23, 30), 60, makeTime(2000, 2, 29, 0, 30)},  // 2000 is one
        {makeTime(1970, 1, 1, 0, 10), -20, makeTime(1969, 12, 31, 23, 50)},
        {makeTime(2015, 7, 1, 0, 0), 527040, makeTime(2016, 7, 1, 0, 0)},  // 366 days over 29 February
        {makeTime(2015, 7, 1, 0, 0), 0, makeTime(2015, 7, 1, 0, 0)},
    };
    for (const Case &c : cases) {
        const ReaderTime got = timeShiftedBy(c.from, c.minutes);
        SCOPED_TRACE(c.minutes);
        EXPECT_EQ(timeMinutesOf(got, TimeZone{}).value, timeMinutesOf(c.from, TimeZone{}).value + c.minutes);
        EXPECT_EQ((std::vector<int>{got.year, got.month, got.day, got.hour, got.minute}),
                  (std::vector<int>{c.to.year, c.to.month, c.to.day, c.to.hour, c.to.minute}));
    }
    // Seconds and the zone stay; a time that names no minute is left alone.
    ReaderTime stamped = makeTime(2015, 7, 1, 0, 0);
    stamped.second = 30;
    stamped.utc = true;
    const ReaderTime back = timeShiftedBy(stamped, -10);
    EXPECT_EQ(back.second, 30);
    EXPECT_TRUE(back.utc);
    EXPECT_EQ(back.minute, 50);
    const ReaderTime bad = makeTime(2015, 13, 1, 0, 0);
    EXPECT_EQ(timeShiftedBy(bad, -60).month, 13);
    EXPECT_EQ(timeShiftedBy(bad, -60).hour, 0);
}

}  // namespace

namespace {

// timeUtcOfSeconds is the inverse of timeSecondsOf in UTC, across leap days,
// centuries and 1970.
TEST(TimeText, UtcOfSecondsInvertsTheCount) {
    const ReaderTime times[] = {
        {1970, 1, 1, 0, 0, 0, true}, {1969, 12, 31, 23, 59, 59, true}, {2000, 2, 29, 12, 30, 5, true},
        {1900, 3, 1, 0, 0, 0, true}, {2015, 6, 30, 15, 0, 0, true},    {2100, 12, 31, 23, 0, 0, true},
        {1601, 1, 1, 0, 0, 0, true},
    };
    for (const ReaderTime &t : times) {
        const TimeCount seconds = timeSecondsOf(t, timeZoneUtc());
        ASSERT_TRUE(seconds.valid);
        const ReaderTime back = timeUtcOfSeconds(seconds.value);
        EXPECT_EQ(back.year, t.year);
        EXPECT_EQ(back.month, t.month);
        EXPECT_EQ(back.day, t.day);
        EXPECT_EQ(back.hour, t.hour);
        EXPECT_EQ(back.minute, t.minute);
        EXPECT_EQ(back.second, t.second);
        EXPECT_TRUE(back.utc);
    }
}

}  // namespace
