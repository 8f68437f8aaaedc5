// Writes the bundled sample RAP file: a day of 48 half-hourly rainfall
// fields on a 320 x 300 piece of the 1 km grid over Kanto, with convective
// cells and a rain band drifting across it, and cells beyond the radars'
// reach missing. The same bytes on every run: no clock, no random source.
//
// Usage: mizorel_sample OUT.rap
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "RainField.h"
#include "RapWriter.h"

namespace {

// A piece of the 1 km grid (30" of latitude by 45" of longitude, cells
// centred 47.995833 N and 118.006250 E at the grid's first row and column):
// rows 1300 to 1599 and columns 1640 to 1959.
constexpr std::int32_t kDLon = rainfield::kJmaDLon;
constexpr std::int32_t kDLat = rainfield::kJmaDLat;
constexpr std::int32_t kLat0 = rainfield::kJmaLat0 - 1300 * kDLat;
constexpr std::int32_t kLon0 = rainfield::kJmaLon0 + 1640 * kDLon;
constexpr int kColumns = 320;
constexpr int kRows = 300;
constexpr int kParts = 48;  // 00:00 to 23:30

// Level values in units of 0.1 mm/h: no rain, then ever wider steps up to
// 255 mm/h, and a last level for cells that no radar sees (-1).
std::vector<std::int16_t> levelTable() {
    std::vector<std::int16_t> levels{0};
    for (int v = 5; v <= 100; v += 5) levels.push_back(static_cast<std::int16_t>(v));      // 0.5 to 10 mm/h
    for (int v = 110; v <= 300; v += 10) levels.push_back(static_cast<std::int16_t>(v));   // to 30 mm/h
    for (int v = 320; v <= 700; v += 20) levels.push_back(static_cast<std::int16_t>(v));   // to 70 mm/h
    for (int v = 750; v <= 1450; v += 50) levels.push_back(static_cast<std::int16_t>(v));  // to 145 mm/h
    for (int v : {1600, 1800, 2000, 2550}) levels.push_back(static_cast<std::int16_t>(v));
    levels.push_back(-1);
    return levels;
}

// Runs of no rain and of missing cells: a run of either level of one of
// these lengths is one pattern code.
std::vector<rapw::LevelRep> repetitionTable(std::uint8_t missingLevel) {
    std::vector<rapw::LevelRep> reps;
    for (int length : {257, 129, 65, 33, 17, 9, 5, 3, 2})
        reps.push_back({missingLevel, static_cast<std::uint8_t>(length - 2)});
    reps.push_back({0, 255});  // 257 cells of no rain
    reps.push_back({0, 62});   // 64 cells of no rain
    return reps;
}

struct Storm {
    double born, dies;  // half-hour steps
    double x, y;        // centre at birth, in columns and rows
    double dx, dy;      // drift per step (east, south)
    double peak;        // mm/h at its height
    double radius;      // cells
    double stretch;     // east-west elongation
};

// Convective cells, mostly drifting east-north-east.
const Storm kStorms[] = {
    {2, 20, 10, 180, 9.0, -2.0, 85, 9, 1.6},   {6, 26, -20, 120, 11.0, -1.5, 120, 7, 1.3},
    {10, 34, 40, 250, 8.0, -3.0, 60, 12, 2.0}, {16, 40, 0, 60, 10.0, 1.0, 45, 14, 1.8},
    {22, 44, 80, 200, 7.5, -2.5, 140, 6, 1.2}, {28, 47, -10, 150, 12.0, -1.0, 70, 10, 1.5},
    {33, 47, 120, 90, 6.0, 2.0, 95, 8, 1.4},   {36, 47, 20, 280, 9.0, -4.0, 55, 11, 1.7},
};

// Rain in mm/h at column x, row y, step t.
double rainAt(double x, double y, int t) {
    double rain = 0;
    for (const Storm &s : kStorms) {
        if (t < s.born || t > s.dies) continue;
        const double age = (t - s.born) / (s.dies - s.born);
        const double strength = std::sin(3.14159265358979 * age);
        const double cx = s.x + s.dx * (t - s.born), cy = s.y + s.dy * (t - s.born);
        const double ex = (x - cx) / s.stretch, ey = y - cy;
        const double r = s.radius * (0.6 + 0.4 * strength);
        rain += s.peak * strength * std::exp(-(ex * ex + ey * ey) / (2 * r * r));
    }
    // A band of steady rain sweeping south-east through the day.
    const double band = 0.55 * x - y + 40 + 7.5 * t;
    rain += 6.0 * std::exp(-band * band / (2 * 18.0 * 18.0)) * (t > 4 && t < 44 ? 1.0 : 0.0);
    // Texture, so that fields do not look drawn with a compass.
    const double texture = 1 + 0.3 * std::sin(x * 0.37 + t * 0.9) * std::cos(y * 0.29 - t * 0.6);
    return rain * texture;
}

// Cells that no radar reaches: far out to sea in the south-east, and in two
// parts a radar's sector is out of service.
bool missingAt(int x, int y, int t) {
    const double dx = x - 60.0, dy = y - 90.0;
    if (dx * dx + dy * dy > 300.0 * 300.0) return true;
    if ((t == 26 || t == 27) && x >= 20 && x < 110 && y >= 200 && y < 260) return true;
    return false;
}

std::uint8_t levelOf(double rainMmPerHour, const std::vector<std::int16_t> &levels, std::size_t rainLevels) {
    const double tenths = rainMmPerHour * 10;
    std::uint8_t index = 0;
    for (std::size_t i = 1; i < rainLevels; ++i)
        if (levels[i] <= tenths) index = static_cast<std::uint8_t>(i);
    return index;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: mizorel_sample OUT.rap\n", stderr);
        return 2;
    }
    rapw::RapLayout layout;
    layout.lat0 = kLat0;
    layout.lon0 = kLon0;
    layout.dLon = kDLon;
    layout.dLat = kDLat;
    layout.nx = kColumns;
    layout.ny = kRows;
    layout.levels = levelTable();
    const std::size_t missingLevel = layout.levels.size() - 1;
    layout.levelReps = repetitionTable(static_cast<std::uint8_t>(missingLevel));

    std::vector<std::uint8_t> cells(static_cast<std::size_t>(kColumns) * kRows);
    for (int t = 0; t < kParts; ++t) {
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kColumns; ++x)
                cells[static_cast<std::size_t>(y * kColumns + x)] =
                    missingAt(x, y, t) ? static_cast<std::uint8_t>(missingLevel)
                                       : levelOf(rainAt(x, y, t), layout.levels, missingLevel);
        rapw::PartLayout part;
        part.year = 2015;
        part.month = 9;
        part.day = 9;
        part.hour = static_cast<std::uint8_t>(t / 2);
        part.minute = static_cast<std::uint8_t>(30 * (t % 2));
        part.stream = rapw::encodeLevelIndexes(cells, layout.levelReps);
        layout.parts.push_back(std::move(part));
    }
    if (!rapw::writeFile(argv[1], rapw::buildRap(layout))) {
        std::fprintf(stderr, "mizorel_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
