// Grid geometry and part times: the coordinates the grid CSV writes, the
// outer edges and the geotransform, which cell holds a point and which cells
// a box takes, and the ISO text and minute count of a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>

#include "Geometry.h"
#include "NumberFormat.h"
#include "TestSupport.h"

namespace {

using testsupport::makeTime;

ReaderGrid makeGrid(std::int32_t lat0, std::int32_t lon0, std::int32_t dLat, std::int32_t dLon,
                    std::int32_t nx, std::int32_t ny) {
    ReaderGrid grid;
    grid.lat0 = lat0;
    grid.lon0 = lon0;
    grid.dLat = dLat;
    grid.dLon = dLon;
    grid.nx = nx;
    grid.ny = ny;
    return grid;
}

std::string fixed6(double value) {
    char text[kMaxNumberChars];
    return std::string(text, formatFixed6(text, value));
}

// "35.965000001" in nano-degrees, exactly (no floating point on the way).
std::int64_t nano(const std::string &degrees) {
    std::size_t i = 0;
    const bool negative = degrees[0] == '-';
    if (negative) ++i;
    std::int64_t whole = 0, fraction = 0;
    for (; i < degrees.size() && degrees[i] != '.'; ++i) whole = whole * 10 + (degrees[i] - '0');
    int digits = 0;
    for (++i; i < degrees.size(); ++i, ++digits) fraction = fraction * 10 + (degrees[i] - '0');
    for (; digits < 9; ++digits) fraction *= 10;
    const std::int64_t value = whole * 1000000000 + fraction;
    return negative ? -value : value;
}

// The double nearest to a decimal text: the C library's conversion rounds
// correctly.
double nearest(const char *decimal) { return std::strtod(decimal, nullptr); }

// Rows at 36.00, 35.99, 35.98, 35.97 (south by 0.01), columns at 139.00 to
// 139.08 (east by 0.02); the outer edges 36.005, 35.965, 138.99, 139.09.
const ReaderGrid kSouthEast = makeGrid(36000000, 139000000, 10000, 20000, 5, 4);
// The same cells with rows running north and columns west.
const ReaderGrid kNorthWest = makeGrid(35970000, 139080000, -10000, -20000, 5, 4);

TEST(GeometryCentres, AsTheGridCsvWritesThem) {
    struct Case {
        ReaderGrid grid;
        std::int32_t row, column;
        const char *latitude, *longitude;
    };
    const Case cases[] = {
        {makeGrid(36000000, 139000000, 8333, 12500, 3, 2), 1, 2, "35.991667", "139.025000"},
        {makeGrid(36000000, 139000000, 8333, 12500, 3, 2), 0, 0, "36.000000", "139.000000"},
        // A row exactly on the equator keeps the sign the formula gives it.
        {makeGrid(74997, 0, 8333, 12500, 1, 10), 9, 0, "-0.000000", "0.000000"},
        {makeGrid(24999, -25000, 8333, 12500, 3, 4), 3, 2, "0.000000", "0.000000"},
        // Rows running north, columns west, extreme stored values.
        {makeGrid(-2147483648, 2147483647, -8333, -12500, 3, 3), 2, 1, "-2147.466982", "2147.471147"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.latitude) + " " + c.longitude);
        EXPECT_EQ(fixed6(geometryRowLatitude(c.grid, c.row)), c.latitude);
        EXPECT_EQ(fixed6(geometryColumnLongitude(c.grid, c.column)), c.longitude);
        // The exact centres read the same, whatever the sign of a zero.
        const double exactLatitude = geometryDegrees(geometryRowCentre(c.grid, c.row));
        const double exactLongitude = geometryDegrees(geometryColumnCentre(c.grid, c.column));
        EXPECT_EQ(fixed6(exactLatitude == 0 ? 0.0 : exactLatitude),
                  c.latitude[0] == '-' && exactLatitude == 0 ? c.latitude + 1 : c.latitude);
        EXPECT_EQ(fixed6(exactLongitude), c.longitude);
    }
    // Each coordinate from its row or column number, not from its
    // neighbour: ten steps of 0.1 degrees added one by one make 0.9999999999999999.
    const ReaderGrid tenths = makeGrid(0, 0, 100000, 100000, 11, 11);
    EXPECT_EQ(geometryColumnLongitude(tenths, 10), 1.0);
    EXPECT_EQ(geometryRowLatitude(tenths, 10), -1.0);
    EXPECT_EQ(geometryColumnLongitude(tenths, 3), 3 * 0.1);
}

TEST(GeometryEdges, EdgesAndGeoTransformAreTheNearestDoublesToTheExactEdges) {
    struct Case {
        ReaderGrid grid;
        const char *north, *south, *west, *east;
    };
    const Case cases[] = {
        {kSouthEast, "36.005", "35.965", "138.99", "139.09"},
        {kNorthWest, "36.005", "35.965", "138.99", "139.09"},
        // Odd spacings: the edges lie on half micro-degrees.
        {makeGrid(36000000, 139000000, 8333, 12501, 3, 2), "36.0041665", "35.9875005", "138.9937495",
         "139.0312525"},
        // One cell; and a grid without cells has its first cell's edges.
        {makeGrid(1, -1, 3, 5, 1, 1), "0.0000025", "-0.0000005", "-0.0000035", "0.0000015"},
        {makeGrid(1, -1, 3, 5, 0, -4), "0.0000025", "-0.0000005", "-0.0000035", "0.0000015"},
        // Zero spacing: the edges are the centres.
        {makeGrid(35000000, 135000000, 0, 0, 3, 3), "35", "35", "135", "135"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.north) + " " + c.west);
        const GeometryEdges edges = geometryOuterEdges(c.grid);
        EXPECT_EQ(edges.north, nearest(c.north));
        EXPECT_EQ(edges.south, nearest(c.south));
        EXPECT_EQ(edges.west, nearest(c.west));
        EXPECT_EQ(edges.east, nearest(c.east));
    }

    // The geotransform starts at the outer corner of cell (0, 0): for rows
    // running south and columns east the north-west corner of the grid.
    double t[kGeoTransformValues];
    const ReaderGrid odd = makeGrid(36000000, 139000000, 8333, 12501, 3, 2);
    geometryGeoTransform(odd, t);
    EXPECT_EQ(t[0], geometryOuterEdges(odd).west);
    EXPECT_EQ(t[3], geometryOuterEdges(odd).north);
    EXPECT_EQ(t[1], nearest("0.012501"));
    EXPECT_EQ(t[5], nearest("-0.008333"));
    EXPECT_EQ(t[2], 0.0);
    EXPECT_EQ(t[4], 0.0);
    geometryGeoTransform(kNorthWest, t);
    EXPECT_EQ(t[0], nearest("139.09"));  // its east edge, the columns running west
    EXPECT_EQ(t[1], nearest("-0.02"));
    EXPECT_EQ(t[3], nearest("35.965"));
    EXPECT_EQ(t[5], nearest("0.01"));

    // The GDAL driver's values as it has always computed them.
    std::mt19937 random(23);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX), spacing(-50000, 50000);
    for (int i = 0; i < 100000; ++i) {
        const ReaderGrid g = makeGrid(any(random), any(random), spacing(random), spacing(random), 10, 10);
        geometryGeoTransform(g, t);
        ASSERT_EQ(t[0], (g.lon0 - g.dLon / 2.0) / 1e6);
        ASSERT_EQ(t[1], g.dLon / 1e6);
        ASSERT_EQ(t[3], (g.lat0 + g.dLat / 2.0) / 1e6);
        ASSERT_EQ(t[5], g.dLat / -1e6);
    }
}

TEST(GeometryCells, ACellHoldsItsWestAndNorthEdges) {
    struct Case {
        const char *lat, *lon;
        bool inside;
        std::int32_t row, column;  // of kSouthEast; kNorthWest has them mirrored
    };
    const Case cases[] = {
        {"36", "139", true, 0, 0},          // a centre
        {"36.005", "138.99", true, 0, 0},   // the outer north-west corner
        {"35.965", "139.09", false, 0, 0},  // the outer south-east corner
        {"35.965", "138.99", false, 0, 0},  // the outer south-west corner
        {"36.005", "139.09", false, 0, 0},  // the outer north-east corner
        {"35.995", "139.01", true, 1, 1},   // an inner corner: the cell to its south-east
        {"35.995000001", "139.009999999", true, 0, 0},
        {"35.965000001", "139.089999999", true, 3, 4},  // just inside the south-east corner
        {"36.005000001", "139", false, 0, 0},           // just north of the grid
        {"36", "138.989999999", false, 0, 0},           // just west of it
        {"35.975", "139.05", true, 3, 3},               // edges between rows 2 and 3, columns 2 and 3
        {"-36", "139", false, 0, 0},
        {"360.000000001", "139", false, 0, 0},  // beyond any grid
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lat) + "," + c.lon);
        const GeometryCell a = geometryCellAt(kSouthEast, nano(c.lat), nano(c.lon));
        EXPECT_EQ(a.inside, c.inside);
        if (c.inside) {
            EXPECT_EQ(a.row, c.row);
            EXPECT_EQ(a.column, c.column);
        }
        // Rows running north and columns west: the same edges win.
        const GeometryCell b = geometryCellAt(kNorthWest, nano(c.lat), nano(c.lon));
        EXPECT_EQ(b.inside, c.inside);
        if (c.inside) {
            EXPECT_EQ(b.row, kNorthWest.ny - 1 - c.row);
            EXPECT_EQ(b.column, kNorthWest.nx - 1 - c.column);
        }
    }
    // Without cells nothing is inside; with zero spacing only the centre.
    EXPECT_FALSE(
        geometryCellAt(makeGrid(36000000, 139000000, 10000, 20000, 0, 4), nano("36"), nano("139")).inside);
    const ReaderGrid flat = makeGrid(36000000, 139000000, 0, 20000, 5, 4);
    EXPECT_TRUE(geometryCellAt(flat, nano("36"), nano("139")).inside);
    EXPECT_FALSE(geometryCellAt(flat, nano("36.000000001"), nano("139")).inside);
}

struct BoxCase {
    const char *box;  // S,W,N,E
    bool misses, clipped;
    std::int32_t rowBegin, rowCount, colBegin, colCount;  // of kSouthEast
};

GeometryBox boxOf(const std::string &text) {
    GeometryBox box{};
    std::int64_t *fields[] = {&box.south, &box.west, &box.north, &box.east};
    std::size_t from = 0;
    for (std::int64_t *field : fields) {
        const std::size_t comma = text.find(',', from);
        *field = nano(text.substr(from, comma - from));
        from = comma + 1;
    }
    return box;
}

TEST(GeometryBoxes, ABoxTakesTheCellsWhoseCentresItHolds) {
    const BoxCase cases[] = {
        {"35.99,139.04,35.99,139.04", false, false, 1, 1, 2, 1},  // edges on one centre
        {"35.97,139,36,139.08", false, false, 0, 4, 0, 5},        // on the outer centres
        {"35.975,139.015,35.995,139.085", false, false, 1, 2, 1, 4},
        {"35.965,138.99,36.005,139.09", false, false, 0, 4, 0, 5},  // on the outer edges
        // Smaller than a cell: the cell that holds the box's centre.
        {"35.991,139.001,35.999,139.019", false, false, 1, 1, 1, 1},  // centred on an inner corner
        {"35.992,139.005,35.994,139.008", false, false, 1, 1, 0, 1},
        {"35.992,139,35.994,139.08", false, false, 1, 1, 0, 5},  // a row's height, all columns
        // Reaching beyond the outer edges: clipped.
        {"35.975,138.5,37,139.03", false, true, 0, 3, 0, 2},
        {"35.964999999,138.99,36.005,139.09", false, true, 0, 4, 0, 5},
        {"35.965,138.99,36.005,139.090000001", false, true, 0, 4, 0, 5},
        {"-360,-360,360,360", false, true, 0, 4, 0, 5},
        // Between two rows, reaching far west: the row of its centre, even
        // though the box's centre as a point lies west of the grid.
        {"35.992,100,35.994,139.03", false, true, 1, 1, 0, 2},
        // Missing the grid.
        {"10,100,11,101", true, false, 0, 0, 0, 0},
        {"35.9,139.09,35.93,139.2", true, false, 0, 0, 0, 0},
        {"36.006,139,36.009,139.02", true, false, 0, 0, 0, 0},  // smaller than a cell, north of the grid
        {"35.96,139,35.964,139.08", true, false, 0, 0, 0, 0},   // the same, to the south
    };
    for (const BoxCase &c : cases) {
        SCOPED_TRACE(c.box);
        for (const ReaderGrid *grid : {&kSouthEast, &kNorthWest}) {
            const bool mirrored = grid == &kNorthWest;
            const GeometryBoxWindow fit = geometryWindowOfBox(*grid, boxOf(c.box));
            EXPECT_EQ(fit.misses, c.misses);
            if (c.misses) {
                EXPECT_EQ(fit.window.rowCount, 0);
                EXPECT_EQ(fit.window.colCount, 0);
                continue;
            }
            EXPECT_EQ(fit.clipped, c.clipped);
            EXPECT_EQ(fit.window.rowBegin, mirrored ? grid->ny - c.rowBegin - c.rowCount : c.rowBegin);
            EXPECT_EQ(fit.window.rowCount, c.rowCount);
            EXPECT_EQ(fit.window.colBegin, mirrored ? grid->nx - c.colBegin - c.colCount : c.colBegin);
            EXPECT_EQ(fit.window.colCount, c.colCount);
        }
    }
    EXPECT_TRUE(
        geometryWindowOfBox(makeGrid(36000000, 139000000, 10000, 20000, 5, 0), boxOf("-90,-180,90,180"))
            .misses);
}

// The rules spelled out cell by cell: a row holds latitudes above its
// centre less half a spacing up to its centre plus half a spacing, a column
// longitudes from its centre less half a spacing up to, not including, its
// centre plus half a spacing.
struct ModelAxis {
    std::int64_t first, step;  // nano-degrees
    std::int32_t count;
    bool holdsHighEdge;  // rows hold their northern edge, columns their western one
};

std::int64_t modelCentre(const ModelAxis &a, std::int32_t i) { return a.first + i * a.step; }

std::int32_t modelHolder(const ModelAxis &a, std::int64_t p) {
    const std::int64_t half = (a.step < 0 ? -a.step : a.step) / 2;
    for (std::int32_t i = 0; i < a.count; ++i) {
        const std::int64_t c = modelCentre(a, i);
        if (a.holdsHighEdge ? p > c - half && p <= c + half : p >= c - half && p < c + half) return i;
    }
    return -1;
}

TEST(GeometryBoxes, AgreeWithTheRulesCellByCell) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int32_t> spacing(-40, 40), count(1, 12), start(-200, 200),
        position(-900000, 900000);
    for (int i = 0; i < 20000; ++i) {
        std::int32_t dLat = spacing(random), dLon = spacing(random);
        if (dLat == 0) dLat = 7;
        if (dLon == 0) dLon = -9;
        const ReaderGrid grid =
            makeGrid(start(random), start(random), dLat, dLon, count(random), count(random));
        const ModelAxis rows{std::int64_t{grid.lat0} * 1000, -std::int64_t{dLat} * 1000, grid.ny, true};
        const ModelAxis columns{std::int64_t{grid.lon0} * 1000, std::int64_t{dLon} * 1000, grid.nx, false};
        // Half the positions on a centre or an edge of the grid, the others
        // anywhere on a 500 nano-degree lattice; each moved by a nano-degree
        // either way or not at all.
        std::uniform_int_distribution<int> jitter(-1, 1), coin(0, 1);
        auto at = [&](const ModelAxis &axis) {
            std::uniform_int_distribution<std::int32_t> halfStep(-1, 2 * axis.count - 1);
            const std::int64_t p =
                coin(random) ? axis.first + halfStep(random) * (axis.step / 2) : position(random) / 500 * 500;
            return p + jitter(random);
        };
        const std::int64_t a = at(rows), b = at(rows), c = at(columns), d = at(columns);
        const GeometryBox box{std::min(a, b), std::min(c, d), std::max(a, b), std::max(c, d)};

        const GeometryCell cell = geometryCellAt(grid, box.south, box.west);
        const std::int32_t row = modelHolder(rows, box.south), column = modelHolder(columns, box.west);
        ASSERT_EQ(cell.inside, row >= 0 && column >= 0);
        if (cell.inside) {
            ASSERT_EQ(cell.row, row);
            ASSERT_EQ(cell.column, column);
        }

        auto within = [](const ModelAxis &axis, std::int64_t low, std::int64_t high, std::int32_t *begin) {
            std::int32_t n = 0;
            for (std::int32_t k = axis.count; k-- > 0;) {
                const std::int64_t centre = modelCentre(axis, k);
                if (centre >= low && centre <= high) {
                    *begin = k;
                    ++n;
                }
            }
            return n;
        };
        std::int32_t rowBegin = 0, colBegin = 0;
        std::int32_t rowCount = within(rows, box.south, box.north, &rowBegin);
        std::int32_t colCount = within(columns, box.west, box.east, &colBegin);
        if (rowCount == 0 && (rowBegin = modelHolder(rows, (box.south + box.north) / 2)) >= 0) rowCount = 1;
        if (colCount == 0 && (colBegin = modelHolder(columns, (box.west + box.east) / 2)) >= 0) colCount = 1;
        const bool misses = rowCount == 0 || colCount == 0;

        const GeometryBoxWindow fit = geometryWindowOfBox(grid, box);
        ASSERT_EQ(fit.misses, misses);
        if (misses) continue;
        ASSERT_EQ(fit.window.rowBegin, rowBegin);
        ASSERT_EQ(fit.window.rowCount, rowCount);
        ASSERT_EQ(fit.window.colBegin, colBegin);
        ASSERT_EQ(fit.window.colCount, colCount);
        auto beyond = [](const ModelAxis &axis, std::int64_t low, std::int64_t high) {
            const std::int64_t last = modelCentre(axis, axis.count - 1);
            const std::int64_t half = (axis.step < 0 ? -axis.step : axis.step) / 2;
            return low < std::min(axis.first, last) - half || high > std::max(axis.first, last) + half;
        };
        ASSERT_EQ(fit.clipped, beyond(rows, box.south, box.north) || beyond(columns, box.west, box.east));
    }
}

TEST(GeometryBoxes, DegreesToNanoDegrees) {
    std::int64_t value = 0;
    EXPECT_TRUE(geometryNanoDegrees(35.965000001, &value));
    EXPECT_EQ(value, 35965000001);
    EXPECT_TRUE(geometryNanoDegrees(-360, &value));
    EXPECT_EQ(value, -kGeometryMaxNano);
    EXPECT_FALSE(geometryNanoDegrees(360.0000001, &value));
    EXPECT_FALSE(geometryNanoDegrees(std::nan(""), &value));
}

std::string isoText(const ReaderTime &time) {
    char text[kIsoTimeChars];
    return std::string(text, geometryIsoTime(text, time));
}

TEST(GeometryTimes, IsoText) {
    struct Case {
        ReaderTime time;
        const char *text;
    };
    const Case cases[] = {
        {makeTime(2015, 7, 1, 3, 5), "2015-07-01T03:05"},
        {makeTime(5, 7, 1, 0, 0), "0005-07-01T00:00"},
        {makeTime(2015, 7, 1, 3, 5, 7), "2015-07-01T03:05:07"},
        {makeTime(2015, 7, 1, 3, 5, 0, true), "2015-07-01T03:05Z"},
        {makeTime(2015, 12, 31, 23, 59, 59, true), "2015-12-31T23:59:59Z"},
        // A damaged stamp is written as it is.
        {makeTime(65535, 255, 0, 24, 60), "65535-255-00T24:60"},
    };
    for (const Case &c : cases) EXPECT_EQ(isoText(c.time), c.text);

    // A RAP part's stamp the same way, within its bound.
    DataPartEntry entry{};
    entry.year = 65535;
    entry.month = entry.day = entry.hour = entry.minute = 255;
    char text[kIsoTimeStampChars];
    const std::string stamp(text, formatIsoTimeStamp(text, entry));
    EXPECT_EQ(stamp, "65535-255-255T255:255");
    EXPECT_EQ(stamp.size(), kIsoTimeStampChars);
    EXPECT_EQ(stamp, isoText(geometryTimeOf(entry)));
    // Any fields fit kIsoTimeChars.
    EXPECT_EQ(
        isoText(makeTime(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, true)).size(),
        kIsoTimeChars);
}

TEST(GeometryTimes, MinutesSince1970) {
    struct Case {
        ReaderTime time;
        bool valid;
        std::int64_t minutes;
    };
    const Case cases[] = {
        {makeTime(1970, 1, 1, 0, 0), true, 0},
        {makeTime(1969, 12, 31, 23, 59), true, -1},
        {makeTime(2015, 7, 1, 3, 5), true, 23928665},
        {makeTime(2015, 7, 1, 3, 5, 59, true), true, 23928665},  // the seconds dropped
        {makeTime(2000, 2, 29, 23, 59), true, 15864479},         // a leap day of a 400th year
        {makeTime(5, 3, 1, 0, 0), true, -1033404480},
        {makeTime(1, 1, 1, 0, 0), true, -1035593280},
        {makeTime(0, 3, 1, 0, 0), true, -719468LL * 1440},
        {makeTime(2024, 2, 29, 0, 0), true, 28486080},
        {makeTime(2023, 2, 29, 0, 0), false, 0},
        {makeTime(1900, 2, 29, 0, 0), false, 0},  // a century is no leap year
        {makeTime(2100, 2, 29, 0, 0), false, 0},
        {makeTime(2015, 6, 31, 0, 0), false, 0},
        {makeTime(2015, 0, 1, 0, 0), false, 0},
        {makeTime(2015, 13, 1, 0, 0), false, 0},
        {makeTime(2015, 7, 0, 0, 0), false, 0},
        {makeTime(2015, 7, 1, 24, 0), false, 0},
        {makeTime(2015, 7, 1, 0, 60), false, 0},
        {makeTime(2015, 7, 1, 0, 0, 60), false, 0},
        {makeTime(2015, 7, 1, -1, 0), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(isoText(c.time));
        const GeometryMinutes m = geometryMinutesSince1970(c.time);
        EXPECT_EQ(m.valid, c.valid);
        EXPECT_EQ(m.minutes, c.minutes);
    }

    // Day after day over eight centuries: each one 1440 minutes on.
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::int64_t expected = geometryMinutesSince1970(makeTime(1600, 1, 1, 0, 0)).minutes;
    for (int year = 1600; year < 2400; ++year) {
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        for (int month = 1; month <= 12; ++month) {
            const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
            for (int day = 1; day <= days; ++day, expected += 1440)
                ASSERT_EQ(geometryMinutesSince1970(makeTime(year, month, day, 0, 0)).minutes, expected)
                    << year << "-" << month << "-" << day;
            ASSERT_FALSE(geometryMinutesSince1970(makeTime(year, month, days + 1, 0, 0)).valid);
        }
    }
}

}  // namespace
