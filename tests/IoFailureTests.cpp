// I/O failures of both exports: output on a full device, outputs that cannot
// be created, RAP files that cannot be read, and a RAP file cut short at every
// byte of its head and of its first data part. Each gives a failure result and
// its diagnostic, never success and never a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Mizorel.h"
#include "RapFile.h"
#include "TestSupport.h"

using testsupport::fileExists;
using testsupport::readText;
using testsupport::stderrOf;

namespace {

constexpr char kListingBefore[] = "an earlier listing\r\n";

rapw::RapLayout twoPartLayout(bool big = false) {
    return testsupport::smallLayout(3, 2, {{0x80, 0x81, 0x82, 0x83, 0x84, 0x85}, {0xC3, 0x04}}, big);
}

class IoFailureTest : public testsupport::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        rap_ = put("in.rap", rapw::buildRap(twoPartLayout()));
    }
    void putListing() {
        put("SWT_Level.CSV", rapw::Bytes(kListingBefore, kListingBefore + sizeof kListingBefore - 1));
    }
    // Runs Read_RAP_File on part 0; returns its result and fills err.
    int read(const std::string &rap, const std::string &csv, std::string *err) {
        int result = -99;
        *err = stderrOf([&] { result = Read_RAP_File("", rap.c_str(), csv.c_str(), 0); });
        return result;
    }
    std::string rap_;
};

// The grid CSV of part 0 as a successful call writes it.
std::string goodGridCsv(const std::string &rap, const std::string &csv) {
    EXPECT_EQ(Read_RAP_File("", rap.c_str(), csv.c_str(), 0), 0);
    return readText(csv);
}

TEST_F(IoFailureTest, GridCsvOnAFullDeviceGivesTheErrorNumber) {
    putListing();
    std::string err;
    EXPECT_EQ(read(rap_, "/dev/full", &err), ENOSPC);
    EXPECT_EQ(err, "Read_RAP_File() : can not write '/dev/full' (error 28).\n");
    // The call ends before the listing.
    EXPECT_EQ(readText("SWT_Level.CSV"), kListingBefore);
}

TEST_F(IoFailureTest, ListingOnAFullDeviceGivesTheErrorNumber) {
    ASSERT_EQ(symlink("/dev/full", "SWT_Level.CSV"), 0);
    std::string err;
    EXPECT_EQ(read(rap_, "out.csv", &err), ENOSPC);
    EXPECT_EQ(err, "Read_RAP_File() : can not write 'SWT_Level.CSV' (error 28).\n");
    // The grid CSV was complete before the listing was begun.
    ASSERT_EQ(unlink("SWT_Level.CSV"), 0);
    const std::string written = readText("out.csv");
    EXPECT_EQ(written, goodGridCsv(rap_, "again.csv"));
}

TEST_F(IoFailureTest, ListingThatCannotBeCreatedGivesTheErrorNumber) {
    ASSERT_EQ(mkdir("SWT_Level.CSV", 0755), 0);
    std::string err;
    EXPECT_EQ(read(rap_, "out.csv", &err), EISDIR);
    EXPECT_EQ(err, "Read_RAP_File() : can not create 'SWT_Level.CSV' (error 21).\n");
    ASSERT_EQ(rmdir("SWT_Level.CSV"), 0);
    EXPECT_EQ(readText("out.csv"), goodGridCsv(rap_, "again.csv"));
}

TEST_F(IoFailureTest, GridCsvPathThatIsADirectoryGivesTheErrorNumber) {
    putListing();
    ASSERT_EQ(mkdir("out.csv", 0755), 0);
    std::string err;
    EXPECT_EQ(read(rap_, "out.csv", &err), EISDIR);
    // Nothing else is touched: no diagnostic, the RAP file is not opened.
    EXPECT_EQ(err, "");
    EXPECT_EQ(readText("SWT_Level.CSV"), kListingBefore);
}

TEST_F(IoFailureTest, RapFileThatCannotBeReadIsRefused) {
    struct Case {
        const char *name;
        bool needsNonRoot;
        void (*make)(const std::string &path);
    };
    const Case cases[] = {
        {"a directory", false, [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
        {"no read permission", true,
         [](const std::string &p) {
             ASSERT_TRUE(rapw::writeFile(p, rapw::buildRap(twoPartLayout())));
             ASSERT_EQ(chmod(p.c_str(), 0), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Root reads a file whatever its mode bits say.
        if (c.needsNonRoot && geteuid() == 0) continue;
        const std::string p = path(std::string("unreadable-") + (c.needsNonRoot ? "file" : "dir"));
        c.make(p);
        putListing();
        put("out.csv", rapw::Bytes{'o', 'l', 'd'});
        const std::string cannotOpen = "Open_RAP_File() : can not open '" + p + "'\n";
        std::string err;
        EXPECT_EQ(read(p, "out.csv", &err), -1);
        EXPECT_EQ(err, cannotOpen);
        ASSERT_TRUE(fileExists("out.csv"));
        EXPECT_EQ(readText("out.csv"), "");
        EXPECT_EQ(readText("SWT_Level.CSV"), kListingBefore);
        int count = 0;
        EXPECT_EQ(stderrOf([&] { count = Get_TimeIndex_Count(p.c_str()); }), cannotOpen);
        EXPECT_EQ(count, -1);
    }
}

// What the reader makes of the file cut after `length` bytes: the piece of
// the head it ends in (-12), the part it cannot supply (205), or success where
// only the unused tail is missing.
struct CutExpectation {
    int openCode;
    int getCode;
    std::string diagnostic;
};

CutExpectation expectedForCut(const rapw::RapLayout &layout, std::size_t length, const std::string &path) {
    const std::size_t n = layout.parts.size();
    const std::size_t levels = layout.levels.size();
    const std::size_t reps = layout.levelReps.size();
    struct Piece {
        std::size_t end;
        const char *name;
    };
    const Piece pieces[] = {
        {80, "head"},
        {84, "data part count"},
        {84 + 20 * n, "index"},
        {124 + 20 * n, "grid description"},
        {126 + 20 * n, "compression method"},
        {128 + 20 * n, "level count"},
        {128 + 20 * n + 2 * levels, "level table"},
        {130 + 20 * n + 2 * levels, "repetition count"},
        {130 + 20 * n + 2 * levels + 2 * reps, "repetition table"},
    };
    if (length < 6) {
        // The magic itself is cut: the bytes before the first missing one are shown.
        std::string shown = std::string("JMARAP").substr(0, length);
        return {RAPF_OPEN_BAD_MAGIC, 0, "Open_RAP_File() : file head is not 'JMARAP'(" + shown + ").\n"};
    }
    for (const Piece &piece : pieces) {
        if (length < piece.end)
            return {RAPF_OPEN_TRUNCATED, 0,
                    "Open_RAP_File() : '" + path + "' ends inside its " + piece.name + ".\n"};
    }
    const std::size_t offset = rapw::partOffset(layout, 0);
    const std::size_t streamBytes = layout.parts[0].stream.size();
    auto missing = [&](std::size_t needed) {
        return CutExpectation{RAPF_OK, RAPF_GET_MISSING_PART,
                              "rapfGet_noUnComp() : data part 0 needs " + std::to_string(needed) +
                                  " bytes at offset " + std::to_string(offset) + ", the file holds " +
                                  std::to_string(length) + ".\n"};
    };
    if (length < offset + 4) return missing(4);
    if (length < offset + 4 + streamBytes) return missing(4 + streamBytes);
    return {RAPF_OK, RAPF_OK, ""};
}

TEST_F(IoFailureTest, RapFileCutAtEveryByteOfItsHeadAndFirstPart) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const rapw::RapLayout layout = twoPartLayout(big);
        const rapw::Bytes whole = rapw::buildRap(layout);
        const std::size_t firstPartEnd = rapw::partOffset(layout, 1);
        ASSERT_EQ(firstPartEnd, rapw::partOffset(layout, 0) + 4 + layout.parts[0].stream.size() + 12);
        const std::string goodCsv = goodGridCsv(put("whole.rap", whole), "whole.csv");

        for (std::size_t length = 0; length < firstPartEnd; ++length) {
            SCOPED_TRACE("cut after " + std::to_string(length) + " bytes");
            const std::string p = put("cut.rap", rapw::Bytes(whole.begin(), whole.begin() + length));
            const CutExpectation want = expectedForCut(layout, length, p);

            // The reader's own codes and diagnostics.
            RapFileInfo *info = nullptr;
            int openCode = -99;
            int getCode = 0;
            const std::string err = stderrOf([&] {
                openCode = Open_RAP_File(p.c_str(), &info);
                if (openCode == RAPF_OK) getCode = rapfGet(info, 0);
            });
            EXPECT_EQ(openCode, want.openCode);
            EXPECT_EQ(getCode, want.getCode);
            EXPECT_EQ(err, want.diagnostic);
            Close_RAP_File(info);

            // The exports: a failure result, or the same files as the whole
            // file gives where only the unused tail is missing.
            putListing();
            put("out.csv", rapw::Bytes{'o', 'l', 'd'});
            int result = -99;
            int count = -99;
            stderrOf([&] {
                result = Read_RAP_File("", p.c_str(), "out.csv", 0);
                count = Get_TimeIndex_Count(p.c_str());
            });
            EXPECT_EQ(count, want.openCode == RAPF_OK ? 2 : -1);
            if (want.getCode == RAPF_OK && want.openCode == RAPF_OK) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(readText("out.csv"), goodCsv);
                EXPECT_NE(readText("SWT_Level.CSV"), kListingBefore);
            } else {
                EXPECT_EQ(result, -1);
                ASSERT_TRUE(fileExists("out.csv"));
                EXPECT_EQ(readText("out.csv"), "");
                EXPECT_EQ(readText("SWT_Level.CSV"), kListingBefore);
            }
        }
    }
}

}  // namespace
