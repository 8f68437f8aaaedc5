// Siblings of an open file (readerOpenSibling): other readers of its bytes,
// for other threads, that share its index instead of reading their own. In
// both formats a sibling gives the parts, cells and refusals the file was
// written with, its messages go to its own sink, siblings decode on threads
// at once and are closed in any order; a sibling of a file opened by path is
// refused, or refuses its decodes, once the file has changed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Grib2File.h"
#include "GribWriter.h"
#include "RapFile.h"
#include "Reader.h"
#include "TestSupport.h"

namespace {

constexpr std::int32_t kNx = 9, kNy = 5, kCells = kNx * kNy;
constexpr std::int32_t kParts = 4;
constexpr std::int32_t kDamagedPart = 2;  // its data ends before the grid does

// Level index of cell c of part p, as written.
std::uint8_t levelIndexOf(std::int32_t p, std::int32_t c) {
    return static_cast<std::uint8_t>((c * 7 + p * 3) % 6);
}

// RAP: level index k stands for kRapLevels[k]; a negative level is missing.
const std::vector<std::int16_t> kRapLevels = {-1, 0, 5, 10, 25, 80};
// GRIB2: level index 0 is missing, k the k-th representative value.
const std::vector<std::uint16_t> kRepresentative = {3, 10, 20, 40, 80};

struct Fixture {
    const char *name;
    bool grib;
};
const Fixture kFixtures[] = {{"RAP", false}, {"GRIB2", true}};

std::vector<std::uint8_t> build(bool grib) {
    if (!grib) {
        rapw::RapLayout layout;
        layout.nx = kNx;
        layout.ny = kNy;
        layout.levels = kRapLevels;
        for (std::int32_t p = 0; p < kParts; ++p) {
            std::vector<std::uint8_t> indexes;
            for (std::int32_t c = 0; c < (p == kDamagedPart ? kCells - 4 : kCells); ++c)
                indexes.push_back(levelIndexOf(p, c));
            rapw::PartLayout part;
            part.hour = static_cast<std::uint8_t>(p);
            part.stream = rapw::encodeLevelIndexes(indexes, {});
            layout.parts.push_back(part);
        }
        return rapw::buildRap(layout);
    }
    gribw::Message message;
    message.grid.ni = kNx;
    message.grid.nj = kNy;
    for (std::int32_t p = 0; p < kParts; ++p) {
        gribw::Field field;
        field.representative = kRepresentative;
        field.forecastTime = 10 * p;
        for (std::int32_t c = 0; c < kCells; ++c) field.levels.push_back(levelIndexOf(p, c));
        if (p == kDamagedPart) {
            std::vector<std::uint16_t> fewer(field.levels.begin(), field.levels.end() - 4);
            field.packed = gribw::encodeLevels(fewer, field.bits, 5);
        }
        message.fields.push_back(field);
    }
    return gribw::build({message}).bytes;
}

// The cells part p was written with, as the seam gives them.
std::vector<std::int16_t> writtenCells(bool grib, std::int32_t p) {
    std::vector<std::int16_t> cells;
    for (std::int32_t c = 0; c < kCells; ++c) {
        const std::uint8_t k = levelIndexOf(p, c);
        if (grib)
            cells.push_back(k == 0 ? kReaderMissing : static_cast<std::int16_t>(kRepresentative[k - 1u]));
        else
            cells.push_back(kRapLevels[k] < 0 ? kReaderMissing : kRapLevels[k]);
    }
    return cells;
}

int damageCode(bool grib) { return grib ? int{GRIB2_TOO_FEW_CELLS} : int{RAPF_UNCOMP_WRONG_SIZE}; }

void collect(void *context, MessageKind, const char *text, std::size_t length) {
    static_cast<std::string *>(context)->append(text, length);
}
MessageSink sinkInto(std::string &text) { return MessageSink{&text, collect}; }

struct FileCloser {
    void operator()(ReaderFile *file) const { readerClose(file); }
};
using FileHandle = std::unique_ptr<ReaderFile, FileCloser>;

FileHandle siblingOverMemory(const ReaderFile *file, const std::vector<std::uint8_t> &bytes,
                             std::string &said, int *code = nullptr) {
    ReaderFile *opened = nullptr;
    const int result =
        readerOpenSibling(file, byteSourceFromMemory(bytes.data(), bytes.size()), sinkInto(said), &opened);
    if (code != nullptr) *code = result;
    return FileHandle(opened);
}

// Every part of file decoded whole: its cells, or the code refusing it.
void expectWritten(ReaderFile *file, bool grib, std::string &said) {
    ASSERT_EQ(readerPartCount(file), kParts);
    for (std::int32_t p = 0; p < kParts; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(readerGrid(file, p).nx, kNx);
        EXPECT_EQ(readerGrid(file, p).ny, kNy);
        EXPECT_EQ(grib ? readerPart(file, p).forecastMinutes : readerPart(file, p).time.hour,
                  grib ? 10 * p : p);
        std::vector<std::int16_t> cells(kCells, 7777);
        const int code = readerDecodeWindow(file, p, ReaderWindow{0, kNy, 0, kNx}, cells.data(), kNx);
        if (p == kDamagedPart) {
            EXPECT_EQ(code, damageCode(grib));
            EXPECT_NE(said, "");
            said.clear();
        } else {
            EXPECT_EQ(code, 0) << said;
            EXPECT_EQ(cells, writtenCells(grib, p));
        }
    }
}

class SiblingTest : public testsupport::ScratchDir {};

// Siblings over memory and over the path, one of them a sibling's sibling,
// after the file that opened them is closed: each gives every part as it
// was written, and its messages reach its own sink alone.
TEST_F(SiblingTest, SiblingsGiveThePartsAsWrittenAfterTheFirstIsClosed) {
    for (const Fixture &fixture : kFixtures) {
        for (const bool byPath : {false, true}) {
            SCOPED_TRACE(std::string(fixture.name) + (byPath ? " by path" : " from memory"));
            const std::vector<std::uint8_t> bytes = build(fixture.grib);
            const std::string p = put("file", bytes);
            std::string firstSaid, aSaid, bSaid;
            ReaderFile *opened = nullptr;
            ASSERT_EQ(byPath ? readerOpenPath(p.c_str(), sinkInto(firstSaid), &opened)
                             : readerOpen(byteSourceFromMemory(bytes.data(), bytes.size()),
                                          sinkInto(firstSaid), &opened),
                      0);
            FileHandle first(opened);
            ASSERT_EQ(byPath
                          ? readerOpenSiblingPath(first.get(), sinkInto(aSaid), &opened)
                          : readerOpenSibling(first.get(), byteSourceFromMemory(bytes.data(), bytes.size()),
                                              sinkInto(aSaid), &opened),
                      0);
            FileHandle a(opened);
            FileHandle b = siblingOverMemory(a.get(), bytes, bSaid);
            ASSERT_TRUE(b);
            EXPECT_EQ(readerFormat(a.get()), fixture.grib ? ReaderFormat::kGrib2 : ReaderFormat::kRap);
            EXPECT_EQ(readerRapHead(a.get()) != nullptr, !fixture.grib);
            expectWritten(first.get(), fixture.grib, firstSaid);
            first.reset();
            expectWritten(a.get(), fixture.grib, aSaid);
            expectWritten(b.get(), fixture.grib, bSaid);
            EXPECT_EQ(firstSaid, "");
            // The other sibling's refusal was told to it alone.
            std::int16_t cell = 0;
            EXPECT_EQ(readerDecodeWindow(b.get(), kDamagedPart, ReaderWindow{0, 1, 0, 1}, &cell, 1),
                      damageCode(fixture.grib));
            EXPECT_EQ(aSaid, "");
            EXPECT_NE(bSaid, "");
        }
    }
}

// Siblings on threads at once, each decoding every part over and over in
// an order of its own, give the cells as written each time.
TEST_F(SiblingTest, SiblingsDecodeOnThreadsAtOnce) {
    for (const Fixture &fixture : kFixtures) {
        SCOPED_TRACE(fixture.name);
        const std::vector<std::uint8_t> bytes = build(fixture.grib);
        const std::string p = put("file", bytes);
        std::string said;
        ReaderFile *opened = nullptr;
        ASSERT_EQ(readerOpenPath(p.c_str(), sinkInto(said), &opened), 0);
        FileHandle first(opened);
        constexpr int kThreads = 4, kRounds = 25;
        std::vector<std::string> saids(kThreads);
        std::vector<FileHandle> siblings;
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(
                readerOpenSiblingPath(first.get(), sinkInto(saids[static_cast<std::size_t>(t)]), &opened), 0);
            siblings.emplace_back(opened);
        }
        std::vector<int> wrong(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ReaderFile *file = siblings[static_cast<std::size_t>(t)].get();
                std::vector<std::int16_t> cells(kCells);
                for (int round = 0; round < kRounds; ++round)
                    for (std::int32_t k = 0; k < kParts; ++k) {
                        const std::int32_t part = (k + t + round) % kParts;
                        const int code =
                            readerDecodeWindow(file, part, ReaderWindow{0, kNy, 0, kNx}, cells.data(), kNx);
                        const bool right = part == kDamagedPart
                                               ? code == damageCode(fixture.grib)
                                               : code == 0 && cells == writtenCells(fixture.grib, part);
                        if (!right) ++wrong[static_cast<std::size_t>(t)];
                    }
            });
        // The first file decodes meanwhile too.
        expectWritten(first.get(), fixture.grib, said);
        for (std::thread &thread : threads) thread.join();
        EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    }
}

// The first file's source is closed with it, though its siblings live on.
TEST_F(SiblingTest, TheFirstFilesSourceIsClosedWithIt) {
    for (const Fixture &fixture : kFixtures) {
        SCOPED_TRACE(fixture.name);
        const std::vector<std::uint8_t> bytes = build(fixture.grib);
        struct Counted {
            ByteSource memory;
            int closes = 0;
        } counted{byteSourceFromMemory(bytes.data(), bytes.size())};
        ByteSourceCallbacks callbacks;
        callbacks.context = &counted;
        callbacks.read = [](void *c, void *into, std::size_t n) {
            return byteSourceRead(static_cast<Counted *>(c)->memory, into, n);
        };
        callbacks.seek = [](void *c, std::uint64_t offset) {
            return byteSourceSeek(static_cast<Counted *>(c)->memory, offset);
        };
        callbacks.size = [](void *c) { return byteSourceSize(static_cast<Counted *>(c)->memory); };
        callbacks.close = [](void *c) { ++static_cast<Counted *>(c)->closes; };
        std::string said;
        ReaderFile *opened = nullptr;
        ASSERT_EQ(readerOpen(byteSourceFromCallbacks(callbacks), sinkInto(said), &opened), 0);
        FileHandle first(opened);
        FileHandle sibling = siblingOverMemory(first.get(), bytes, said);
        ASSERT_TRUE(sibling);
        first.reset();
        EXPECT_EQ(counted.closes, 1);
        expectWritten(sibling.get(), fixture.grib, said);
        sibling.reset();
        EXPECT_EQ(counted.closes, 1);
        byteSourceClose(counted.memory);
    }
}

// A sibling of a file opened by path holds the file to its stamp: one
// opened after the file changed is refused, one opened before refuses its
// decodes. A sibling over bytes of another size is refused, and only a file
// opened by path has a path to open again.
TEST_F(SiblingTest, ASiblingOfAChangedFileIsRefused) {
    namespace fs = std::filesystem;
    enum class Change { kRewrittenInPlace, kTouched, kReplacedByRename, kGrown };
    for (const Fixture &fixture : kFixtures) {
        for (const Change change :
             {Change::kRewrittenInPlace, Change::kTouched, Change::kReplacedByRename, Change::kGrown}) {
            SCOPED_TRACE(std::string(fixture.name) + " change " + std::to_string(static_cast<int>(change)));
            const std::vector<std::uint8_t> bytes = build(fixture.grib);
            const std::string p = put("changing", bytes);
            std::string said, earlySaid, lateSaid;
            ReaderFile *opened = nullptr;
            ASSERT_EQ(readerOpenPath(p.c_str(), sinkInto(said), &opened), 0);
            FileHandle first(opened);
            ASSERT_EQ(readerOpenSiblingPath(first.get(), sinkInto(earlySaid), &opened), 0);
            FileHandle early(opened);

            const auto before = fs::last_write_time(p);
            if (change == Change::kRewrittenInPlace) {
                std::fstream rewrite(p, std::ios::in | std::ios::out | std::ios::binary);
                rewrite.seekp(static_cast<std::streamoff>(bytes.size() - 10));
                rewrite.put('\x55');
            } else if (change == Change::kReplacedByRename) {
                put("other", bytes);
                fs::rename(path("other"), p);
            } else if (change == Change::kGrown) {
                std::ofstream(p, std::ios::app | std::ios::binary).put('\0');
            }
            fs::last_write_time(p, before + std::chrono::seconds(1));

            const std::string refusal = "' changed since it was opened.\n";
            EXPECT_EQ(readerOpenSiblingPath(first.get(), sinkInto(lateSaid), &opened), READER_CHANGED);
            EXPECT_EQ(opened, nullptr);
            EXPECT_EQ(lateSaid, "readerOpenSibling() : '" + p + refusal);
            std::int16_t cell = 0;
            if (change == Change::kReplacedByRename) {
                // The early sibling reads the file it opened, which is unchanged.
                EXPECT_EQ(readerDecodeWindow(early.get(), 0, ReaderWindow{0, 1, 0, 1}, &cell, 1), 0);
                EXPECT_EQ(earlySaid, "");
                continue;
            }
            EXPECT_EQ(readerDecodeWindow(early.get(), 0, ReaderWindow{0, 1, 0, 1}, &cell, 1), READER_CHANGED);
            EXPECT_EQ(earlySaid, "readerDecodeWindow() : '" + p + refusal);
        }

        // From memory: bytes of another size, and no path to open.
        SCOPED_TRACE(fixture.name);
        const std::vector<std::uint8_t> bytes = build(fixture.grib);
        const std::vector<std::uint8_t> longer(bytes.size() + 1, 0);
        std::string said;
        ReaderFile *opened = nullptr;
        ASSERT_EQ(readerOpen(byteSourceFromMemory(bytes.data(), bytes.size()), sinkInto(said), &opened), 0);
        FileHandle first(opened);
        int code = 0;
        EXPECT_FALSE(siblingOverMemory(first.get(), longer, said, &code));
        EXPECT_EQ(code, READER_CHANGED);
        EXPECT_NE(said.find("changed since it was opened"), std::string::npos) << said;
        said.clear();
        EXPECT_EQ(readerOpenSiblingPath(first.get(), sinkInto(said), &opened), RAPF_OPEN_CANNOT_OPEN);
        EXPECT_EQ(opened, nullptr);
        EXPECT_NE(said, "");
    }
}

}  // namespace
