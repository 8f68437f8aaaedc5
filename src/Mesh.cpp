#include "Mesh.h"

#include <cstdio>
#include <cstring>

#include "Geometry.h"

namespace {

struct LevelRow {
    const char *name;
    int digits;
    MeshSize size;  // units
};

// In the order of MeshLevel.
constexpr LevelRow kLevels[kMeshLevelCount] = {
    {"first", 4, {38'400, 57'600}},  // 40' x 1 deg
    {"second", 6, {4'800, 7'200}},   // 5' x 7'30"
    {"5x", 7, {2'400, 3'600}},       // 2'30" x 3'45"
    {"2x", 9, {960, 1'440}},         // 1' x 1'30"
    {"third", 8, {480, 720}},        // 30" x 45"
    {"half", 9, {240, 360}},         // 15" x 22.5"
    {"quarter", 10, {120, 180}},     // 7.5" x 11.25"
    {"eighth", 11, {60, 90}},        // 3.75" x 5.625"
};

constexpr std::int64_t kFirstLat = 38'400;  // 40'; a first-level square is one degree wide
constexpr std::int64_t kSecondLat = 4'800, kSecondLon = 7'200;
constexpr std::int64_t kThirdLat = 480, kThirdLon = 720;
constexpr std::int64_t kReachNorth = 100 * kFirstLat;                        // 66 deg 40'
constexpr std::int64_t kReachWest = 100 * kMeshUnitsPerDegree;               // 100 deg E
constexpr std::int64_t kReachEast = kReachWest + 100 * kMeshUnitsPerDegree;  // 200 deg E

const LevelRow &row(MeshLevel level) { return kLevels[static_cast<int>(level)]; }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Nano-degrees to the unit at or below: floor(nano * 57,600 / 10^9).
std::int64_t unitsOfNano(std::int64_t nano) { return floorDiv(nano * 576, 10'000'000); }

// The quarter digit of a point within a square of twice size: 1 SW, 2 SE, 3 NW, 4 NE.
char quarterDigit(std::int64_t lat, std::int64_t lon, std::int64_t halfLat, std::int64_t halfLon) {
    return static_cast<char>('1' + 2 * (lat / halfLat) + (lon / halfLon));
}

char digit(std::int64_t v) { return static_cast<char>('0' + v); }

void setWhy(char *why, const char *text) { std::snprintf(why, kMeshWhyChars, "%s", text); }

}  // namespace

const char *meshLevelName(MeshLevel level) { return row(level).name; }

bool meshLevelFromName(const char *name, std::size_t length, MeshLevel *level) {
    for (int k = 0; k < kMeshLevelCount; ++k) {
        if (std::strlen(kLevels[k].name) == length && std::memcmp(kLevels[k].name, name, length) == 0) {
            *level = static_cast<MeshLevel>(k);
            return true;
        }
    }
    return false;
}

int meshLevelDigits(MeshLevel level) { return row(level).digits; }

MeshSize meshLevelSize(MeshLevel level) { return row(level).size; }

bool meshCodeOfUnits(std::int64_t lat, std::int64_t lon, MeshLevel level, MeshCodeText *code) {
    *code = MeshCodeText{};
    if (lat < 0 || lat >= kReachNorth || lon < kReachWest || lon >= kReachEast) return false;
    char *out = code->digits;
    const std::int64_t p = lat / kFirstLat, u = lon / kMeshUnitsPerDegree - 100;
    *out++ = digit(p / 10);
    *out++ = digit(p % 10);
    *out++ = digit(u / 10);
    *out++ = digit(u % 10);
    const std::int64_t inFirstLat = lat % kFirstLat, inFirstLon = lon % kMeshUnitsPerDegree;
    if (level != MeshLevel::kFirst) {
        *out++ = digit(inFirstLat / kSecondLat);
        *out++ = digit(inFirstLon / kSecondLon);
    }
    const std::int64_t inSecondLat = inFirstLat % kSecondLat, inSecondLon = inFirstLon % kSecondLon;
    switch (level) {
        case MeshLevel::kFirst:
        case MeshLevel::kSecond:
            break;
        case MeshLevel::kFivefold:
            *out++ = quarterDigit(inSecondLat, inSecondLon, kSecondLat / 2, kSecondLon / 2);
            break;
        case MeshLevel::kDouble:
            *out++ = digit(2 * (inSecondLat / (2 * kThirdLat)));
            *out++ = digit(2 * (inSecondLon / (2 * kThirdLon)));
            *out++ = '5';
            break;
        default: {
            *out++ = digit(inSecondLat / kThirdLat);
            *out++ = digit(inSecondLon / kThirdLon);
            std::int64_t inLat = inSecondLat % kThirdLat, inLon = inSecondLon % kThirdLon;
            std::int64_t sizeLat = kThirdLat, sizeLon = kThirdLon;
            for (int k = static_cast<int>(MeshLevel::kHalf); k <= static_cast<int>(level); ++k) {
                sizeLat /= 2;
                sizeLon /= 2;
                *out++ = quarterDigit(inLat, inLon, sizeLat, sizeLon);
                inLat %= sizeLat;
                inLon %= sizeLon;
            }
            break;
        }
    }
    *out = '\0';
    code->length = static_cast<std::size_t>(out - code->digits);
    return true;
}

bool meshCodeOfPoint(std::int64_t latNano, std::int64_t lonNano, MeshLevel level, MeshCodeText *code) {
    *code = MeshCodeText{};
    if (latNano < -kGeometryMaxNano || latNano > kGeometryMaxNano || lonNano < -kGeometryMaxNano ||
        lonNano > kGeometryMaxNano)
        return false;
    return meshCodeOfUnits(unitsOfNano(latNano), unitsOfNano(lonNano), level, code);
}

double meshDegrees(std::int64_t units) {
    // Both exact in double: the quotient is the nearest double to the exact value.
    return static_cast<double>(units) / static_cast<double>(kMeshUnitsPerDegree);
}

MeshParsed meshParseCode(const char *text, std::size_t length) {
    MeshParsed parsed;
    for (std::size_t k = 0; k < length; ++k) {
        if (text[k] < '0' || text[k] > '9') {
            setWhy(parsed.why, "holds a character that is not a digit");
            return parsed;
        }
    }
    auto d = [&](std::size_t k) { return static_cast<std::int64_t>(text[k] - '0'); };
    MeshLevel level;
    switch (length) {
        case 4:
            level = MeshLevel::kFirst;
            break;
        case 6:
            level = MeshLevel::kSecond;
            break;
        case 7:
            level = MeshLevel::kFivefold;
            break;
        case 8:
            level = MeshLevel::kThird;
            break;
        case 9:
            if (text[8] == '5') {
                level = MeshLevel::kDouble;
            } else if (text[8] >= '1' && text[8] <= '4') {
                level = MeshLevel::kHalf;
            } else {
                std::snprintf(
                    parsed.why, kMeshWhyChars,
                    "ends in %d; a 9-digit code ends in 1 to 4 (a half-level square) or 5 (a 2x square)",
                    static_cast<int>(d(8)));
                return parsed;
            }
            break;
        case 10:
            level = MeshLevel::kQuarter;
            break;
        case 11:
            level = MeshLevel::kEighth;
            break;
        default:
            std::snprintf(parsed.why, kMeshWhyChars, "has %d digits; a mesh code has 4, 6, 7, 8, 9, 10 or 11",
                          static_cast<int>(length > 99 ? 99 : length));
            return parsed;
    }
    std::int64_t south = d(0) * 10 * kFirstLat + d(1) * kFirstLat;
    std::int64_t west = kReachWest + (d(2) * 10 + d(3)) * kMeshUnitsPerDegree;
    if (level != MeshLevel::kFirst) {
        for (std::size_t k = 4; k < 6; ++k) {
            if (d(k) > 7) {
                std::snprintf(parsed.why, kMeshWhyChars, "its second-level digits run 0 to 7, not %d",
                              static_cast<int>(d(k)));
                return parsed;
            }
        }
        south += d(4) * kSecondLat;
        west += d(5) * kSecondLon;
    }
    auto quarter = [&](std::size_t k, MeshLevel of, std::int64_t halfLat, std::int64_t halfLon) {
        if (d(k) < 1 || d(k) > 4) {
            std::snprintf(parsed.why, kMeshWhyChars, "its %s-level digit names a quarter, 1 to 4, not %d",
                          row(of).name, static_cast<int>(d(k)));
            return false;
        }
        south += (d(k) - 1) / 2 * halfLat;
        west += (d(k) - 1) % 2 * halfLon;
        return true;
    };
    if (level == MeshLevel::kFivefold) {
        if (!quarter(6, MeshLevel::kFivefold, kSecondLat / 2, kSecondLon / 2)) return parsed;
    } else if (level == MeshLevel::kDouble) {
        for (std::size_t k = 6; k < 8; ++k) {
            if (d(k) % 2 != 0) {
                std::snprintf(parsed.why, kMeshWhyChars, "its 2x digits are even, 0 to 8, not %d",
                              static_cast<int>(d(k)));
                return parsed;
            }
        }
        south += d(6) * kThirdLat;
        west += d(7) * kThirdLon;
    } else if (level != MeshLevel::kFirst && level != MeshLevel::kSecond) {
        south += d(6) * kThirdLat;
        west += d(7) * kThirdLon;
        std::int64_t sizeLat = kThirdLat, sizeLon = kThirdLon;
        for (std::size_t k = 8; k < length; ++k) {
            sizeLat /= 2;
            sizeLon /= 2;
            const auto of =
                static_cast<MeshLevel>(static_cast<int>(MeshLevel::kHalf) + static_cast<int>(k - 8));
            if (!quarter(k, of, sizeLat, sizeLon)) return parsed;
        }
    }
    const MeshSize size = row(level).size;
    parsed.ok = true;
    parsed.square.level = level;
    parsed.square.south = south;
    parsed.square.west = west;
    parsed.square.north = south + size.lat;
    parsed.square.east = west + size.lon;
    parsed.square.centreLat = south + size.lat / 2;
    parsed.square.centreLon = west + size.lon / 2;
    return parsed;
}

namespace {

// |micro - units in micro-degrees| < 1, exactly: units * 10^6 / 57,600 = units * 625 / 36.
bool withinMicro(std::int64_t micro, std::int64_t units) {
    const std::int64_t diff = 36 * micro - 625 * units;
    return diff > -36 && diff < 36;
}

// The centre (units) of a square of size along an axis within a micro-degree of micro, if any.
bool centreNear(std::int64_t micro, std::int64_t size, std::int64_t *centre) {
    const std::int64_t approx = floorDiv(36 * micro, 625);
    const std::int64_t k = floorDiv(approx, size);
    for (std::int64_t j = k - 1; j <= k + 1; ++j) {
        const std::int64_t c = j * size + size / 2;
        if (withinMicro(micro, c)) {
            *centre = c;
            return true;
        }
    }
    return false;
}

}  // namespace

MeshGrid meshOfGrid(const ReaderGrid &grid, const ReaderGridPlace *place) {
    MeshGrid mesh;
    if (grid.dLat <= 0 || grid.dLon <= 0 || grid.nx <= 0 || grid.ny <= 0) return mesh;
    for (int k = 0; k < kMeshLevelCount; ++k) {
        const MeshSize size = kLevels[k].size;
        if (!withinMicro(grid.dLat, size.lat) || !withinMicro(grid.dLon, size.lon)) continue;
        std::int64_t lat0 = 0, lon0 = 0;
        if (!centreNear(grid.lat0, size.lat, &lat0) || !centreNear(grid.lon0, size.lon, &lon0)) return mesh;
        if (place != nullptr && place->hasLastPoint &&
            (!withinMicro(place->lat1, lat0 - (grid.ny - 1) * size.lat) ||
             !withinMicro(place->lon1, lon0 + (grid.nx - 1) * size.lon)))
            return mesh;
        mesh.onMesh = true;
        mesh.level = static_cast<MeshLevel>(k);
        mesh.lat0 = lat0;
        mesh.lon0 = lon0;
        mesh.dLat = size.lat;
        mesh.dLon = size.lon;
        mesh.nx = grid.nx;
        mesh.ny = grid.ny;
        return mesh;
    }
    return mesh;
}

double meshRowLatitude(const MeshGrid &mesh, std::int64_t r) {
    return meshDegrees(mesh.lat0 - r * mesh.dLat);
}

double meshColumnLongitude(const MeshGrid &mesh, std::int64_t column) {
    return meshDegrees(mesh.lon0 + column * mesh.dLon);
}

void meshGeoTransform(const MeshGrid &mesh, double transform[6]) {
    transform[0] = meshDegrees(mesh.lon0 - mesh.dLon / 2);
    transform[1] = meshDegrees(mesh.dLon);
    transform[2] = 0.0;
    transform[3] = meshDegrees(mesh.lat0 + mesh.dLat / 2);
    transform[4] = 0.0;
    transform[5] = -meshDegrees(mesh.dLat);
}

namespace {

// Whether squares of level hold whole cells of the mesh grid: kCells, kFiner or kNotWhole.
MeshFit levelFit(const MeshGrid &mesh, MeshLevel level) {
    const MeshSize size = row(level).size;
    if (size.lat * size.lon < mesh.dLat * mesh.dLon) return MeshFit::kFiner;
    if (size.lat % mesh.dLat != 0 || size.lon % mesh.dLon != 0) return MeshFit::kNotWhole;
    return MeshFit::kCells;
}

}  // namespace

bool meshCodeOfCell(const MeshGrid &mesh, std::int32_t r, std::int32_t column, MeshLevel level,
                    MeshCodeText *code) {
    *code = MeshCodeText{};
    if (!mesh.onMesh || levelFit(mesh, level) != MeshFit::kCells) return false;
    return meshCodeOfUnits(mesh.lat0 - std::int64_t{r} * mesh.dLat,
                           mesh.lon0 + std::int64_t{column} * mesh.dLon, level, code);
}

MeshCells meshCellsOfCode(const MeshGrid &mesh, const char *text, std::size_t length) {
    MeshCells cells;
    const MeshParsed parsed = meshParseCode(text, length);
    if (!parsed.ok) {
        std::memcpy(cells.why, parsed.why, sizeof cells.why);
        return cells;
    }
    cells.square = parsed.square;
    if (!mesh.onMesh) {
        cells.fit = MeshFit::kNoMesh;
        setWhy(cells.why, "the grid lies on no JIS X 0410 mesh");
        return cells;
    }
    const MeshLevel level = parsed.square.level;
    cells.fit = levelFit(mesh, level);
    if (cells.fit == MeshFit::kFiner) {
        std::snprintf(cells.why, sizeof cells.why,
                      "is a %s-level square, finer than the grid's %s-level cells", row(level).name,
                      row(mesh.level).name);
        return cells;
    }
    if (cells.fit == MeshFit::kNotWhole) {
        std::snprintf(cells.why, sizeof cells.why,
                      "is a %s-level square, which holds no whole %s-level cells", row(level).name,
                      row(mesh.level).name);
        return cells;
    }
    const MeshSquare &sq = parsed.square;
    // Rows whose centre lies in [south, north), columns whose centre lies in [west, east).
    const std::int64_t rowFirst = floorDiv(mesh.lat0 - sq.north, mesh.dLat) + 1;
    const std::int64_t rowLast = floorDiv(mesh.lat0 - sq.south, mesh.dLat);
    const std::int64_t colFirst = -floorDiv(mesh.lon0 - sq.west, mesh.dLon);
    const std::int64_t colLast = -floorDiv(mesh.lon0 - sq.east, mesh.dLon) - 1;
    const std::int64_t r0 = rowFirst < 0 ? 0 : rowFirst, r1 = rowLast >= mesh.ny ? mesh.ny - 1 : rowLast;
    const std::int64_t c0 = colFirst < 0 ? 0 : colFirst, c1 = colLast >= mesh.nx ? mesh.nx - 1 : colLast;
    if (r0 > r1 || c0 > c1) {
        cells.fit = MeshFit::kOutside;
        setWhy(cells.why, "lies outside the grid");
        return cells;
    }
    cells.fit = MeshFit::kCells;
    cells.clipped = r0 != rowFirst || r1 != rowLast || c0 != colFirst || c1 != colLast;
    cells.window.rowBegin = static_cast<std::int32_t>(r0);
    cells.window.rowCount = static_cast<std::int32_t>(r1 - r0 + 1);
    cells.window.colBegin = static_cast<std::int32_t>(c0);
    cells.window.colCount = static_cast<std::int32_t>(c1 - c0 + 1);
    return cells;
}

bool geometryChoiceFromName(const char *name, std::size_t length, bool *mesh) {
    const auto is = [&](const char *word) {
        return length == std::strlen(word) && std::memcmp(name, word, length) == 0;
    };
    if (is("mesh")) {
        *mesh = true;
        return true;
    }
    if (is("stored")) {
        *mesh = false;
        return true;
    }
    return false;
}
