// Allocation failures: each allocation that an export call makes is made to
// fail in turn, and every one gives the result, the diagnostic and the files
// that the reader's rules give it, with nothing left allocated or open (the
// sanitizer build and valgrind check the latter).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FaultInjection.h"
#include "GridCsv.h"
#include "Mizorel.h"
#include "RapFile.h"
#include "TestSupport.h"

using testsupport::fileExists;
using testsupport::readText;
using testsupport::stderrOf;

namespace {

constexpr char kListingBefore[] = "an earlier listing\r\n";

std::string cantMalloc(std::size_t bytes) {
    return ".\\RapFile : can't malloc( " + std::to_string(bytes) + " byte )\n";
}

// Disarms the seam however a test ends.
struct Disarm {
    ~Disarm() { fault::failAllocation(0); }
};

// One of the files the sweep runs on, with the allocations a successful
// export makes for it, in order.
struct SweepFile {
    const char *name;
    rapw::RapLayout layout;
    int timeIndex;
};

std::vector<SweepFile> sweepFiles() {
    std::vector<SweepFile> files;
    // 3 x 2 cells, two parts, both byte orders; the second part is exported.
    for (bool big : {false, true}) {
        rapw::RapLayout layout = testsupport::smallLayout(
            3, 2, {{0x80, 0x81, 0x82, 0x83, 0x84, 0x85}, {0xC3, 0x03, 0xFE, 0x09}}, big);
        files.push_back({big ? "big-endian" : "little-endian", layout, 1});
    }
    // One column and a single cell, to vary the sizes asked for.
    files.push_back({"one-cell", testsupport::smallLayout(1, 1, {{0x87}}), 0});
    return files;
}

std::size_t indexBytes(const rapw::RapLayout &layout) { return kDataPartEntrySize * layout.parts.size(); }

std::size_t recordBytes(const rapw::RapLayout &layout) {
    return sizeof(RapFileInfo) + indexBytes(layout) + 2 * static_cast<std::size_t>(layout.nx * layout.ny) +
           kRecordSpareBytes;
}

std::size_t workspaceBytes(const rapw::RapLayout &layout) {
    return gridCsvWorkspaceBytes(GridWindow{0, layout.ny, 0, layout.nx});
}

class FaultInjectionTest : public testsupport::ScratchDir {
  protected:
    Disarm disarm_;
};

// The reader's own steps: the index buffer, the record block and the stream
// fail with 4, 11 and 204; after each the record is gone or still closable.
TEST_F(FaultInjectionTest, EachAllocationOfOpeningAndLoadingFailsWithItsCode) {
    for (const SweepFile &f : sweepFiles()) {
        SCOPED_TRACE(f.name);
        const std::string rap = put("in.rap", rapw::buildRap(f.layout));
        const std::size_t streamBytes = f.layout.parts[f.timeIndex].stream.size();
        struct Step {
            int openCode;
            int getCode;
            std::string diagnostic;
        };
        const Step steps[] = {
            {RAPF_OPEN_NO_MEMORY_INDEX, 0, cantMalloc(indexBytes(f.layout))},
            {RAPF_OPEN_NO_MEMORY_RECORD, 0, cantMalloc(recordBytes(f.layout))},
            {RAPF_OK, RAPF_GET_NO_MEMORY, cantMalloc(streamBytes)},
        };
        for (long n = 1; n <= 3; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            const Step &step = steps[n - 1];
            RapFileInfo *info = nullptr;
            int openCode = -99;
            int getCode = 0;
            fault::failAllocation(n);
            const std::string err = stderrOf([&] {
                openCode = Open_RAP_File(rap.c_str(), &info);
                if (openCode == RAPF_OK) getCode = rapfGet(info, f.timeIndex);
            });
            EXPECT_EQ(fault::allocationCalls(), n);
            fault::failAllocation(0);
            EXPECT_EQ(openCode, step.openCode);
            EXPECT_EQ(getCode, step.getCode);
            EXPECT_EQ(err, step.diagnostic);
            if (openCode != RAPF_OK) {
                EXPECT_EQ(info, nullptr);
            } else {
                ASSERT_NE(info, nullptr);
                EXPECT_EQ(info->compData, nullptr);
                EXPECT_EQ(info->compSize, static_cast<std::int32_t>(streamBytes));
                // The record can be loaded again once memory is there.
                EXPECT_EQ(rapfGet(info, f.timeIndex), RAPF_OK);
                Close_RAP_File(info);
            }
        }
    }
}

TEST_F(FaultInjectionTest, ReadRapFileSurvivesEveryAllocationFailure) {
    for (const SweepFile &f : sweepFiles()) {
        SCOPED_TRACE(f.name);
        const std::string rap = put("in.rap", rapw::buildRap(f.layout));
        const std::string csv = path("out.csv");
        const std::string listing = path("SWT_Level.CSV");

        // The allocations of a successful call, in order.
        const std::vector<std::string> diagnostics = {
            cantMalloc(indexBytes(f.layout)), cantMalloc(recordBytes(f.layout)),
            cantMalloc(f.layout.parts[f.timeIndex].stream.size()), cantMalloc(workspaceBytes(f.layout))};
        fault::failAllocation(0);
        ASSERT_EQ(Read_RAP_File("", rap.c_str(), csv.c_str(), f.timeIndex), 0);
        ASSERT_EQ(fault::allocationCalls(), static_cast<long>(diagnostics.size()));
        const std::string goodCsv = readText(csv);

        for (long n = 1; n <= static_cast<long>(diagnostics.size()) + 1; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            put("SWT_Level.CSV", rapw::Bytes(kListingBefore, kListingBefore + sizeof kListingBefore - 1));
            put("out.csv", rapw::Bytes{'o', 'l', 'd'});
            int result = -99;
            fault::failAllocation(n);
            const std::string err =
                stderrOf([&] { result = Read_RAP_File("", rap.c_str(), csv.c_str(), f.timeIndex); });
            fault::failAllocation(0);
            if (n > static_cast<long>(diagnostics.size())) {
                // Past the last allocation nothing fails.
                EXPECT_EQ(result, 0);
                EXPECT_EQ(err, "");
                EXPECT_EQ(readText(csv), goodCsv);
                EXPECT_NE(readText(listing), kListingBefore);
                continue;
            }
            EXPECT_EQ(result, -1);
            EXPECT_EQ(err, diagnostics[n - 1]);
            ASSERT_TRUE(fileExists(csv));
            EXPECT_EQ(readText(csv), "");
            EXPECT_EQ(readText(listing), kListingBefore);
        }
    }
}

TEST_F(FaultInjectionTest, GetTimeIndexCountSurvivesEveryAllocationFailure) {
    std::vector<SweepFile> files = sweepFiles();
    // No data parts: the index buffer is a request of 0 bytes, which can fail too.
    files.push_back({"no-parts", testsupport::smallLayout(2, 2, {}), 0});
    for (const SweepFile &f : files) {
        SCOPED_TRACE(f.name);
        const std::string rap = put("in.rap", rapw::buildRap(f.layout));
        const std::vector<std::string> diagnostics = {cantMalloc(indexBytes(f.layout)),
                                                      cantMalloc(recordBytes(f.layout))};
        fault::failAllocation(0);
        ASSERT_EQ(Get_TimeIndex_Count(rap.c_str()), static_cast<int>(f.layout.parts.size()));
        ASSERT_EQ(fault::allocationCalls(), 2);
        for (long n = 1; n <= 3; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            int count = -99;
            fault::failAllocation(n);
            const std::string err = stderrOf([&] { count = Get_TimeIndex_Count(rap.c_str()); });
            fault::failAllocation(0);
            if (n == 3) {
                EXPECT_EQ(count, static_cast<int>(f.layout.parts.size()));
                EXPECT_EQ(err, "");
            } else {
                EXPECT_EQ(count, -1);
                EXPECT_EQ(err, diagnostics[n - 1]);
            }
        }
    }
}

}  // namespace
