#include "Geometry.h"

#include <algorithm>
#include <cmath>

#include "NumberFormat.h"

namespace {

constexpr double kMicroPerDegree = 1000000.0;
constexpr std::int64_t kNanoPerMicro = 1000;

// Floor and ceiling of a / b for b > 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

std::int64_t clampNano(std::int64_t nano) {
    return std::max(-kGeometryMaxNano, std::min(nano, kGeometryMaxNano));
}

// One axis of a grid, in micro-degrees: cell i is centred at first + i * step.
struct Axis {
    std::int64_t first, step;
    std::int32_t count;
};

Axis rowAxis(const ReaderGrid &grid) { return Axis{grid.lat0, -std::int64_t{grid.dLat}, grid.ny}; }
Axis columnAxis(const ReaderGrid &grid) { return Axis{grid.lon0, grid.dLon, grid.nx}; }

// Centres beyond this (about 2.3e12 degrees, only in a damaged head) are
// taken as on it: doubled, with a spacing added, they still fit 64 bits.
constexpr std::int64_t kMaxCentreMicro = std::int64_t{1} << 61;

// The low and high outer edges of an axis in half micro-degrees, exact.
void outerEdges(const Axis &axis, std::int64_t *low, std::int64_t *high) {
    const std::int64_t lastIndex = axis.count > 0 ? axis.count - 1 : 0;
    const std::int64_t last =
        std::max(-kMaxCentreMicro, std::min(axis.first + lastIndex * axis.step, kMaxCentreMicro));
    const std::int64_t spacing = axis.step < 0 ? -axis.step : axis.step;
    *low = 2 * std::min(axis.first, last) - spacing;
    *high = 2 * std::max(axis.first, last) + spacing;
}

double halfMicroDegrees(std::int64_t halfMicro) {
    return static_cast<double>(halfMicro) / (2 * kMicroPerDegree);
}

// Index of the cell along an axis that holds position p (nano-degrees), on
// an edge the cell towards `increasing` (east, or south when p is a negated
// latitude) winning. -1 or count when p lies beyond the ends.
std::int64_t locate(std::int64_t p, std::int64_t first, std::int64_t step, std::int32_t count,
                    bool increasing) {
    if (step == 0) return p == first && count > 0 ? 0 : -1;
    // Along the index direction: offset from the first centre, and the
    // spacing as a positive number.
    const std::int64_t sign = step > 0 ? 1 : -1;
    const std::int64_t offset = (p - first) * sign, spacing = step * sign;
    // The cell with the higher index wins an edge when indices grow towards
    // the winning side, the lower one otherwise.
    const bool higherWins = (sign > 0) == increasing;
    const std::int64_t index =
        higherWins ? floorDiv(2 * offset + spacing, 2 * spacing) : ceilDiv(2 * offset - spacing, 2 * spacing);
    return std::max<std::int64_t>(-1, std::min<std::int64_t>(index, count));
}

// The row holding latitude lat and the column holding longitude lon, or -1
// (or the count) beyond the grid. Latitudes are negated: the winning side is
// the south, where latitude decreases.
std::int64_t rowAt(const ReaderGrid &grid, std::int64_t lat) {
    return locate(-lat, -std::int64_t{grid.lat0} * kNanoPerMicro, std::int64_t{grid.dLat} * kNanoPerMicro,
                  grid.ny, true);
}
std::int64_t columnAt(const ReaderGrid &grid, std::int64_t lon) {
    return locate(lon, std::int64_t{grid.lon0} * kNanoPerMicro, std::int64_t{grid.dLon} * kNanoPerMicro,
                  grid.nx, true);
}

// The first and last index whose centre lies within low to high (nano-
// degrees, both included); last < first when none does.
struct IndexRange {
    std::int64_t first, last;
    bool empty() const { return last < first; }
};

IndexRange centresWithin(const Axis &axis, std::int64_t low, std::int64_t high) {
    // Centres are whole micro-degrees.
    const std::int64_t lowMicro = ceilDiv(low, kNanoPerMicro), highMicro = floorDiv(high, kNanoPerMicro);
    IndexRange range{0, -1};
    if (axis.count <= 0 || lowMicro > highMicro) return range;
    if (axis.step == 0) {
        if (axis.first >= lowMicro && axis.first <= highMicro) range = IndexRange{0, axis.count - 1};
        return range;
    }
    // low <= first + i * step <= high, solved for i.
    if (axis.step > 0)
        range = IndexRange{ceilDiv(lowMicro - axis.first, axis.step),
                           floorDiv(highMicro - axis.first, axis.step)};
    else
        range = IndexRange{ceilDiv(axis.first - highMicro, -axis.step),
                           floorDiv(axis.first - lowMicro, -axis.step)};
    range.first = std::max<std::int64_t>(range.first, 0);
    range.last = std::min<std::int64_t>(range.last, axis.count - 1);
    return range;
}

// The window's begin and count along one axis.
void setAxis(const IndexRange &range, std::int32_t *begin, std::int32_t *count) {
    *begin = static_cast<std::int32_t>(range.first);
    *count = static_cast<std::int32_t>(range.last - range.first + 1);
}

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::int32_t daysInMonth(std::int64_t year, std::int32_t month) {
    static constexpr std::int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, by
// counting in 400-year eras of 146097 days from a year that begins in March.
std::int64_t daysFromCivil(std::int64_t year, std::int32_t month, std::int32_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t yearOfEra = year - era * 400;  // 0 to 399
    const std::int64_t dayOfYear =
        (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // from 1 March
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;  // 719468: 0000-03-01 to 1970-01-01
}

}  // namespace

ReaderGrid geometryGridOf(const RapFileInfo &info) {
    ReaderGrid grid;
    grid.lat0 = info.lat0;
    grid.lon0 = info.lon0;
    grid.dLat = info.dLat;
    grid.dLon = info.dLon;
    grid.nx = info.nx;
    grid.ny = info.ny;
    return grid;
}

double geometryRowLatitude(const ReaderGrid &grid, std::int32_t row) {
    return (row * (grid.dLat / -kMicroPerDegree)) + (grid.lat0 / kMicroPerDegree);
}

double geometryColumnLongitude(const ReaderGrid &grid, std::int32_t column) {
    const double first = grid.lon0 / kMicroPerDegree;
    if (column == 0) return first;
    return (column * (grid.dLon / kMicroPerDegree)) + first;
}

std::int64_t geometryRowCentre(const ReaderGrid &grid, std::int64_t row) {
    return grid.lat0 - row * grid.dLat;
}

std::int64_t geometryColumnCentre(const ReaderGrid &grid, std::int64_t column) {
    return grid.lon0 + column * grid.dLon;
}

double geometryDegrees(std::int64_t microDegrees) {
    return static_cast<double>(microDegrees) / kMicroPerDegree;
}

GeometryEdges geometryOuterEdges(const ReaderGrid &grid) {
    std::int64_t south, north, west, east;
    outerEdges(rowAxis(grid), &south, &north);
    outerEdges(columnAxis(grid), &west, &east);
    return GeometryEdges{halfMicroDegrees(north), halfMicroDegrees(south), halfMicroDegrees(west),
                         halfMicroDegrees(east)};
}

void geometryGeoTransform(const ReaderGrid &grid, double transform[kGeoTransformValues]) {
    // The first centre moved back by half a spacing along each axis.
    transform[0] = halfMicroDegrees(2 * std::int64_t{grid.lon0} - grid.dLon);
    transform[1] = grid.dLon / kMicroPerDegree;
    transform[2] = 0.0;
    transform[3] = halfMicroDegrees(2 * std::int64_t{grid.lat0} + grid.dLat);
    transform[4] = 0.0;
    transform[5] = grid.dLat / -kMicroPerDegree;
}

bool geometryNanoDegrees(double degrees, std::int64_t *nano) {
    if (!std::isfinite(degrees) || degrees < -360 || degrees > 360) return false;
    *nano = std::llround(degrees * 1e9);
    return true;
}

GeometryCell geometryCellAt(const ReaderGrid &grid, std::int64_t lat, std::int64_t lon) {
    GeometryCell cell{0, 0, false};
    if (grid.nx <= 0 || grid.ny <= 0) return cell;
    if (lat < -kGeometryMaxNano || lat > kGeometryMaxNano || lon < -kGeometryMaxNano ||
        lon > kGeometryMaxNano)
        return cell;
    const std::int64_t row = rowAt(grid, lat), column = columnAt(grid, lon);
    if (row < 0 || row >= grid.ny || column < 0 || column >= grid.nx) return cell;
    return GeometryCell{static_cast<std::int32_t>(row), static_cast<std::int32_t>(column), true};
}

GeometryBoxWindow geometryWindowOfBox(const ReaderGrid &grid, const GeometryBox &box) {
    GeometryBoxWindow result{ReaderWindow{}, true, false};
    if (grid.nx <= 0 || grid.ny <= 0) return result;
    const GeometryBox b{clampNano(box.south), clampNano(box.west), clampNano(box.north), clampNano(box.east)};
    IndexRange rows = centresWithin(rowAxis(grid), b.south, b.north);
    IndexRange columns = centresWithin(columnAxis(grid), b.west, b.east);
    // A box between two centres takes the cell holding its centre, as a
    // window of one pixel does in GDAL.
    if (rows.empty()) {
        const std::int64_t row = rowAt(grid, (b.south + b.north) / 2);
        if (row >= 0 && row < grid.ny) rows = IndexRange{row, row};
    }
    if (columns.empty()) {
        const std::int64_t column = columnAt(grid, (b.west + b.east) / 2);
        if (column >= 0 && column < grid.nx) columns = IndexRange{column, column};
    }
    if (rows.empty() || columns.empty()) return result;
    setAxis(rows, &result.window.rowBegin, &result.window.rowCount);
    setAxis(columns, &result.window.colBegin, &result.window.colCount);
    result.misses = false;
    std::int64_t south, north, west, east;  // half micro-degrees
    outerEdges(rowAxis(grid), &south, &north);
    outerEdges(columnAxis(grid), &west, &east);
    // Compared in half micro-degrees (500 nano-degrees), rounding outwards:
    // a box edge a nano-degree past a grid edge reaches beyond it.
    constexpr std::int64_t kNanoPerHalfMicro = kNanoPerMicro / 2;
    result.clipped = floorDiv(b.south, kNanoPerHalfMicro) < south ||
                     ceilDiv(b.north, kNanoPerHalfMicro) > north ||
                     floorDiv(b.west, kNanoPerHalfMicro) < west || ceilDiv(b.east, kNanoPerHalfMicro) > east;
    return result;
}

ReaderTime geometryTimeOf(const DataPartEntry &entry) {
    ReaderTime time;
    time.year = entry.year;
    time.month = entry.month;
    time.day = entry.day;
    time.hour = entry.hour;
    time.minute = entry.minute;
    return time;
}

char *geometryIsoTime(char *out, const ReaderTime &time) {
    out = formatIntMinDigits(out, time.year, 4);
    *out++ = '-';
    out = formatIntMinDigits(out, time.month, 2);
    *out++ = '-';
    out = formatIntMinDigits(out, time.day, 2);
    *out++ = 'T';
    out = formatIntMinDigits(out, time.hour, 2);
    *out++ = ':';
    out = formatIntMinDigits(out, time.minute, 2);
    if (time.second != 0) {
        *out++ = ':';
        out = formatIntMinDigits(out, time.second, 2);
    }
    if (time.utc) *out++ = 'Z';
    return out;
}

GeometryMinutes geometryMinutesSince1970(const ReaderTime &time) {
    const bool valid = time.month >= 1 && time.month <= 12 && time.day >= 1 &&
                       time.day <= daysInMonth(time.year, time.month) && time.hour >= 0 && time.hour < 24 &&
                       time.minute >= 0 && time.minute < 60 && time.second >= 0 && time.second < 60;
    if (!valid) return GeometryMinutes{0, false};
    const std::int64_t days = daysFromCivil(time.year, time.month, time.day);
    return GeometryMinutes{days * 1440 + time.hour * 60 + time.minute, true};
}

char *formatIsoTimeStamp(char *out, const DataPartEntry &entry) {
    return geometryIsoTime(out, geometryTimeOf(entry));
}
