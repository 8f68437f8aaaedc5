/*
 * Builds a synthetic rain field for each half-hour step and packs the steps as the parts of a RAP
 * layout. rainField adds up moving storms on a coarse lattice, roughens them with noise, picks the
 * threshold that gives the wanted wet share and turns the cells into level indexes.
 * encodeRainField makes a code stream of these, which streamStats can decode again to count its
 * codes. The random numbers come from fixed seeds and the step, so a build repeats its fields from
 * run to run. The level table, the index constants and the repetition table must agree.
 */
#include "RainField.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace rainfield {

// Positions matter: 0 has to stay at kDryLevel and -1 at kNoObservationLevel, with the 30 rain
// values at indexes 1 to 30 between them.
const std::vector<std::int16_t> &rainLevels() {
    // Rainfall in mm/h; -1 marks cells outside every radar's range.
    static const std::vector<std::int16_t> levels = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 14, 16,  18,  20,
        24, 28, 32, 36, 40, 45, 50, 55, 60, 65, 70, 80, 90, 100, 120, -1,
    };
    return levels;
}

// An entry's position is its code byte, and pattern codes end below 0x80, so the table may hold at
// most 128 entries. These loops make 1 + 40 + 1 + 8 + 70 = 120.
const std::vector<rapw::LevelRep> &rainLevelReps() {
    static const std::vector<rapw::LevelRep> reps = [] {
        std::vector<rapw::LevelRep> r;
        // The length is stored less 2, so one byte covers runs of 2 to 257 cells; streamStats adds
        // the 2 back.
        auto add = [&r](std::uint8_t level, int cells) {
            r.push_back({level, static_cast<std::uint8_t>(cells - 2)});
        };
        add(kDryLevel, 257);
        for (int n = 2; n <= 41; ++n) add(kDryLevel, n);
        add(kNoObservationLevel, 257);
        for (int n = 2; n <= 9; ++n) add(kNoObservationLevel, n);
        for (std::uint8_t level = 1; level <= 10; ++level)
            for (int n = 2; n <= 8; ++n) add(level, n);
        return r;
    }();
    return reps;
}

namespace {

// Index of cell (row, column) of a row-major grid `width` cells wide.
std::size_t cellAt(int row, int width, int column) {
    // With the grid's height as row and column 0 this is the number of cells, which is how the
    // arrays below are sized.
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(column);
}

constexpr int kRainLevels = 30;           // indexes 1 to 30
constexpr std::uint8_t kEscapeFrom = 28;  // isolated cells from here on use escape codes

// Mixes lattice position and seed into a repeatable number, so noise needs no stored table. The
// unsigned arithmetic wraps by design.
std::uint32_t hash3(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    std::uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ z * 0xcb1ab31fu;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
}

// Keeps the upper 24 bits and divides by 2^24, so the result stays below 1.
double unit(std::uint32_t h) { return (h >> 8) * (1.0 / 16777216.0); }

// Smooth value noise in [0, 1) with lattice spacing `scale` cells.
double valueNoise(double x, double y, double scale, std::uint32_t seed) {
    const double fx = x / scale, fy = y / scale;
    const double x0 = std::floor(fx), y0 = std::floor(fy);
    double tx = fx - x0, ty = fy - y0;
    // Eases the fraction so that the slope is 0 at both lattice points and no creases show along
    // the lattice lines: 0.25 becomes 0.15625.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    // Goes through a signed integer because converting a negative double straight to unsigned is
    // undefined. This way -1 wraps to the largest value, and adding 1 wraps it back to 0.
    const auto ix = static_cast<std::uint32_t>(static_cast<std::int64_t>(x0));
    const auto iy = static_cast<std::uint32_t>(static_cast<std::int64_t>(y0));
    const double a = unit(hash3(ix, iy, seed)), b = unit(hash3(ix + 1, iy, seed));
    const double c = unit(hash3(ix, iy + 1, seed)), d = unit(hash3(ix + 1, iy + 1, seed));
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// A rain system shaped as a turned ellipse: x and y are its centre at birth, rx and ry its radii
// along its own axes, and born and life are counted in half-hour steps.
struct Storm {
    double x, y, vx, vy;  // cells, cells per half hour
    double rx, ry, cosA, sinA;
    double peak, born, life;
};

std::vector<Storm> storms(const FieldShape &shape) {
    // Is 1 on the full grid; sizes and speeds shrink with it, so a smaller grid shows much the
    // same weather.
    const double s = shape.nx / static_cast<double>(kJmaColumns);
    // Seeded afresh on each call, so every step sees the same storms. An added, removed or
    // reordered draw changes all storms after it.
    std::mt19937 rng(20150701);
    auto uniform = [&rng](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    std::vector<Storm> all;
    auto make = [&](int count, double rLo, double rHi, double stretch, double pLo, double pHi, double lLo,
                    double lHi) {
        for (int i = 0; i < count; ++i) {
            Storm st{};
            st.x = uniform(-0.1, 1.0) * shape.nx;
            st.y = uniform(0.0, 1.0) * shape.ny;
            st.vx = uniform(6, 22) * s;
            st.vy = uniform(-8, 3) * s;
            const double r = uniform(rLo, rHi) * s;
            const double e = uniform(1.0, stretch);
            // Stretching one radius and shrinking the other by the same factor keeps the area: r =
            // 20 and e = 1.6 give 32 and 12.5.
            st.rx = r * e;
            st.ry = r / e;
            const double a = uniform(0, 3.14159265);
            st.cosA = std::cos(a);
            st.sinA = std::sin(a);
            st.peak = uniform(pLo, pHi);
            st.life = uniform(lLo, lHi);
            // A negative birth lets some storms be under way at step 0, so the first field is not
            // empty of them.
            st.born = uniform(-st.life, 56.0);
            all.push_back(st);
        }
    };
    make(40, 100, 260, 3.5, 0.5, 1.1, 20, 70);  // fronts and stratiform systems
    make(200, 8, 45, 1.6, 0.8, 2.6, 4, 16);     // convective cells
    return all;
}

// The radar network: cells within 450 km of a site are observed.
std::vector<std::uint8_t> observedMask(const FieldShape &shape) {
    static const double sites[][2] = {
        {141.0, 43.1}, {144.4, 42.9}, {140.8, 41.8}, {140.9, 38.3}, {140.1, 39.7},
        {139.0, 37.9}, {140.0, 35.6}, {138.0, 36.2}, {138.2, 34.8}, {136.2, 36.1},
        {136.9, 35.2}, {135.5, 34.7}, {133.0, 35.4}, {132.5, 34.4}, {134.2, 33.3},
        {130.4, 33.6}, {131.0, 30.6}, {129.5, 28.4}, {127.7, 26.2}, {124.2, 24.4},
    };
    // Site positions in cells of the JMA grid, scaled to this grid.
    const double sx = shape.nx / static_cast<double>(kJmaColumns),
                 sy = shape.ny / static_cast<double>(kJmaRows);
    // A scaled-down grid has larger cells: at half the columns, each is 2.2 km wide.
    const double kmPerColumn = 1.1 / sx, kmPerRow = 0.925 / sy, rangeKm = 450;
    std::vector<std::uint8_t> mask(cellAt(shape.ny, shape.nx, 0), 0);
    for (const auto &site : sites) {
        const double cx = (site[0] - kJmaLon0 / 1e6) / (kJmaDLon / 1e6) * sx;
        // Rows count southward from the northern edge, so the site's latitude is subtracted. On
        // the full grid, 141.0, 43.1 lies near column 1839.5, row 587.5.
        const double cy = (kJmaLat0 / 1e6 - site[1]) / (kJmaDLat / 1e6) * sy;
        for (int y = 0; y < shape.ny; ++y) {
            const double dyKm = (y - cy) * kmPerRow;
            // Also keeps the square root below from getting a negative argument.
            if (std::fabs(dyKm) >= rangeKm) continue;
            // Half the width of the range circle on this row: 270 km north or south of the site
            // leaves 360 km, about 327 columns.
            const double half = std::sqrt(rangeKm * rangeKm - dyKm * dyKm) / kmPerColumn;
            const int x0 = std::max(0, static_cast<int>(std::ceil(cx - half)));
            const int x1 = std::min(static_cast<int>(shape.nx) - 1, static_cast<int>(std::floor(cx + half)));
            for (int x = x0; x <= x1; ++x) mask[cellAt(y, shape.nx, x)] = 1;
        }
    }
    return mask;
}

}  // namespace

std::vector<std::uint8_t> rainField(const FieldShape &shape, int step) {
    // The mask depends on the grid's size alone, so each thread keeps its last one and rebuilds it
    // when nx or ny changes; step and wetFraction play no part.
    static thread_local std::vector<std::uint8_t> mask;
    static thread_local FieldShape maskShape{0, 0, 0};
    if (maskShape.nx != shape.nx || maskShape.ny != shape.ny) {
        mask = observedMask(shape);
        maskShape = shape;
    }
    const double s = shape.nx / static_cast<double>(kJmaColumns);
    const int nx = shape.nx, ny = shape.ny;

    // The large-scale intensity on a coarse lattice, interpolated per cell.
    constexpr int kStep = 8;
    // The 2 extra points give the last cells a right and a lower neighbour to interpolate with:
    // for nx = 2561 the last cell uses points 320 and 321, and cw is 322.
    const int cw = nx / kStep + 2, ch = ny / kStep + 2;
    std::vector<float> coarse(cellAt(ch, cw, 0), 0.0f);
    for (const Storm &st : storms(shape)) {
        const double age = step - st.born;
        // Past its life the sine below would turn negative and take rain away.
        if (age <= 0 || age >= st.life) continue;
        // Grows from 0 at birth to the peak at half its life and fades back to 0.
        const double amp = st.peak * std::sin(3.14159265 * age / st.life);
        const double x = st.x + st.vx * age, y = st.y + st.vy * age;
        // At three radii the bell curve is down to exp(-9), about 0.0001, so lattice points
        // further out are skipped.
        const double reach = 3 * std::max(st.rx, st.ry);
        // The bounds are clamped to the lattice; for a storm well outside it the first index
        // passes the last and the loops do nothing.
        const int i0 = std::max(0, static_cast<int>((x - reach) / kStep));
        const int i1 = std::min(cw - 1, static_cast<int>((x + reach) / kStep) + 1);
        const int j0 = std::max(0, static_cast<int>((y - reach) / kStep));
        const int j1 = std::min(ch - 1, static_cast<int>((y + reach) / kStep) + 1);
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i) {
                const double dx = i * kStep - x, dy = j * kStep - y;
                // Turns the offset into the storm's own axes, in units of its radii.
                const double u = (dx * st.cosA + dy * st.sinA) / st.rx;
                const double v = (dy * st.cosA - dx * st.sinA) / st.ry;
                coarse[cellAt(j, cw, i)] += static_cast<float>(amp * std::exp(-(u * u + v * v)));
            }
    }
    // Scales each point by 0.55 to 1.45 with broad noise. Its seed is fixed and its row offset
    // grows with the step, so this pattern drifts instead of being drawn anew.
    for (int j = 0; j < ch; ++j)
        for (int i = 0; i < cw; ++i)
            coarse[cellAt(j, cw, i)] *=
                static_cast<float>(0.55 + 0.9 * valueNoise(i * kStep, j * kStep + step * 4 * s, 60 * s, 7));

    // Per cell: the coarse field, small-scale texture and a little grain.
    const auto seed = static_cast<std::uint32_t>(1000 + step);
    std::vector<float> value(cellAt(ny, nx, 0));
    for (int y = 0; y < ny; ++y) {
        const int j = y / kStep;
        const float ty = static_cast<float>(y % kStep) / static_cast<float>(kStep);
        for (int x = 0; x < nx; ++x) {
            const int i = x / kStep;
            // Share of the way to the next lattice column: x = 13 lies between points 1 and 2 at
            // 0.625.
            const float tx = static_cast<float>(x % kStep) / static_cast<float>(kStep);
            const float *c0 = &coarse[cellAt(j, cw, i)];
            const float *c1 = c0 + cw;
            const float top = c0[0] + (c0[1] - c0[0]) * tx, bottom = c1[0] + (c1[1] - c1[0]) * tx;
            const float large = top + (bottom - top) * ty;
            const double texture = valueNoise(x, y, 5, seed) - 0.5;
            const double grain =
                unit(hash3(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), seed + 77)) - 0.5;
            // Texture and grain change the value by at most 37.5 percent, so a wet cell stays
            // positive.
            value[cellAt(y, nx, x)] =
                large > 0.02f ? static_cast<float>(large * (1 + 0.55 * texture + 0.2 * grain)) : 0.0f;
        }
    }

    // The threshold that makes the requested share of all cells wet.
    const auto target = static_cast<std::size_t>(shape.wetFraction * static_cast<double>(value.size()));
    std::vector<float> observed;
    observed.reserve(value.size());
    for (std::size_t c = 0; c < value.size(); ++c)
        if (mask[c] && value[c] > 0) observed.push_back(value[c]);
    // Stays this high when no observed cell has rain, which leaves them all dry.
    float threshold = 1e30f;
    if (!observed.empty()) {
        // Counts back from the largest value: 10 candidates and a target of 3 give rank 7, so
        // ranks 7 to 9 become wet. With too few candidates rank 0 makes them all wet.
        const std::size_t rank = observed.size() > target ? observed.size() - target : 0;
        // Puts just the value of this rank in place, which costs less than a full sort.
        std::nth_element(observed.begin(), observed.begin() + static_cast<std::ptrdiff_t>(rank),
                         observed.end());
        threshold = observed[rank];
    }

    std::vector<std::uint8_t> field(value.size());
    for (std::size_t c = 0; c < value.size(); ++c) {
        if (!mask[c]) {
            field[c] = kNoObservationLevel;
        } else if (value[c] < threshold || value[c] <= 0) {
            field[c] = kDryLevel;
        } else {
            // Light rain is common, heavy rain rare: levels on a log scale.
            const double excess = (value[c] - threshold) / threshold;
            // A cell at the threshold gets level 1; one at twice the threshold has excess 1 and
            // gets 1 + 12 = 13. The threshold comes from positive values, so the division above is
            // defined.
            const int level = 1 + static_cast<int>(7 * std::log1p(5 * excess));
            field[c] = static_cast<std::uint8_t>(std::min(level, kRainLevels));
        }
    }
    return field;
}

rapw::Bytes encodeRainField(const std::vector<std::uint8_t> &field) {
    const auto &reps = rainLevelReps();
    rapw::Bytes out;
    out.reserve(field.size() / 6);
    std::vector<std::uint8_t> segment;
    std::size_t start = 0;
    // Encodes the cells from start up to end. An empty range is normal, as when two isolated cells
    // of different levels touch.
    auto flush = [&](std::size_t end) {
        if (end <= start) return;
        segment.assign(field.begin() + static_cast<std::ptrdiff_t>(start),
                       field.begin() + static_cast<std::ptrdiff_t>(end));
        const rapw::Bytes codes = rapw::encodeLevelIndexes(segment, reps);
        out.insert(out.end(), codes.begin(), codes.end());
    };
    const std::size_t n = field.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t level = field[i];
        // The no-observation index is above kEscapeFrom too, so it has to be excluded by name.
        if (level < kEscapeFrom || level == kNoObservationLevel) continue;
        // Neighbours are taken in stream order, so a row's last cell and the next row's first
        // count as adjacent.
        if ((i > 0 && field[i - 1] == level) || (i + 1 < n && field[i + 1] == level)) continue;
        // An isolated cell splits no run, so the codes around it stay the same.
        flush(i);
        // An escape takes two bytes for one cell: the code, then the level index.
        out.push_back(0xFE);
        out.push_back(level);
        start = i + 1;
    }
    // Encodes what follows the last isolated cell, or the whole field if there was none.
    flush(n);
    return out;
}

// The stream must be whole and the repetition table the one it was encoded with, because pattern
// codes are looked up by position.
StreamStats streamStats(const rapw::Bytes &stream, const std::vector<rapw::LevelRep> &reps) {
    StreamStats st;
    st.bytes = stream.size();
    // Matches no level, so the first code opens a run.
    int previous = -1;
    auto cells = [&](int level, std::uint64_t n) {
        st.cells += n;
        if (level != kDryLevel && level != kNoObservationLevel) st.wetCells += n;
        // Neighbouring codes of one level count as a single run, as when a long dry stretch needs
        // several codes.
        if (level != previous) ++st.valueRuns;
        previous = level;
    };
    for (std::size_t pos = 0; pos < stream.size();) {
        const std::uint8_t code = stream[pos++];
        ++st.codes;
        if (code < 0x80) {
            ++st.patternCodes;
            cells(reps[code][0], reps[code][1] + 2u);
        } else if (code < 0xC0) {
            ++st.directCodes;
            cells(code - 0x80, 1);
        } else if (code < 0xE0) {
            ++st.runCodes;
            // The code's low five bits are the level and the next byte is the length less 2: 0xC1
            // 0x05 is seven cells of level 1.
            cells(code - 0xC0, stream[pos++] + 2u);
        } else {
            ++st.escapeCodes;
            cells(stream[pos++], 1);
        }
    }
    return st;
}

rapw::RapLayout rainLayout(const FieldShape &shape, int parts, std::vector<StreamStats> *stats) {
    rapw::RapLayout layout;
    layout.lat0 = kJmaLat0;
    layout.lon0 = kJmaLon0;
    layout.dLon = kJmaDLon;
    layout.dLat = kJmaDLat;
    layout.nx = shape.nx;
    layout.ny = shape.ny;
    layout.levels = rainLevels();
    layout.levelReps = rainLevelReps();
    for (int i = 0; i < parts; ++i) {
        rapw::PartLayout part;
        // Two parts make an hour: i = 5 is stamped 2:30.
        part.hour = static_cast<std::uint8_t>(i / 2);
        part.minute = static_cast<std::uint8_t>(30 * (i % 2));
        part.attribute = 1;
        part.stream = encodeRainField(rainField(shape, i));
        // Results are appended, so entries already in the caller's vector stay.
        if (stats) stats->push_back(streamStats(part.stream, layout.levelReps));
        layout.parts.push_back(std::move(part));
    }
    return layout;
}

}  // namespace rainfield
