// The GRIB2 reader on files of the project's GRIB2 writer: the worked example
// of template 5.200, round trips over grids, bit widths, level counts and run
// digits, several fields and messages, each kind of damage, and the files
// refused for what they hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Grib2File.h"
#include "GribWriter.h"
#include "TestSupport.h"

namespace {

using gribw::Bytes;

// An open file with the messages its sink received.
struct Opened {
    Bytes bytes;  // kept alive for the memory source
    std::string messages;
    Grib2File *file = nullptr;
    int code = -1;
    ~Opened() { grib2Close(file); }
};

void collect(void *context, MessageKind, const char *text, std::size_t length) {
    static_cast<std::string *>(context)->append(text, length);
}

std::unique_ptr<Opened> open(Bytes bytes) {
    auto o = std::make_unique<Opened>();
    o->bytes = std::move(bytes);
    const MessageSink sink{&o->messages, collect};
    const std::string err = testsupport::stderrOf(
        [&] { o->code = grib2Open(byteSourceFromMemory(o->bytes.data(), o->bytes.size()), sink, &o->file); });
    EXPECT_EQ(err, "");
    return o;
}

// The values a field's level indexes stand for.
std::vector<std::int16_t> valuesOf(const std::vector<std::uint16_t> &levels, const ReaderPart &part) {
    std::vector<std::int16_t> v;
    for (std::uint16_t l : levels) v.push_back(part.levels[l]);
    return v;
}

int decodeWhole(Opened &o, std::int32_t index, std::vector<std::int16_t> *cells) {
    const ReaderGrid &g = grib2Grid(o.file, index);
    cells->assign(static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny), 0x7ABC);
    int code = 0;
    const std::string err = testsupport::stderrOf([&] {
        code = grib2DecodeWindow(o.file, index, {0, g.ny, 0, g.nx}, cells->data(), g.nx);
    });
    EXPECT_EQ(err, "");
    return code;
}

struct Runs {
    std::vector<std::uint16_t> levels;  // expanded
    static void take(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
                     std::size_t count) {
        auto &r = *static_cast<Runs *>(context);
        for (std::size_t k = 0; k < count; ++k) {
            EXPECT_GT(lengths[k], 0);
            r.levels.insert(r.levels.end(), lengths[k], levelIndexes[k]);
        }
    }
};

int decodeRuns(Opened &o, std::int32_t index, Runs *runs) {
    int code = 0;
    const std::string err =
        testsupport::stderrOf([&] { code = grib2DecodeRuns(o.file, index, Runs::take, runs); });
    EXPECT_EQ(err, "");
    return code;
}

std::vector<std::uint16_t> representative(unsigned m) {
    std::vector<std::uint16_t> r;
    for (unsigned k = 1; k <= m; ++k)
        r.push_back(static_cast<std::uint16_t>(k * 7 + (k == m ? 32767 - m * 7 : 0)));
    return r;
}

// Runs of random levels whose lengths reach `digits` digits of base radix.
std::vector<std::uint16_t> runsOfLevels(std::uint64_t cells, unsigned m, std::uint64_t radix, unsigned digits,
                                        unsigned seed) {
    std::mt19937 rng(seed);
    std::uint64_t longest = 1;
    for (unsigned k = 0; k < digits; ++k) longest *= radix;
    std::vector<std::uint16_t> out;
    std::uint16_t previous = 0xFFFF;
    while (out.size() < cells) {
        std::uint16_t level = static_cast<std::uint16_t>(rng() % (m + 1));
        if (level == previous) level = static_cast<std::uint16_t>((level + 1) % (m + 1));
        std::uint64_t length = 1 + rng() % (rng() % 4 == 0 ? longest : 3);
        if (out.size() + length > cells) length = cells - out.size();
        out.insert(out.end(), static_cast<std::size_t>(length), level);
        previous = level;
    }
    return out;
}

gribw::Message messageOf(std::uint32_t ni, std::uint32_t nj, std::vector<gribw::Field> fields) {
    gribw::Message m;
    m.reference = {2021, 8, 14, 23, 50, 0};
    m.grid.ni = ni;
    m.grid.nj = nj;
    m.fields = std::move(fields);
    return m;
}

gribw::Field fieldOf(std::vector<std::uint16_t> levels, unsigned m, unsigned bits = 8) {
    gribw::Field f;
    f.bits = bits;
    f.representative = representative(m);
    f.levels = std::move(levels);
    return f;
}

TEST(Grib2, WorkedExampleOfTheFormatNote) {
    // n = 4, V = 9: 3, 12, 7, 11, 13, 0 describe 3 3 3, twenty 7s, then 0.
    gribw::Field f = fieldOf({}, 9, 4);
    f.packed = gribw::packNumbers({3, 12, 7, 11, 13, 0}, 4);
    auto o = open(gribw::build({messageOf(6, 4, {f})}).bytes);
    ASSERT_EQ(o->code, GRIB2_OK) << o->messages;
    std::vector<std::uint16_t> want(3, 3);
    want.insert(want.end(), 20, 7);
    want.push_back(0);
    const ReaderPart &part = grib2Part(o->file, 0);
    ASSERT_EQ(part.nLevels, 10);
    EXPECT_EQ(part.levels[0], kReaderMissing);
    std::vector<std::int16_t> cells;
    ASSERT_EQ(decodeWhole(*o, 0, &cells), GRIB2_OK);
    EXPECT_EQ(cells, valuesOf(want, part));
    Runs runs;
    ASSERT_EQ(decodeRuns(*o, 0, &runs), GRIB2_OK);
    EXPECT_EQ(runs.levels, want);
    EXPECT_EQ(gribw::decodeLevels(*f.packed, 4, 9, 9, 24), want);
    EXPECT_EQ(gribw::encodeLevels(want, 4, 9), *f.packed);
    EXPECT_EQ(o->messages, "");
}

struct RoundTrip {
    std::uint32_t ni, nj;
    unsigned bits, levels, spareLevels, digits;  // V = levels + spareLevels
};

TEST(Grib2, RoundTripsGridsBitWidthsLevelsAndDigits) {
    const RoundTrip cases[] = {
        {1, 1, 8, 1, 0, 1},       {7, 5, 4, 3, 0, 1},         {7, 5, 4, 13, 0, 3},
        {33, 17, 5, 20, 3, 2},    {64, 40, 8, 31, 0, 2},      {256, 100, 8, 200, 40, 4},
        {19, 300, 12, 255, 0, 2}, {300, 3, 16, 255, 1000, 1}, {250, 200, 6, 40, 10, 4},
        {2, 2000, 9, 255, 0, 2},  {128, 128, 4, 1, 0, 4},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(std::to_string(c.ni) + "x" + std::to_string(c.nj) + " n=" + std::to_string(c.bits) +
                     " M=" + std::to_string(c.levels) + " digits=" + std::to_string(c.digits));
        const unsigned maxLevel = c.levels + c.spareLevels;
        const std::uint64_t radix = (1u << c.bits) - 1 - maxLevel;
        const std::uint64_t cells = std::uint64_t{c.ni} * c.nj;
        std::vector<std::uint16_t> levels =
            runsOfLevels(cells, c.levels, radix, c.digits, c.ni * 31 + c.bits);
        gribw::Field f = fieldOf(levels, c.levels, c.bits);
        f.maxLevel = static_cast<std::uint16_t>(maxLevel);
        f.decimalScale = -2;
        gribw::Field second = f;
        second.levels.assign(levels.rbegin(), levels.rend());
        second.maxRunDigits = 1;  // long runs split into several levels
        const gribw::Built built = gribw::build({messageOf(c.ni, c.nj, {f, second})});
        // The runs really take the digits asked for.
        unsigned most = 0;
        for (std::size_t i = 0, j; i < levels.size(); i = j) {
            for (j = i; j < levels.size() && levels[j] == levels[i];) ++j;
            most = std::max(most, gribw::runDigits(j - i, radix));
        }
        if (cells > 100) {
            EXPECT_EQ(most, c.digits);
        }

        auto o = open(built.bytes);
        ASSERT_EQ(o->code, GRIB2_OK) << o->messages;
        ASSERT_EQ(grib2PartCount(o->file), 2);
        for (std::int32_t index = 0; index < 2; ++index) {
            const std::vector<std::uint16_t> &want = index == 0 ? levels : second.levels;
            const ReaderPart &part = grib2Part(o->file, index);
            const ReaderGrid &g = grib2Grid(o->file, index);
            EXPECT_EQ(g.nx, static_cast<std::int32_t>(c.ni));
            EXPECT_EQ(g.ny, static_cast<std::int32_t>(c.nj));
            EXPECT_EQ(part.decimalScale, -2);
            ASSERT_EQ(part.nLevels, static_cast<std::int32_t>(c.levels + 1));
            const std::vector<std::int16_t> values = valuesOf(want, part);
            std::vector<std::int16_t> whole;
            ASSERT_EQ(decodeWhole(*o, index, &whole), GRIB2_OK) << o->messages;
            EXPECT_EQ(whole, values);
            Runs runs;
            ASSERT_EQ(decodeRuns(*o, index, &runs), GRIB2_OK);
            EXPECT_EQ(runs.levels, want);
            const auto nx = static_cast<std::int32_t>(c.ni), ny = static_cast<std::int32_t>(c.nj);
            const ReaderWindow windows[] = {{0, 1, 0, 1},
                                            {ny - 1, 1, nx - 1, 1},
                                            {ny / 2, 1, 0, nx},
                                            {0, ny, nx / 2, 1},
                                            {ny / 3, ny - ny / 3, nx / 4, nx - nx / 2},
                                            {0, ny, 0, nx}};
            for (const ReaderWindow &w : windows) {
                const std::ptrdiff_t stride = w.colCount + 3;
                std::vector<std::int16_t> out(static_cast<std::size_t>(stride * w.rowCount), 0x7ABC);
                ASSERT_EQ(grib2DecodeWindow(o->file, index, w, out.data(), stride), GRIB2_OK);
                for (std::int32_t r = 0; r < w.rowCount; ++r)
                    for (std::ptrdiff_t col = 0; col < stride; ++col) {
                        const std::int16_t got = out[static_cast<std::size_t>(r * stride + col)];
                        if (col >= w.colCount) {
                            ASSERT_EQ(got, 0x7ABC) << "stored past the window";
                            continue;
                        }
                        const std::size_t cell = static_cast<std::size_t>(w.rowBegin + r) * c.ni +
                                                 static_cast<std::size_t>(w.colBegin + col);
                        ASSERT_EQ(got, values[cell])
                            << "row " << w.rowBegin + r << " col " << w.colBegin + col;
                    }
            }
        }
        EXPECT_EQ(o->messages, "");
    }
}

TEST(Grib2, FieldsOfSeveralMessagesWithTheirGridsTimesAndQuantities) {
    gribw::Field rate = fieldOf(std::vector<std::uint16_t>(12, 2), 3);
    rate.parameter = 52;
    rate.timeUnit = 0;
    rate.forecastTime = 30;
    gribw::Field amount = fieldOf(std::vector<std::uint16_t>(12, 1), 3);
    amount.productTemplate = 8;
    amount.timeUnit = 1;
    amount.forecastTime = 0;
    amount.intervalEnd = {2021, 8, 15, 0, 50, 0};
    gribw::Field other = fieldOf(std::vector<std::uint16_t>(6, 3), 3);
    other.grid = gribw::Grid{3, 2, -35500000, 350000000, std::nullopt, std::nullopt, 1000, 2000};
    other.parameter = 201;
    gribw::Message first = messageOf(4, 3, {rate, amount, other});
    gribw::Field hours = fieldOf(std::vector<std::uint16_t>(12, 0), 3);
    hours.timeUnit = 1;
    hours.forecastTime = -2;
    hours.category = 0;
    gribw::Field later = fieldOf({1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0}, 3);
    later.productTemplate = 1;  // another product template
    gribw::Message second = messageOf(4, 3, {hours, later});
    second.localSection = true;
    second.reference = {2020, 2, 29, 23, 0, 0};

    auto o = open(gribw::build({first, second}).bytes);
    ASSERT_EQ(o->code, GRIB2_OK) << o->messages;
    ASSERT_EQ(grib2PartCount(o->file), 5);
    struct Want {
        int year, month, day, hour, minute, forecastMinutes;
        ReaderQuantity quantity;
        std::uint16_t productTemplate;
        std::int16_t cell0;
        std::int32_t nx, lat0, lon0, dLat, dLon;
    };
    const Want wants[] = {
        {2021, 8, 15, 0, 20, 30, ReaderQuantity::kRainRate, 0, 14, 4, 47995833, 118006250, 8333, 12500},
        {2021, 8, 15, 0, 50, 60, ReaderQuantity::kRainAmount, 8, 7, 4, 47995833, 118006250, 8333, 12500},
        {2021, 8, 14, 23, 50, 0, ReaderQuantity::kOther, 0, 32767, 3, -35500000, 350000000, 2000, 1000},
        {2020, 2, 29, 21, 0, -120, ReaderQuantity::kOther, 0, -1, 4, 47995833, 118006250, 8333, 12500},
        {2020, 2, 29, 23, 0, 0, ReaderQuantity::kOther, 1, 7, 4, 47995833, 118006250, 8333, 12500},
    };
    for (std::int32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Want &w = wants[i];
        const ReaderPart &p = grib2Part(o->file, i);
        EXPECT_EQ(p.time.year, w.year);
        EXPECT_EQ(p.time.month, w.month);
        EXPECT_EQ(p.time.day, w.day);
        EXPECT_EQ(p.time.hour, w.hour);
        EXPECT_EQ(p.time.minute, w.minute);
        EXPECT_TRUE(p.time.utc);
        EXPECT_EQ(p.forecastMinutes, w.forecastMinutes);
        EXPECT_EQ(p.quantity, w.quantity);
        EXPECT_EQ(p.productTemplate, w.productTemplate);
        EXPECT_EQ(p.decimalScale, 1);
        const ReaderGrid &g = grib2Grid(o->file, i);
        EXPECT_EQ(g.nx, w.nx);
        EXPECT_EQ(g.lat0, w.lat0);
        EXPECT_EQ(g.lon0, w.lon0);
        EXPECT_EQ(g.dLat, w.dLat);
        EXPECT_EQ(g.dLon, w.dLon);
        std::vector<std::int16_t> cells;
        ASSERT_EQ(decodeWhole(*o, i, &cells), GRIB2_OK);
        EXPECT_EQ(cells[0], w.cell0);
    }
    EXPECT_EQ(grib2Part(o->file, 3).reference.hour, 23);
    EXPECT_EQ(o->messages,
              "GRIB2: message 2, field 2: product template 4.1 is read for its reference time only\n");
    std::int16_t cell = 0;
    EXPECT_EQ(grib2DecodeWindow(o->file, 5, {0, 1, 0, 1}, &cell, 1), GRIB2_BAD_INDEX);
    EXPECT_EQ(grib2DecodeWindow(o->file, 0, {2, 2, 0, 1}, &cell, 1), GRIB2_BAD_WINDOW);
    EXPECT_EQ(grib2DecodeWindow(o->file, 0, {0, 1, -1, 1}, &cell, 1), GRIB2_BAD_WINDOW);
}

// The interval a field of template 4.8 states: its first time range, in
// whole minutes, where it is the overall interval; none for template 4.0,
// for a range in months, or for a range that contradicts the interval.
TEST(Grib2, AmountsStateTheirIntervalWhereTheTemplateSaysIt) {
    struct Case {
        const char *name;
        std::uint16_t productTemplate;
        std::uint8_t timeUnit;
        std::int32_t forecastTime;
        std::uint32_t length;
        gribw::Time end;
        std::int32_t periodMinutes;
    };
    // Reference 2021-08-14T23:50Z (messageOf).
    const Case cases[] = {
        {"an hour in minutes", 8, 0, 10, 60, {2021, 8, 15, 1, 0, 0}, 60},
        {"an hour in hours", 8, 1, 0, 1, {2021, 8, 15, 0, 50, 0}, 60},
        {"half an hour", 8, 0, 0, 30, {2021, 8, 15, 0, 20, 0}, 30},
        {"three hours", 8, 1, 0, 3, {2021, 8, 15, 2, 50, 0}, 180},
        {"a length that is not the interval", 8, 1, 0, 60, {2021, 8, 15, 0, 50, 0}, 0},
        {"a rate of template 4.0", 0, 0, 30, 60, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gribw::Field f = fieldOf(std::vector<std::uint16_t>(12, 1), 3);
        f.productTemplate = c.productTemplate;
        f.timeUnit = c.timeUnit;
        f.forecastTime = c.forecastTime;
        f.intervalLength = c.length;
        f.intervalEnd = c.end;
        auto o = open(gribw::build({messageOf(4, 3, {f})}).bytes);
        ASSERT_EQ(o->code, GRIB2_OK) << o->messages;
        EXPECT_EQ(grib2Part(o->file, 0).periodMinutes, c.periodMinutes);
    }
}

// Damage to field 1 of message 0 of a file of two messages of three and two
// fields: the code it is refused with, and the fields still readable.
struct Damage {
    const char *name;
    void (*apply)(std::vector<gribw::Message> &messages, gribw::Built &built);
    int code;                                // of field 1's decode
    int listed;                              // fields listed
    std::vector<int> readable;               // fields that decode
    int otherCode = GRIB2_BAD_DATA_SECTION;  // of the other fields refused
};

constexpr std::uint32_t kNi = 5, kNj = 4;

std::vector<gribw::Message> damageBase() {
    std::vector<gribw::Message> messages;
    for (int m = 0; m < 2; ++m) {
        std::vector<gribw::Field> fields;
        for (int f = 0; f < 3 - m; ++f) {
            std::vector<std::uint16_t> levels(kNi * kNj);
            for (std::size_t c = 0; c < levels.size(); ++c)
                levels[c] = static_cast<std::uint16_t>((c / 3 + f) % 6);
            fields.push_back(fieldOf(levels, 5));
            fields.back().forecastTime = 10 * f;
        }
        messages.push_back(messageOf(kNi, kNj, fields));
    }
    return messages;
}

TEST(Grib2, EachDamageRefusesItsFieldAndLeavesTheOthersReadable) {
    using M = std::vector<gribw::Message>;
    using B = gribw::Built;
    const std::vector<Damage> cases = {
        {"number of points",
         [](M &, B &b) { b.patch(b.octetOffset(0, 1, 5, 6), 19, 4); },
         GRIB2_BAD_PACKING,
         5,
         {0, 2, 3, 4}},
        {"bits per value 0",
         [](M &, B &b) { b.patch(b.octetOffset(0, 1, 5, 12), 0, 1); },
         GRIB2_BAD_PACKING,
         5,
         {0, 2, 3, 4}},
        {"V leaves no digit",
         [](M &, B &b) { b.patch(b.octetOffset(0, 1, 5, 13), 255, 2); },
         GRIB2_BAD_PACKING,
         5,
         {0, 2, 3, 4}},
        {"256 level values",
         [](M &, B &b) { b.patch(b.octetOffset(0, 1, 5, 15), 256, 2); },
         GRIB2_TOO_MANY_LEVELS,
         5,
         {0, 2, 3, 4}},
        {"M past section 5",
         [](M &, B &b) { b.patch(b.octetOffset(0, 1, 5, 15), 9, 2); },
         GRIB2_BAD_PACKING,
         5,
         {0, 2, 3, 4}},
        {"a value above 32767",
         [](M &, B &b) { b.patch(b.octetOffset(0, 1, 5, 20), 32768, 2); },
         GRIB2_LEVEL_TOO_LARGE,
         5,
         {0, 2, 3, 4}},
        {"unit of time range in months",
         [](M &, B &b) { b.patch(b.octetOffset(0, 1, 4, 18), 3, 1); },
         GRIB2_BAD_PRODUCT,
         5,
         {0, 2, 3, 4}},
        {"a grid of no columns",
         [](M &m, B &b) {
             m[0].fields[1].grid = m[0].grid;
             b = gribw::build(m);
             b.patch(b.octetOffset(0, 1, 3, 31), 0, 4);
         },
         GRIB2_BAD_GRID,
         5,
         {0, 3, 4},
         GRIB2_BAD_GRID},
        {"too many cells",
         [](M &m, B &b) {
             m[0].fields[1].levels.push_back(1);
             b = gribw::build(m);
         },
         GRIB2_TOO_MANY_CELLS,
         5,
         {0, 2, 3, 4}},
        {"too many cells at a digit",
         [](M &m, B &b) {
             m[0].fields[1].levels.insert(m[0].fields[1].levels.end(), 600, 1);
             b = gribw::build(m);
         },
         GRIB2_TOO_MANY_CELLS,
         5,
         {0, 2, 3, 4}},
        {"too few cells",
         [](M &m, B &b) {
             m[0].fields[1].levels.resize(kNi * kNj - 3);
             b = gribw::build(m);
         },
         GRIB2_TOO_FEW_CELLS,
         5,
         {0, 2, 3, 4}},
        {"a level above M",
         [](M &m, B &b) {
             m[0].fields[1].maxLevel = 9;
             m[0].fields[1].levels[7] = 6;
             b = gribw::build(m);
         },
         GRIB2_BAD_LEVEL,
         5,
         {0, 2, 3, 4}},
        {"a leading digit",
         [](M &m, B &b) {
             m[0].fields[1].packed = gribw::packNumbers({7, 1}, 8);
             b = gribw::build(m);
         },
         GRIB2_STARTS_WITH_DIGIT,
         5,
         {0, 2, 3, 4}},
        {"empty section 7",
         [](M &m, B &b) {
             m[0].fields[1].packed = Bytes{};
             b = gribw::build(m);
         },
         GRIB2_BAD_DATA_SECTION,
         5,
         {0, 2, 3, 4}},
        // Structure: the rest of message 0 is lost, message 1 is found from
        // section 0's total length.
        {"section 7 longer than its message",
         [](M &, B &b) { b.patch(b.octetOffset(0, 1, 7, 1), 100000, 4); },
         GRIB2_BAD_DATA_SECTION,
         4,
         {0, 2, 3}},
        {"section 6 of length 0",
         [](M &, B &b) { b.patch(b.octetOffset(0, 1, 6, 1), 0, 4); },
         GRIB2_BAD_DATA_SECTION,
         4,
         {0, 2, 3}},
        {"a section out of order",
         [](M &, B &b) { b.patch(b.octetOffset(0, 1, 6, 5), 5, 1); },
         GRIB2_BAD_DATA_SECTION,
         4,
         {0, 2, 3}},
        {"file cut inside the last field",
         [](M &, B &b) { b.bytes.resize(b.octetOffset(1, 1, 7, 8)); },
         GRIB2_OK,
         5,
         {0, 1, 2, 3},
         GRIB2_CUT_SHORT},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.name);
        std::vector<gribw::Message> messages = damageBase();
        gribw::Built built = gribw::build(messages);
        d.apply(messages, built);
        auto o = open(built.bytes);
        ASSERT_EQ(o->code, GRIB2_OK) << o->messages;
        ASSERT_EQ(grib2PartCount(o->file), d.listed);
        for (std::int32_t i = 0; i < d.listed; ++i) {
            const bool readable = std::find(d.readable.begin(), d.readable.end(), i) != d.readable.end();
            o->messages.clear();
            std::vector<std::int16_t> cells;
            const int whole = decodeWhole(*o, i, &cells);
            Runs runs;
            const int asRuns = decodeRuns(*o, i, &runs);
            EXPECT_EQ(whole, asRuns);
            if (readable) {
                EXPECT_EQ(whole, GRIB2_OK) << i << ": " << o->messages;
                // Listed fields are message 0's first ones, then message 1's.
                const int first = d.listed - 2;
                const gribw::Field &f =
                    messages[i < first ? 0 : 1].fields[static_cast<std::size_t>(i < first ? i : i - first)];
                EXPECT_EQ(cells, valuesOf(f.levels, grib2Part(o->file, i)));
                EXPECT_EQ(runs.levels, f.levels);
            } else {
                const int want = i == 1 ? d.code : d.otherCode;
                EXPECT_EQ(whole, want) << i;
                EXPECT_NE(o->messages.find(grib2ResultText(want)), std::string::npos) << o->messages;
            }
        }
    }
}

TEST(Grib2, FilesWithOtherTemplatesAreRefusedNamingWhatTheyHold) {
    struct Case {
        const char *holds;
        void (*apply)(gribw::Message &);
        bool firstField;  // identify sees it in the first field's sections
    };
    const Case cases[] = {
        {"grid template 3.30", [](gribw::Message &m) { m.grid.templateNumber = 30; }, true},
        {"scanning mode 64", [](gribw::Message &m) { m.grid.scanningMode = 0x40; }, true},
        {"packing template 5.3", [](gribw::Message &m) { m.fields[1].packingTemplate = 3; }, false},
        {"a bit map (indicator 0)", [](gribw::Message &m) { m.fields[0].bitmapIndicator = 0; }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.holds);
        std::vector<gribw::Message> messages = damageBase();
        c.apply(messages[1]);
        const Bytes bytes = gribw::build(messages).bytes;
        auto o = open(bytes);
        EXPECT_EQ(o->code, GRIB2_UNSUPPORTED);
        EXPECT_EQ(o->file, nullptr);
        EXPECT_EQ(o->messages,
                  std::string("GRIB2: message 2 holds ") + c.holds + ", which this reader does not read\n");
        // The head of a file whose first message holds it.
        std::vector<gribw::Message> alone = {messages[1]};
        const Bytes head = gribw::build(alone).bytes;
        const Grib2IdentifyResult id = grib2Identify(head.data(), head.size() < 1024 ? head.size() : 1024);
        if (c.firstField) {
            EXPECT_EQ(id.identity, Grib2Identity::kOther);
            EXPECT_STREQ(id.holds, c.holds);
        } else {
            EXPECT_EQ(id.identity, Grib2Identity::kReadable);  // opening finds it
        }
    }
}

TEST(Grib2, IdentifyTellsFromTheFirstBytes) {
    const Bytes readable = gribw::build(damageBase()).bytes;
    EXPECT_EQ(grib2Identify(readable.data(), readable.size()).identity, Grib2Identity::kReadable);
    EXPECT_EQ(grib2Identify(readable.data(), 200).identity, Grib2Identity::kReadable);
    EXPECT_EQ(grib2Identify(readable.data(), 60).identity, Grib2Identity::kUndecided);
    EXPECT_EQ(grib2Identify(readable.data(), 3).identity, Grib2Identity::kUndecided);
    Bytes edition1 = readable;
    edition1[7] = 1;
    EXPECT_EQ(grib2Identify(edition1.data(), edition1.size()).identity, Grib2Identity::kNotGrib2);
    const Bytes rap = {'J', 'M', 'A', 'R', 'A', 'P', 0, 0};
    EXPECT_EQ(grib2Identify(rap.data(), rap.size()).identity, Grib2Identity::kNotGrib2);
    auto o = open(rap);
    EXPECT_EQ(o->code, GRIB2_NOT_GRIB2);
    // GRIB2 in which no field can be read.
    Bytes cut(readable.begin(), readable.begin() + 40);
    auto none = open(cut);
    EXPECT_EQ(none->code, GRIB2_NO_FIELDS);
    EXPECT_NE(none->messages.find(grib2ResultText(GRIB2_NO_FIELDS)), std::string::npos);
}

}  // namespace
