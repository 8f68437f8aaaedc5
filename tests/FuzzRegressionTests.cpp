// Inputs that fuzzing found to break the reader, kept as fixtures made by the
// RAP writer.
#include <gtest/gtest.h>

#include <string>

#include "Mizorel.h"
#include "RapFile.h"
#include "TestSupport.h"

using testsupport::stderrOf;

namespace {

class FuzzRegressionTest : public testsupport::ScratchDir {};

// A stream that describes more cells than the grid has, with many codes past
// the grid's end, once made the decoder loop for ever: codes near the grid's
// end waited for a later batch that could never store them.
TEST_F(FuzzRegressionTest, StreamFarLongerThanTheGridEndsWithWrongSize) {
    struct Case {
        std::int16_t nx, ny;
        std::size_t codes;
    };
    const Case cases[] = {{2, 2, 600}, {20, 15, 600}, {7, 3, 5000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny) + ", " + std::to_string(c.codes));
        const rapw::Bytes stream(c.codes, 0x81);  // one cell of levels[1] per code
        const std::string rap =
            put("long.rap", rapw::buildRap(testsupport::smallLayout(c.nx, c.ny, {stream})));
        RapFileInfo *info = nullptr;
        ASSERT_EQ(Open_RAP_File(rap.c_str(), &info), 0);
        int code = -99;
        const std::string err = stderrOf([&] { code = rapfGet(info, 0); });
        EXPECT_EQ(code, RAPF_UNCOMP_WRONG_SIZE);
        EXPECT_NE(err.find("(" + std::to_string(c.codes) + ")"), std::string::npos) << err;
        EXPECT_NE(err.find("(" + std::to_string(c.nx * c.ny) + ")"), std::string::npos) << err;
        // The grid's cells are all stored; those past it only counted.
        for (int k = 0; k < c.nx * c.ny; ++k) EXPECT_EQ(info->grid[k], 1) << k;
        Close_RAP_File(info);
        int result = 0;
        stderrOf([&] { result = Read_RAP_File("", rap.c_str(), "out.csv", 0); });
        EXPECT_EQ(result, -1);
    }
}

}  // namespace
