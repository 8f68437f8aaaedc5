// Read_RAP_File and Get_TimeIndex_Count through their C entry points: the
// grid CSV and level listing byte for byte, and what every outcome leaves on
// disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "Mizorel.h"
#include "TestSupport.h"

using testsupport::fileExists;
using testsupport::readText;
using testsupport::stderrOf;

namespace {

// Shift_JIS labels as the grid CSV holds them.
const std::string kFirstLat = "\x8f\x89\x8a\xfa\x88\xdc\x93\x78";
const std::string kSpacing = "\x8a\x69\x8e\x71\x8a\xd4\x8a\x75";
const std::string kCount = "\x8a\x69\x8e\x71\x90\x94  ";
const std::string kFirstLon = "\x8f\x89\x8a\xfa\x8c\x6f\x93\x78";

// The 3 x 2 grid with cells 0 25 -4 / 3 32767 12 over levels of those values.
rapw::RapSpec sampleSpec() {
    rapw::RapSpec spec;
    spec.lat0 = 36000000;
    spec.lon0 = 139000000;
    spec.dLon = 12500;
    spec.dLat = 8333;
    spec.nx = 3;
    spec.ny = 2;
    spec.levels = {0, 25, -4, 3, 32767, 12};
    rapw::PartSpec part;
    part.year = 2015;
    part.month = 7;
    part.day = 1;
    part.hour = 3;
    part.minute = 5;
    part.attribute = 10;
    part.stream = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85};
    spec.parts.push_back(part);
    return spec;
}

const std::string kSampleCsv = "2015/07/01 03:05:00,10\r\n" + kFirstLat + ",36.000000\r\n" + kSpacing +
                               ",-0.008333\r\n" + kCount + ",   2\r\n" + kFirstLon + ",139.000000\r\n" +
                               kSpacing + ",+0.0125\r\n" + kCount +
                               ",   3\r\n"
                               " ,139.000000,139.012500,139.025000\r\n"
                               "36.000000,       0.0,   25.0,   -1.0\r\n"
                               "35.991667,       3.0,32767.0,   12.0\r\n";

class ExportTest : public testsupport::ScratchDir {};

TEST_F(ExportTest, SampleGridAndListingByteForByte) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        rapw::RapSpec spec = sampleSpec();
        spec.bigEndian = big;
        std::string rap = put("sample.rap", rapw::buildRap(spec));
        std::string err = stderrOf([&] { EXPECT_EQ(Read_RAP_File("", rap.c_str(), "out.csv", 0), 0); });
        EXPECT_EQ(err, "");
        EXPECT_EQ(readText("out.csv"), kSampleCsv);
        EXPECT_EQ(readText("SWT_Level.CSV"),
                  "Level Max Counts , 6\r\nLevel No. , Index number\r\n"
                  " 0 , 0\r\n 1 , 25\r\n 2 , -4\r\n 3 , 3\r\n 4 , 32767\r\n 5 , 12\r\n");
    }
}

}  // namespace
