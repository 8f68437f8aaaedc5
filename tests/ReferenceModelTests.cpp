// The decoder against the RAP writer's reference decoder, and the grid CSV's
// row lines against a cell-by-cell model, on many random streams and grids:
// every cell, every byte, every message. (The decoder stores short runs 16
// cells wide and the grid CSV copies runs of equal cells in blocks.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "GridCsv.h"
#include "NumberFormat.h"
#include "RapFile.h"
#include "ReferenceDecoder.h"
#include "TestSupport.h"

using testsupport::stderrOf;

namespace {

// The reference decoder's result as the reader reports it: the code, the
// grid, and the byte dump (101) or the cell count (102) of the diagnostic.
// The cells are those stored up to the code that reaches cell `limit`; the
// code and the diagnostic are those of the whole stream, which every decode
// reads to its end.
struct ModelResult {
    int code;
    std::vector<std::int16_t> grid;
    std::string err;
};

ModelResult modelDecode(const RapFileInfo &info, const rapw::Bytes &s, std::vector<std::int16_t> grid,
                        std::uint64_t limit) {
    const rapw::CodeTables tables{info.levels, info.levelReps};
    rapw::decodeReference(s.data(), s.size(), tables, grid.data(), grid.size(), limit);
    const rapw::ReferenceDecode r = rapw::decodeReference(s.data(), s.size(), tables, nullptr, 0);
    if (r.damaged) {
        std::string dump;
        char hex[8];
        for (std::size_t i = 0; i < r.bytesRead; ++i) {
            std::snprintf(hex, sizeof hex, "%x ", s[i]);
            dump += hex;
        }
        return ModelResult{RAPF_UNCOMP_INVALID_CODE, grid, dump};
    }
    return ModelResult{r.cells == grid.size() ? 0 : RAPF_UNCOMP_WRONG_SIZE, grid, std::to_string(r.cells)};
}

// A stream of mixed codes: runs of every length class, pattern, direct and
// escape codes (or none: long stretches of the other kinds), describing about
// `cells` cells, sometimes damaged.
rapw::Bytes randomStream(std::mt19937 &rng, std::uint64_t cells, bool escapes = true) {
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    rapw::Bytes s;
    std::uint64_t described = 0;
    while (described < cells) {
        switch (pick(6)) {
            case 0: {
                const int n = pick(4) == 0 ? pick(256) : pick(20);
                s.push_back(static_cast<std::uint8_t>(0xC0 + pick(32)));
                s.push_back(static_cast<std::uint8_t>(n));
                described += n + 2u;
                break;
            }
            case 1:
                s.push_back(static_cast<std::uint8_t>(pick(128)));
                described += 9;  // about what the repetition table below gives
                break;
            case 2:
                if (!escapes) {
                    s.push_back(static_cast<std::uint8_t>(0x80 + pick(64)));
                    ++described;
                    break;
                }
                s.push_back(0xFE);
                s.push_back(static_cast<std::uint8_t>(pick(256)));
                ++described;
                break;
            default:
                s.push_back(static_cast<std::uint8_t>(0x80 + pick(64)));
                ++described;
        }
    }
    switch (pick(8)) {
        case 0:  // an invalid code somewhere
            s.insert(s.begin() + pick(static_cast<int>(s.size()) + 1),
                     static_cast<std::uint8_t>(0xE0 + pick(30)));
            break;
        case 1:  // a code that lacks its second byte
            s.push_back(static_cast<std::uint8_t>(pick(2) ? 0xC0 + pick(32) : 0xFE));
            break;
        case 2:  // a few cells short or over
            s.push_back(0x80);
            break;
        default:
            break;
    }
    return s;
}

// The skip paths of the sparse decode that this build and processor have;
// each is held to the reference decoder on its own.
std::vector<RapSkipPath> availableSkipPaths() {
    std::vector<RapSkipPath> paths;
    for (const RapSkipPath path :
         {RapSkipPath::kBytes, RapSkipPath::kSse2, RapSkipPath::kAvx2, RapSkipPath::kAvx512})
        if (rapfSkipPathAvailable(path)) paths.push_back(path);
    return paths;
}

const char *skipPathName(RapSkipPath path) {
    switch (path) {
        case RapSkipPath::kBytes:
            return "8-byte steps";
        case RapSkipPath::kSse2:
            return "SSE2 blocks";
        case RapSkipPath::kAvx2:
            return "AVX2 blocks";
        case RapSkipPath::kAvx512:
            return "AVX-512 blocks";
    }
    return "?";
}

class ReferenceModelTest : public testsupport::ScratchDir {
  protected:
    void TearDown() override {
        Close_RAP_File(info_);
        ScratchDir::TearDown();
    }
    RapFileInfo *open(std::int16_t nx, std::int16_t ny, std::mt19937 &rng) {
        rapw::RapLayout layout = testsupport::smallLayout(nx, ny, {{0x80}});
        layout.levels.resize(256);
        for (int i = 0; i < 256; ++i)
            layout.levels[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(rng());
        layout.levelReps.resize(128);
        for (auto &rep : layout.levelReps)
            rep = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng() % 16)};
        Close_RAP_File(info_);
        info_ = nullptr;
        const std::string p = put("w.rap", rapw::buildRap(layout));
        EXPECT_EQ(Open_RAP_File(p.c_str(), &info_), 0);
        EXPECT_EQ(rapfGet_noUnComp(info_, 0), 0);
        return info_;
    }
    void setStream(const rapw::Bytes &s) {
        rapfFree(info_->compData);
        info_->compData = static_cast<std::uint8_t *>(rapfMalloc(s.size()));
        std::copy(s.begin(), s.end(), info_->compData);
        info_->compSize = static_cast<std::int32_t>(s.size());
    }
    RapFileInfo *info_ = nullptr;
};

TEST_F(ReferenceModelTest, DecodeMatchesTheReferenceDecoder) {
    std::mt19937 rng(7);
    const std::int16_t shapes[][2] = {{1, 1},  {3, 5},  {15, 1},  {16, 1},
                                      {17, 1}, {40, 7}, {257, 3}, {1000, 9}};
    for (const auto &shape : shapes) {
        RapFileInfo *info = open(shape[0], shape[1], rng);
        const std::size_t capacity = static_cast<std::size_t>(shape[0]) * shape[1];
        for (int round = 0; round < 60; ++round) {
            SCOPED_TRACE(std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + " round " +
                         std::to_string(round));
            const auto target = static_cast<std::uint64_t>(capacity) + rng() % 3 - 1;
            const rapw::Bytes s = randomStream(rng, round % 5 == 0 ? rng() % (capacity + 1) : target);
            setStream(s);
            // Distinct old values, the spare cells after the grid included.
            std::vector<std::int16_t> before(capacity + 16);
            for (std::size_t i = 0; i < before.size(); ++i)
                before[i] = static_cast<std::int16_t>(-1000 - i - round);
            std::copy(before.begin(), before.end(), info->grid);
            const std::uint64_t limit = round % 7 == 3 ? rng() % (capacity + 1) + 1 : UINT64_MAX;

            std::vector<std::int16_t> oldGrid(before.begin(),
                                              before.begin() + static_cast<std::ptrdiff_t>(capacity));
            const ModelResult want = modelDecode(
                *info, s, oldGrid, limit == UINT64_MAX ? limit : std::min<std::uint64_t>(limit, capacity));
            int code = 0;
            const std::string err = stderrOf([&] {
                code = limit == UINT64_MAX ? rapfUnComp(info)
                                           : rapfUnCompPrefix(info, static_cast<std::int64_t>(limit));
            });
            ASSERT_EQ(code, want.code);
            if (code == RAPF_UNCOMP_INVALID_CODE)
                EXPECT_EQ(err.substr(0, want.err.size()), want.err);
            else if (code == RAPF_UNCOMP_WRONG_SIZE)
                EXPECT_NE(err.find("(" + want.err + ")"), std::string::npos) << err;
            else
                EXPECT_EQ(err, "");
            ASSERT_EQ(std::vector<std::int16_t>(info->grid, info->grid + capacity), want.grid);
            EXPECT_EQ(std::vector<std::int16_t>(info->grid + capacity, info->grid + capacity + 16),
                      std::vector<std::int16_t>(before.begin() + static_cast<std::ptrdiff_t>(capacity),
                                                before.end()));
        }
    }
}

// The cells of the runs a run decode hands over, in order.
struct SeenRuns {
    const std::int16_t *levels;
    std::vector<std::int16_t> cells;
    bool emptyCall = false;
    bool emptyRun = false;
};

void recordRuns(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
                std::size_t count) {
    auto &seen = *static_cast<SeenRuns *>(context);
    if (count == 0) seen.emptyCall = true;
    for (std::size_t k = 0; k < count; ++k) {
        if (lengths[k] == 0) seen.emptyRun = true;
        seen.cells.insert(seen.cells.end(), lengths[k], seen.levels[levelIndexes[k]]);
    }
}

// Decodes the loaded stream into runs, checking it against the whole decode
// of the same stream: the same result and diagnostic word for word, runs of
// the whole grid's cells in order up to the damage, the stream's early end or
// the grid's end, and not one cell of the grid (or the spare cells after it)
// written.
void checkRunsAgainstWholeDecode(RapFileInfo *info, int round) {
    const std::size_t nx = static_cast<std::size_t>(info->nx), ny = static_cast<std::size_t>(info->ny);
    const std::size_t capacity = nx * ny;
    std::vector<std::int16_t> before(capacity + 16);
    for (std::size_t i = 0; i < before.size(); ++i)
        before[i] = static_cast<std::int16_t>(-3000 - static_cast<int>(i) - round);
    std::copy(before.begin(), before.end(), info->grid);
    int wholeCode = 0;
    const std::string wholeErr = stderrOf([&] { wholeCode = rapfUnComp(info); });
    const std::vector<std::int16_t> whole(info->grid, info->grid + capacity);
    // The reference's cells, and the cells its codes before any damage describe.
    std::vector<std::int16_t> reference(before.begin(),
                                        before.begin() + static_cast<std::ptrdiff_t>(capacity));
    const std::uint64_t described =
        rapw::decodeReference(info->compData, static_cast<std::size_t>(info->compSize),
                              {info->levels, info->levelReps}, reference.data(), capacity)
            .cells;
    ASSERT_EQ(whole, reference);

    std::copy(before.begin(), before.end(), info->grid);
    SeenRuns seen{info->levels, {}};
    int code = 0;
    const std::string err = stderrOf([&] { code = rapfUnCompRuns(info, recordRuns, &seen); });
    ASSERT_EQ(code, wholeCode);
    EXPECT_EQ(err, wholeErr);
    EXPECT_FALSE(seen.emptyCall);
    EXPECT_FALSE(seen.emptyRun);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), info->grid));
    const std::size_t handed = std::min<std::uint64_t>(described, capacity);
    ASSERT_EQ(seen.cells.size(), handed);
    EXPECT_TRUE(std::equal(seen.cells.begin(), seen.cells.end(), whole.begin()));
    if (code == 0) {
        EXPECT_EQ(handed, capacity);
    }
}

TEST_F(ReferenceModelTest, RunDecodeMatchesTheWholeDecode) {
    std::mt19937 rng(13);
    // Grids of one cell, column or row, runs that cross many rows (a run of
    // 257 cells over rows of 1 or 2), streams of a cell more or less than the
    // grid, and streams far longer than the grid's batch of codes.
    const std::int16_t shapes[][2] = {{1, 1},  {1, 300}, {2, 200}, {3, 5},
                                      {17, 9}, {40, 7},  {257, 3}, {1000, 9}};
    for (const auto &shape : shapes) {
        RapFileInfo *info = open(shape[0], shape[1], rng);
        const std::size_t capacity = static_cast<std::size_t>(shape[0]) * shape[1];
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + " round " +
                         std::to_string(round));
            const auto target = static_cast<std::uint64_t>(capacity) + rng() % 3 - 1;
            setStream(randomStream(rng, round % 5 == 0 ? rng() % (capacity + 1) : target, round % 2 == 0));
            checkRunsAgainstWholeDecode(info, round);
        }
    }
}

// Damage and ends placed at the start, the second cell and the end of every
// third row in turn, and a run across all rows.
TEST_F(ReferenceModelTest, RunDecodeFailsWhereTheWholeDecodeFails) {
    std::mt19937 rng(17);
    constexpr std::int16_t kNx = 7, kNy = 10;
    constexpr std::int32_t kRowsApart = 3;
    RapFileInfo *info = open(kNx, kNy, rng);
    // Direct codes only: byte k describes cell k.
    rapw::Bytes cells;
    for (int i = 0; i < kNx * kNy; ++i) cells.push_back(static_cast<std::uint8_t>(0x80 + rng() % 64));
    for (int row = 0; row < kNy; row += kRowsApart) {
        for (const int offset : {0, 1, kNx * kRowsApart - 1}) {
            const int at = std::min(row * kNx + offset, kNx * kNy - 1);
            SCOPED_TRACE("cell " + std::to_string(at));
            rapw::Bytes damaged = cells;
            damaged.insert(damaged.begin() + at, 0xE7);
            setStream(damaged);
            checkRunsAgainstWholeDecode(info, at);
            rapw::Bytes lacksSecond(cells.begin(), cells.begin() + at);
            lacksSecond.push_back(0xC3);
            setStream(lacksSecond);
            checkRunsAgainstWholeDecode(info, at);
            setStream(rapw::Bytes(cells.begin(), cells.begin() + at));  // short
            if (at > 0) checkRunsAgainstWholeDecode(info, at);
        }
    }
    // Too long by one cell, by a run past the grid, and damage past the grid.
    for (const rapw::Bytes &tail : {rapw::Bytes{0x80}, rapw::Bytes{0xC1, 0xFF}, rapw::Bytes{0x81, 0xE0}}) {
        rapw::Bytes s = cells;
        s.insert(s.end(), tail.begin(), tail.end());
        setStream(s);
        checkRunsAgainstWholeDecode(info, 1);
    }
    // One run through every row: 2 + 68 cells.
    setStream(rapw::Bytes{0xC5, 68});
    checkRunsAgainstWholeDecode(info, 2);
}

// What a sparse decode is asked for: points, the rows of a box, overlapping
// spans, empty ones and cells off either end of the grid, in ascending order
// of their first cell.
std::vector<RapCellSpan> randomSpans(std::mt19937 &rng, std::int16_t nx, std::int16_t ny) {
    const std::int64_t capacity = std::int64_t{nx} * ny;
    auto below = [&rng](std::int64_t n) {
        return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
    };
    std::vector<RapCellSpan> spans;
    for (std::int64_t i = below(6); i >= 0; --i) {
        switch (below(6)) {
            case 0: {  // a box: the same columns of a few rows
                const std::int64_t column = below(nx), width = 1 + below(nx - column);
                for (std::int64_t row = below(ny), rows = 1 + below(4); rows > 0 && row < ny; --rows, ++row)
                    spans.push_back({row * nx + column, width});
                break;
            }
            case 1:  // reaching off an end of the grid, or empty
                spans.push_back({below(capacity + 40) - 20, below(3) == 0 ? 0 : below(60)});
                break;
            case 2:  // long
                spans.push_back({below(capacity), 1 + below(capacity)});
                break;
            default:  // a point
                spans.push_back({below(capacity), 1});
        }
    }
    std::sort(spans.begin(), spans.end(),
              [](const RapCellSpan &a, const RapCellSpan &b) { return a.first < b.first; });
    return spans;
}

TEST_F(ReferenceModelTest, WantedCellsMatchTheReferenceDecoder) {
    std::mt19937 rng(5);
    const std::int16_t shapes[][2] = {{1, 1}, {3, 5}, {17, 1}, {40, 7}, {257, 3}, {1000, 9}, {3000, 20}};
    for (const auto &shape : shapes) {
        RapFileInfo *info = open(shape[0], shape[1], rng);
        const std::size_t capacity = static_cast<std::size_t>(shape[0]) * static_cast<std::size_t>(shape[1]);
        for (int round = 0; round < 80; ++round) {
            SCOPED_TRACE(std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + " round " +
                         std::to_string(round));
            const auto target = static_cast<std::uint64_t>(capacity) + rng() % 3 - 1;
            const rapw::Bytes s =
                randomStream(rng, round % 5 == 0 ? rng() % (capacity + 1) : target, round % 2 == 0);
            setStream(s);
            const std::vector<RapCellSpan> spans = randomSpans(rng, shape[0], shape[1]);
            std::vector<bool> wanted(capacity + 16, false);
            std::uint64_t limit = 0;  // one past the last cell wanted
            for (const RapCellSpan &span : spans)
                for (std::int64_t c = std::max<std::int64_t>(span.first, 0);
                     c < span.first + span.count && c < static_cast<std::int64_t>(capacity); ++c) {
                    wanted[static_cast<std::size_t>(c)] = true;
                    limit = std::max(limit, static_cast<std::uint64_t>(c) + 1);
                }
            std::vector<std::int16_t> before(capacity + 16);
            for (std::size_t i = 0; i < before.size(); ++i)
                before[i] = static_cast<std::int16_t>(-2000 - static_cast<int>(i) - round);

            // The wanted cells as a decode up to the last of them stores them,
            // every other cell as it was; the verdict is the whole stream's.
            const ModelResult model =
                modelDecode(*info, s, std::vector<std::int16_t>(before.begin(), before.end() - 16), limit);
            std::vector<std::int16_t> want = before;
            for (std::size_t c = 0; c < capacity; ++c)
                if (wanted[c]) want[c] = model.grid[c];

            int code = 0;
            std::string err;
            for (const RapSkipPath path : availableSkipPaths()) {
                SCOPED_TRACE(skipPathName(path));
                std::copy(before.begin(), before.end(), info->grid);
                err = stderrOf([&] { code = rapfUnCompCellsOver(info, spans.data(), spans.size(), path); });
                ASSERT_EQ(code, model.code);
                ASSERT_EQ(std::vector<std::int16_t>(info->grid, info->grid + before.size()), want);
            }
            std::copy(before.begin(), before.end(), info->grid);
            EXPECT_EQ(stderrOf([&] { EXPECT_EQ(rapfUnCompCells(info, spans.data(), spans.size()), code); }),
                      err);
            // Word for word what the decode of the prefix reports.
            std::copy(before.begin(), before.end(), info->grid);
            const std::string prefixErr =
                stderrOf([&] { EXPECT_EQ(rapfUnCompPrefix(info, static_cast<std::int64_t>(limit)), code); });
            EXPECT_EQ(err, prefixErr);
        }
    }
}

// Each cell of a long stream asked for alone: every code's last cell, at
// every byte position of the walk's blocks, is once the cell wanted.
TEST_F(ReferenceModelTest, EachCellAloneMatchesTheReferenceDecoder) {
    std::mt19937 rng(3);
    RapFileInfo *info = open(1000, 12, rng);
    const std::size_t capacity = 12000;
    for (const bool escapes : {false, true}) {
        SCOPED_TRACE(escapes ? "with escape codes" : "without escape codes");
        // An undamaged stream of exactly the grid's cells: a random one that
        // falls short, filled up with direct codes.
        rapw::Bytes s;
        rapw::ReferenceDecode r;
        for (; s.size() < 2000 || r.damaged || r.cells > capacity;) {
            s = randomStream(rng, capacity - 300, escapes);
            r = rapw::decodeReference(s.data(), s.size(), {info->levels, info->levelReps}, nullptr, 0);
        }
        s.insert(s.end(), capacity - r.cells, 0x81);
        setStream(s);
        std::vector<std::int16_t> want(capacity);
        rapw::decodeReference(s.data(), s.size(), {info->levels, info->levelReps}, want.data(), capacity);
        constexpr std::int16_t kOld = 0x7ABC;
        for (const RapSkipPath path : availableSkipPaths()) {
            SCOPED_TRACE(skipPathName(path));
            std::fill(info->grid, info->grid + capacity, kOld);
            for (std::size_t c = 0; c < capacity; ++c) {
                const RapCellSpan span{static_cast<std::int64_t>(c), 1};
                ASSERT_EQ(rapfUnCompCellsOver(info, &span, 1, path), 0) << "cell " << c;
                ASSERT_EQ(info->grid[c], want[c]) << "cell " << c;
                if (c + 1 < capacity) {
                    ASSERT_EQ(info->grid[c + 1], kOld) << "cell " << c;
                }
            }
        }
    }
}

// Long streams, mostly of what the 64-byte blocks count from bit masks: rows
// of two-byte codes whose second bytes look like first bytes (run lengths and
// escape levels of 0xC0 and more, escapes of escapes), codes across every
// block edge, and damage anywhere, one cell wanted at the start, in the middle
// or at the end. Each path gives the reference's cells and verdict, and the
// message word for word.
TEST_F(ReferenceModelTest, EverySkipPathCountsLongStreamsAsTheReference) {
    std::mt19937 rng(11);
    RapFileInfo *info = open(4000, 25, rng);
    const std::uint64_t capacity = 100000;
    auto pick = [&rng](unsigned n) { return static_cast<std::uint8_t>(rng() % n); };
    struct Mix {
        const char *what;
        int runs, escapes, patterns, directs;  // weights
        bool highSeconds;                      // second bytes of 0xC0 and more
    };
    const Mix mixes[] = {
        {"runs with long lengths", 1, 0, 0, 0, true},
        {"escapes of levels 0xC0 and more", 0, 1, 0, 1, true},
        {"runs and escapes", 2, 2, 0, 1, true},
        {"every kind", 3, 1, 2, 6, false},
        {"every kind, high second bytes", 3, 1, 2, 6, true},
        {"patterns", 0, 0, 1, 0, false},
    };
    for (const Mix &mix : mixes) {
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(std::string(mix.what) + " round " + std::to_string(round));
            const int weights = mix.runs + mix.escapes + mix.patterns + mix.directs;
            rapw::Bytes s;
            const std::uint64_t aim = capacity - (round % 3 == 0 ? 0 : rng() % 600);
            std::uint64_t cells = 0;
            while (cells + 300 < aim) {
                const int w = static_cast<int>(rng() % static_cast<unsigned>(weights));
                const std::uint8_t second = mix.highSeconds && pick(2) ? 0xC0 + pick(64) : pick(256);
                if (w < mix.runs) {
                    s.insert(s.end(), {static_cast<std::uint8_t>(0xC0 + pick(32)), second});
                    cells += second + 2u;
                } else if (w < mix.runs + mix.escapes) {
                    s.insert(s.end(), {0xFE, second});
                    ++cells;
                } else if (w < mix.runs + mix.escapes + mix.patterns) {
                    s.push_back(pick(128));
                    cells += info->levelReps[s.back()][1] + 2u;
                } else {
                    s.push_back(static_cast<std::uint8_t>(0x80 + pick(64)));
                    ++cells;
                }
            }
            s.insert(s.end(), aim - cells, 0x81);
            if (round % 4 == 1)
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(rng() % s.size()), 0xE0 + pick(30));
            if (round % 4 == 2) s.back() = 0xFF;
            setStream(s);
            for (const std::uint64_t cell : {std::uint64_t{0}, capacity / 2, capacity - 1}) {
                const ModelResult model =
                    modelDecode(*info, s, std::vector<std::int16_t>(capacity, 0), cell + 1);
                const RapCellSpan span{static_cast<std::int64_t>(cell), 1};
                std::string firstErr;
                for (const RapSkipPath path : availableSkipPaths()) {
                    SCOPED_TRACE(skipPathName(path));
                    info->grid[cell] = -7;
                    int code = 0;
                    const std::string err =
                        stderrOf([&] { code = rapfUnCompCellsOver(info, &span, 1, path); });
                    ASSERT_EQ(code, model.code);
                    if (code == 0) {
                        ASSERT_EQ(info->grid[cell], model.grid[cell]);
                    }
                    if (path == RapSkipPath::kBytes) firstErr = err;
                    EXPECT_EQ(err, firstErr);
                }
            }
        }
    }
}

int nullSinkInto(void *context, const char *data, std::size_t n) {
    static_cast<std::string *>(context)->append(data, n);
    return 0;
}

// The row lines as the grid CSV format describes them, cell by cell.
std::string modelRows(const RapFileInfo &info, const GridWindow &w) {
    std::string out;
    char text[64];
    for (std::int32_t r = 0; r < w.rowCount; ++r) {
        const std::int32_t row = w.rowBegin + r;
        for (std::int32_t k = 0; k < w.colCount; ++k) {
            const std::int16_t cell = info.grid[row * info.nx + w.colBegin + k];
            const double value = cell < 0 ? -1.0 : cell;
            if (k == w.colCount - 1) {
                std::snprintf(text, sizeof text, ",%7.1f\r\n", value);
            } else if (k != 0) {
                std::snprintf(text, sizeof text, ",%7.1f", value);
            } else {
                char *end = formatFixed6(text, geometryRowLatitude(geometryGridOf(info), row));
                std::snprintf(end, 32, ",   %7.1f", value);
            }
            out += text;
        }
    }
    return out;
}

TEST_F(ReferenceModelTest, RowLinesMatchTheCellByCellModel) {
    std::mt19937 rng(11);
    const std::int16_t shapes[][2] = {{1, 3}, {2, 2}, {8, 2}, {9, 3}, {10, 4}, {17, 5}, {300, 6}};
    for (const auto &shape : shapes) {
        RapFileInfo *info = open(shape[0], shape[1], rng);
        const std::size_t capacity = static_cast<std::size_t>(shape[0]) * shape[1];
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + " round " +
                         std::to_string(round));
            // Runs of every length of a few values, some negative, with single
            // odd cells between them.
            const std::int16_t values[] = {0, 7, -3, 32767, -32768, 12, 120};
            for (std::size_t i = 0; i < capacity;) {
                const std::int16_t v = values[rng() % 7];
                std::size_t n = rng() % 4 == 0 ? 1 : rng() % 24;
                for (; n > 0 && i < capacity; --n) info->grid[i++] = v;
            }
            GridWindow w = gridFullWindow(*info);
            if (round % 4 == 1 && shape[0] > 2) {
                w.colBegin = 1 + static_cast<std::int32_t>(rng() % (shape[0] - 2));
                w.colCount = 1 + static_cast<std::int32_t>(rng() % (shape[0] - w.colBegin));
                w.rowBegin = 1;
                w.rowCount = shape[1] - 1;
            }
            std::vector<char> workspace(gridCsvWorkspaceBytes(w));
            std::string csv;
            ASSERT_EQ(gridCsvWrite(*info, 0, w, workspace.data(), nullSinkInto, &csv), 0);
            // The row lines follow the head's eight lines.
            std::size_t at = 0;
            for (int line = 0; line < 8; ++line) at = csv.find("\r\n", at) + 2;
            EXPECT_EQ(csv.substr(at), modelRows(*info, w));
        }
    }
}

}  // namespace
