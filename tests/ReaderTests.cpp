// The reader seam over RAP files: opening from memory, callbacks and paths,
// the parts and the grid it describes, window and run decodes against the
// whole decode and the reference decoder, the refusals of damaged parts and
// of changed files, and where its messages go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "RapFile.h"
#include "Reader.h"
#include "ReferenceDecoder.h"
#include "TestSupport.h"

using testsupport::stderrOf;

namespace {

// What a sink received: the dump pieces, the diagnostics, and every piece's
// kind in order.
struct Collected {
    std::string text;  // all of it, in order
    std::string dump;
    std::vector<MessageKind> kinds;
};

void collect(void *context, MessageKind kind, const char *text, std::size_t length) {
    auto &c = *static_cast<Collected *>(context);
    c.text.append(text, length);
    if (kind == MessageKind::kStreamDump) c.dump.append(text, length);
    c.kinds.push_back(kind);
}

MessageSink sinkInto(Collected &c) { return MessageSink{&c, collect}; }

constexpr std::int16_t kNx = 40, kNy = 7;
constexpr std::size_t kCells = std::size_t{kNx} * kNy;
// Levels 0 and 5 are negative: missing cells.
const std::vector<std::int16_t> kLevels = {-3, 0, 5, 10, 25, -1, 80, 120, 300, 1000};

// The window of the damage table, and the cells up to its last one.
constexpr ReaderWindow kWindow{1, 2, 5, 10};
constexpr std::size_t kWindowEnd = 2 * kNx + 15;
constexpr std::size_t kLateCell = 250;

// A field of level indexes that opens with a run of 10 cells of level 3,
// encoded as three streams that join into one: the cells up to the window's
// last, those up to kLateCell, and the rest.
struct FieldStream {
    rapw::Bytes head, middle, tail;
    rapw::Bytes whole() const {
        rapw::Bytes s = head;
        s.insert(s.end(), middle.begin(), middle.end());
        s.insert(s.end(), tail.begin(), tail.end());
        return s;
    }
};

FieldStream fieldStream(int seed) {
    std::vector<std::uint8_t> indexes(kCells);
    for (std::size_t k = 0; k < kCells; ++k)
        indexes[k] =
            k < 10 ? 3 : static_cast<std::uint8_t>((k / 7 + k * static_cast<std::size_t>(seed)) % 10);
    auto encode = [&](std::size_t from, std::size_t to) {
        return rapw::encodeLevelIndexes(
            std::vector<std::uint8_t>(indexes.begin() + static_cast<std::ptrdiff_t>(from),
                                      indexes.begin() + static_cast<std::ptrdiff_t>(to)),
            {}, rapw::EncodeOptions{false, true});
    };
    return FieldStream{encode(0, kWindowEnd), encode(kWindowEnd, kLateCell), encode(kLateCell, kCells)};
}

rapw::RapLayout fieldLayout(std::vector<rapw::Bytes> streams) {
    rapw::RapLayout layout = testsupport::smallLayout(kNx, kNy, std::move(streams));
    layout.levels = kLevels;
    return layout;
}

// The reference decoder's verdict on a whole stream, and its cells.
int referenceVerdict(const rapw::Bytes &s, const RapFileInfo &info, std::vector<std::int16_t> *cells) {
    cells->assign(kCells, 0);
    const rapw::ReferenceDecode r =
        rapw::decodeReference(s.data(), s.size(), {info.levels, info.levelReps}, cells->data(), kCells);
    if (r.damaged) return RAPF_UNCOMP_INVALID_CODE;
    return r.cells == kCells ? 0 : RAPF_UNCOMP_WRONG_SIZE;
}

std::int16_t asSeamCell(std::int16_t level) { return level < 0 ? kReaderMissing : level; }

// Opens bytes from memory with messages collected; the bytes must outlive it.
ReaderFile *openMemory(const rapw::Bytes &bytes, Collected &messages) {
    ReaderFile *file = nullptr;
    EXPECT_EQ(readerOpen(byteSourceFromMemory(bytes.data(), bytes.size()), sinkInto(messages), &file), 0);
    return file;
}

struct FileCloser {
    void operator()(ReaderFile *file) const { readerClose(file); }
};
using FileHandle = std::unique_ptr<ReaderFile, FileCloser>;

void storeRuns(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
               std::size_t count) {
    auto &indexes = *static_cast<std::vector<std::uint8_t> *>(context);
    for (std::size_t k = 0; k < count; ++k) indexes.insert(indexes.end(), lengths[k], levelIndexes[k]);
}

class ReaderTest : public testsupport::ScratchDir {};

// Every decode of a damaged part, whatever it is asked for, gives the whole
// decode's result and messages, which are the reference decoder's verdict;
// a window of an undamaged part is the reference's cells.
TEST_F(ReaderTest, EveryDecodeGivesTheWholeDecodesVerdictOnEachKindOfDamage) {
    const FieldStream f = fieldStream(3);
    ASSERT_EQ(f.head.at(0), 0xC3);  // the opening run's code and length byte
    ASSERT_EQ(f.head.at(1), 8);
    struct Damage {
        const char *kind;
        rapw::Bytes stream;
    };
    auto edited = [&](auto edit) {
        FieldStream g = f;
        edit(g);
        return g.whole();
    };
    const std::vector<Damage> damages = {
        {"undamaged", f.whole()},
        {"too many cells", edited([](FieldStream &g) { g.tail.push_back(0x81); })},
        {"a run length damaged early", edited([](FieldStream &g) { g.head[1] = 11; })},
        {"an invalid code right after the window",
         edited([](FieldStream &g) { g.middle.insert(g.middle.begin(), 0xE7); })},
        {"an invalid code near the end", edited([](FieldStream &g) { g.tail.insert(g.tail.begin(), 0xFF); })},
        {"a run code without its length at the end", edited([](FieldStream &g) { g.tail.push_back(0xC2); })},
        {"truncated", edited([](FieldStream &g) { g.tail.resize(g.tail.size() - 3); })},
        {"too few cells", edited([](FieldStream &g) { g.tail.resize(g.tail.size() / 2); })},
    };
    std::vector<rapw::Bytes> streams;
    for (const Damage &d : damages) streams.push_back(d.stream);
    const rapw::Bytes bytes = rapw::buildRap(fieldLayout(streams));
    const std::string p = put("damage.rap", bytes);
    RapRecord record = rapfOpenRecord(p.c_str());
    ASSERT_TRUE(record);
    Collected messages;  // the seam's, emptied for each part
    FileHandle seam(openMemory(bytes, messages));
    ASSERT_TRUE(seam);

    std::vector<RapCellSpan> spans;
    for (std::int32_t r = 0; r < kWindow.rowCount; ++r)
        spans.push_back({std::int64_t{kWindow.rowBegin + r} * kNx + kWindow.colBegin, kWindow.colCount});
    for (std::size_t i = 0; i < damages.size(); ++i) {
        SCOPED_TRACE(damages[i].kind);
        const auto part = static_cast<std::int32_t>(i);
        std::vector<std::int16_t> want;
        const int verdict = referenceVerdict(damages[i].stream, *record, &want);
        EXPECT_EQ(verdict == 0, i == 0);
        int code = -1;
        const std::string wholeErr = stderrOf([&] { code = rapfGet(record.get(), part); });
        ASSERT_EQ(code, verdict);
        EXPECT_EQ(wholeErr.empty(), verdict == 0) << wholeErr;

        struct Decode {
            const char *name;
            std::function<int()> run;
        };
        const std::vector<Decode> decodes = {
            {"cells", [&] { return rapfGetCells(record.get(), part, spans.data(), spans.size()); }},
            {"prefix", [&] { return rapfGetPrefix(record.get(), part, kWindowEnd); }},
            {"one cell at the start",
             [&] {
                 const RapCellSpan first{0, 1};
                 return rapfGetCells(record.get(), part, &first, 1);
             }},
            {"no cells", [&] { return rapfGetCells(record.get(), part, nullptr, 0); }},
            {"runs",
             [&] {
                 const int loaded = rapfGet_noUnComp(record.get(), part);
                 return loaded != 0 ? loaded : rapfUnCompRuns(record.get(), nullptr, nullptr);
             }},
        };
        for (const Decode &d : decodes) {
            SCOPED_TRACE(d.name);
            const std::string err = stderrOf([&] { code = d.run(); });
            EXPECT_EQ(code, verdict);
            EXPECT_EQ(err, wholeErr);
        }

        // The seam: the window as the reference has it, or untouched.
        constexpr std::int16_t kUntouched = 0x5A5A;
        constexpr std::ptrdiff_t kStride = kWindow.colCount + 3;
        std::vector<std::int16_t> out(kStride * kWindow.rowCount, kUntouched);
        messages = Collected{};
        EXPECT_EQ(readerDecodeWindow(seam.get(), part, kWindow, out.data(), kStride), verdict);
        EXPECT_EQ(messages.text, wholeErr);
        for (std::int32_t r = 0; r < kWindow.rowCount; ++r)
            for (std::int32_t c = 0; c < kStride; ++c) {
                const std::int16_t cell = out[static_cast<std::size_t>(r * kStride + c)];
                if (verdict != 0 || c >= kWindow.colCount)
                    EXPECT_EQ(cell, kUntouched);
                else
                    EXPECT_EQ(cell, asSeamCell(want[static_cast<std::size_t>((kWindow.rowBegin + r) * kNx +
                                                                             kWindow.colBegin + c)]));
            }
        // The whole grid in rows laid end to end, decoded in place: the
        // reference's cells, or every cell missing; nothing past the grid.
        std::vector<std::int16_t> grid(kCells + 16, kUntouched);
        messages = Collected{};
        EXPECT_EQ(readerDecodeWindow(seam.get(), part, {0, kNy, 0, kNx}, grid.data(), kNx), verdict);
        EXPECT_EQ(messages.text, wholeErr);
        for (std::size_t k = 0; k < grid.size(); ++k)
            EXPECT_EQ(grid[k], k >= kCells    ? kUntouched
                               : verdict != 0 ? kReaderMissing
                                              : asSeamCell(want[k]))
                << "cell " << k;
        // The whole grid as values (tenths here), in one pass: those of the
        // reference's cells, or every value NaN; nothing past the grid.
        constexpr float kUntouchedValue = 1234.5F;
        ReaderValueRule tenths;
        tenths.declared = true;
        tenths.scale = 0.1;
        std::vector<float> values(kCells + 16, kUntouchedValue);
        messages = Collected{};
        EXPECT_EQ(readerDecodeGridValues(seam.get(), part, tenths, values.data()), verdict);
        EXPECT_EQ(messages.text, wholeErr);
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k >= kCells)
                EXPECT_EQ(values[k], kUntouchedValue) << "cell " << k;
            else if (verdict != 0 || asSeamCell(want[k]) < 0)
                EXPECT_TRUE(std::isnan(values[k])) << "cell " << k;
            else
                EXPECT_EQ(values[k], static_cast<float>(asSeamCell(want[k]) * 0.1)) << "cell " << k;
        }
        messages = Collected{};
        std::vector<std::uint8_t> runs;
        EXPECT_EQ(readerDecodeRuns(seam.get(), part, storeRuns, &runs), verdict);
        EXPECT_EQ(messages.text, wholeErr);
    }
}

TEST_F(ReaderTest, WindowsAreTheCellsOfTheWholeDecode) {
    const rapw::Bytes stream = fieldStream(5).whole();
    const std::string p = put("field.rap", rapw::buildRap(fieldLayout({fieldStream(2).whole(), stream})));
    RapRecord record = rapfOpenRecord(p.c_str());
    ASSERT_TRUE(record);
    std::vector<std::int16_t> want;
    ASSERT_EQ(referenceVerdict(stream, *record, &want), 0);
    ReaderFile *opened = nullptr;
    ASSERT_EQ(readerOpenPath(p.c_str(), messageSinkNone(), &opened), 0);
    FileHandle file(opened);

    const ReaderWindow windows[] = {
        {0, 1, 0, 1},         {0, 1, 0, kNx},           {kNy - 1, 1, 0, kNx}, {0, kNy, 0, kNx}, {2, 3, 5, 10},
        {0, kNy, kNx - 1, 1}, {kNy - 1, 1, kNx - 1, 1}, {1, 4, 0, kNx},       {3, 0, 0, kNx},   {4, 2, 7, 0},
    };
    for (const ReaderWindow &w : windows) {
        SCOPED_TRACE(std::to_string(w.rowBegin) + "+" + std::to_string(w.rowCount) + " x " +
                     std::to_string(w.colBegin) + "+" + std::to_string(w.colCount));
        constexpr std::int16_t kUntouched = 0x5A5A;
        const std::ptrdiff_t stride = w.colCount + 2;
        std::vector<std::int16_t> out(static_cast<std::size_t>(stride * std::max(w.rowCount, 1)), kUntouched);
        ASSERT_EQ(readerDecodeWindow(file.get(), 1, w, out.data(), stride), 0);
        for (std::int32_t r = 0; r < w.rowCount; ++r)
            for (std::int32_t c = 0; c < stride; ++c) {
                const std::int16_t cell = out[static_cast<std::size_t>(r * stride + c)];
                if (c >= w.colCount)
                    EXPECT_EQ(cell, kUntouched);
                else
                    EXPECT_EQ(
                        cell,
                        asSeamCell(want[static_cast<std::size_t>((w.rowBegin + r) * kNx + w.colBegin + c)]))
                        << "row " << r << " column " << c;
            }
    }

    // The runs are the whole grid's level indexes.
    std::vector<std::uint8_t> runs;
    ASSERT_EQ(readerDecodeRuns(file.get(), 1, storeRuns, &runs), 0);
    ASSERT_EQ(runs.size(), kCells);
    for (std::size_t k = 0; k < kCells; ++k) EXPECT_EQ(kLevels[runs[k]], want[k]) << k;
}

// Level values become values by the rule, in one buffer or in place (the
// cells in the second half of the values' memory), rows of any length.
TEST(ReaderValues, LevelValuesBecomeValuesByTheRuleAlsoInPlace) {
    const std::vector<std::int16_t> cells = {0,  1,   7, -1, 250, 32767, 3,  3,  3, -1,
                                             19, 100, 1, 2,  9,   0,     77, -1, 5};
    struct Case {
        const char *name;
        ReaderValueRule rule;
        std::int32_t decimalScale;
        float (*expected)(double v);
    };
    const Case cases[] = {
        {"as stored", {}, 0, [](double v) { return static_cast<float>(v); }},
        {"tenths by D = 1", {}, 1, [](double v) { return static_cast<float>(v / 10); }},
        {"thousandths by D = 3", {}, 3, [](double v) { return static_cast<float>(v / 1000); }},
        {"hundreds by D = -2", {}, -2, [](double v) { return static_cast<float>(v * 100); }},
        {"declared 0.5 + 2", {true, 0.5, 2.0}, 1, [](double v) { return static_cast<float>(v * 0.5 + 2.0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t count = 0; count <= cells.size(); ++count) {
            std::vector<float> apart(count, -7.0F);
            readerCellValues(cells.data(), count, c.decimalScale, c.rule, apart.data());
            std::vector<float> shared(count + 1, -7.0F);
            auto *inSecondHalf = reinterpret_cast<std::int16_t *>(shared.data()) + count;
            std::memcpy(inSecondHalf, cells.data(), count * sizeof(std::int16_t));
            readerCellValues(inSecondHalf, count, c.decimalScale, c.rule, shared.data());
            for (std::size_t k = 0; k < count; ++k) {
                const float one = readerCellValue(cells[k], c.decimalScale, c.rule);
                if (cells[k] < 0) {
                    EXPECT_TRUE(std::isnan(one) && std::isnan(apart[k]) && std::isnan(shared[k])) << k;
                } else {
                    EXPECT_EQ(one, c.expected(cells[k])) << k;
                    EXPECT_EQ(apart[k], one) << count << " cells, cell " << k;
                    EXPECT_EQ(shared[k], one) << count << " cells in place, cell " << k;
                }
            }
        }
    }
}

// Runs of every length from 1 to 40 cells, and some far longer, come out
// as values as they come out as cells, up to the grid's last cell.
TEST_F(ReaderTest, TheValuesOfAGridOfRunsOfEveryLengthAreThoseOfItsCells) {
    constexpr std::int16_t nx = 97, ny = 31;
    std::vector<std::uint8_t> indexes;
    for (std::size_t run = 0; indexes.size() < std::size_t{nx} * ny; ++run) {
        const std::size_t length = run % 7 == 6 ? 300 + run : run % 40 + 1;
        indexes.insert(indexes.end(), length, static_cast<std::uint8_t>(run % kLevels.size()));
    }
    indexes.resize(std::size_t{nx} * ny);
    rapw::RapLayout layout = testsupport::smallLayout(
        nx, ny, {rapw::encodeLevelIndexes(indexes, {}, rapw::EncodeOptions{false, true})});
    layout.levels = kLevels;
    const rapw::Bytes bytes = rapw::buildRap(layout);
    Collected messages;
    FileHandle file(openMemory(bytes, messages));
    ASSERT_TRUE(file);
    std::vector<std::int16_t> cells(indexes.size());
    ASSERT_EQ(readerDecodeWindow(file.get(), 0, {0, ny, 0, nx}, cells.data(), nx), 0);
    std::vector<float> values(cells.size() + 16, 1234.5F);
    ASSERT_EQ(readerDecodeGridValues(file.get(), 0, ReaderValueRule{}, values.data()), 0);
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k >= cells.size())
            EXPECT_EQ(values[k], 1234.5F) << "cell " << k;
        else if (cells[k] < 0)
            EXPECT_TRUE(std::isnan(values[k])) << "cell " << k;
        else
            EXPECT_EQ(values[k], cells[k]) << "cell " << k;
        EXPECT_EQ(cells[k % cells.size()], asSeamCell(kLevels[indexes[k % cells.size()]]));
    }
}

TEST_F(ReaderTest, WindowsOutsideTheGridAndMissingPartsAreRefused) {
    const rapw::Bytes bytes = rapw::buildRap(fieldLayout({fieldStream(1).whole()}));
    Collected messages;
    FileHandle file(openMemory(bytes, messages));
    ASSERT_TRUE(file);
    std::int16_t out[64] = {};
    struct Case {
        std::int32_t part;
        ReaderWindow window;
        const char *message;
    };
    const Case cases[] = {
        {0,
         {-1, 1, 0, 1},
         "readerDecodeWindow() : the window of 1 rows from row -1 and 1 columns from column 0 "
         "lies outside the grid of 40 columns and 7 rows.\n"},
        {0, {6, 2, 0, 1}, nullptr},
        {0, {0, 1, 35, 6}, nullptr},
        {0, {0, 1, -2, 3}, nullptr},
        {0, {0, -1, 0, 1}, nullptr},
        {1, {0, 1, 0, 1}, "readerDecodeWindow() : no part 1; the file holds 1.\n"},
        {-1, {0, 1, 0, 1}, "readerDecodeWindow() : no part -1; the file holds 1.\n"},
    };
    for (const Case &c : cases) {
        messages = Collected{};
        EXPECT_EQ(readerDecodeWindow(file.get(), c.part, c.window, out, 8), READER_BAD_WINDOW);
        if (c.message != nullptr) {
            EXPECT_EQ(messages.text, c.message);
        }
        EXPECT_EQ(messages.kinds, std::vector<MessageKind>{MessageKind::kDiagnostic});
    }
    EXPECT_EQ(std::count(std::begin(out), std::end(out), 0), 64);
    messages = Collected{};
    EXPECT_EQ(readerDecodeRuns(file.get(), 3, nullptr, nullptr), READER_BAD_WINDOW);
    EXPECT_EQ(messages.text, "readerDecodeRuns() : no part 3; the file holds 1.\n");

    // A grid without rows or columns has nothing to decode, even where its
    // stream describes the product of two negative dimensions.
    rapw::RapLayout layout = fieldLayout({{0x80, 0x80}});
    layout.nx = -1;
    layout.ny = -2;
    const rapw::Bytes negative = rapw::buildRap(layout);
    messages = Collected{};
    FileHandle noGrid(openMemory(negative, messages));
    ASSERT_TRUE(noGrid);
    EXPECT_EQ(readerDecodeRuns(noGrid.get(), 0, nullptr, nullptr), READER_NO_CELLS);
    EXPECT_EQ(
        messages.text,
        "readerDecodeRuns() : the grid of '(byte source)' has -1 columns and -2 rows; no cells to decode.\n");
}

// Memory, a path and callbacks that can neither seek back nor tell their
// size give the same head, parts and cells.
TEST_F(ReaderTest, MemoryPathAndCallbacksGiveTheSameFile) {
    rapw::RapLayout layout =
        fieldLayout({fieldStream(1).whole(), fieldStream(2).whole(), fieldStream(3).whole()});
    layout.parts[1].year = 2024;
    layout.parts[1].month = 12;
    layout.parts[1].day = 31;
    layout.parts[1].hour = 23;
    layout.parts[1].minute = 50;
    layout.parts[1].attribute = 147;
    layout.lat0 = 47995833;
    layout.dLat = -8333;
    const rapw::Bytes bytes = rapw::buildRap(layout);
    const std::string p = put("three.rap", bytes);

    // Reads forward only: a seek back fails, a seek forward skips bytes.
    struct Forward {
        const rapw::Bytes *bytes;
        std::size_t position = 0;
        int closes = 0;
    } forward{&bytes};
    ByteSourceCallbacks callbacks;
    callbacks.context = &forward;
    callbacks.read = [](void *context, void *into, std::size_t n) {
        auto &f = *static_cast<Forward *>(context);
        const std::size_t count = std::min(n, f.bytes->size() - std::min(f.position, f.bytes->size()));
        std::copy_n(f.bytes->data() + f.position, count, static_cast<std::uint8_t *>(into));
        f.position += count;
        return count;
    };
    callbacks.seek = [](void *context, std::uint64_t offset) {
        auto &f = *static_cast<Forward *>(context);
        if (offset < f.position) return false;
        f.position = static_cast<std::size_t>(offset);
        return true;
    };
    callbacks.close = [](void *context) { ++static_cast<Forward *>(context)->closes; };

    Collected messages;
    ReaderFile *opened = nullptr;
    ASSERT_EQ(readerOpen(byteSourceFromCallbacks(callbacks), sinkInto(messages), &opened), 0);
    FileHandle fromCallbacks(opened);
    FileHandle fromMemory(openMemory(bytes, messages));
    ASSERT_EQ(readerOpenPath(p.c_str(), sinkInto(messages), &opened), 0);
    FileHandle fromPath(opened);
    EXPECT_EQ(messages.text, "");

    for (ReaderFile *file : {fromCallbacks.get(), fromMemory.get(), fromPath.get()}) {
        EXPECT_EQ(readerFormat(file), ReaderFormat::kRap);
        ASSERT_EQ(readerPartCount(file), 3);
        const ReaderGrid &grid = readerGrid(file, 0);
        EXPECT_EQ(grid.lat0, 47995833);
        EXPECT_EQ(grid.lon0, layout.lon0);
        EXPECT_EQ(grid.dLat, -8333);
        EXPECT_EQ(grid.dLon, layout.dLon);
        EXPECT_EQ(grid.nx, kNx);
        EXPECT_EQ(grid.ny, kNy);
        const ReaderPart &part = readerPart(file, 1);
        EXPECT_EQ(part.time.year, 2024);
        EXPECT_EQ(part.time.month, 12);
        EXPECT_EQ(part.time.day, 31);
        EXPECT_EQ(part.time.hour, 23);
        EXPECT_EQ(part.time.minute, 50);
        EXPECT_EQ(part.time.second, 0);
        EXPECT_FALSE(part.time.utc);
        EXPECT_EQ(part.reference.year, 2024);
        EXPECT_EQ(part.reference.minute, 50);
        EXPECT_EQ(part.forecastMinutes, 0);
        EXPECT_EQ(part.partAttribute, 147);
        EXPECT_EQ(part.quantity, ReaderQuantity::kRawLevel);
        EXPECT_EQ(part.decimalScale, 0);
        ASSERT_EQ(part.nLevels, static_cast<std::int32_t>(kLevels.size()));
        EXPECT_EQ(std::vector<std::int16_t>(part.levels, part.levels + part.nLevels), kLevels);
        EXPECT_EQ(readerPart(file, 0).time.minute, 0);
        const ReaderRapHead *head = readerRapHead(file);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(std::string(head->headBytes, 6), "JMARAP");
        EXPECT_EQ(head->bigEndian, layout.bigEndian);
        EXPECT_EQ(head->compressMethod, 1);
        EXPECT_EQ(head->nLevelReps, static_cast<std::int32_t>(layout.levelReps.size()));
    }
    // Parts 1 and 2 in order, as a forward-only source can give them.
    for (std::int32_t part : {1, 2}) {
        SCOPED_TRACE(part);
        std::vector<std::int16_t> a(kCells), b(kCells), c(kCells);
        const ReaderWindow whole{0, kNy, 0, kNx};
        ASSERT_EQ(readerDecodeWindow(fromCallbacks.get(), part, whole, a.data(), kNx), 0);
        ASSERT_EQ(readerDecodeWindow(fromMemory.get(), part, whole, b.data(), kNx), 0);
        ASSERT_EQ(readerDecodeWindow(fromPath.get(), part, whole, c.data(), kNx), 0);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, c);
    }
    // Back to part 0: the source cannot go there, and cannot tell its size.
    std::int16_t cell = 0;
    EXPECT_EQ(readerDecodeWindow(fromCallbacks.get(), 0, {0, 1, 0, 1}, &cell, 1), RAPF_GET_MISSING_PART);
    EXPECT_EQ(messages.text, "rapfGet_noUnComp() : data part 0 needs 4 bytes at offset " +
                                 std::to_string(rapw::partOffset(layout, 0)) +
                                 ", the file ends before them.\n");
    EXPECT_EQ(forward.closes, 0);
    fromCallbacks.reset();
    EXPECT_EQ(forward.closes, 1);
}

TEST_F(ReaderTest, APartCutShortInASourceOfUnknownSizeIsMissing) {
    rapw::Bytes bytes = rapw::buildRap(fieldLayout({fieldStream(1).whole(), fieldStream(2).whole()}));
    const rapw::Bytes whole = bytes;
    bytes.resize(bytes.size() - 20);  // into the last stream
    struct Unsized {
        ByteSource memory;
    } unsized{byteSourceFromMemory(bytes.data(), bytes.size())};
    ByteSourceCallbacks callbacks;
    callbacks.context = &unsized;
    callbacks.read = [](void *context, void *into, std::size_t n) {
        return byteSourceRead(static_cast<Unsized *>(context)->memory, into, n);
    };
    callbacks.seek = [](void *context, std::uint64_t offset) {
        return byteSourceSeek(static_cast<Unsized *>(context)->memory, offset);
    };
    callbacks.close = [](void *context) { byteSourceClose(static_cast<Unsized *>(context)->memory); };
    Collected messages;
    ReaderFile *opened = nullptr;
    ASSERT_EQ(readerOpen(byteSourceFromCallbacks(callbacks), sinkInto(messages), &opened), 0);
    FileHandle file(opened);
    std::vector<std::int16_t> cells(kCells);
    EXPECT_EQ(readerDecodeWindow(file.get(), 0, {0, kNy, 0, kNx}, cells.data(), kNx), 0);
    EXPECT_EQ(readerDecodeWindow(file.get(), 1, {0, 1, 0, 1}, cells.data(), kNx), RAPF_GET_MISSING_PART);
    const rapw::RapLayout layout = fieldLayout({fieldStream(1).whole(), fieldStream(2).whole()});
    const std::size_t offset = rapw::partOffset(layout, 1);
    const std::size_t needed = whole.size() - 12 - offset;
    EXPECT_EQ(messages.text, "rapfGet_noUnComp() : data part 1 needs " + std::to_string(needed) +
                                 " bytes at offset " + std::to_string(offset) +
                                 ", the file ends before them.\n");
}

// The head's refusals through a source are those of Open_RAP_File, word for
// word, with the name given.
TEST_F(ReaderTest, OpeningASourceRefusesWhatOpeningThePathRefuses) {
    const rapw::Bytes good = rapw::buildRap(fieldLayout({fieldStream(1).whole()}));
    rapw::RapLayout badCount = fieldLayout({});
    badCount.nDataParts = 0x7FFFFFFF;
    rapw::RapLayout badMethod = fieldLayout({});
    badMethod.compressMethod = 2;
    rapw::RapLayout badLevels = fieldLayout({});
    badLevels.nLevels = 300;
    rapw::Bytes badHead = good;
    badHead[3] = 'X';
    const rapw::Bytes cases[] = {
        badHead,
        rapw::Bytes(good.begin(), good.begin() + 50),
        rapw::Bytes(good.begin(), good.begin() + 82),
        rapw::Bytes(good.begin(), good.begin() + 130),
        rapw::buildRap(badCount),
        rapw::buildRap(badMethod),
        rapw::buildRap(badLevels),
        good,
    };
    for (const rapw::Bytes &bytes : cases) {
        const std::string p = put("head.rap", bytes);
        RapFileInfo *info = nullptr;
        int pathCode = 0;
        const std::string err = stderrOf([&] { pathCode = Open_RAP_File(p.c_str(), &info); });
        Close_RAP_File(info);
        Collected messages;
        info = nullptr;
        EXPECT_EQ(rapfOpenSource(byteSourceFromMemory(bytes.data(), bytes.size()), sinkInto(messages), &info,
                                 p.c_str()),
                  pathCode);
        EXPECT_EQ(messages.text, err);
        EXPECT_EQ(info != nullptr, pathCode == 0);
        if (info != nullptr) {
            EXPECT_EQ(info->fp, nullptr);
        }
        Close_RAP_File(info);
    }
}

TEST_F(ReaderTest, OnlyRapAndGribBeginningsAreTakenUp) {
    struct Case {
        rapw::Bytes bytes;
        std::string message;
    };
    const Case cases[] = {
        {{'G', 'R', 'I', 'B', 0, 0, 0, 2},
         "readerOpen() : '(byte source)' begins as a GRIB file but holds no GRIB edition 2 message there.\n"},
        {{'G', 'R', 'I', 'B', 0, 0, 0, 1},
         "readerOpen() : '(byte source)' begins as a GRIB file but holds no GRIB edition 2 message there.\n"},
        {{'J', 'M', 'A', 'R', 'A'},
         "readerOpen() : '(byte source)' is neither a RAP file nor a GRIB2 file.\n"},
        {{}, "readerOpen() : '(byte source)' is neither a RAP file nor a GRIB2 file.\n"},
        {{'G', 'R', 'I'}, "readerOpen() : '(byte source)' is neither a RAP file nor a GRIB2 file.\n"},
    };
    for (const Case &c : cases) {
        Collected messages;
        ReaderFile *file = reinterpret_cast<ReaderFile *>(&messages);
        EXPECT_EQ(readerOpen(byteSourceFromMemory(c.bytes.data(), c.bytes.size()), sinkInto(messages), &file),
                  READER_NOT_RECOGNISED);
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(messages.text, c.message);
    }
    const std::string p = put("grib.bin", {'G', 'R', 'I', 'B'});
    Collected messages;
    ReaderFile *file = nullptr;
    EXPECT_EQ(readerOpenPath(p.c_str(), sinkInto(messages), &file), READER_NOT_RECOGNISED);
    EXPECT_EQ(messages.text, "readerOpen() : '" + p +
                                 "' begins as a GRIB file but holds no GRIB edition 2 message there.\n");
    messages = Collected{};
    EXPECT_EQ(readerOpenPath(path("missing.rap").c_str(), sinkInto(messages), &file), RAPF_OPEN_CANNOT_OPEN);
    EXPECT_EQ(messages.text, "readerOpenPath() : can not open '" + path("missing.rap") + "'\n");
}

// A file rewritten in place, or only touched, after readerOpenPath is
// refused at the next decode, naming the path. One replaced by renaming
// another over its name is still read whole: the open file is the one opened.
TEST_F(ReaderTest, AFileThatChangedSinceItWasOpenedIsRefused) {
    const rapw::Bytes bytes = rapw::buildRap(fieldLayout({fieldStream(1).whole(), fieldStream(2).whole()}));
    const rapw::Bytes other = rapw::buildRap(fieldLayout({fieldStream(3).whole(), fieldStream(4).whole()}));
    namespace fs = std::filesystem;
    enum class Change { kRewrittenInPlace, kTouched, kReplacedByRename };
    for (const Change change : {Change::kRewrittenInPlace, Change::kTouched, Change::kReplacedByRename}) {
        SCOPED_TRACE(static_cast<int>(change));
        const std::string p = put("changing.rap", bytes);
        Collected messages;
        ReaderFile *opened = nullptr;
        ASSERT_EQ(readerOpenPath(p.c_str(), sinkInto(messages), &opened), 0);
        FileHandle file(opened);
        std::vector<std::int16_t> first(kCells), cells(kCells);
        const ReaderWindow whole{0, kNy, 0, kNx};
        ASSERT_EQ(readerDecodeWindow(file.get(), 1, whole, first.data(), kNx), 0);

        // The file's times move on by a whole second: the clock's grain
        // never hides the change.
        const auto before = fs::last_write_time(p);
        if (change == Change::kRewrittenInPlace) {
            std::fstream rewrite(p, std::ios::in | std::ios::out | std::ios::binary);
            rewrite.seekp(static_cast<std::streamoff>(rapw::partOffset(fieldLayout({}), 0) + 100));
            rewrite.put('\x81');
        } else if (change == Change::kReplacedByRename) {
            put("other.rap", other);
            fs::rename(path("other.rap"), p);
        }
        fs::last_write_time(p, before + std::chrono::seconds(1));

        if (change == Change::kReplacedByRename) {
            EXPECT_EQ(readerDecodeWindow(file.get(), 1, whole, cells.data(), kNx), 0);
            EXPECT_EQ(cells, first);
            EXPECT_EQ(messages.text, "");
            continue;
        }
        const std::string refusal = "' changed since it was opened.\n";
        EXPECT_EQ(readerDecodeWindow(file.get(), 1, whole, cells.data(), kNx), READER_CHANGED);
        EXPECT_EQ(messages.text, "readerDecodeWindow() : '" + p + refusal);
        messages = Collected{};
        EXPECT_EQ(readerDecodeRuns(file.get(), 0, nullptr, nullptr), READER_CHANGED);
        EXPECT_EQ(messages.text, "readerDecodeRuns() : '" + p + refusal);
    }
}

// A damaged part's dump comes as stream-dump pieces before its one
// diagnostic, and the pieces together are the standard-error text.
TEST_F(ReaderTest, TheDumpOfAnInvalidCodeComesInPiecesBeforeItsMessage) {
    rapw::Bytes stream(6000, 0x81);
    stream.push_back(0xE3);
    rapw::RapLayout layout = fieldLayout({stream});
    layout.nx = 100;
    layout.ny = 100;
    const rapw::Bytes bytes = rapw::buildRap(layout);
    const std::string p = put("long.rap", bytes);
    RapRecord record = rapfOpenRecord(p.c_str());
    ASSERT_TRUE(record);
    const std::string err = stderrOf([&] { EXPECT_EQ(rapfGet(record.get(), 0), RAPF_UNCOMP_INVALID_CODE); });

    Collected messages;
    FileHandle file(openMemory(bytes, messages));
    std::int16_t cell = 0;
    EXPECT_EQ(readerDecodeWindow(file.get(), 0, {0, 1, 0, 1}, &cell, 1), RAPF_UNCOMP_INVALID_CODE);
    EXPECT_EQ(messages.text, err);
    ASSERT_GE(messages.kinds.size(), 3u);
    EXPECT_EQ(messages.kinds.back(), MessageKind::kDiagnostic);
    for (std::size_t k = 0; k + 1 < messages.kinds.size(); ++k)
        EXPECT_EQ(messages.kinds[k], MessageKind::kStreamDump);
    EXPECT_EQ(messages.dump, err.substr(0, err.size() - testsupport::kInvalidCodeTail.size()));
}

// With messageSinkNone nothing reaches descriptor 2 (captured here), from
// any refusal.
TEST_F(ReaderTest, NothingIsWrittenToStandardErrorThroughTheSilentSink) {
    rapw::Bytes damaged = fieldStream(1).whole();
    damaged.insert(damaged.begin() + 20, 0xE9);
    const rapw::Bytes bytes = rapw::buildRap(fieldLayout({damaged, {0x81}}));
    const std::string p = put("damaged.rap", bytes);
    const rapw::Bytes truncated(bytes.begin(), bytes.begin() + 90);
    const std::string err = stderrOf([&] {
        ReaderFile *file = nullptr;
        EXPECT_EQ(
            readerOpen(byteSourceFromMemory(truncated.data(), truncated.size()), messageSinkNone(), &file),
            RAPF_OPEN_TRUNCATED);
        EXPECT_EQ(readerOpen(byteSourceFromMemory("GRIB", 4), messageSinkNone(), &file),
                  READER_NOT_RECOGNISED);
        EXPECT_EQ(readerOpenPath(path("none.rap").c_str(), messageSinkNone(), &file), RAPF_OPEN_CANNOT_OPEN);
        ASSERT_EQ(readerOpenPath(p.c_str(), messageSinkNone(), &file), 0);
        FileHandle open(file);
        std::vector<std::int16_t> cells(kCells);
        EXPECT_EQ(readerDecodeWindow(file, 0, {0, 1, 0, 1}, cells.data(), 1), RAPF_UNCOMP_INVALID_CODE);
        EXPECT_EQ(readerDecodeRuns(file, 1, nullptr, nullptr), RAPF_UNCOMP_WRONG_SIZE);
        EXPECT_EQ(readerDecodeWindow(file, 0, {0, 9, 0, 1}, cells.data(), 1), READER_BAD_WINDOW);
        put("damaged.rap", bytes);
        std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(1));
        EXPECT_EQ(readerDecodeRuns(file, 1, nullptr, nullptr), READER_CHANGED);
    });
    EXPECT_EQ(err, "");
}

TEST_F(ReaderTest, ResultTextsNameTheSeamsCodesAndTheRapReadersCodes) {
    std::vector<std::string> texts;
    for (int code : {READER_NOT_RECOGNISED, READER_CHANGED, READER_BAD_WINDOW, READER_NO_CELLS,
                     READER_BEYOND_GRID_CSV}) {
        texts.push_back(readerResultText(code));
        EXPECT_NE(texts.back(), rapfResultText(-999));
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
    for (int code : {int{RAPF_OK}, int{RAPF_OPEN_TRUNCATED}, int{RAPF_GET_MISSING_PART},
                     int{RAPF_UNCOMP_INVALID_CODE}, 12345})
        EXPECT_STREQ(readerResultText(code), rapfResultText(code));
}

}  // namespace
