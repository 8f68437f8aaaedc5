// The template 5.200 decoder's walks (number by number, and 64 numbers at a
// time through bit masks, plain and SSE2) against a reference written here
// from the format: the cells of points, boxes and scattered spans, and the
// verdict and stop on damage, alike on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Grib2File.h"
#include "Grib2Unpack.h"
#include "GribWriter.h"

namespace {

constexpr std::int16_t kUntouched = 0x7ABC;

const Grib2UnpackPath kPaths[] = {Grib2UnpackPath::kScalar, Grib2UnpackPath::kBlocks, Grib2UnpackPath::kSse2,
                                  Grib2UnpackPath::kAvx2};

std::string nameOf(Grib2UnpackPath path) {
    switch (path) {
        case Grib2UnpackPath::kScalar:
            return "scalar";
        case Grib2UnpackPath::kBlocks:
            return "blocks";
        case Grib2UnpackPath::kSse2:
            return "sse2";
        case Grib2UnpackPath::kAvx2:
            return "avx2";
    }
    return "";
}

// A packed field and what it must decode to.
struct Field {
    unsigned bits = 8, maxLevel = 0, nLevels = 0;
    std::int64_t nx = 0, ny = 0;
    std::vector<std::uint8_t> packed;  // with the decoder's padding
    std::vector<std::int16_t> values;  // level index -> cell value, 256 entries
    Grib2Packing packing() const {
        return Grib2Packing{
            packed.data(), packed.size() - kGrib2UnpackPadding, bits, maxLevel, nLevels, nx, ny};
    }
};

Field fieldOf(std::vector<std::uint8_t> packed, unsigned bits, unsigned maxLevel, unsigned nLevels,
              std::int64_t nx, std::int64_t ny) {
    Field f;
    f.bits = bits;
    f.maxLevel = maxLevel;
    f.nLevels = nLevels;
    f.nx = nx;
    f.ny = ny;
    f.packed = std::move(packed);
    f.packed.resize(f.packed.size() + kGrib2UnpackPadding, 0);
    f.values.assign(256, kReaderMissing);
    for (unsigned k = 1; k <= nLevels; ++k) f.values[k] = static_cast<std::int16_t>(k * 3);
    return f;
}

// The n-bit numbers of a run: its level, then the digits of length - 1 in
// base radix, least significant first (digit d as maxLevel + 1 + d).
void putRun(std::vector<std::uint32_t> &numbers, std::uint32_t level, std::uint64_t length, unsigned maxLevel,
            std::uint64_t radix) {
    numbers.push_back(level);
    for (std::uint64_t more = length - 1; more != 0; more /= radix)
        numbers.push_back(static_cast<std::uint32_t>(maxLevel + 1 + more % radix));
}

// Level indexes in runs mostly of 1 to 3 cells (a level and at most one
// digit, as most of a rain field), one in 16 of up to `digits` digits, some
// of them with digits of 0 (a digit of x = V + 1 adds no cells).
std::vector<std::uint16_t> levelsOf(std::uint64_t cells, unsigned nLevels, std::uint64_t radix,
                                    unsigned digits, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> out;
    std::uint16_t previous = 0xFFFF;
    while (out.size() < cells) {
        std::uint64_t length = 1 + rng() % 3;
        if (rng() % 16 == 0) {
            std::uint64_t longest = 1;
            for (unsigned k = 1 + rng() % digits; k > 0; --k) longest *= radix;
            length = rng() % 4 == 0 ? longest : 1 + rng() % longest;
        }
        length = std::min<std::uint64_t>(length, cells - out.size());
        std::uint16_t level = static_cast<std::uint16_t>(rng() % (nLevels + 1));
        if (level == previous) level = static_cast<std::uint16_t>((level + 1) % (nLevels + 1));
        out.insert(out.end(), static_cast<std::size_t>(length), level);
        previous = level;
    }
    return out;
}

struct Case {
    unsigned bits, nLevels, spare, digits;
    std::int64_t nx, ny;
};

// The reference: the level indexes of the field, run by run.
std::vector<std::int16_t> cellsOf(const std::vector<std::uint16_t> &levels, const Field &f) {
    std::vector<std::int16_t> cells;
    for (std::uint16_t l : levels) cells.push_back(f.values[l]);
    return cells;
}

TEST(Grib2Unpack, EveryPathStoresTheCellsOfPointsBoxesAndSpans) {
    const Case cases[] = {
        {8, 60, 40, 2, 2560, 120},  // JMA's width: long stretches of short runs
        {8, 200, 20, 3, 300, 300},  // runs of three digits and more
        {8, 1, 0, 2, 1000, 200},    // the largest radix, few levels
        {8, 253, 0, 1, 640, 100},   // V = 253: radix 2, runs of many digits
        {6, 20, 5, 3, 500, 160},    // narrower numbers, unpacked for the masks
        {4, 5, 2, 2, 333, 77},      {7, 100, 10, 4, 410, 203},
        {12, 255, 100, 2, 256, 64},  // wider than a byte: walked number by number
    };
    for (const Case &c : cases) {
        const unsigned maxLevel = c.nLevels + c.spare;
        const std::uint64_t radix = ((std::uint64_t{1} << c.bits) - 1) - maxLevel;
        const std::uint64_t cells = static_cast<std::uint64_t>(c.nx * c.ny);
        const std::vector<std::uint16_t> levels =
            levelsOf(cells, c.nLevels, radix, c.digits, c.bits * 7 + c.digits);
        Field f =
            fieldOf(gribw::encodeLevels(levels, c.bits, maxLevel), c.bits, maxLevel, c.nLevels, c.nx, c.ny);
        const std::vector<std::int16_t> want = cellsOf(levels, f);
        const auto nx = static_cast<std::int32_t>(c.nx), ny = static_cast<std::int32_t>(c.ny);
        const ReaderWindow windows[] = {
            {0, 1, 0, 1},           {ny - 1, 1, nx - 1, 1},
            {ny / 2, 1, nx / 3, 1}, {ny / 3, 40, nx / 4, 37},
            {0, ny, nx - 5, 5},     {ny / 2, ny - ny / 2, 0, nx},
            {5, 3, 0, nx},          {0, 0, 0, 0},
            {0, ny, 0, nx},
        };
        // Scattered spans as a series asks: points, overlapping rows, empty spans.
        std::vector<ReaderCellSpan> spans;
        for (std::int64_t at = 17; at < static_cast<std::int64_t>(cells);
             at += static_cast<std::int64_t>(cells) / 9)
            spans.push_back({at, 1 + at % 50});
        spans.insert(spans.begin() + 2, ReaderCellSpan{spans[1].first + 3, 0});
        spans.insert(spans.begin() + 4, ReaderCellSpan{spans[3].first, 120});
        spans.push_back({static_cast<std::int64_t>(cells) - 1, 1});
        for (const Grib2UnpackPath path : kPaths) {
            if (!grib2UnpackPathAvailable(path)) continue;
            SCOPED_TRACE("n=" + std::to_string(c.bits) + " M=" + std::to_string(c.nLevels) +
                         " digits=" + std::to_string(c.digits) + " " + nameOf(path));
            // Rows end to end, and rows apart as a tile in a mosaic: the
            // cells between them stay untouched.
            for (const ReaderWindow &w : windows)
                for (const std::ptrdiff_t gap : {0, 2, 19}) {
                    const std::ptrdiff_t stride = w.colCount + gap;
                    std::vector<std::int16_t> out(static_cast<std::size_t>(stride * std::max(w.rowCount, 1)),
                                                  kUntouched);
                    Grib2UnpackStop stop;
                    ASSERT_EQ(
                        grib2UnpackWindow(f.packing(), f.values.data(), w, out.data(), stride, &stop, path),
                        GRIB2_OK);
                    for (std::int32_t r = 0; r < w.rowCount; ++r)
                        for (std::ptrdiff_t col = 0; col < stride; ++col) {
                            const std::int16_t got = out[static_cast<std::size_t>(r * stride + col)];
                            const std::size_t cell =
                                static_cast<std::size_t>(w.rowBegin + r) * static_cast<std::size_t>(nx) +
                                static_cast<std::size_t>(w.colBegin + col);
                            ASSERT_EQ(got, col < w.colCount ? want[cell] : kUntouched)
                                << "window " << w.rowBegin << "," << w.colBegin << " stride " << stride
                                << " row " << r << " col " << col;
                        }
                }
            std::vector<std::int16_t> expected, out;
            for (const ReaderCellSpan &s : spans)
                for (std::int64_t k = 0; k < s.count; ++k)
                    expected.push_back(want[static_cast<std::size_t>(s.first + k)]);
            out.assign(expected.size() + 1, kUntouched);
            Grib2UnpackStop stop;
            ASSERT_EQ(grib2UnpackCells(f.packing(), f.values.data(), spans.data(), spans.size(), out.data(),
                                       &stop, path),
                      GRIB2_OK);
            EXPECT_EQ(out.back(), kUntouched);
            out.pop_back();
            EXPECT_EQ(out, expected);
        }
    }
}

struct Damage {
    const char *what;
    int code;
};

TEST(Grib2Unpack, DamageAnywhereGetsOneVerdictAndStopOnEveryPath) {
    // n = 8, V = 200, M = 190: levels 191 to 200 are damaged, digits 201 to 255.
    const unsigned bits = 8, maxLevel = 200, nLevels = 190;
    const std::uint64_t radix = 255 - maxLevel;
    const std::int64_t nx = 2560, ny = 200;
    const std::uint64_t cells = static_cast<std::uint64_t>(nx * ny);
    const std::vector<std::uint16_t> levels = levelsOf(cells, nLevels, radix, 2, 5);
    // The field's numbers, run by run, and the number each run starts at.
    std::vector<std::uint32_t> numbers;
    std::vector<std::size_t> runStarts;
    for (std::size_t i = 0, j; i < levels.size(); i = j) {
        for (j = i; j < levels.size() && levels[j] == levels[i];) ++j;
        runStarts.push_back(numbers.size());
        putRun(numbers, levels[i], j - i, maxLevel, radix);
    }
    ASSERT_GT(numbers.size(), 20u * 64);
    struct Broken {
        std::string what;
        std::vector<std::uint32_t> numbers;
        int code;
        std::size_t number = SIZE_MAX;  // the number at fault, where the damage names one
    };
    std::vector<Broken> broken;
    for (const std::size_t at : {std::size_t{0}, std::size_t{70}, numbers.size() / 2, numbers.size() - 3}) {
        const std::size_t run = static_cast<std::size_t>(
            std::upper_bound(runStarts.begin(), runStarts.end(), at) - runStarts.begin() - 1);
        const std::size_t level = runStarts[run];
        std::vector<std::uint32_t> bad = numbers;
        bad[level] = nLevels + 1 + static_cast<std::uint32_t>(at % 10);
        broken.push_back({"a level above M at number " + std::to_string(level), bad, GRIB2_BAD_LEVEL, level});
        if (level + 1 < numbers.size()) {
            bad = numbers;
            bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(level + 1),
                       255);  // a run longer than the grid
            broken.push_back(
                {"a huge digit after number " + std::to_string(level), bad, GRIB2_TOO_MANY_CELLS});
        }
    }
    std::vector<std::uint32_t> bad = numbers;
    bad.insert(bad.begin(), maxLevel + 1);
    broken.push_back({"a digit first", bad, GRIB2_STARTS_WITH_DIGIT, 0});
    bad = numbers;
    bad.push_back(1);
    broken.push_back({"one cell too many", bad, GRIB2_TOO_MANY_CELLS});
    bad = numbers;
    bad.resize(runStarts[runStarts.size() / 3]);
    broken.push_back({"cut after a third of its runs", bad, GRIB2_TOO_FEW_CELLS});
    bad = numbers;
    // After a run's last digit, before the next level: digits of 0.
    bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(runStarts[runStarts.size() / 2]), 70, maxLevel + 1);
    broken.push_back({"a run of 70 digits adding no cells", bad, GRIB2_OK});

    for (const Broken &b : broken) {
        SCOPED_TRACE(b.what);
        const Field f = fieldOf(gribw::packNumbers(b.numbers, bits), bits, maxLevel, nLevels, nx, ny);
        const gribw::Bytes packed(f.packed.begin(), f.packed.end() - kGrib2UnpackPadding);
        EXPECT_EQ(gribw::decodeLevels(packed, bits, maxLevel, nLevels, cells).has_value(),
                  b.code == GRIB2_OK);
        const ReaderWindow point{ny / 2, 1, nx / 2, 1};
        const ReaderCellSpan span{static_cast<std::int64_t>(cells) - 5, 2};
        Grib2UnpackStop first;
        std::int16_t cell[2] = {kUntouched, kUntouched};
        ASSERT_EQ(
            grib2UnpackWindow(f.packing(), f.values.data(), point, cell, 1, &first, Grib2UnpackPath::kScalar),
            b.code);
        if (b.number != SIZE_MAX) {
            EXPECT_EQ(first.number, b.number);
        }
        for (const Grib2UnpackPath path : kPaths) {
            if (!grib2UnpackPathAvailable(path)) continue;
            SCOPED_TRACE(nameOf(path));
            Grib2UnpackStop stop, cellsStop, wholeStop;
            EXPECT_EQ(grib2UnpackWindow(f.packing(), f.values.data(), point, cell, 1, &stop, path), b.code);
            EXPECT_EQ(grib2UnpackCells(f.packing(), f.values.data(), &span, 1, cell, &cellsStop, path),
                      b.code);
            // The whole field into rows apart, as a tile into its mosaic:
            // the same verdict, and no cell between the rows written.
            const std::ptrdiff_t stride = nx + 3;
            std::vector<std::int16_t> whole(static_cast<std::size_t>(stride * ny), kUntouched);
            EXPECT_EQ(grib2UnpackWindow(
                          f.packing(), f.values.data(),
                          ReaderWindow{0, static_cast<std::int32_t>(ny), 0, static_cast<std::int32_t>(nx)},
                          whole.data(), stride, &wholeStop, path),
                      b.code);
            for (std::int64_t r = 0; r < ny; ++r)
                for (std::int64_t c = nx; c < stride; ++c)
                    ASSERT_EQ(whole[static_cast<std::size_t>(r * stride + c)], kUntouched) << r << "," << c;
            if (b.code == GRIB2_OK) continue;
            for (const Grib2UnpackStop &s : {stop, cellsStop, wholeStop}) {
                EXPECT_EQ(s.number, first.number);
                EXPECT_EQ(s.cells, first.cells);
                EXPECT_EQ(s.value, first.value);
            }
        }
    }
}

}  // namespace
