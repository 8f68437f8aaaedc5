// Opening a GRIB2 file: every message's sections read and checked, each
// field listed with its grid, time, levels and where its packed data lies.
#include "Grib2File.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Grib2Unpack.h"

namespace {

// Diagnostics, each handed to the sink as one message.
constexpr const char kMsgUnsupported[] = "GRIB2: message %d holds %s, which this reader does not read\n";
constexpr const char kMsgFieldRefused[] = "GRIB2: message %d, field %d: %s (%s)\n";
constexpr const char kMsgBrokenMessage[] =
    "GRIB2: message %d at offset %lld: %s; the rest of it is skipped\n";
constexpr const char kMsgUnlistedField[] = "GRIB2: message %d, field %d: %s; the field is left out\n";
constexpr const char kMsgOtherProduct[] =
    "GRIB2: message %d, field %d: product template 4.%d is read for its reference time only\n";
constexpr const char kMsgTrailing[] =
    "GRIB2: the %lld bytes from offset %lld are not a GRIB2 message; they are listed as a damaged part\n";
constexpr const char kMsgUnreadBytes[] = "GRIB2: the %lld bytes from offset %lld: %s\n";
constexpr const char kMsgMessageRefused[] = "GRIB2: message %d at offset %lld: %s (%s)\n";
constexpr const char kMsgNoFields[] = "GRIB2: %s\n";
constexpr const char kMsgTooManyCells[] = "GRIB2: message %d, field %d: %s\n";

constexpr std::size_t kSection0Size = 16;
// Four octets of length, which counts these five as well, then the section's number. The closing
// section 8 is the exception: it is the four characters "7777" and has no number octet.
constexpr std::size_t kSectionHeadSize = 5;
// Sections read whole at opening (1, 3 to 6); 2 and 7 are passed over.
constexpr std::uint32_t kMaxReadSection = 1u << 20;
// Octet 72, the last of these, is the scanning mode, so a section of this size has every octet
// that readGrid and unsupportedIn look at.
constexpr std::size_t kGrid30Size = 72;
constexpr std::size_t kProduct40Size = 34;
// A statistic over several periods has further ranges of kTimeRangeSize octets each. With one
// range, section 4 takes at least 46 + 12 = 58 octets.
constexpr std::size_t kProduct48FixedSize = 46;  // octets before the first time range
constexpr std::size_t kTimeRangeSize = 12;
// The list of level values, two octets each, starts right after these, at octet 18.
constexpr std::size_t kPacking200FixedSize = 17;
// With level 0 for missing, this makes 256 entries at most, the size of Grib2Field::levels.
constexpr std::uint32_t kMaxLevelValues = 255;
constexpr std::uint8_t kNoBitmap = 255;
constexpr std::uint8_t kMoistureCategory = 1;
constexpr std::uint8_t kTotalPrecipitation = 8;
constexpr std::uint8_t kPrecipitationRate = 52;

std::uint32_t be16(const std::uint8_t *p) { return static_cast<std::uint32_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t *p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }
// GRIB2 stores negative numbers as sign and magnitude, the sign in the top bit.
std::int64_t signMagnitude32(const std::uint8_t *p) {
    // Reading these as two's complement would go wrong: 80 00 00 05 is -5 here, not -2147483643.
    // Results stay within +-2147483647, so callers may narrow them to int32, and 80 00 00 00 gives
    // 0.
    const std::uint32_t v = be32(p);
    const std::int64_t magnitude = v & 0x7FFFFFFFu;
    return v & 0x80000000u ? -magnitude : magnitude;
}
int signMagnitude8(std::uint8_t v) { return v & 0x80 ? -(v & 0x7F) : v; }

// Octet k (numbered from 1, as the WMO tables do) of a section.
const std::uint8_t *octet(const std::vector<std::uint8_t> &section, std::size_t k) {
    // No bounds check: the caller compares the section's size with the highest octet it needs
    // first. k must be at least 1.
    return section.data() + (k - 1);
}

// What a section holds that this reader does not take: its name into holds,
// or false. `section` is the section from its first octet, `size` the
// octets of it at hand; a section cut short names nothing.
bool unsupportedIn(const std::uint8_t *section, std::size_t size, char *holds, std::size_t holdsSize) {
    // Each test below first checks that its own octets are there, because grib2Identify passes in
    // sections of which only the beginning has arrived.
    if (size < kSectionHeadSize) return false;
    switch (section[4]) {
        case 3:
            // The template number comes before the other tests, as the octets they read have this
            // meaning only in template 3.0.
            if (size >= 14 && be16(section + 12) != 0) {
                std::snprintf(holds, holdsSize, "grid template 3.%u",
                              static_cast<unsigned>(be16(section + 12)));
                return true;
            }
            // Mode 0 runs each row from west to east and the rows from north to south, the order
            // in which the cells are handed on. Another mode would need them rearranged.
            if (size >= kGrid30Size && section[71] != 0) {
                std::snprintf(holds, holdsSize, "scanning mode %u", static_cast<unsigned>(section[71]));
                return true;
            }
            if (size >= 46) {
                // Angles other than micro-degrees: a basic angle and its subdivisions.
                const std::uint32_t basic = be32(section + 38), subdivisions = be32(section + 42);
                // Both 0 and all ones (missing) mean the default unit, micro-degrees, which
                // ReaderGrid's corners and spacings are kept in. Any other pair would need the
                // angles rescaled.
                if ((basic != 0 && basic != UINT32_MAX) ||
                    (subdivisions != 0 && subdivisions != UINT32_MAX)) {
                    std::snprintf(holds, holdsSize, "angles in 1/%u of %u degrees",
                                  static_cast<unsigned>(subdivisions), static_cast<unsigned>(basic));
                    return true;
                }
            }
            return false;
        case 5:
            if (size >= 11 && be16(section + 9) != 200) {
                std::snprintf(holds, holdsSize, "packing template 5.%u",
                              static_cast<unsigned>(be16(section + 9)));
                return true;
            }
            return false;
        case 6:
            // A bit map would leave cells out of the packed data. Here missing cells are level 0
            // in the packing itself, so 255 (no bit map) is the one indicator taken.
            if (size >= 6 && section[5] != kNoBitmap) {
                std::snprintf(holds, holdsSize, "a bit map (indicator %u)",
                              static_cast<unsigned>(section[5]));
                return true;
            }
            return false;
        default:
            return false;
    }
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Years are counted from 1 March, so that a leap day is the last day of its year and needs no
    // special case. January and February thus belong to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 from negative years makes the division
    // round down rather than towards zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // (153 * month + 2) / 5 gives the days before a month counted from March = 0. For 1970-01-01:
    // year 1969, era 4, yoe 369, doy 1532 / 5 = 306, doe 135080; 4 * 146097 + 135080 - 719468 = 0.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the time of day added. The result is marked as UTC.
ReaderTime timeFromSeconds(std::int64_t seconds) {
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    // Division rounds towards zero, so times before 1970 leave a negative rest. For -1 second,
    // days 0 and rest -1 become day -1 and rest 86399: 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The year within the era. The three corrections take out the leap days before doe is divided
    // by 365, so that the last day of a leap year doesn't count as a day of the next one.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March = 0, so 10 and 11 are January and February, which belong to the
    // next calendar year; the year below gets 1 added for them.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    ReaderTime t;
    t.year = static_cast<std::int32_t>(yoe + era * 400 + (m <= 2));
    t.month = static_cast<std::int32_t>(m);
    t.day = static_cast<std::int32_t>(d);
    t.hour = static_cast<std::int32_t>(rest / 3600);
    t.minute = static_cast<std::int32_t>(rest / 60 % 60);
    t.second = static_cast<std::int32_t>(rest % 60);
    t.utc = true;
    return t;
}

// A time of year (2 octets), month, day, hour, minute, second at p; false
// when it is no date.
bool readTime(const std::uint8_t *p, ReaderTime *time, std::int64_t *seconds) {
    // February has 29 days here whatever the year; the round trip through the day count below
    // settles leap years.
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    ReaderTime t;
    t.year = static_cast<std::int32_t>(be16(p));
    t.month = p[2];
    t.day = p[3];
    t.hour = p[4];
    t.minute = p[5];
    t.second = p[6];
    t.utc = true;
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > monthDays[t.month - 1] || t.hour > 23 ||
        t.minute > 59 || t.second > 59)
        return false;
    const std::int64_t days = daysFromCivil(t.year, t.month, t.day);
    // The day count carries a surplus day into March: 29 February 2023 comes back as 1 March, and
    // 1 is not 29. The outputs are written only after this test, so a refused time leaves the
    // caller's values as they were.
    if (timeFromSeconds(days * 86400).day != t.day) return false;  // 29 February of a common year
    *time = t;
    *seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    return true;
}

// Seconds of one unit of time range (code table 4.4); 0 for the units of
// the calendar (month, year and longer) and the reserved ones.
std::int64_t secondsOfUnit(std::uint8_t unit) {
    // 0 doubles as the answer for "no fixed length", so callers must test for it before
    // multiplying. The codes are not in order of length: 10 to 12 are 3, 6 and 12 hours, and 13 is
    // one second.
    switch (unit) {
        case 0:
            return 60;
        case 1:
            return 3600;
        case 2:
            return 86400;
        case 10:
            return 3 * 3600;
        case 11:
            return 6 * 3600;
        case 12:
            return 12 * 3600;
        case 13:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

struct Grib2Field {
    ReaderPart part;
    Grib2PartFacts facts;
    ReaderGrid grid;
    ReaderGridPlace place;
    std::array<std::int16_t, kMaxLevelValues + 1> levels{};
    int damage = GRIB2_OK;
    std::string damageDetail;
    std::int32_t message = 0, fieldInMessage = 0;  // from 1; fieldInMessage 0: no field of its own
    // A part that is no field (a cut or broken message before its next
    // field, or bytes that are no message): where it lies. message 0: bytes
    // that are no message.
    std::uint64_t unreadOffset = 0;
    std::int64_t unreadBytes = -1;  // -1: to the end of the file, whose size is unknown
    bool timeKnown = true;
    bool ownGrid = true;  // false: the grid (and, for no field, the description) of a neighbour
    std::uint64_t dataOffset = 0, dataBytes = 0;
    unsigned bits = 0;
    std::uint32_t maxLevel = 0, nLevels = 0;
};

// Every field as opening found them, shared by a file and its siblings
// (grib2OpenSibling): written only while the file is opened.
struct Grib2Index {
    std::vector<Grib2Field> fields;
};

struct Grib2File {
    explicit Grib2File(std::shared_ptr<Grib2Index> shared)
        : index(std::move(shared)), fields(index->fields) {}
    ByteSource source;
    MessageSink sink;
    std::shared_ptr<Grib2Index> index;
    std::vector<Grib2Field> &fields;  // index's
    std::vector<std::uint8_t> data;   // the packed data of the field last decoded, padded
};

namespace {

// A section 3 as the fields after it use it.
struct GridState {
    bool present = false;
    int damage = GRIB2_OK;
    std::string detail;
    ReaderGrid grid;
    ReaderGridPlace place;
};

// Damage is noted here, not reported: loadField reports it when somebody asks for the field's
// cells. Other fields of the file stay readable.
void damageField(Grib2Field &field, int code, std::string detail) {
    if (field.damage != GRIB2_OK) return;  // the first damage found is the one reported
    field.damage = code;
    field.damageDetail = std::move(detail);
}

GridState readGrid(const std::vector<std::uint8_t> &s) {
    GridState g;
    g.present = true;
    auto bad = [&](const char *detail) {
        g.damage = GRIB2_BAD_GRID;
        g.detail = detail;
        return g;
    };
    if (s.size() < kGrid30Size) return bad("section 3 is shorter than template 3.0");
    const std::uint32_t ni = be32(octet(s, 31)), nj = be32(octet(s, 35));
    if (ni == 0 || nj == 0 || ni > INT32_MAX || nj > INT32_MAX) return bad("Ni or Nj out of range");
    if (std::uint64_t{ni} * nj > kGrib2MaxCells) return bad("more cells than this reader takes");
    if (std::uint64_t{ni} * nj > static_cast<std::uint64_t>(readerMaxCells())) {
        g.damage = GRIB2_TOO_MANY_GRID_CELLS;
        g.detail = std::to_string(std::uint64_t{ni} * nj) + " cells, more than MIZOREL_MAX_CELLS (" +
                   std::to_string(readerMaxCells()) + ")";
        return g;
    }
    if (be32(octet(s, 7)) != std::uint64_t{ni} * nj) return bad("number of data points is not Ni x Nj");
    const std::uint32_t di = be32(octet(s, 64)), dj = be32(octet(s, 68));
    if (di > INT32_MAX || dj > INT32_MAX) return bad("Di or Dj missing or out of range");
    g.grid.nx = static_cast<std::int32_t>(ni);
    g.grid.ny = static_cast<std::int32_t>(nj);
    g.grid.lat0 = static_cast<std::int32_t>(signMagnitude32(octet(s, 47)));
    g.grid.lon0 = static_cast<std::int32_t>(signMagnitude32(octet(s, 51)));
    g.grid.dLon = static_cast<std::int32_t>(di);
    g.grid.dLat = static_cast<std::int32_t>(dj);
    ReaderEarth &earth = g.place.earth;
    earth.stated = true;
    earth.shape = *octet(s, 15);
    earth.radiusScale = *octet(s, 16);
    earth.radiusValue = be32(octet(s, 17));
    earth.majorScale = *octet(s, 21);
    earth.majorValue = be32(octet(s, 22));
    earth.minorScale = *octet(s, 26);
    earth.minorValue = be32(octet(s, 27));
    g.place.hasLastPoint = true;
    g.place.lat1 = static_cast<std::int32_t>(signMagnitude32(octet(s, 56)));
    g.place.lon1 = static_cast<std::int32_t>(signMagnitude32(octet(s, 60)));
    return g;
}

// Section 4 into the field: false when it cannot be read at all (the field
// is then left out).
bool readProduct(const std::vector<std::uint8_t> &s, const ReaderTime &reference,
                 std::int64_t referenceSeconds, std::uint8_t discipline, Grib2Field &field,
                 const char **why) {
    if (s.size() < 9) {
        *why = "section 4 is too short to name its template";
        return false;
    }
    ReaderPart &part = field.part;
    part.productTemplate = static_cast<std::uint16_t>(be16(octet(s, 8)));
    part.reference = reference;
    part.time = reference;
    part.quantity = ReaderQuantity::kOther;
    if (part.productTemplate != 0 && part.productTemplate != 8) return true;
    if (s.size() < kProduct40Size) {
        *why = "section 4 is shorter than its template";
        return false;
    }
    part.parameterCategory = *octet(s, 10);
    part.parameterNumber = *octet(s, 11);
    std::memcpy(field.facts.surfaces, octet(s, 23), kGrib2SurfaceOctets);
    if (discipline == 0 && part.parameterCategory == kMoistureCategory) {
        if (part.parameterNumber == kTotalPrecipitation) part.quantity = ReaderQuantity::kRainAmount;
        if (part.parameterNumber == kPrecipitationRate) part.quantity = ReaderQuantity::kRainRate;
    }
    const std::int64_t unit = secondsOfUnit(*octet(s, 18));
    std::int64_t seconds = referenceSeconds;
    if (unit == 0) {
        damageField(field, GRIB2_BAD_PRODUCT, "unit of time range " + std::to_string(*octet(s, 18)));
        field.timeKnown = false;
    } else {
        seconds += signMagnitude32(octet(s, 19)) * unit;
    }
    if (part.productTemplate == 8) {
        if (s.size() < kProduct48FixedSize ||
            s.size() < kProduct48FixedSize + kTimeRangeSize * std::size_t{*octet(s, 42)}) {
            damageField(field, GRIB2_BAD_PRODUCT, "section 4 is shorter than template 4.8");
            field.timeKnown = false;
        } else {
            const std::int64_t startSeconds = seconds;
            ReaderTime end;
            const bool endRead = readTime(octet(s, 35), &end, &seconds);
            if (!endRead) {
                damageField(field, GRIB2_BAD_PRODUCT, "end of the overall time interval is no date");
                field.timeKnown = false;
            }
            // The first time range (octet 42 the number of ranges; then 47
            // the statistical process, 48 the type of time increment, 49 the
            // unit of the range, 50-53 its length) is the interval a value
            // covers. Only a range of whole minutes in a unit of fixed length
            // is a stated interval, and for one range only where it is the
            // overall interval (forecast time to its end): a field that
            // contradicts itself states none.
            if (endRead && *octet(s, 42) >= 1) {
                const std::int64_t rangeUnit = secondsOfUnit(*octet(s, 49));
                const std::int64_t length = std::int64_t{be32(octet(s, 50))} * rangeUnit;
                const bool agrees = *octet(s, 42) > 1 || unit == 0 || length == seconds - startSeconds;
                if (rangeUnit != 0 && length > 0 && length % 60 == 0 && length / 60 <= INT32_MAX && agrees)
                    part.periodMinutes = static_cast<std::int32_t>(length / 60);
            }
        }
    }
    const std::int64_t minutes = (seconds - referenceSeconds) / 60;
    if (minutes < INT32_MIN || minutes > INT32_MAX) {
        damageField(field, GRIB2_BAD_PRODUCT, "forecast time out of range");
        field.timeKnown = false;
    } else {
        part.time = timeFromSeconds(seconds);
        part.forecastMinutes = static_cast<std::int32_t>(minutes);
    }
    return true;
}

// A decimal scale whose values a float cannot hold is damage: a level value
// that overflows to infinity, or non-zero level values that all underflow
// to 0 (the rule every front end makes values by).
void checkDecimalScale(Grib2Field &field) {
    bool anyNonZero = false, anyHeld = false;
    for (std::uint32_t k = 1; k <= field.nLevels; ++k) {
        const std::int16_t level = field.levels[k];
        if (level == 0) continue;
        anyNonZero = true;
        const float value = readerCellValue(level, field.part.decimalScale, ReaderValueRule{});
        if (std::isinf(value)) {
            damageField(field, GRIB2_BAD_DECIMAL_SCALE,
                        "decimal scale " + std::to_string(field.part.decimalScale) + " makes level " +
                            std::to_string(level) + " overflow");
            return;
        }
        anyHeld = anyHeld || value != 0.0f;
    }
    if (anyNonZero && !anyHeld)
        damageField(field, GRIB2_BAD_DECIMAL_SCALE,
                    "decimal scale " + std::to_string(field.part.decimalScale) +
                        " makes every non-zero level value 0");
}

// Packed data longer than its grid's cells can take is damage, found before
// it is read: each run of cells is one level and fewer digits than it has
// cells (the digits of its length less one), so even with a redundant digit
// a run takes at most two numbers a cell. A short stream claiming a huge
// grid is caught by its decode, which allocates nothing for the grid.
void checkDataSize(Grib2Field &field) {
    if (field.damage != GRIB2_OK || field.bits == 0) return;
    const std::uint64_t cells =
        static_cast<std::uint64_t>(field.grid.nx) * static_cast<std::uint64_t>(field.grid.ny);
    const std::uint64_t most = (2 * cells * field.bits + 7) / 8 + 1024;
    if (field.dataBytes > most)
        damageField(field, GRIB2_BAD_DATA_SECTION,
                    "section 7 holds " + std::to_string(field.dataBytes) + " bytes, more than " +
                        std::to_string(most) + " that " + std::to_string(cells) + " cells can take");
}

void readPacking(const std::vector<std::uint8_t> &s, Grib2Field &field) {
    if (s.size() < kPacking200FixedSize) {
        damageField(field, GRIB2_BAD_PACKING, "section 5 is shorter than template 5.200");
        return;
    }
    const std::uint64_t cells =
        static_cast<std::uint64_t>(field.grid.nx) * static_cast<std::uint64_t>(field.grid.ny);
    field.bits = *octet(s, 12);
    field.maxLevel = be16(octet(s, 13));
    field.nLevels = be16(octet(s, 15));
    field.part.decimalScale = signMagnitude8(*octet(s, 17));
    if (field.bits < 1 || field.bits > 16) {
        damageField(field, GRIB2_BAD_PACKING, "bits per value " + std::to_string(field.bits));
        return;
    }
    if (field.maxLevel >= (1u << field.bits) - 1) {
        damageField(field, GRIB2_BAD_PACKING, "largest level value leaves no run digit");
        return;
    }
    if (be32(octet(s, 6)) != cells) {
        damageField(field, GRIB2_BAD_PACKING, "number of points is not Ni x Nj");
        return;
    }
    if (field.nLevels > kMaxLevelValues) {
        damageField(field, GRIB2_TOO_MANY_LEVELS, std::to_string(field.nLevels) + " level values");
        return;
    }
    if (s.size() < kPacking200FixedSize + 2 * std::size_t{field.nLevels}) {
        damageField(field, GRIB2_BAD_PACKING, "section 5 is shorter than its level values");
        return;
    }
    field.levels[0] = kReaderMissing;
    for (std::uint32_t k = 1; k <= field.nLevels; ++k) {
        const std::uint32_t r = be16(octet(s, 18 + 2 * (k - 1)));
        if (r > INT16_MAX) {
            damageField(field, GRIB2_LEVEL_TOO_LARGE,
                        "level " + std::to_string(k) + " stands for " + std::to_string(r));
            return;
        }
        field.levels[k] = static_cast<std::int16_t>(r);
    }
    field.part.nLevels = static_cast<std::int32_t>(field.nLevels + 1);
    checkDecimalScale(field);
}

class Opener {
  public:
    // A negative size means that the length of the source is unknown; checks against the file's
    // end are then left to the reads themselves.
    Opener(Grib2File &file, std::int64_t size) : file_(file), size_(size) {}

    // 0, or the code that refuses the file. Each cut or broken message
    // whose break no field of it stands for, and each stretch of bytes that
    // is no message, becomes a damaged part of its own; reading resumes at
    // the next "GRIB" of edition 2.
    int run() {
        std::uint64_t at = 0;
        for (int message = 1;;) {
            std::uint8_t head[kSection0Size];
            if (!byteSourceSeek(file_.source, at)) return at == 0 ? GRIB2_READ_FAILED : GRIB2_OK;
            const std::size_t got = byteSourceRead(file_.source, head, sizeof head);
            if (got == 0 && at > 0) return GRIB2_OK;
            if (at > 0 && got >= 4 && got < sizeof head && std::memcmp(head, "GRIB", 4) == 0 &&
                (got < 8 || head[7] == 2)) {
                broken(message, at, "the file ends inside its section 0");
                return addUnread(message, at, static_cast<std::int64_t>(got), GRIB2_CUT_SHORT,
                                 "the file ends inside its section 0")
                           ? GRIB2_OK
                           : GRIB2_NO_MEMORY;
            }
            if (got < sizeof head || std::memcmp(head, "GRIB", 4) != 0 || head[7] != 2) {
                if (at == 0) return GRIB2_NOT_GRIB2;
                std::uint64_t next = 0;
                const bool found = findMessage(at + 1, &next);
                const std::int64_t bytes = found || size_ >= 0 ? static_cast<std::int64_t>(next - at) : -1;
                messageReport(file_.sink, MessageKind::kDiagnostic, kMsgTrailing,
                              static_cast<long long>(bytes), static_cast<long long>(at));
                if (!addUnread(0, at, bytes, GRIB2_NOT_A_MESSAGE, "no GRIB2 marker begins there"))
                    return GRIB2_NO_MEMORY;
                if (!found) return GRIB2_OK;
                at = next;
                continue;
            }
            const std::uint64_t total = be64(head + 8);
            const bool cut = size_ >= 0 && total > static_cast<std::uint64_t>(size_) - at;
            const bool totalSane = total >= kSection0Size + 4 && !cut;
            const std::uint64_t end =
                totalSane ? at + total : (size_ >= 0 ? static_cast<std::uint64_t>(size_) : UINT64_MAX);
            if (!totalSane) broken(message, at, "its total length does not fit the file");
            std::uint64_t ended = 0;
            const int code = readMessage(message, head[6], at, end, cut, &ended);
            if (code != GRIB2_OK) return code;
            ++message;
            if (totalSane) {
                at += total;
                continue;
            }
            // A total that does not fit: the message ends at its "7777", or
            // the next message is looked for.
            if (ended != 0) {
                at = ended;
                continue;
            }
            std::uint64_t next = 0;
            if (!findMessage(at + 4, &next)) return GRIB2_OK;
            at = next;
        }
    }

  private:
    void broken(int message, std::uint64_t at, const char *what) {
        messageReport(file_.sink, MessageKind::kDiagnostic, kMsgBrokenMessage, message,
                      static_cast<long long>(at), what);
    }

    // The offset of the first "GRIB" of edition 2 at or after from into
    // *next: true; or false, *next the offset where the bytes end.
    bool findMessage(std::uint64_t from, std::uint64_t *next) {
        constexpr std::size_t kChunk = 1 << 16, kKeep = 7;
        std::vector<std::uint8_t> buffer(kChunk + kKeep);
        std::size_t have = 0;       // bytes in buffer
        std::uint64_t base = from;  // the offset of buffer[0]
        if (!byteSourceSeek(file_.source, from)) {
            *next = from;
            return false;
        }
        for (;;) {
            const std::size_t got = byteSourceRead(file_.source, buffer.data() + have, kChunk);
            have += got;
            for (std::size_t k = 0; k + 8 <= have; ++k)
                if (buffer[k] == 'G' && std::memcmp(buffer.data() + k, "GRIB", 4) == 0 &&
                    buffer[k + 7] == 2) {
                    *next = base + k;
                    return true;
                }
            if (got == 0) {
                *next = base + have;
                return false;
            }
            const std::size_t keep = have < kKeep ? have : kKeep;
            std::memmove(buffer.data(), buffer.data() + (have - keep), keep);
            base += have - keep;
            have = keep;
        }
    }

    // A damaged part for bytes that hold no field: a message (from 1) cut or
    // broken before its next field, or (message 0) bytes that are no message.
    // Unread bytes right after other unread bytes (broken messages one after
    // the other, bytes between them) join the part before, so that hostile
    // bytes cost no more parts than fields would; a cut at the end is told
    // apart.
    bool addUnread(int message, std::uint64_t at, std::int64_t bytes, int code, const char *detail) {
        if (code != GRIB2_CUT_SHORT && !file_.fields.empty() && file_.fields.back().fieldInMessage == 0 &&
            file_.fields.back().damage != GRIB2_CUT_SHORT) {
            Grib2Field &before = file_.fields.back();
            before.unreadBytes = bytes < 0 || before.unreadBytes < 0
                                     ? -1
                                     : static_cast<std::int64_t>(at - before.unreadOffset) + bytes;
            return true;
        }
        Grib2Field part;
        part.message = message;
        part.unreadOffset = at;
        part.unreadBytes = bytes;
        part.timeKnown = false;
        part.ownGrid = false;
        damageField(part, code, detail);
        try {
            file_.fields.push_back(std::move(part));
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    // Reads the section of `length` octets at `at` whole.
    bool readSection(std::uint64_t at, std::uint32_t length, std::vector<std::uint8_t> &into) {
        // `length` comes from the file, but the caller has already held it to kMaxReadSection. A
        // failed allocation gives the same false as a failed read.
        try {
            into.resize(length);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return byteSourceSeek(file_.source, at) && byteSourceReadExactly(file_.source, into.data(), length);
    }

    // The sections of one message from section 0 at `start` to `end`: 0, or
    // the code that refuses the file. *ended is the offset after its "7777",
    // or 0 when the message breaks off first (cut: the file ends before the
    // message's total length).
    int readMessage(int message, std::uint8_t discipline, std::uint64_t start, std::uint64_t end, bool cut,
                    std::uint64_t *ended) {
        std::uint64_t at = start + kSection0Size;
        GridState grid;
        ReaderTime reference;
        std::int64_t referenceSeconds = 0;
        Grib2Field *field = nullptr;  // the field being read, until its section 7
        bool fieldListed = false;     // field is listed (not left out)
        int expect = 1;  // the section that must come next: 1, then 2 to 4 (3 or 4 after 2), 5, 6, 7
        int fieldInMessage = 0;
        std::vector<std::uint8_t> s;
        // A break: the field being read stands for it, or else a part of
        // its own does.
        auto stopMessage = [&](const char *what) {
            broken(message, at, what);
            const int code = cut ? GRIB2_CUT_SHORT : GRIB2_BROKEN_MESSAGE;
            if (field != nullptr && fieldListed) {
                if (field->damage == GRIB2_OK)
                    damageField(*field, cut ? GRIB2_CUT_SHORT : GRIB2_BAD_DATA_SECTION,
                                std::string("the message ends before its section 7: ") + what);
                field = nullptr;
                return GRIB2_OK;
            }
            field = nullptr;
            const std::int64_t bytes = end == UINT64_MAX ? -1 : static_cast<std::int64_t>(end - start);
            return addUnread(message, start, bytes, code, what) ? GRIB2_OK : GRIB2_NO_MEMORY;
        };
        for (;;) {
            std::uint8_t sh[kSectionHeadSize];
            if (end - at < 4) return stopMessage("it ends before its section 8");
            if (!byteSourceSeek(file_.source, at) || !byteSourceReadExactly(file_.source, sh, 4))
                return stopMessage("the file ends inside it");
            if (std::memcmp(sh, "7777", 4) == 0) {
                if (expect != 2 && expect != 8)
                    return stopMessage("section 8 comes before a field's section 7");
                *ended = at + 4;
                return GRIB2_OK;
            }
            const std::uint32_t length = be32(sh);
            if (length < kSectionHeadSize || length > end - at)
                return stopMessage("a section length does not fit it");
            if (!byteSourceReadExactly(file_.source, sh + 4, 1))
                return stopMessage("the file ends inside it");
            const int number = sh[4];
            const bool inOrder = number == expect || (expect == 2 && number >= 2 && number <= 4) ||
                                 (expect == 8 && number >= 2 && number <= 4) || (expect == 3 && number == 4);
            if (!inOrder) return stopMessage("its sections are out of order");
            if (number == 2 || number == 7) {
                if (number == 7) {
                    field->dataOffset = at + kSectionHeadSize;
                    field->dataBytes = length - kSectionHeadSize;
                    if (field->dataBytes == 0)
                        damageField(*field, GRIB2_BAD_DATA_SECTION, "section 7 holds no data");
                    checkDataSize(*field);
                    field = nullptr;
                    expect = 8;
                } else {
                    expect = 3;
                }
                at += length;
                continue;
            }
            if (length > kMaxReadSection) return stopMessage("a section is longer than this reader takes");
            if (!readSection(at, length, s)) return stopMessage("the file ends inside it");
            char holds[48] = {};
            if (unsupportedIn(s.data(), s.size(), holds, sizeof holds)) {
                messageReport(file_.sink, MessageKind::kDiagnostic, kMsgUnsupported, message, holds);
                return GRIB2_UNSUPPORTED;
            }
            switch (number) {
                case 1:
                    if (s.size() < 21 || !readTime(octet(s, 13), &reference, &referenceSeconds))
                        return stopMessage("its section 1 holds no reference time");
                    expect = 2;
                    break;
                case 3:
                    grid = readGrid(s);
                    expect = 4;
                    break;
                case 4: {
                    ++fieldInMessage;
                    Grib2Field next;
                    next.message = message;
                    next.fieldInMessage = fieldInMessage;
                    const char *why = "";
                    if (!readProduct(s, reference, referenceSeconds, discipline, next, &why)) {
                        messageReport(file_.sink, MessageKind::kDiagnostic, kMsgUnlistedField, message,
                                      fieldInMessage, why);
                        // The rest of the field is passed over: sections 5 to 7 still come.
                        expect = 5;
                        try {
                            skipped_.emplace_back();
                        } catch (const std::bad_alloc &) {
                            return GRIB2_NO_MEMORY;
                        }
                        field = &skipped_.back();
                        fieldListed = false;
                        break;
                    }
                    if (next.part.productTemplate != 0 && next.part.productTemplate != 8)
                        messageReport(file_.sink, MessageKind::kDiagnostic, kMsgOtherProduct, message,
                                      fieldInMessage, static_cast<int>(next.part.productTemplate));
                    if (!grid.present)
                        damageField(next, GRIB2_BAD_GRID, "no section 3 comes before it");
                    else if (grid.damage != GRIB2_OK)
                        damageField(next, grid.damage, grid.detail);
                    else {
                        next.grid = grid.grid;
                        next.place = grid.place;
                        next.facts.gridKnown = true;
                        next.facts.grid = grid.grid;
                    }
                    next.facts.discipline = discipline;
                    try {
                        file_.fields.push_back(std::move(next));
                    } catch (const std::bad_alloc &) {
                        return GRIB2_NO_MEMORY;
                    }
                    field = &file_.fields.back();
                    fieldListed = true;
                    expect = 5;
                    break;
                }
                case 5:
                    if (field->damage == GRIB2_OK) readPacking(s, *field);
                    expect = 6;
                    break;
                case 6:
                    if (s.size() < 6) damageField(*field, GRIB2_BAD_BITMAP_SECTION, "section 6 is too short");
                    expect = 7;
                    break;
                default:
                    return stopMessage("it holds a section of unknown number");
            }
            at += length;
        }
    }

    Grib2File &file_;
    std::int64_t size_;
    std::vector<Grib2Field> skipped_;  // fields left out, read to their end
};

// The one place where a caller's index is checked; null stands for a missing file as well as for
// an index out of range.
const Grib2Field *fieldAt(const Grib2File *file, std::int32_t index) {
    if (file == nullptr || index < 0 || static_cast<std::size_t>(index) >= file->fields.size())
        return nullptr;
    return &file->fields[static_cast<std::size_t>(index)];
}

void reportRefusal(Grib2File *file, const Grib2Field &field, int code, const std::string &detail) {
    if (field.fieldInMessage == 0 && field.message == 0) {
        messageReport(file->sink, MessageKind::kDiagnostic, kMsgUnreadBytes,
                      static_cast<long long>(field.unreadBytes), static_cast<long long>(field.unreadOffset),
                      (std::string(grib2ResultText(code)) + " (" + detail + ")").c_str());
        return;
    }
    if (field.fieldInMessage == 0) {
        messageReport(file->sink, MessageKind::kDiagnostic, kMsgMessageRefused, field.message,
                      static_cast<long long>(field.unreadOffset), grib2ResultText(code), detail.c_str());
        return;
    }
    messageReport(file->sink, MessageKind::kDiagnostic, kMsgFieldRefused, field.message, field.fieldInMessage,
                  grib2ResultText(code), detail.c_str());
}

// Checks the field and reads its packed data: 0 or the code, reported.
int loadField(Grib2File *file, const Grib2Field &field, Grib2Packing *packing) {
    if (field.damage != GRIB2_OK) {
        reportRefusal(file, field, field.damage, field.damageDetail);
        return field.damage;
    }
    const std::size_t bytes = static_cast<std::size_t>(field.dataBytes);
    try {
        // The buffer is reused between decodes, and resizing may move it, so a packing filled
        // earlier no longer holds after the next call.
        file->data.resize(bytes + kGrib2UnpackPadding);
    } catch (const std::bad_alloc &) {
        reportRefusal(file, field, GRIB2_NO_MEMORY,
                      std::to_string(field.dataBytes) + " bytes of packed data");
        return GRIB2_NO_MEMORY;
    }
    if (!byteSourceSeek(file->source, field.dataOffset) ||
        !byteSourceReadExactly(file->source, file->data.data(), bytes)) {
        reportRefusal(
            file, field, GRIB2_TRUNCATED,
            std::to_string(field.dataBytes) + " bytes at offset " + std::to_string(field.dataOffset));
        return GRIB2_TRUNCATED;
    }
    // Cleared on each call, as the buffer may still hold octets of a larger field decoded before.
    // The padding is not counted in the packing's size.
    std::memset(file->data.data() + bytes, 0, kGrib2UnpackPadding);
    *packing = Grib2Packing{file->data.data(), bytes,         field.bits,   field.maxLevel,
                            field.nLevels,     field.grid.nx, field.grid.ny};
    return GRIB2_OK;
}

// Hands the code back unchanged, so a caller can return the result directly; success reports
// nothing.
int reportStop(Grib2File *file, const Grib2Field &field, int code, const Grib2UnpackStop &stop) {
    if (code == GRIB2_OK) return code;
    reportRefusal(file, field, code,
                  "number " + std::to_string(stop.number) + " (" + std::to_string(stop.value) + ") after " +
                      std::to_string(stop.cells) + " cells of " +
                      std::to_string(static_cast<std::uint64_t>(field.grid.nx) *
                                     static_cast<std::uint64_t>(field.grid.ny)));
    return code;
}

// A damaged part is described as its nearest sound neighbour before it
// (else after it), so that front ends place it among the others as one
// series of one grid and quantity: a part that is no field takes the whole
// description (its time is unknown), a damaged field all but its time and
// attribute (grid, quantity, parameter, decimal scale, levels). Its decode is
// refused with its own damage. Without a sound field, a damaged part takes
// the grid of the nearest part that has one.
void describeUnread(std::vector<Grib2Field> &fields) {
    const std::size_t n = fields.size();
    auto hasGrid = [](const Grib2Field &f) { return f.ownGrid && f.grid.nx > 0 && f.grid.ny > 0; };
    auto sound = [](const Grib2Field &f) { return f.damage == GRIB2_OK; };
    auto nearest = [&](std::size_t i, auto &&fits) -> const Grib2Field * {
        for (std::size_t k = i; k-- > 0;)
            if (fits(fields[k])) return &fields[k];
        for (std::size_t k = i + 1; k < n; ++k)
            if (fits(fields[k])) return &fields[k];
        return nullptr;
    };
    for (std::size_t i = 0; i < n; ++i) {
        Grib2Field &f = fields[i];
        if (f.damage == GRIB2_OK) continue;
        if (const Grib2Field *from = nearest(i, sound)) {
            f.ownGrid = false;
            f.grid = from->grid;
            if (f.fieldInMessage == 0) {
                f.part = from->part;
            } else {
                ReaderPart &p = f.part;
                p.quantity = from->part.quantity;
                p.decimalScale = from->part.decimalScale;
                p.nLevels = from->part.nLevels;
                p.parameterCategory = from->part.parameterCategory;
                p.parameterNumber = from->part.parameterNumber;
                p.productTemplate = from->part.productTemplate;
            }
            f.levels = from->levels;
        } else if (!hasGrid(f)) {
            f.ownGrid = false;
            if (const Grib2Field *gridded = nearest(i, hasGrid)) f.grid = gridded->grid;
        }
    }
}

}  // namespace

namespace {

// A file over source with the index given, or null (source closed) when
// memory runs out.
Grib2File *newFile(ByteSource source, const MessageSink &sink, std::shared_ptr<Grib2Index> index) {
    Grib2File *file = nullptr;
    try {
        if (!index) index = std::make_shared<Grib2Index>();
        file = new Grib2File(std::move(index));
    } catch (const std::bad_alloc &) {
        byteSourceClose(source);
        return nullptr;
    }
    file->source = source;
    file->sink = sink;
    return file;
}

}  // namespace

int grib2Open(ByteSource source, const MessageSink &sink, Grib2File **file) {
    *file = nullptr;
    Grib2File *opened = newFile(source, sink, nullptr);
    if (opened == nullptr) return GRIB2_NO_MEMORY;
    int code = GRIB2_OK;
    try {
        Opener opener(*opened, byteSourceSize(opened->source));
        code = opener.run();
    } catch (const std::bad_alloc &) {
        code = GRIB2_NO_MEMORY;
    }
    // Parts that stand for no field alone (a file cut inside its first
    // field): the file holds nothing to read.
    bool anyField = false;
    for (const Grib2Field &f : opened->fields) anyField = anyField || f.fieldInMessage > 0;
    if (code == GRIB2_OK && !anyField) {
        messageReport(sink, MessageKind::kDiagnostic, kMsgNoFields, grib2ResultText(GRIB2_NO_FIELDS));
        code = GRIB2_NO_FIELDS;
    }
    if (code != GRIB2_OK) {
        grib2Close(opened);
        return code;
    }
    describeUnread(opened->fields);
    // Every field too large to read: the file is refused before any front
    // end allocates for it.
    bool anyCells = false;
    const Grib2Field *tooLarge = nullptr;
    for (const Grib2Field &f : opened->fields) {
        anyCells = anyCells || (f.grid.nx > 0 && f.grid.ny > 0);
        if (f.damage == GRIB2_TOO_MANY_GRID_CELLS && tooLarge == nullptr) tooLarge = &f;
    }
    if (!anyCells && tooLarge != nullptr) {
        messageReport(sink, MessageKind::kDiagnostic, kMsgTooManyCells, tooLarge->message,
                      tooLarge->fieldInMessage, tooLarge->damageDetail.c_str());
        grib2Close(opened);
        return GRIB2_TOO_MANY_GRID_CELLS;
    }
    // Held as tightly as read: the index is most of an open file's memory.
    try {
        opened->fields.shrink_to_fit();
    } catch (const std::bad_alloc &) {
    }
    for (Grib2Field &f : opened->fields) f.part.levels = f.levels.data();
    *file = opened;
    return GRIB2_OK;
}

int grib2OpenSibling(const Grib2File *from, ByteSource source, const MessageSink &sink, Grib2File **file) {
    *file = newFile(source, sink, from->index);
    return *file != nullptr ? GRIB2_OK : GRIB2_NO_MEMORY;
}

void grib2Close(Grib2File *file) {
    if (file == nullptr) return;
    byteSourceClose(file->source);
    delete file;
}

std::int32_t grib2PartCount(const Grib2File *file) {
    return file == nullptr ? 0 : static_cast<std::int32_t>(file->fields.size());
}

const ReaderPart &grib2Part(const Grib2File *file, std::int32_t index) { return fieldAt(file, index)->part; }
const ReaderGrid &grib2Grid(const Grib2File *file, std::int32_t index) { return fieldAt(file, index)->grid; }
const ReaderGridPlace &grib2GridPlace(const Grib2File *file, std::int32_t index) {
    return fieldAt(file, index)->place;
}
const Grib2PartFacts &grib2PartFacts(const Grib2File *file, std::int32_t index) {
    return fieldAt(file, index)->facts;
}
int grib2PartDamage(const Grib2File *file, std::int32_t index) { return fieldAt(file, index)->damage; }
bool grib2PartTimeKnown(const Grib2File *file, std::int32_t index) { return fieldAt(file, index)->timeKnown; }

int grib2DecodeWindow(Grib2File *file, std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                      std::ptrdiff_t rowStride) {
    const Grib2Field *field = fieldAt(file, index);
    if (field == nullptr) return GRIB2_BAD_INDEX;
    if (field->damage != GRIB2_OK) {
        reportRefusal(file, *field, field->damage, field->damageDetail);
        return field->damage;
    }
    const ReaderGrid &g = field->grid;
    if (window.rowBegin < 0 || window.rowCount < 0 || window.colBegin < 0 || window.colCount < 0 ||
        std::int64_t{window.rowBegin} + window.rowCount > g.ny ||
        std::int64_t{window.colBegin} + window.colCount > g.nx)
        return GRIB2_BAD_WINDOW;
    Grib2Packing packing{};
    if (const int code = loadField(file, *field, &packing)) return code;
    Grib2UnpackStop stop;
    const int code = grib2UnpackWindow(packing, field->levels.data(), window, out, rowStride, &stop);
    return reportStop(file, *field, code, stop);
}

// Hands the runs to the callback without going through the level values; unlike grib2DecodeWindow
// it does not pass the field's table to the unpacker.
int grib2DecodeRuns(Grib2File *file, std::int32_t index, ReaderRunsFunction runs, void *context) {
    const Grib2Field *field = fieldAt(file, index);
    if (field == nullptr) return GRIB2_BAD_INDEX;
    Grib2Packing packing{};
    if (const int code = loadField(file, *field, &packing)) return code;
    Grib2UnpackStop stop;
    const int code = grib2UnpackRuns(packing, runs, context, &stop);
    return reportStop(file, *field, code, stop);
}

int grib2DecodeCells(Grib2File *file, std::int32_t index, const ReaderCellSpan *spans, std::size_t count,
                     std::int16_t *out) {
    const Grib2Field *field = fieldAt(file, index);
    if (field == nullptr) return GRIB2_BAD_INDEX;
    Grib2Packing packing{};
    if (const int code = loadField(file, *field, &packing)) return code;
    // Each level index's cell value, as the runs' consumers of Reader.h map it.
    std::int16_t values[kMaxLevelValues + 1];
    for (std::int32_t k = 0; k <= static_cast<std::int32_t>(kMaxLevelValues); ++k)
        values[k] = k < field->part.nLevels && field->levels[static_cast<std::size_t>(k)] >= 0
                        ? field->levels[static_cast<std::size_t>(k)]
                        : kReaderMissing;
    Grib2UnpackStop stop;
    const int code = grib2UnpackCells(packing, values, spans, count, out, &stop);
    return reportStop(file, *field, code, stop);
}

const char *grib2ResultText(int code) {
    switch (code) {
        case GRIB2_OK:
            return "success";
        case GRIB2_NOT_GRIB2:
            return "not a GRIB edition 2 file";
        case GRIB2_UNSUPPORTED:
            return "a GRIB2 file with templates this reader does not read";
        case GRIB2_NO_FIELDS:
            return "no field of the GRIB2 file can be read";
        case GRIB2_READ_FAILED:
            return "the GRIB2 file cannot be read";
        case GRIB2_NO_MEMORY:
            return "out of memory";
        case GRIB2_BAD_INDEX:
            return "no field of that index";
        case GRIB2_BAD_WINDOW:
            return "a window outside the field's grid";
        case GRIB2_BAD_GRID:
            return "the field's grid section is damaged";
        case GRIB2_BAD_PRODUCT:
            return "the field's product section is damaged";
        case GRIB2_BAD_PACKING:
            return "the field's data representation section is damaged";
        case GRIB2_BAD_BITMAP_SECTION:
            return "the field's bit-map section is damaged";
        case GRIB2_BAD_DATA_SECTION:
            return "the field's data section is damaged or missing";
        case GRIB2_TOO_MANY_LEVELS:
            return "more than 255 level values";
        case GRIB2_LEVEL_TOO_LARGE:
            return "a representative value above 32767";
        case GRIB2_TRUNCATED:
            return "the file ends inside the field's packed data";
        case GRIB2_STARTS_WITH_DIGIT:
            return "the packed data begins with a run digit";
        case GRIB2_BAD_LEVEL:
            return "a level above the number of level values";
        case GRIB2_TOO_MANY_CELLS:
            return "the packed data describes more cells than the grid has";
        case GRIB2_TOO_FEW_CELLS:
            return "the packed data describes fewer cells than the grid has";
        case GRIB2_CUT_SHORT:
            return "the file ends inside this message (cut short)";
        case GRIB2_NOT_A_MESSAGE:
            return "bytes between messages that are not a GRIB2 message";
        case GRIB2_BROKEN_MESSAGE:
            return "a message whose sections cannot be followed to its end";
        case GRIB2_TOO_MANY_GRID_CELLS:
            return "a grid of more cells than MIZOREL_MAX_CELLS allows";
        case GRIB2_BAD_DECIMAL_SCALE:
            return "a decimal scale whose values a float cannot hold";
        default:
            return "unknown result";
    }
}

bool grib2ResultIsKnown(int code) { return std::strcmp(grib2ResultText(code), "unknown result") != 0; }

// Judges a file from its first n octets without a source. Undecided means that more octets could
// settle it; the caller may ask again with a longer beginning.
Grib2IdentifyResult grib2Identify(const std::uint8_t *bytes, std::size_t n) {
    Grib2IdentifyResult result;
    static const std::uint8_t kMagic[4] = {'G', 'R', 'I', 'B'};
    // Compares only what is there, so "GR" is still possible and gives undecided below, as do no
    // octets at all.
    if (std::memcmp(bytes, kMagic, n < 4 ? n : 4) != 0) return result;
    if (n < 8) {
        result.identity = Grib2Identity::kUndecided;
        return result;
    }
    if (bytes[7] != 2) return result;
    result.identity = Grib2Identity::kUndecided;
    // The first field's sections, as far as the bytes reach.
    std::size_t at = kSection0Size;
    while (at + kSectionHeadSize <= n) {
        const std::uint32_t length = be32(bytes + at);
        if (length < kSectionHeadSize) return result;
        // A section may reach past the octets at hand; unsupportedIn gets only those that are
        // there.
        const std::size_t have = n - at < length ? n - at : length;
        if (unsupportedIn(bytes + at, have, result.holds, sizeof result.holds)) {
            result.identity = Grib2Identity::kOther;
            return result;
        }
        const std::uint8_t number = bytes[at + 4];
        // Sections 3 and 6 are judged whole; section 5's template number
        // decides once it is there, and section 7 ends the first field.
        if ((number == 3 || number == 6) && have < length) return result;
        // The template number is in octets 10 and 11; with fewer, unsupportedIn had nothing to
        // object to, which proves nothing yet.
        if (number == 5 && have < 11) return result;
        // The first field got as far as its data without an objection. Later fields are not looked
        // at, so opening may still refuse the file.
        if (number == 7) {
            result.identity = Grib2Identity::kReadable;
            return result;
        }
        if (length > n - at) return result;
        at += length;
    }
    return result;
}
