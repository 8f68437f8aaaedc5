// A decimal scale whose values a float cannot hold is damage of its field:
// a level value that overflows to infinity, or non-zero level values that
// all underflow to 0. Scales at the edges of float's range stay sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "Grib2File.h"
#include "GribWriter.h"
#include "Reader.h"

namespace {

void collect(void *context, MessageKind, const char *text, std::size_t length) {
    static_cast<std::string *>(context)->append(text, length);
}

TEST(Grib2Scale, ValuesThatAFloatCannotHoldAreDamage) {
    struct Case {
        int decimalScale;
        std::vector<std::uint16_t> representative;
        bool sound;
    };
    // Reference: float holds up to about 3.4e38, and nothing non-zero
    // below about 1.4e-45 (values under half of that round to 0).
    const std::vector<Case> cases = {
        {1, {5, 10, 32767}, true}, {127, {5, 10, 32767}, false},
        {-127, {5, 10}, false},    {-34, {5, 32767}, true},  // 3.2767e38
        {-35, {5, 32767}, false},                            // 3.2767e39
        {47, {5, 10}, false},                                // 5e-47 and 1e-46: both 0
        {47, {5, 32767}, true},                              // 3.2767e-43 is held
        {127, {0}, true},                                    // no non-zero value to lose
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("D " + std::to_string(c.decimalScale) + ", " + std::to_string(c.representative.back()));
        gribw::Message m;
        m.grid.ni = 3;
        m.grid.nj = 2;
        gribw::Field sound;
        sound.representative = {5, 10};
        sound.levels = {0, 1, 2, 1, 2, 0};
        gribw::Field f = sound;
        f.representative = c.representative;
        f.decimalScale = c.decimalScale;
        f.levels = {0, 1, 1, 1, 1, static_cast<std::uint16_t>(c.representative.size())};
        m.fields = {sound, f};
        const gribw::Bytes bytes = gribw::build({m}).bytes;
        std::string messages;
        ReaderFile *file = nullptr;
        ASSERT_EQ(readerOpen(byteSourceFromMemory(bytes.data(), bytes.size()),
                             MessageSink{&messages, collect}, &file),
                  0);
        std::vector<float> values(6);
        const int code = readerDecodeGridValues(file, 1, ReaderValueRule{}, values.data());
        if (c.sound) {
            EXPECT_EQ(code, 0) << messages;
            for (float v : values) EXPECT_FALSE(std::isinf(v));
        } else {
            EXPECT_EQ(code, GRIB2_BAD_DECIMAL_SCALE);
            for (float v : values) EXPECT_TRUE(std::isnan(v));
            EXPECT_NE(messages.find("decimal scale " + std::to_string(c.decimalScale)), std::string::npos)
                << messages;
        }
        EXPECT_EQ(readerDecodeGridValues(file, 0, ReaderValueRule{}, values.data()), 0);
        readerClose(file);
    }
}

// MIZOREL_MAX_CELLS bounds a field's grid before anything is allocated for
// it: a larger field among others is damaged (its neighbours' grid given),
// a file of no other is refused at opening.
TEST(Grib2Limits, GridsBeyondMaxCells) {
    gribw::Message small, large;
    small.grid.ni = large.grid.ni = 4;
    small.grid.nj = 3;
    large.grid.nj = 30;
    gribw::Field f;
    f.representative = {5};
    f.levels.assign(12, 1);
    small.fields = {f};
    f.levels.assign(120, 1);
    large.fields = {f};
    const gribw::Bytes both = gribw::build({small, large, small}).bytes;
    const gribw::Bytes alone = gribw::build({large}).bytes;
    ASSERT_EQ(setenv("MIZOREL_MAX_CELLS", "100", 1), 0);
    EXPECT_EQ(readerMaxCells(), 100);
    std::string messages;
    ReaderFile *file = nullptr;
    ASSERT_EQ(
        readerOpen(byteSourceFromMemory(both.data(), both.size()), MessageSink{&messages, collect}, &file),
        0);
    ASSERT_EQ(readerPartCount(file), 3);
    EXPECT_EQ(readerGrid(file, 1).nx * readerGrid(file, 1).ny, 12);
    std::vector<std::int16_t> cells(12);
    EXPECT_EQ(readerDecodeWindow(file, 1, {0, 3, 0, 4}, cells.data(), 4), GRIB2_TOO_MANY_GRID_CELLS);
    EXPECT_NE(messages.find("120 cells, more than MIZOREL_MAX_CELLS (100)"), std::string::npos) << messages;
    EXPECT_EQ(readerDecodeWindow(file, 2, {0, 3, 0, 4}, cells.data(), 4), 0);
    readerClose(file);
    messages.clear();
    EXPECT_EQ(
        readerOpen(byteSourceFromMemory(alone.data(), alone.size()), MessageSink{&messages, collect}, &file),
        GRIB2_TOO_MANY_GRID_CELLS);
    EXPECT_EQ(messages, "GRIB2: message 1, field 1: 120 cells, more than MIZOREL_MAX_CELLS (100)\n");
    ASSERT_EQ(setenv("MIZOREL_MAX_CELLS", "0", 1), 0);  // no count: the default
    EXPECT_EQ(readerMaxCells(), kReaderDefaultMaxCells);
    EXPECT_EQ(kReaderDefaultMaxCells, 11 * 10240 * 13440 / 10);
    unsetenv("MIZOREL_MAX_CELLS");
    ASSERT_EQ(readerOpen(byteSourceFromMemory(alone.data(), alone.size()), messageSinkNone(), &file), 0);
    readerClose(file);
}

// Packed data longer than two numbers a cell of its grid is damage found at
// opening, before its bytes are read or anything is allocated for them.
TEST(Grib2Limits, PackedDataLongerThanItsGridCanTake) {
    gribw::Message m;
    m.grid.ni = 4;
    m.grid.nj = 3;
    gribw::Field f;
    f.representative = {5};
    f.levels.assign(12, 1);
    gribw::Field longer = f;
    longer.packed = gribw::Bytes(1024 + 24 + 1, 0x01);  // 2 numbers x 12 cells x 8 bits, and the slack
    gribw::Field longest = f;
    longest.packed = gribw::Bytes(1024 + 24, 0x01);
    m.fields = {f, longer, longest};
    const gribw::Bytes bytes = gribw::build({m}).bytes;
    std::string messages;
    ReaderFile *file = nullptr;
    ASSERT_EQ(
        readerOpen(byteSourceFromMemory(bytes.data(), bytes.size()), MessageSink{&messages, collect}, &file),
        0);
    std::vector<std::int16_t> cells(12);
    EXPECT_EQ(readerDecodeWindow(file, 0, {0, 3, 0, 4}, cells.data(), 4), 0);
    EXPECT_EQ(readerDecodeWindow(file, 1, {0, 3, 0, 4}, cells.data(), 4), GRIB2_BAD_DATA_SECTION);
    EXPECT_NE(messages.find("section 7 holds 1049 bytes, more than 1048 that 12 cells can take"),
              std::string::npos)
        << messages;
    // Within the bound, the data is read: here runs past the grid's end.
    EXPECT_EQ(readerDecodeWindow(file, 2, {0, 3, 0, 4}, cells.data(), 4), GRIB2_TOO_MANY_CELLS);
    readerClose(file);
}

}  // namespace
