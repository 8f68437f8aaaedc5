// Grids and steps at the reader seam over the writer's tiled and
// multi-grid GRIB2 files: each step decode held to a mosaic assembled here
// from the fields one by one, windows and cells against it, the lattice
// that joins tiles, overlaps that agree and one that does not, gaps,
// reordered tiles, damage in one tile under fail and mask, and files of one
// grid left as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GribRainField.h"
#include "GribWriter.h"
#include "Reader.h"
#include "ReaderSteps.h"

namespace {

using gribw::Bytes;

struct Opened {
    Bytes bytes;
    std::string messages;
    ReaderFile *file = nullptr;
    int code = -1;
    ~Opened() { readerClose(file); }
};

void collect(void *context, MessageKind, const char *text, std::size_t length) {
    static_cast<std::string *>(context)->append(text, length);
}

std::unique_ptr<Opened> open(Bytes bytes) {
    auto o = std::make_unique<Opened>();
    o->bytes = std::move(bytes);
    o->code = readerOpen(byteSourceFromMemory(o->bytes.data(), o->bytes.size()),
                         MessageSink{&o->messages, collect}, &o->file);
    return o;
}

// Level indexes of a mosaic of nx x ny cells: a pattern of runs with
// missing cells (0) and values (1 to 5), different for each seed.
std::vector<std::uint16_t> mosaicLevels(std::uint32_t nx, std::uint32_t ny, int seed) {
    std::vector<std::uint16_t> levels(std::size_t{nx} * ny);
    for (std::uint32_t r = 0; r < ny; ++r)
        for (std::uint32_t c = 0; c < nx; ++c)
            levels[std::size_t{r} * nx + c] =
                static_cast<std::uint16_t>((r / 3 + c / 5 + static_cast<std::uint32_t>(seed)) % 6);
    return levels;
}

gribw::Field rateField(std::int32_t forecast) {
    gribw::Field f;
    f.parameter = 52;
    f.forecastTime = forecast;
    f.representative = {10, 20, 50, 100, 300};
    f.decimalScale = 1;
    return f;
}

// A tile as the test placed it, and its field's index in the file.
struct Placed {
    gribw::Tile tile;
    std::int32_t part;
};

// The mosaic the fields make, assembled one by one: each field decoded on
// its own and laid at the cells the test put it, where no earlier field
// has a value; `skip` fields are left out.
std::vector<std::int16_t> assemble(ReaderFile *file, std::uint32_t nx, std::uint32_t ny,
                                   const std::vector<Placed> &placed,
                                   const std::vector<std::int32_t> &skip = {}) {
    std::vector<std::int16_t> mosaic(std::size_t{nx} * ny, kReaderMissing);
    std::vector<Placed> order = placed;
    std::sort(order.begin(), order.end(), [](const Placed &a, const Placed &b) { return a.part < b.part; });
    for (const Placed &p : order) {
        if (std::find(skip.begin(), skip.end(), p.part) != skip.end()) continue;
        const ReaderGrid &g = readerGrid(file, p.part);
        EXPECT_EQ(g.nx, static_cast<std::int32_t>(p.tile.ni));
        EXPECT_EQ(g.ny, static_cast<std::int32_t>(p.tile.nj));
        std::vector<std::int16_t> cells(std::size_t{p.tile.ni} * p.tile.nj);
        EXPECT_EQ(readerDecodeWindow(file, p.part, {0, g.ny, 0, g.nx}, cells.data(), g.nx), 0);
        for (std::uint32_t r = 0; r < p.tile.nj; ++r)
            for (std::uint32_t c = 0; c < p.tile.ni; ++c) {
                std::int16_t &slot = mosaic[std::size_t{p.tile.row + r} * nx + p.tile.column + c];
                if (slot == kReaderMissing) slot = cells[std::size_t{r} * p.tile.ni + c];
            }
    }
    return mosaic;
}

std::vector<std::int16_t> windowOf(const std::vector<std::int16_t> &mosaic, std::uint32_t nx,
                                   const ReaderWindow &w) {
    std::vector<std::int16_t> out;
    for (std::int32_t r = 0; r < w.rowCount; ++r)
        for (std::int32_t c = 0; c < w.colCount; ++c)
            out.push_back(mosaic[static_cast<std::size_t>(w.rowBegin + r) * nx +
                                 static_cast<std::size_t>(w.colBegin + c)]);
    return out;
}

// A tiled file as the cases describe it.
struct TiledCase {
    const char *name;
    gribw::Lattice lattice;
    std::uint32_t row0, column0, nx, ny, size, overlap;
    int order;                      // 0 row order, 1 reversed, 2 interleaved (odd tiles first)
    std::vector<std::size_t> gaps;  // tiles of the cover left out
    int times;
};

struct Tiled {
    Bytes bytes;
    std::vector<std::vector<Placed>> steps;  // per time
    std::vector<std::vector<std::uint16_t>> levels;
};

Tiled writeTiled(const TiledCase &tc) {
    Tiled out;
    std::vector<gribw::Tile> cover = gribw::tileCover(tc.nx, tc.ny, tc.size, tc.overlap);
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < cover.size(); ++k)
        if (std::find(tc.gaps.begin(), tc.gaps.end(), k) == tc.gaps.end()) order.push_back(k);
    if (tc.order == 1) std::reverse(order.begin(), order.end());
    if (tc.order == 2)
        std::stable_partition(order.begin(), order.end(), [](std::size_t k) { return k % 2 == 1; });
    std::vector<gribw::Tile> tiles;
    for (std::size_t k : order) tiles.push_back(cover[k]);
    gribw::Message m;
    m.reference = gribw::Time{2024, 8, 30, 12, 0, 0};
    std::int32_t part = 0;
    for (int t = 0; t < tc.times; ++t) {
        out.levels.push_back(mosaicLevels(tc.nx, tc.ny, t));
        std::vector<gribw::Field> fields = gribw::tileFields(tc.lattice, tc.row0, tc.column0, tc.nx,
                                                             out.levels.back(), tiles, rateField(5 * t));
        std::vector<Placed> placed;
        for (std::size_t k = 0; k < fields.size(); ++k) placed.push_back(Placed{tiles[k], part++});
        out.steps.push_back(placed);
        for (gribw::Field &f : fields) m.fields.push_back(std::move(f));
    }
    out.bytes = gribw::build({m}).bytes;
    return out;
}

const std::vector<TiledCase> &tiledCases() {
    static const std::vector<TiledCase> cases = {
        {"250m_row_order", gribw::kLattice250m, 4000, 6000, 37, 29, 10, 0, 0, {}, 2},
        {"250m_reversed_overlapping", gribw::kLattice250m, 9000, 9000, 40, 30, 12, 3, 1, {}, 2},
        {"250m_interleaved_with_gaps", gribw::kLattice250m, 100, 200, 50, 40, 16, 2, 2, {1, 5}, 1},
        {"1km_far_south_east", gribw::kLattice1km, 3000, 2400, 33, 21, 8, 1, 1, {}, 3},
        {"one_tile", gribw::kLattice1km, 0, 0, 12, 9, 16, 0, 0, {}, 2},
    };
    return cases;
}

class TiledFiles : public ::testing::TestWithParam<TiledCase> {};

TEST_P(TiledFiles, EachStepIsTheMosaicOfItsFields) {
    const TiledCase &tc = GetParam();
    const Tiled written = writeTiled(tc);
    auto o = open(written.bytes);
    ASSERT_EQ(o->code, 0) << o->messages;
    ASSERT_EQ(readerGridCount(o->file), 1);
    ASSERT_EQ(readerStepCount(o->file, 0), tc.times);
    // The extent: the union of the tiles (a gap at the edge would shrink it;
    // the gaps here lie inside).
    const ReaderGrid &grid = readerGridOf(o->file, 0);
    EXPECT_EQ(grid.nx, static_cast<std::int32_t>(tc.nx));
    EXPECT_EQ(grid.ny, static_cast<std::int32_t>(tc.ny));
    const gribw::Grid first = gribw::latticeGrid(tc.lattice, tc.row0, tc.column0, tc.nx, tc.ny);
    EXPECT_EQ(grid.lat0, first.la1);
    EXPECT_EQ(grid.lon0, first.lo1);
    EXPECT_EQ(grid.dLat, static_cast<std::int32_t>(first.dj));
    EXPECT_EQ(grid.dLon, static_cast<std::int32_t>(first.di));
    const ReaderGridPlace &place = readerGridPlaceOf(o->file, 0);
    EXPECT_EQ(place.lat1, *first.la2);
    EXPECT_EQ(place.lon1, *first.lo2);
    for (int t = 0; t < tc.times; ++t) {
        const ReaderStep &step = readerStep(o->file, 0, t);
        const std::vector<Placed> &placed = written.steps[static_cast<std::size_t>(t)];
        ASSERT_EQ(step.partCount, static_cast<std::int32_t>(placed.size()));
        EXPECT_EQ(readerPart(o->file, step.firstPart).forecastMinutes, 5 * t);
        for (const Placed &p : placed) {
            EXPECT_EQ(readerPartGridIndex(o->file, p.part), 0);
            EXPECT_EQ(readerPartStepIndex(o->file, p.part), t);
            const ReaderWindow w = readerPartWindow(o->file, p.part);
            EXPECT_EQ(w.rowBegin, static_cast<std::int32_t>(p.tile.row));
            EXPECT_EQ(w.colBegin, static_cast<std::int32_t>(p.tile.column));
        }
        const std::vector<std::int16_t> mosaic = assemble(o->file, tc.nx, tc.ny, placed);
        // Whole.
        std::vector<std::int16_t> whole(mosaic.size(), 0x5A5A);
        ASSERT_EQ(readerDecodeStepWindow(o->file, 0, t, {0, grid.ny, 0, grid.nx}, whole.data(), grid.nx), 0)
            << o->messages;
        EXPECT_EQ(whole, mosaic) << tc.name << " step " << t;
        // Windows, stored with a wider stride.
        for (const ReaderWindow &w :
             {ReaderWindow{0, 1, 0, 1}, ReaderWindow{3, 5, 2, 9},
              ReaderWindow{grid.ny - 5, 5, grid.nx - 9, 9}, ReaderWindow{1, grid.ny - 2, 4, grid.nx - 4}}) {
            const std::int32_t stride = w.colCount + 3;
            std::vector<std::int16_t> cells(static_cast<std::size_t>(w.rowCount * stride), 0x5A5A);
            ASSERT_EQ(readerDecodeStepWindow(o->file, 0, t, w, cells.data(), stride), 0);
            std::vector<std::int16_t> got;
            for (std::int32_t r = 0; r < w.rowCount; ++r)
                got.insert(got.end(), cells.begin() + r * stride, cells.begin() + r * stride + w.colCount);
            EXPECT_EQ(got, windowOf(mosaic, tc.nx, w))
                << tc.name << " window at " << w.rowBegin << "," << w.colBegin;
        }
        // Scattered cells: a point, a span over a row's end, a run of rows.
        const std::int64_t nx = grid.nx;
        const std::vector<ReaderCellSpan> spans = {
            {5, 1}, {nx - 2, 4}, {3 * nx + 1, 2 * nx + 5}, {std::int64_t{grid.ny} * nx - 1, 1}};
        std::int64_t total = 0;
        for (const ReaderCellSpan &s : spans) total += s.count;
        std::vector<std::int16_t> cells(static_cast<std::size_t>(total), 0x5A5A);
        ASSERT_EQ(readerDecodeStepCells(o->file, 0, t, spans.data(), spans.size(), cells.data()), 0);
        std::vector<std::int16_t> expected;
        for (const ReaderCellSpan &s : spans)
            for (std::int64_t k = 0; k < s.count; ++k)
                expected.push_back(mosaic[static_cast<std::size_t>(s.first + k)]);
        EXPECT_EQ(cells, expected);
        // Values.
        std::vector<float> values(mosaic.size());
        ASSERT_EQ(readerDecodeStepValues(o->file, 0, t, {0, grid.ny, 0, grid.nx}, ReaderValueRule{},
                                         values.data(), grid.nx),
                  0);
        for (std::size_t k = 0; k < mosaic.size(); ++k) {
            if (mosaic[k] == kReaderMissing)
                EXPECT_TRUE(values[k] != values[k]);
            else
                EXPECT_FLOAT_EQ(values[k], static_cast<float>(mosaic[k]) / 10.0f);
        }
        // A window of values stored with a wider stride: the same values.
        const ReaderWindow inner{1, grid.ny - 1, 2, grid.nx - 2};
        const std::int32_t stride = inner.colCount + 5;
        std::vector<float> strided(static_cast<std::size_t>(inner.rowCount * stride), -7.0f);
        ASSERT_EQ(readerDecodeStepValues(o->file, 0, t, inner, ReaderValueRule{}, strided.data(), stride), 0);
        for (std::int32_t r = 0; r < inner.rowCount; ++r)
            for (std::int32_t c = 0; c < inner.colCount; ++c) {
                const float got = strided[static_cast<std::size_t>(r * stride + c)];
                const float want = values[static_cast<std::size_t>((r + 1) * grid.nx + c + 2)];
                EXPECT_TRUE(got == want || (got != got && want != want)) << r << "," << c;
            }
        EXPECT_EQ(strided[static_cast<std::size_t>(inner.colCount)], -7.0f);  // past the window: untouched
    }
}

INSTANTIATE_TEST_SUITE_P(Writer, TiledFiles, ::testing::ValuesIn(tiledCases()),
                         [](const ::testing::TestParamInfo<TiledCase> &info) {
                             return std::string(info.param.name);
                         });

// Gaps: cells no tile covers are missing, and a gap on the edge takes its
// cells out of the extent.
TEST(Mosaic, GapsAreMissingAndEdgesFollowTheTiles) {
    TiledCase tc{"gaps", gribw::kLattice250m, 50, 50, 30, 20, 10, 0, 0, {1, 2}, 1};
    Tiled written = writeTiled(tc);
    auto o = open(written.bytes);
    ASSERT_EQ(o->code, 0);
    // Tiles 1 and 2 of the first row gone: the first row of tiles still has
    // tile 0, so the extent stays; their cells are missing.
    const ReaderGrid &grid = readerGridOf(o->file, 0);
    ASSERT_EQ(grid.nx, 30);
    ASSERT_EQ(grid.ny, 20);
    std::vector<std::int16_t> whole(600);
    ASSERT_EQ(readerDecodeStepWindow(o->file, 0, 0, {0, 20, 0, 30}, whole.data(), 30), 0);
    for (std::int32_t r = 0; r < 10; ++r)
        for (std::int32_t c = 10; c < 30; ++c)
            EXPECT_EQ(whole[static_cast<std::size_t>(r * 30 + c)], kReaderMissing);
    EXPECT_EQ(whole, assemble(o->file, 30, 20, written.steps[0]));

    // Without the first column of tiles the grid begins one tile east.
    TiledCase east{"east", gribw::kLattice250m, 50, 50, 30, 20, 10, 0, 0, {0, 3}, 1};
    written = writeTiled(east);
    o = open(written.bytes);
    ASSERT_EQ(o->code, 0);
    const ReaderGrid &shifted = readerGridOf(o->file, 0);
    EXPECT_EQ(shifted.nx, 20);
    EXPECT_EQ(shifted.lon0, gribw::latticeGrid(gribw::kLattice250m, 50, 60, 1, 1).lo1);
}

// Tiles on another lattice, or another spacing, are another grid; 250 m
// and 1 km fields of one nowcast are two grids, each with its steps.
TEST(Mosaic, FieldsOnOtherLatticesAreOtherGrids) {
    gribw::Message m;
    m.reference = gribw::Time{2024, 8, 30, 12, 0, 0};
    const std::vector<std::uint16_t> fine = mosaicLevels(40, 32, 1), coarse = mosaicLevels(10, 8, 2);
    const auto fineTiles = gribw::tileCover(40, 32, 16), coarseTiles = gribw::tileCover(10, 8, 4);
    for (std::int32_t minutes : {0, 5, 10})
        for (gribw::Field &f :
             gribw::tileFields(gribw::kLattice250m, 800, 1200, 40, fine, fineTiles, rateField(minutes)))
            m.fields.push_back(std::move(f));
    for (std::int32_t minutes : {35, 40})
        for (gribw::Field &f :
             gribw::tileFields(gribw::kLattice1km, 200, 300, 10, coarse, coarseTiles, rateField(minutes)))
            m.fields.push_back(std::move(f));
    // Off the lattice by half a cell: a grid of its own.
    gribw::Field off = rateField(0);
    off.grid = gribw::latticeGrid(gribw::kLattice1km, 200, 300, 4, 4);
    off.grid->la1 -= 4166;
    off.grid->la2 = std::nullopt;
    off.levels.assign(16, 1);
    m.fields.push_back(off);
    auto o = open(gribw::build({m}).bytes);
    ASSERT_EQ(o->code, 0) << o->messages;
    ASSERT_EQ(readerGridCount(o->file), 3);
    EXPECT_EQ(readerStepCount(o->file, 0), 3);
    EXPECT_EQ(readerStepCount(o->file, 1), 2);
    EXPECT_EQ(readerStepCount(o->file, 2), 1);
    const ReaderGrid &g0 = readerGridOf(o->file, 0), &g1 = readerGridOf(o->file, 1);
    EXPECT_EQ(g0.nx, 40);
    EXPECT_EQ(g0.ny, 32);
    EXPECT_EQ(g0.dLat, 2083);
    EXPECT_EQ(g0.dLon, 3125);
    EXPECT_EQ(g1.nx, 10);
    EXPECT_EQ(g1.ny, 8);
    EXPECT_EQ(g1.dLat, 8333);
    EXPECT_EQ(g1.dLon, 12500);
    // The 250 m grid's cells a quarter of the 1 km grid's, their first
    // corners one (1 km row 200 is 250 m rows 800 to 803): the first
    // centres 15" - 3.75" = 11.25" (3,125 micro-degrees) apart.
    EXPECT_EQ(std::int64_t{g0.lat0} - 3125, g1.lat0);
    EXPECT_EQ(readerPart(o->file, readerStep(o->file, 1, 1).firstPart).forecastMinutes, 40);
    std::vector<std::int16_t> cells(80);
    ASSERT_EQ(readerDecodeStepWindow(o->file, 1, 0, {0, 8, 0, 10}, cells.data(), 10), 0);
    const std::vector<std::int16_t> values = {kReaderMissing, 10, 20, 50, 100, 300};
    for (std::size_t k = 0; k < 80; ++k) EXPECT_EQ(cells[k], values[coarse[k]]);
}

// Fields of several reference times make steps of their own, whatever
// their forecast times.
TEST(Mosaic, EachReferenceAndForecastIsAStep) {
    std::vector<gribw::Message> messages;
    const std::vector<std::uint16_t> levels = mosaicLevels(20, 12, 0);
    const auto tiles = gribw::tileCover(20, 12, 10);
    for (std::uint8_t hour : {0, 1}) {
        gribw::Message m;
        m.reference = gribw::Time{2024, 8, 30, hour, 0, 0};
        for (std::int32_t minutes : {0, 30, 60})
            for (gribw::Field &f :
                 gribw::tileFields(gribw::kLattice1km, 10, 10, 20, levels, tiles, rateField(minutes)))
                m.fields.push_back(std::move(f));
        messages.push_back(m);
    }
    auto o = open(gribw::build(messages).bytes);
    ASSERT_EQ(o->code, 0);
    ASSERT_EQ(readerGridCount(o->file), 1);
    ASSERT_EQ(readerStepCount(o->file, 0), 6);
    for (std::int32_t s = 0; s < 6; ++s) {
        const ReaderStep &step = readerStep(o->file, 0, s);
        EXPECT_EQ(step.partCount, 4);
        const ReaderPart &p = readerPart(o->file, step.firstPart);
        EXPECT_EQ(p.reference.hour, s / 3);
        EXPECT_EQ(p.forecastMinutes, 30 * (s % 3));
        // valid = reference + forecast, worked out here.
        const std::int32_t validMinutes = 60 * (s / 3) + 30 * (s % 3);
        EXPECT_EQ(p.time.hour * 60 + p.time.minute, validMinutes);
    }
}

// One field that disagrees with an earlier one where they overlap, and one
// whose packed data is damaged: fail refuses the step (every cell
// missing), mask leaves only their cells to the others, and a window that
// meets neither reads as if they were sound.
TEST(Mosaic, DamageInOneTileCostsItsCellsOnly) {
    const std::uint32_t nx = 40, ny = 30;
    const std::vector<std::uint16_t> levels = mosaicLevels(nx, ny, 3);
    const auto tiles = gribw::tileCover(nx, ny, 10, 2);  // 4 x 3 tiles, overlapping by 2
    gribw::Message m;
    m.reference = gribw::Time{2024, 8, 30, 12, 0, 0};
    m.fields = gribw::tileFields(gribw::kLattice250m, 0, 0, nx, levels, tiles, rateField(0));
    // Tile 5 (row 1, column 1) raises every value of its overlap with tile 4
    // west of it; tile 10 (row 2, column 2) holds one cell too many.
    std::size_t changed = 0;
    for (std::uint32_t r = 0; r < tiles[5].nj; ++r)
        for (std::uint32_t c = 0; c < 2; ++c) {
            std::uint16_t &l = m.fields[5].levels[std::size_t{r} * tiles[5].ni + c];
            if (l >= 1 && l < 5) {
                ++l;
                ++changed;
            }
        }
    ASSERT_GT(changed, 0u);
    std::vector<std::uint16_t> more = m.fields[10].levels;
    more.push_back(1);
    m.fields[10].packed = gribw::encodeLevels(more, 8, 5);
    auto o = open(gribw::build({m}).bytes);
    ASSERT_EQ(o->code, 0);
    ASSERT_EQ(readerStepCount(o->file, 0), 1);
    std::vector<Placed> placed;
    for (std::size_t k = 0; k < tiles.size(); ++k)
        placed.push_back(Placed{tiles[k], static_cast<std::int32_t>(k)});
    const ReaderWindow whole{0, static_cast<std::int32_t>(ny), 0, static_cast<std::int32_t>(nx)};
    std::vector<std::int16_t> cells(std::size_t{nx} * ny, 0x5A5A);

    o->messages.clear();
    EXPECT_EQ(readerDecodeStepWindow(o->file, 0, 0, whole, cells.data(), nx), READER_TILES_DISAGREE);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), kReaderMissing),
              static_cast<std::ptrdiff_t>(cells.size()));
    EXPECT_NE(o->messages.find("part 5 disagrees with part "), std::string::npos) << o->messages;

    std::int32_t damaged[12];
    int codes[12];
    ReaderStepDamage mask;
    mask.mask = true;
    mask.damaged = damaged;
    mask.codes = codes;
    ASSERT_EQ(readerDecodeStepWindow(o->file, 0, 0, whole, cells.data(), nx, &mask), 0);
    ASSERT_EQ(mask.damagedCount, 2);
    EXPECT_EQ(damaged[0], 5);
    EXPECT_EQ(codes[0], READER_TILES_DISAGREE);
    EXPECT_EQ(damaged[1], 10);
    EXPECT_NE(codes[1], 0);
    // The mosaic of the others, assembled here (tile 10 cannot be decoded
    // alone, so it is left out of the placed list too).
    std::vector<Placed> sound;
    for (const Placed &p : placed)
        if (p.part != 5 && p.part != 10) sound.push_back(p);
    EXPECT_EQ(cells, assemble(o->file, nx, ny, sound));

    // A window of tile 0 alone meets neither (tile 5 begins at row 10,
    // column 10): read whole under fail.
    const ReaderWindow northWest{0, 8, 0, 8};
    std::vector<std::int16_t> corner(64, 0x5A5A);
    EXPECT_EQ(readerDecodeStepWindow(o->file, 0, 0, northWest, corner.data(), 8), 0);
    EXPECT_EQ(corner, windowOf(assemble(o->file, nx, ny, sound), nx, northWest));
    // A point in tile 10's own cells (none overlaps them) fails, and is
    // missing under mask.
    const ReaderCellSpan point{std::int64_t{27} * nx + 25, 1};
    std::int16_t cell = 0x5A5A;
    EXPECT_NE(readerDecodeStepCells(o->file, 0, 0, &point, 1, &cell), 0);
    ReaderStepDamage maskOnly;
    maskOnly.mask = true;
    EXPECT_NE(readerDecodeStepCells(o->file, 0, 0, &point, 1, &cell, &maskOnly), 0);  // nothing else to read
    EXPECT_EQ(cell, kReaderMissing);
    EXPECT_EQ(maskOnly.damagedCount, 1);
}

// Overlaps where one tile has a value and the other none agree, and the
// value is kept, whichever comes first.
TEST(Mosaic, AMissingCellIsNoDisagreement) {
    for (bool valueFirst : {true, false}) {
        gribw::Message m;
        m.reference = gribw::Time{2024, 8, 30, 12, 0, 0};
        const std::vector<std::uint16_t> levels(16 * 8, 3);
        const std::vector<gribw::Tile> tiles = {{0, 0, 10, 8}, {0, 6, 10, 8}};  // columns 6 to 9 overlap
        m.fields = gribw::tileFields(gribw::kLattice1km, 5, 5, 16, levels, tiles, rateField(0));
        for (std::uint32_t r = 0; r < 8; ++r)
            for (std::uint32_t c = 0; c < 4; ++c)
                (valueFirst ? m.fields[1].levels[r * 10 + c] : m.fields[0].levels[r * 10 + 6 + c]) = 0;
        auto o = open(gribw::build({m}).bytes);
        ASSERT_EQ(o->code, 0);
        std::vector<std::int16_t> cells(16 * 8, 0);
        ASSERT_EQ(readerDecodeStepWindow(o->file, 0, 0, {0, 8, 0, 16}, cells.data(), 16), 0) << o->messages;
        EXPECT_EQ(std::count(cells.begin(), cells.end(), std::int16_t{50}), 16 * 8);
    }
}

// A file of one grid: one step a part, each the part's own decode.
TEST(Mosaic, OneGridFilesAreOneStepAPart) {
    rainfield::FieldShape shape;
    shape.nx = 24;
    shape.ny = 18;
    gribw::Message m = gribw::rainMessage(shape, 4);
    m.fields[2].forecastTime = m.fields[1].forecastTime;  // the same time twice: still two steps
    auto o = open(gribw::build({m}).bytes);
    ASSERT_EQ(o->code, 0);
    ASSERT_EQ(readerGridCount(o->file), 1);
    ASSERT_EQ(readerStepCount(o->file, 0), 4);
    const ReaderGrid &g = readerGridOf(o->file, 0), &part0 = readerGrid(o->file, 0);
    EXPECT_EQ(g.lat0, part0.lat0);
    EXPECT_EQ(g.lon0, part0.lon0);
    EXPECT_EQ(g.nx, part0.nx);
    EXPECT_EQ(g.ny, part0.ny);
    EXPECT_EQ(readerGridPlaceOf(o->file, 0).lat1, readerGridPlace(o->file, 0).lat1);
    for (std::int32_t s = 0; s < 4; ++s) {
        const ReaderStep &step = readerStep(o->file, 0, s);
        ASSERT_EQ(step.partCount, 1);
        EXPECT_EQ(step.firstPart, s);
        std::vector<std::int16_t> a(24 * 18), b(24 * 18);
        ASSERT_EQ(readerDecodeWindow(o->file, s, {0, 18, 0, 24}, a.data(), 24), 0);
        ASSERT_EQ(readerDecodeStepWindow(o->file, 0, s, {0, 18, 0, 24}, b.data(), 24), 0);
        EXPECT_EQ(a, b);
    }
    EXPECT_EQ(readerDecodeStepWindow(o->file, 0, 4, {0, 1, 0, 1}, nullptr, 1), READER_NO_SUCH_STEP);
    EXPECT_EQ(readerDecodeStepWindow(o->file, 1, 0, {0, 1, 0, 1}, nullptr, 1), READER_NO_SUCH_STEP);
    std::int16_t one = 0;
    EXPECT_EQ(readerDecodeStepWindow(o->file, 0, 0, {0, 1, 0, 25}, &one, 25), READER_BAD_WINDOW);
}

// A field damaged at opening is a damaged tile of its neighbours' step
// (never a grid of its own): with its time unknown, of the step around it.
TEST(Mosaic, AFieldDamagedAtOpeningIsATileOfItsNeighbours) {
    const std::vector<std::uint16_t> levels = mosaicLevels(30, 20, 0);
    const auto tiles = gribw::tileCover(30, 20, 10);
    gribw::Message m;
    m.reference = gribw::Time{2024, 8, 30, 12, 0, 0};
    m.fields = gribw::tileFields(gribw::kLattice1km, 0, 0, 30, levels, tiles, rateField(0));
    m.fields[2].timeUnit = 7;  // a unit of no fixed length: the time cannot be read
    auto o = open(gribw::build({m}).bytes);
    ASSERT_EQ(o->code, 0);
    ASSERT_FALSE(readerPartTimeKnown(o->file, 2));
    ASSERT_EQ(readerGridCount(o->file), 1);
    ASSERT_EQ(readerStepCount(o->file, 0), 1);
    EXPECT_EQ(readerStep(o->file, 0, 0).partCount, 6);
    EXPECT_EQ(readerPartStepIndex(o->file, 2), 0);
    std::vector<std::int16_t> cells(600);
    EXPECT_NE(readerDecodeStepWindow(o->file, 0, 0, {0, 20, 0, 30}, cells.data(), 30), 0);
    ReaderStepDamage mask;
    mask.mask = true;
    EXPECT_EQ(readerDecodeStepWindow(o->file, 0, 0, {0, 20, 0, 30}, cells.data(), 30, &mask), 0);
    EXPECT_EQ(mask.damagedCount, 1);
    std::vector<Placed> sound;
    for (std::size_t k = 0; k < tiles.size(); ++k)
        if (k != 2) sound.push_back(Placed{tiles[k], static_cast<std::int32_t>(k)});
    EXPECT_EQ(cells, assemble(o->file, 30, 20, sound));
}

// The lattice: stored spacings of whole 1/16 arc-seconds are taken at their
// exact length, so that tiles thousands of cells apart still fall on it.
TEST(Mosaic, LatticeCellsOfStoredSpacings) {
    struct Case {
        std::int64_t offset;
        std::int32_t stored;
        bool on;
        std::int64_t cells;
    };
    const Case cases[] = {
        {0, 8333, true, 0},
        {8333, 8333, true, 1},
        {8334, 8333, true, 1},
        {25'000'000, 8333, true, 3000},  // 3000 x 30" = 25 degrees
        {20'833'333, 2083, true, 10000},
        {-20'833'333, 2083, true, -10000},
        {20'833'333 + 1041, 2083, false, 0},  // half a cell off
        {12500 * 7, 12500, true, 7},
        {12500 * 7 + 2, 12500, false, 0},
        {3125 * 13440, 3125, true, 13440},
        {1000 * 3 + 1, 1000, true, 3},  // not a mesh spacing: exact multiples within a micro-degree
        {1000 * 3 + 2, 1000, false, 0},
    };
    for (const Case &c : cases) {
        std::int64_t cells = -99;
        EXPECT_EQ(latticeCells(c.offset, c.stored, &cells), c.on) << c.offset << " / " << c.stored;
        if (c.on) {
            EXPECT_EQ(cells, c.cells) << c.offset << " / " << c.stored;
        }
    }
}

}  // namespace

namespace {

// A sibling reader (readerOpenSibling) shares the grids and steps of the
// file it was opened beside, and decodes the same mosaic.
TEST(Mosaic, SiblingsShareTheGridsAndSteps) {
    TiledCase tc{"sibling", gribw::kLattice250m, 300, 400, 30, 20, 8, 1, 1, {}, 2};
    const Tiled written = writeTiled(tc);
    auto o = open(written.bytes);
    ASSERT_EQ(o->code, 0);
    std::string messages;
    ReaderFile *sibling = nullptr;
    ASSERT_EQ(readerOpenSibling(o->file, byteSourceFromMemory(o->bytes.data(), o->bytes.size()),
                                MessageSink{&messages, collect}, &sibling),
              0)
        << messages;
    EXPECT_EQ(readerGridCount(sibling), 1);
    EXPECT_EQ(readerStepCount(sibling, 0), 2);
    std::vector<std::int16_t> a(600), b(600);
    ASSERT_EQ(readerDecodeStepWindow(o->file, 0, 1, {0, 20, 0, 30}, a.data(), 30), 0);
    ASSERT_EQ(readerDecodeStepWindow(sibling, 0, 1, {0, 20, 0, 30}, b.data(), 30), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, assemble(o->file, 30, 20, written.steps[1]));
    readerClose(sibling);
}

}  // namespace

namespace {

// A field of the whole grid's time again whose grid section is damaged
// stands for the whole grid: a step of its own, as a repeated field is, so
// that a file of one grid keeps one step a part.
TEST(Mosaic, AFieldOfUnknownExtentAfterAWholeFieldIsAStepOfItsOwn) {
    rainfield::FieldShape shape;
    shape.nx = 8;
    shape.ny = 6;
    gribw::Message m = gribw::rainMessage(shape, 2);
    m.fields[1].forecastTime = m.fields[0].forecastTime;
    gribw::Grid broken = m.grid;
    broken.ni = 0;  // no columns: the grid section is damaged
    m.fields[1].grid = broken;
    auto o = open(gribw::build({m}).bytes);
    ASSERT_EQ(o->code, 0) << o->messages;
    ASSERT_EQ(readerPartCount(o->file), 2);
    ASSERT_TRUE(readerPartTimeKnown(o->file, 1));
    EXPECT_EQ(readerGridCount(o->file), 1);
    EXPECT_EQ(readerStepCount(o->file, 0), 2);
    EXPECT_TRUE(readerPartsAreSteps(o->file));
    std::vector<std::int16_t> cells(48);
    EXPECT_NE(readerDecodeStepWindow(o->file, 0, 1, {0, 6, 0, 8}, cells.data(), 8), 0);
    EXPECT_EQ(readerDecodeStepWindow(o->file, 0, 0, {0, 6, 0, 8}, cells.data(), 8), 0);
}

}  // namespace
