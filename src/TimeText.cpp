#include "TimeText.h"

#include <cstdint>

#include "Geometry.h"
#include "Messages.h"
#include "NumberFormat.h"

const char *const kTimeZoneUnstatedComment =
    "time stamps as the files store them, in a time zone the files do not state; not UTC unless that "
    "zone is UTC";

namespace {

constexpr std::int32_t kJstOffsetMinutes = 9 * 60;
constexpr std::int32_t kMinutesPerDay = 24 * 60;
constexpr std::int64_t kSecondsPerMinute = 60;

// Reads exactly `count` digits at text[*at] into *value.
bool readDigits(std::string_view text, std::size_t *at, int count, std::int32_t *value) {
    if (text.size() - *at < static_cast<std::size_t>(count)) return false;
    std::int32_t result = 0;
    for (int i = 0; i < count; ++i) {
        const char c = text[(*at)++];
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

bool readChar(std::string_view text, std::size_t *at, char wanted) {
    if (*at >= text.size() || text[*at] != wanted) return false;
    ++*at;
    return true;
}

// "+hh:mm" or "-hh:mm" of less than a day, to its end.
bool parseOffset(std::string_view text, std::int32_t *offsetMinutes) {
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-')) return false;
    std::size_t at = 1;
    std::int32_t hours = 0, minutes = 0;
    if (!readDigits(text, &at, 2, &hours) || !readChar(text, &at, ':') || !readDigits(text, &at, 2, &minutes))
        return false;
    if (hours >= 24 || minutes >= 60) return false;
    const std::int32_t offset = hours * 60 + minutes;
    *offsetMinutes = text[0] == '-' ? -offset : offset;
    return true;
}

ReaderTime clockOf(const TimeText &text) {
    ReaderTime time;
    time.year = text.year;
    time.month = text.month;
    time.day = text.day;
    time.hour = text.hour;
    time.minute = text.minute;
    time.second = text.second;
    return time;
}

// Seconds since 1970 of a valid clock time, zone-less.
std::int64_t clockSeconds(const ReaderTime &time) {
    return geometryMinutesSince1970(time).minutes * kSecondsPerMinute + time.second;
}

// The first second after the period a typed time names.
std::int64_t periodEnd(const TimeText &text, std::int64_t first) {
    ReaderTime next = clockOf(text);
    switch (text.precision) {
        case TimePrecision::kYear:
            next.year += 1;
            return clockSeconds(next);
        case TimePrecision::kMonth:
            next.month += 1;
            if (next.month > 12) {
                next.month = 1;
                next.year += 1;
            }
            return clockSeconds(next);
        case TimePrecision::kDay:
            return first + kMinutesPerDay * kSecondsPerMinute;
        case TimePrecision::kMinute:
            return first + kSecondsPerMinute;
        case TimePrecision::kSecond:
            break;
    }
    return first + 1;
}

}  // namespace

ReaderTime timeUtcOfSeconds(std::int64_t seconds) {
    constexpr std::int64_t kSecondsPerDay = 86400;
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t ofDay = seconds % kSecondsPerDay;
    if (ofDay < 0) {
        ofDay += kSecondsPerDay;
        days -= 1;
    }
    // Days to a date by 400-year eras of 146097 days, from a year that
    // begins in March (the inverse of geometryMinutesSince1970's count).
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    ReaderTime time;
    time.day = static_cast<std::int32_t>(dayOfYear - (153 * mp + 2) / 5 + 1);
    time.month = static_cast<std::int32_t>(mp < 10 ? mp + 3 : mp - 9);
    time.year = static_cast<std::int32_t>(yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0));
    time.hour = static_cast<std::int32_t>(ofDay / 3600);
    time.minute = static_cast<std::int32_t>(ofDay / 60 % 60);
    time.second = static_cast<std::int32_t>(ofDay % 60);
    time.utc = true;
    return time;
}

bool timeZoneParse(std::string_view text, TimeZone *zone, const char **message) {
    std::int32_t offset = 0;
    if (text == "UTC" || text == "Z") {
        offset = 0;
    } else if (text == "JST") {
        offset = kJstOffsetMinutes;
    } else if (!parseOffset(text, &offset)) {
        *message = msg::kNotAZone;
        return false;
    }
    *zone = TimeZone{true, offset};
    return true;
}

bool timeZoneOfFile(const TimeZone &declared, bool fileStatesUtc, TimeZone *zone, const char **message) {
    if (!fileStatesUtc) {
        *zone = declared;
        return true;
    }
    if (declared.known && declared.offsetMinutes != 0) {
        *message = msg::kZoneStatedByFile;
        return false;
    }
    *zone = timeZoneUtc();
    return true;
}

char *timeZoneText(char *out, const TimeZone &zone) {
    if (!zone.known) return out;
    if (zone.offsetMinutes == 0) {
        *out++ = 'Z';
        return out;
    }
    *out++ = zone.offsetMinutes < 0 ? '-' : '+';
    const std::int32_t offset = zone.offsetMinutes < 0 ? -zone.offsetMinutes : zone.offsetMinutes;
    out = formatIntMinDigits(out, offset / 60, 2);
    *out++ = ':';
    return formatIntMinDigits(out, offset % 60, 2);
}

TimeCount timeSecondsOf(const ReaderTime &time, const TimeZone &zone) {
    const GeometryMinutes clock = geometryMinutesSince1970(time);
    if (!clock.valid) return TimeCount{0, false};
    const std::int64_t offset = time.utc || !zone.known ? 0 : zone.offsetMinutes;
    return TimeCount{(clock.minutes - offset) * kSecondsPerMinute + time.second, true};
}

TimeCount timeMinutesOf(const ReaderTime &time, const TimeZone &zone) {
    const TimeCount seconds = timeSecondsOf(time, zone);
    if (!seconds.valid) return seconds;
    // Seconds dropped towards the earlier minute, before 1970 too.
    std::int64_t minutes = seconds.value / kSecondsPerMinute;
    if (seconds.value % kSecondsPerMinute < 0) --minutes;
    return TimeCount{minutes, true};
}

char *timeIsoText(char *out, const ReaderTime &time, const TimeZone &zone) {
    if (time.utc) return geometryIsoTime(out, time);
    return timeZoneText(geometryIsoTime(out, time), zone);
}

const char *timeCfUnits(const TimeZone &zone) {
    return zone.known ? "minutes since 1970-01-01 00:00:00 UTC" : "minutes since 1970-01-01 00:00:00";
}

bool timeTextParse(std::string_view text, TimeText *time, const char **message) {
    TimeText parsed;
    std::size_t at = 0;
    *message = msg::kNotATime;
    if (!readDigits(text, &at, 4, &parsed.year)) return false;
    parsed.precision = TimePrecision::kYear;
    if (at < text.size()) {
        if (!readChar(text, &at, '-') || !readDigits(text, &at, 2, &parsed.month)) return false;
        parsed.precision = TimePrecision::kMonth;
    }
    if (at < text.size()) {
        if (!readChar(text, &at, '-') || !readDigits(text, &at, 2, &parsed.day)) return false;
        parsed.precision = TimePrecision::kDay;
    }
    if (at < text.size()) {
        if (!readChar(text, &at, 'T') && !readChar(text, &at, ' ')) return false;
        if (!readDigits(text, &at, 2, &parsed.hour) || !readChar(text, &at, ':') ||
            !readDigits(text, &at, 2, &parsed.minute))
            return false;
        parsed.precision = TimePrecision::kMinute;
        if (readChar(text, &at, ':')) {
            if (!readDigits(text, &at, 2, &parsed.second)) return false;
            parsed.precision = TimePrecision::kSecond;
        }
        if (at < text.size()) {
            const std::string_view zone = text.substr(at);
            if (zone == "Z") {
                parsed.offsetMinutes = 0;
            } else if (!parseOffset(zone, &parsed.offsetMinutes)) {
                return false;
            }
            parsed.zoneWritten = true;
        }
    }
    if (!geometryMinutesSince1970(clockOf(parsed)).valid) {
        *message = msg::kNoSuchDay;
        return false;
    }
    *time = parsed;
    return true;
}

bool timeTextResolve(const TimeText &time, const TimeZone &zone, TimePeriod *period, const char **message) {
    if (time.zoneWritten && !zone.known) {
        *message = msg::kOffsetWithoutZone;
        return false;
    }
    if (time.zoneWritten && time.offsetMinutes != zone.offsetMinutes) {
        *message = msg::kOffsetContradictsZone;
        return false;
    }
    const std::int64_t clockFirst = clockSeconds(clockOf(time));
    const std::int64_t shift = zone.known ? zone.offsetMinutes * kSecondsPerMinute : 0;
    *period = TimePeriod{clockFirst - shift, periodEnd(time, clockFirst) - shift};
    return true;
}

bool timeInRange(std::int64_t seconds, const TimePeriod *from, const TimePeriod *to) {
    return (!from || seconds >= from->first) && (!to || seconds < to->end);
}

ReaderTime timeShiftedBy(const ReaderTime &time, std::int64_t minutes) {
    const GeometryMinutes own = geometryMinutesSince1970(time);
    if (!own.valid) return time;
    // The clock's count moved, read back as a calendar time of the same clock.
    ReaderTime shifted = timeUtcOfSeconds((own.minutes + minutes) * kSecondsPerMinute + time.second);
    shifted.utc = time.utc;
    return shifted;
}
