// Loading a data part and expanding its level-code stream: results, grid
// cells, record state and standard-error bytes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "FaultInjection.h"
#include "RapFile.h"
#include "TestSupport.h"

using testsupport::stderrOf;

namespace {

using testsupport::kInvalidCodeTail;

// Takes the cells a stream describes first and the grid's cell count second, so wrongSize(10, 12)
// is the text for a 4 x 3 grid that got only 10 cells.
std::string wrongSize(long long cells, long long expected) {
    return testsupport::wrongSizeText(cells, expected);
}

// Level i stands for 1000 + i, so every cell tells which level it took.
std::vector<std::int16_t> distinctLevels() {
    // The table has 256 entries because the byte after an escape code 0xFE can name any level from
    // 0 to 255.
    std::vector<std::int16_t> levels(256);
    for (int i = 0; i < 256; ++i) levels[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(1000 + i);
    return levels;
}

// Fixture that owns one open record, info_, and replaces it whenever a test opens another layout.
// The helpers build on each other: gridLayout makes the tables, openLayout writes and opens the
// file, decode marks the grid and expands part 0, and cells copies out what is to be compared.
class DecodeTest : public testsupport::ScratchDir {
  protected:
    void TearDown() override {
        // The record is closed before the base class tears down, since it still has the scratch
        // file open. A test that never opened a file gets here with a null info_.
        Close_RAP_File(info_);
        info_ = nullptr;
        ScratchDir::TearDown();
    }
    // Opens a file of the given parts; the record stays in info_.
    void openLayout(const rapw::RapLayout &layout) {
        // A test may open several layouts in turn, so the earlier record is released first.
        // Clearing info_ keeps TearDown from closing the same record twice if the open below
        // fails.
        Close_RAP_File(info_);
        info_ = nullptr;
        std::string p = put("d.rap", rapw::buildRap(layout));
        std::string err = stderrOf([&] { ASSERT_EQ(Open_RAP_File(p.c_str(), &info_), 0); });
        ASSERT_EQ(err, "");
    }
    // Each levelReps pair is a level and a cell count less 2. Pattern code 0x05 with {7, 1}
    // therefore gives 3 cells of 1007, 0x00 with {9, 0} gives 2 cells of 1009, and 0x06 with {200,
    // 255} gives 257 cells of 1200. Many expected values below depend on these three entries.
    rapw::RapLayout gridLayout(std::int16_t nx, std::int16_t ny, std::vector<rapw::Bytes> streams) {
        rapw::RapLayout layout = testsupport::smallLayout(nx, ny, std::move(streams));
        layout.levels = distinctLevels();
        layout.levelReps.assign(128, {0, 0});
        layout.levelReps[0] = {9, 0};
        layout.levelReps[5] = {7, 1};
        layout.levelReps[6] = {200, 255};
        return layout;
    }
    // Decodes stream on an nx x ny grid whose cells start as -7.
    int decode(std::int16_t nx, std::int16_t ny, const rapw::Bytes &stream, std::string *err) {
        openLayout(gridLayout(nx, ny, {stream}));
        // Marking 100 cells more than the count lets a test see a store just behind the grid, and
        // still leaves marked cells to look at when the count is 0.
        const std::int64_t cells = rapfCellCount(info_);
        for (std::int64_t i = 0; i < cells + 100; ++i)
            info_->grid[i] = -7;  // 100 cells reach into the spare bytes
        // The result leaves the lambda through code because stderrOf hands back the captured text
        // instead.
        int code = 0;
        *err = stderrOf([&] { code = rapfGet(info_, 0); });
        return code;
    }
    // n may be larger than the grid, as long as it stays within the marked cells. Tests ask for
    // one cell more to show that the one behind the grid still holds -7.
    std::vector<int> cells(std::size_t n) const { return std::vector<int>(info_->grid, info_->grid + n); }
    RapFileInfo *info_ = nullptr;
};

TEST_F(DecodeTest, WorkedExampleOnAFourByThreeGrid) {
    // In order: 0x05 is a pattern of 3 cells of 1007, 0xC3 0x02 a run of 2 + 2 cells of level 3,
    // 0x85 level 5 directly, 0xFE 0xF0 an escape to level 240, 0x81 level 1, and 0x00 a pattern of
    // 2 cells of 1009. That makes 3 + 4 + 1 + 1 + 1 + 2 = 12 cells.
    const rapw::Bytes stream = {0x05, 0xC3, 0x02, 0x85, 0xFE, 0xF0, 0x81, 0x00};
    std::string err;
    EXPECT_EQ(decode(4, 3, stream, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(cells(13),
              (std::vector<int>{1007, 1007, 1007, 1003, 1003, 1003, 1003, 1005, 1240, 1001, 1009, 1009, -7}));

    // Without its last byte the stream describes 10 cells.
    EXPECT_EQ(decode(4, 3, rapw::Bytes(stream.begin(), stream.end() - 1), &err), RAPF_UNCOMP_WRONG_SIZE);
    EXPECT_EQ(err, wrongSize(10, 12));
    EXPECT_EQ(cells(12),
              (std::vector<int>{1007, 1007, 1007, 1003, 1003, 1003, 1003, 1005, 1240, 1001, -7, -7}));
}

TEST_F(DecodeTest, EveryInvalidFirstByteDumpsItselfAndStoresNothing) {
    std::vector<int> invalid;
    // The range stops at 0xFD because 0xFE is the escape code; 0xFF is invalid again and is added
    // on its own. The 0x80 bytes that follow in the stream are valid codes, so decoding on past
    // the bad byte would leave 1000 in a cell.
    for (int b = 0xE0; b <= 0xFD; ++b) invalid.push_back(b);
    invalid.push_back(0xFF);
    for (int b : invalid) {
        SCOPED_TRACE(b);
        std::string err;
        EXPECT_EQ(decode(2, 2, {static_cast<std::uint8_t>(b), 0x80, 0x80, 0x80}, &err),
                  RAPF_UNCOMP_INVALID_CODE);
        char dump[8];
        std::snprintf(dump, sizeof dump, "%x ", b);
        EXPECT_EQ(err, dump + kInvalidCodeTail);
        EXPECT_EQ(cells(4), (std::vector<int>{-7, -7, -7, -7}));
    }
}

TEST_F(DecodeTest, InvalidCodeDumpsTheStreamThroughItAndKeepsTheCellsBeforeIt) {
    std::string err;
    // 0x85 stores one cell and 0xC1 0x00 two, then 0xE5 stops the decode with three of six cells
    // written. The dump ends with the bad byte, leaves out 0x01 and 0x02, and writes a zero byte
    // as a single digit.
    EXPECT_EQ(decode(3, 2, {0x85, 0xC1, 0x00, 0xE5, 0x01, 0x02}, &err), RAPF_UNCOMP_INVALID_CODE);
    EXPECT_EQ(err, "85 c1 0 e5 " + kInvalidCodeTail);
    EXPECT_EQ(cells(6), (std::vector<int>{1005, 1001, 1001, -7, -7, -7}));
}

TEST_F(DecodeTest, CodeMissingItsSecondByteIsDamage) {
    // A run or escape code as the stream's last byte: nothing is read past it.
    for (std::uint8_t last : {0xC0, 0xDF, 0xFE}) {
        // The cast makes the trace show a number; a std::uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(last));
        std::string err;
        // The stream describes one of two cells, yet the result is the invalid code and not the
        // wrong size: the incomplete code is reported before cells are totalled.
        EXPECT_EQ(decode(2, 1, {0x81, last}, &err), RAPF_UNCOMP_INVALID_CODE);
        char dump[16];
        std::snprintf(dump, sizeof dump, "81 %x ", last);
        EXPECT_EQ(err, dump + kInvalidCodeTail);
        EXPECT_EQ(cells(2), (std::vector<int>{1001, -7}));
    }
}

TEST_F(DecodeTest, CodeKindsAndRunLengthsAtTheirLimits) {
    struct Case {
        const char *name;
        rapw::Bytes stream;
        int count;  // cells described, all of one value
        int value;
    };
    // Runs and patterns both store their length less 2, so the lengths go from 2 (byte 0x00) to
    // 257 (byte 0xFF). The low bits of a code carry the level: 0xDF is level 31, the last a run
    // can name, and 0xBF is level 63, the last for a direct code. Higher levels need a pattern or
    // an escape.
    const Case cases[] = {
        {"shortest run", {0xC0, 0x00}, 2, 1000},
        {"longest run of the last run level", {0xDF, 0xFF}, 257, 1031},
        {"pattern of the longest length", {0x06}, 257, 1200},
        {"pattern of the shortest length", {0x00}, 2, 1009},
        {"direct code of level 63", {0xBF}, 1, 1063},
        {"escape to level 0", {0xFE, 0x00}, 1, 1000},
        {"escape to level 255", {0xFE, 0xFF}, 1, 1255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        // The grid is count x 1, so each stream has to fill it exactly for the result to be 0.
        EXPECT_EQ(decode(static_cast<std::int16_t>(c.count), 1, c.stream, &err), 0);
        EXPECT_EQ(err, "");
        std::vector<int> expected(static_cast<std::size_t>(c.count), c.value);
        // One more cell is compared than the stream describes, which catches a run that is one
        // cell too long.
        expected.push_back(-7);
        EXPECT_EQ(cells(static_cast<std::size_t>(c.count) + 1), expected);
    }
}

TEST_F(DecodeTest, LevelValuesAreStoredBitForBit) {
    rapw::RapLayout layout = gridLayout(3, 1, {{0x80, 0x81, 0xFE, 0x02}});
    // This replaces the 1000 + i table with three entries at the ends of the signed 16-bit range.
    // Codes 0x80 and 0x81 take entries 0 and 1, and the escape 0xFE 0x02 takes entry 2.
    layout.levels = {-1, -32768, 0x7FFF};
    openLayout(layout);
    ASSERT_EQ(rapfGet(info_, 0), 0);
    EXPECT_EQ(cells(3), (std::vector<int>{-1, -32768, 32767}));
}

TEST_F(DecodeTest, CellsBeyondTheGridAreCountedNotStored) {
    std::string err;
    // The run describes 257 cells for a grid of 4. Storing stops at the grid's end while counting
    // goes on, so the message gives the full 257 and the cell behind the grid keeps its -7.
    EXPECT_EQ(decode(2, 2, {0xDF, 0xFF}, &err), RAPF_UNCOMP_WRONG_SIZE);
    EXPECT_EQ(err, wrongSize(257, 4));
    EXPECT_EQ(cells(5), (std::vector<int>{1031, 1031, 1031, 1031, -7}));
}

TEST_F(DecodeTest, GridsWithoutCells) {
    struct Case {
        std::int16_t nx, ny;
        long long expected;
    };
    // The expected number is the plain product of the dimensions, sign included. -300 x 300 =
    // -90000 does not fit in 16 bits, so the product has to be formed in a wider type.
    for (const Case &c : {Case{-1, 2, -2}, Case{0, 5, 0}, Case{3, 0, 0}, Case{-300, 300, -90000}}) {
        std::string err;
        EXPECT_EQ(decode(c.nx, c.ny, {0x80}, &err), RAPF_UNCOMP_WRONG_SIZE);
        EXPECT_EQ(err, wrongSize(1, c.expected));
        EXPECT_EQ(cells(1), std::vector<int>{-7});
    }
    // Two negative dimensions make a grid of positive size.
    std::string err;
    // -1 x -2 is 2, and pattern code 0x00 describes exactly 2 cells, so this decode succeeds.
    EXPECT_EQ(decode(-1, -2, {0x00}, &err), 0);
    EXPECT_EQ(cells(3), (std::vector<int>{1009, 1009, -7}));
}

TEST_F(DecodeTest, CellCountPastTwoToThe31IsWrittenInFull) {
    openLayout(gridLayout(10, 10, {{0x80}}));
    // Loads the part without expanding it, which leaves a record whose stream can be exchanged by
    // hand before rapfUnComp is called directly.
    ASSERT_EQ(rapfGet_noUnComp(info_, 0), 0);
    // 8.4 million pattern codes of 257 cells each.
    const std::size_t n = 8400000;
    // The record takes ownership of this buffer, so it comes from the same allocator as the one
    // that is freed and replaced.
    auto *stream = static_cast<std::uint8_t *>(rapfMalloc(n));
    std::memset(stream, 0x06, n);
    rapfFree(info_->compData);
    info_->compData = stream;
    info_->compSize = static_cast<std::int32_t>(n);
    std::string err = stderrOf([&] { EXPECT_EQ(rapfUnComp(info_), RAPF_UNCOMP_WRONG_SIZE); });
    // 8,400,000 x 257 = 2,158,800,000 is more than 2,147,483,647, so a 32-bit signed cell counter
    // would overflow and print a different number.
    EXPECT_EQ(err, wrongSize(2158800000LL, 100));
}

TEST_F(DecodeTest, CellsThatADecodeDoesNotStoreKeepTheirValues) {
    openLayout(gridLayout(4, 1, {{0x81, 0x81, 0x81, 0x81}, {0x82, 0x82}}));
    // The first load sets all four cells to 1001. The second stream describes only two cells, and
    // the grid is not cleared in between, so cells 2 and 3 still show the first part's values.
    ASSERT_EQ(rapfGet(info_, 0), 0);
    std::string err = stderrOf([&] { EXPECT_EQ(rapfGet(info_, 1), RAPF_UNCOMP_WRONG_SIZE); });
    EXPECT_EQ(err, wrongSize(2, 4));
    EXPECT_EQ(cells(4), (std::vector<int>{1002, 1002, 1001, 1001}));
}

TEST_F(DecodeTest, PrefixDecodeStoresTheFirstCellsAndReadsTheWholeStream) {
    // The code that reaches cell 4 is stored whole; the rest is only walked.
    openLayout(gridLayout(4, 3, {{0xC3, 0x03, 0xC2, 0x05}, {0xC3, 0x03, 0xFF}, {0x81, 0x82}}));
    // Part 0 describes 5 + 7 = 12 cells, exactly the 4 x 3 grid. With 4 cells wanted, the first
    // run is stored with all its 5 cells, and the second is counted but leaves cell 5 at -7.
    ASSERT_EQ(rapfGet_noUnComp(info_, 0), 0);
    for (int i = 0; i < 12; ++i) info_->grid[i] = -7;
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(rapfUnCompPrefix(info_, 4), 0); }), "");
    EXPECT_EQ(cells(6), (std::vector<int>{1003, 1003, 1003, 1003, 1003, -7}));

    // Damage past the cells wanted is refused as the full decode refuses it.
    ASSERT_EQ(rapfGet_noUnComp(info_, 1), 0);
    std::string err = stderrOf([&] { EXPECT_EQ(rapfUnCompPrefix(info_, 4), RAPF_UNCOMP_INVALID_CODE); });
    EXPECT_EQ(err, "c3 3 ff " + kInvalidCodeTail);

    // One cell is wanted and the stream has it, but the total is still checked against the whole
    // grid: 2 cells instead of 12.
    ASSERT_EQ(rapfGet_noUnComp(info_, 2), 0);
    err = stderrOf([&] { EXPECT_EQ(rapfUnCompPrefix(info_, 1), RAPF_UNCOMP_WRONG_SIZE); });
    EXPECT_EQ(err, wrongSize(2, 12));
}

// The same fixture under a second suite name, for tests of how a part is fetched from the file
// rather than how its codes are expanded.
class LoadTest : public DecodeTest {};

TEST_F(LoadTest, IndexOutsideTheIndexIsRefusedWithoutTouchingTheRecord) {
    openLayout(gridLayout(1, 1, {{0x81}, {0x82}}));
    // The file has two parts, so 2 is the first index past the end. Negative indexes are refused
    // with the same text, although it says ">= 2".
    for (std::int32_t index : {2, 3, INT_MAX, -1, INT_MIN}) {
        SCOPED_TRACE(index);
        // An unchanged file position shows that the index is tested before anything is sought or
        // read.
        const long position = std::ftell(info_->fp);
        std::string err = stderrOf([&] { EXPECT_EQ(rapfGet(info_, index), RAPF_GET_BAD_INDEX); });
        EXPECT_EQ(err, "rapfGet_noUnComp() : no = " + std::to_string(index) + " >= 2\n");
        EXPECT_EQ(std::ftell(info_->fp), position);
        EXPECT_EQ(info_->compData, nullptr);
    }
    ASSERT_EQ(rapfGet(info_, 1), 0);
    EXPECT_EQ(info_->grid[0], 1002);
}

TEST_F(LoadTest, SizesOutsideOneTo100MillionAreRefused) {
    for (std::int32_t size : {0, -1, INT_MIN, 100000001, INT_MAX}) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (big ? " big-endian" : ""));
            rapw::RapLayout layout = gridLayout(1, 1, {{0x81}, {0x82}});
            layout.bigEndian = big;
            layout.parts[1].compSize = size;
            openLayout(layout);
            // Part 0 is loaded first so that the record owns a buffer. The refusal of part 1 must
            // leave that buffer in place, although compSize already holds the refused size.
            ASSERT_EQ(rapfGet_noUnComp(info_, 0), 0);
            std::uint8_t *previous = info_->compData;
            std::string err = stderrOf([&] { EXPECT_EQ(rapfGet(info_, 1), RAPF_GET_BAD_SIZE); });
            EXPECT_EQ(err, "ERROR compressed Data Size = " + std::to_string(size));
            EXPECT_EQ(info_->compSize, size);
            EXPECT_EQ(info_->compData, previous);
        }
    }
}

TEST_F(LoadTest, SizesAtTheLimitsPassTheSizeTest) {
    // 1 loads; 100,000,000 passes the size test and is then found missing.
    rapw::RapLayout layout = gridLayout(1, 1, {{0x81}, {0x82}});
    // Only the size written in the file changes; the stream itself stays one byte long.
    layout.parts[1].compSize = 100000000;
    openLayout(layout);
    EXPECT_EQ(rapfGet(info_, 0), 0);
    EXPECT_EQ(info_->compSize, 1);
    std::string err = stderrOf([&] { EXPECT_EQ(rapfGet(info_, 1), RAPF_GET_MISSING_PART); });
    const std::size_t at = rapw::partOffset(layout, 1);
    // The 100000004 bytes are the 4-byte size field plus the stream. The file really holds 17 from
    // that offset: 4 for the size, 1 of stream, 8 tail bytes and 4 of tail value.
    EXPECT_EQ(err, "rapfGet_noUnComp() : data part 1 needs 100000004 bytes at offset " + std::to_string(at) +
                       ", the file holds " + std::to_string(at + 17) + ".\n");
}

TEST_F(LoadTest, PartsTheFileCannotSupplyAreRefusedBeforeAllocating) {
    struct Case {
        const char *name;
        void (*change)(rapw::RapLayout &);
    };
    const Case cases[] = {
        {"offset at the end of the file", [](rapw::RapLayout &s) { s.parts[0].offset = 4096; }},
        {"offset far past the end", [](rapw::RapLayout &s) { s.parts[0].offset = 0xFFFFFFF0u; }},
        {"size larger than the bytes that follow", [](rapw::RapLayout &s) { s.parts[0].compSize = 30; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rapw::RapLayout layout = gridLayout(1, 1, {{0x81}});
        c.change(layout);
        rapw::Bytes bytes = rapw::buildRap(layout);
        // The case is recognised by its name, so renaming it in the table means changing this text
        // too. Its file is made exactly 4096 bytes long, which puts offset 4096 on the first byte
        // that does not exist.
        if (std::string(c.name) == "offset at the end of the file") {
            bytes.resize(4096);
        }
        std::string p = put("m.rap", bytes);
        Close_RAP_File(info_);
        info_ = nullptr;
        ASSERT_EQ(Open_RAP_File(p.c_str(), &info_), 0);
        fault::failAllocation(1);  // an allocation would show as 204
        std::string err = stderrOf([&] { EXPECT_EQ(rapfGet(info_, 0), RAPF_GET_MISSING_PART); });
        // The fault is switched off again before the next round opens another file.
        fault::failAllocation(0);
        EXPECT_NE(err.find("rapfGet_noUnComp() : data part 0 needs "), std::string::npos) << err;
        EXPECT_EQ(err.back(), '\n');
        EXPECT_EQ(info_->compData, nullptr);
    }
}

TEST_F(LoadTest, FileEndingAmongTheTailBytesIsStillRead) {
    rapw::RapLayout layout = gridLayout(1, 1, {{0x83}});
    layout.parts[0].tailBytes = {1, 2, 3, 4, 5, 6, 7, 8};
    layout.parts[0].tailValue = 0x11223344;
    rapw::Bytes bytes = rapw::buildRap(layout);
    // The tail is 12 bytes, 8 tail bytes and then the 4-byte tail value, so the loop cuts the file
    // at every point from a whole tail to none at all.
    for (std::size_t missing = 0; missing <= 12; ++missing) {
        SCOPED_TRACE(missing);
        std::string p = put("tail.rap", rapw::Bytes(bytes.begin(), bytes.end() - static_cast<long>(missing)));
        Close_RAP_File(info_);
        info_ = nullptr;
        ASSERT_EQ(Open_RAP_File(p.c_str(), &info_), 0);
        ASSERT_EQ(rapfGet(info_, 0), 0);
        EXPECT_EQ(info_->grid[0], 1003);
        // Whatever the file lacks of the tail reads as zero.
        const std::int32_t tailValue = missing == 0 ? 0x11223344 : missing < 4 ? -1 : 0;
        // -1 marks the rounds with 1 to 3 bytes missing, where only part of the value is in the
        // file; its result is not compared.
        if (tailValue != -1) {
            EXPECT_EQ(info_->tailValue, tailValue);
        }
        // The first tail byte is the last to go: with 11 bytes missing it is still there, with 12
        // it reads as 0.
        EXPECT_EQ(info_->tailBytes[0], missing == 12 ? 0 : 1);
    }
}

TEST_F(LoadTest, OppositeByteOrderReversesSizeAndTailValueOnly) {
    // Whichever byte order the machine has, one of the two rounds needs reversing. A size of 3
    // read the wrong way round would be 50,331,648, and a tail value of -2 would be -16,777,217.
    // The stream and tail bytes are single bytes and must arrive in file order.
    for (bool big : {false, true}) {
        rapw::RapLayout layout = gridLayout(2, 1, {{0xFE, 0x10, 0x81}});
        layout.bigEndian = big;
        layout.parts[0].tailBytes = {1, 2, 3, 4, 5, 6, 7, 8};
        layout.parts[0].tailValue = -2;
        openLayout(layout);
        ASSERT_EQ(rapfGet(info_, 0), 0);
        EXPECT_EQ(info_->compSize, 3);
        EXPECT_EQ(std::memcmp(info_->compData, "\xFE\x10\x81", 3), 0);
        EXPECT_EQ(std::memcmp(info_->tailBytes, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
        EXPECT_EQ(info_->tailValue, -2);
        EXPECT_EQ(cells(2), (std::vector<int>{1016, 1001}));
    }
}

TEST_F(LoadTest, SecondLoadReplacesTheFirstStream) {
    openLayout(gridLayout(2, 1, {{0xC5, 0x00}, {0x81, 0x82}}));
    ASSERT_EQ(rapfGet(info_, 0), 0);
    ASSERT_EQ(rapfGet(info_, 1), 0);
    EXPECT_EQ(info_->compSize, 2);
    EXPECT_EQ(std::memcmp(info_->compData, "\x81\x82", 2), 0);
    EXPECT_EQ(cells(2), (std::vector<int>{1001, 1002}));
    // Going back to part 0 shows that parts can be loaded in any order and more than once.
    ASSERT_EQ(rapfGet(info_, 0), 0);
    EXPECT_EQ(cells(2), (std::vector<int>{1005, 1005}));
}

TEST_F(LoadTest, FailedStreamAllocationFreesThePreviousBuffer) {
    openLayout(gridLayout(2, 1, {{0xC5, 0x00}, {0x81, 0x82, 0x83, 0x84, 0x85, 0x86}}));
    ASSERT_EQ(rapfGet(info_, 0), 0);
    // Armed only after the first load, so that the allocation that fails is the one for part 1's 6
    // bytes.
    fault::failAllocation(1);
    std::string err = stderrOf([&] { EXPECT_EQ(rapfGet(info_, 1), RAPF_GET_NO_MEMORY); });
    fault::failAllocation(0);
    EXPECT_EQ(err, ".\\RapFile : can't malloc( 6 byte )\n");
    // The old buffer is released before the new one is requested. The pointer must then be null,
    // or closing the record would free that buffer a second time.
    EXPECT_EQ(info_->compData, nullptr);
    EXPECT_EQ(info_->compSize, 6);
    // The record can be loaded again afterwards.
    ASSERT_EQ(rapfGet(info_, 0), 0);
}

}  // namespace
