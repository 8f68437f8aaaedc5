// Times as users type them and as front ends write them, under one time
// zone declared for the files. A RAP file stores its stamps without a zone,
// so the user may say it once (the tool's --zone, GDAL's ZONE=, the
// backend's zone=, convert's --zone); a GRIB2 file states UTC itself.
//
// Two frames of minutes and seconds since 1970-01-01T00:00:
//   with a known zone, UTC: the files' stamps are converted to UTC;
//   without one, the files' own clock: stamps and typed times are compared
//   as written, and nothing claims UTC.
// Typed times and part times are resolved into the same frame, so that
// comparing them is comparing numbers.
//
// The grammar of a typed time (the tool's --time, --from, --to and
// convert's --from, --to):
//   YYYY  YYYY-MM  YYYY-MM-DD                    a year, a month, a day
//   YYYY-MM-DDThh:mm  YYYY-MM-DDThh:mm:ss        a minute, a second
// a blank also taken for the T, and a time of day optionally followed by
// "Z" or an offset "+hh:mm" / "-hh:mm". Every typed time names a period (a
// year down to a second): --from takes parts from the period's first
// second on, --to up to its last second, so "--to 2015-07-31" takes in the
// whole of 31 July and "--to 2015-07-31T10:00" the whole of that minute.
// --time takes the part stamped within the period it names (a minute).
#ifndef MIZOREL_TIMETEXT_H
#define MIZOREL_TIMETEXT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Reader.h"

// The files' zone: known, at offsetMinutes east of UTC, or not stated.
struct TimeZone {
    bool known = false;
    std::int32_t offsetMinutes = 0;
};

inline TimeZone timeZoneUtc() { return TimeZone{true, 0}; }

// Parses a zone declaration: "UTC", "Z", "JST" (+09:00), or "+hh:mm" /
// "-hh:mm" of less than 24 hours. On refusal returns false and sets
// *message (a text that follows the quoted declaration).
bool timeZoneParse(std::string_view text, TimeZone *zone, const char **message);

// The zone a file's times are in: UTC for a file that states it (GRIB2,
// ReaderTime::utc), where a declared zone other than UTC is refused; the
// declared zone (maybe none) for a file that states none (RAP).
// Superseded by InputDeclarations.h (a declaration fills only what a file
// does not state); kept until every front end resolves through it.
bool timeZoneOfFile(const TimeZone &declared, bool fileStatesUtc, TimeZone *zone, const char **message);

// A zone's own text: "Z" for UTC, else "+09:00", "-03:30"; nothing for an
// unknown zone. At most kTimeZoneChars bytes; returns the new end.
constexpr std::size_t kTimeZoneChars = 6;
char *timeZoneText(char *out, const TimeZone &zone);

// A stored time in the frame of zone: seconds (or whole minutes, seconds
// dropped) since 1970, in UTC when the zone is known. valid is false for a
// time that names no second of the calendar (month 13, 31 June, hour 24).
struct TimeCount {
    std::int64_t value;
    bool valid;
};
TimeCount timeSecondsOf(const ReaderTime &time, const TimeZone &zone);
TimeCount timeMinutesOf(const ReaderTime &time, const TimeZone &zone);

// The calendar time of seconds since 1970-01-01T00:00 (the proleptic
// Gregorian calendar), marked UTC: the inverse of timeSecondsOf in UTC, for
// writing times of files in different zones on one clock.
ReaderTime timeUtcOfSeconds(std::int64_t seconds);

// ISO 8601 text of a stored time as its file's clock shows it, with the
// zone's suffix when the zone is known ("2015-07-02T10:00+09:00",
// "...T01:00Z"), none otherwise: geometryIsoTime's text, then the suffix.
constexpr std::size_t kTimeIsoChars = 6 * 11 + 5 + kTimeZoneChars;
char *timeIsoText(char *out, const ReaderTime &time, const TimeZone &zone);

// The time `minutes` minutes later (earlier for a negative count) on the
// same clock: calendar arithmetic of the proleptic Gregorian calendar, the
// seconds and utc kept; the start of a value's interval is
// timeShiftedBy(part.time, -period). A time that names no minute
// (timeMinutesOf not valid) comes back unchanged.
ReaderTime timeShiftedBy(const ReaderTime &time, std::int64_t minutes);

// CF `units` of a time coordinate whose values are timeMinutesOf counts:
// "minutes since 1970-01-01 00:00:00 UTC" for a known zone (values in
// UTC); "minutes since 1970-01-01 00:00:00" for none, where the values are
// the files' clock and the coordinate must carry kTimeZoneUnstatedComment.
// (CDO ignores an offset in the units while xarray applies it, so a zone
// is never written as an offset there: values are converted to UTC.)
const char *timeCfUnits(const TimeZone &zone);
extern const char *const kTimeZoneUnstatedComment;

// What a typed time names.
enum class TimePrecision { kYear, kMonth, kDay, kMinute, kSecond };

// A typed time: its fields (those below its precision are 1 for month and
// day, 0 for the rest) and its zone as written, if any ("Z" is offset 0).
struct TimeText {
    std::int32_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    TimePrecision precision = TimePrecision::kDay;
    bool zoneWritten = false;
    std::int32_t offsetMinutes = 0;
};

// Parses a typed time (the grammar above). A date that names no day of the
// calendar (2015-02-29) or a time of day out of range is refused. On
// refusal returns false and sets *message.
bool timeTextParse(std::string_view text, TimeText *time, const char **message);

// The period a typed time names, as seconds since 1970 in the frame of the
// files' zone: [first, end). An offset is taken when it matches the known
// zone ("Z" or "+00:00" for UTC); refused when it differs from it, or when
// the zone is unknown (the files' clock has no offset to compare with).
struct TimePeriod {
    std::int64_t first;
    std::int64_t end;
};
bool timeTextResolve(const TimeText &time, const TimeZone &zone, TimePeriod *period, const char **message);

// Whether a part's time (timeSecondsOf in the same zone) is in a selection
// from `from` to `to` (either may be absent): at or after from's first
// second, before to's end.
bool timeInRange(std::int64_t seconds, const TimePeriod *from, const TimePeriod *to);

#endif
