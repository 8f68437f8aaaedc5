// The tool on GRIB2 files that lose bytes: a file cut short, a flipped
// "GRIB" marker, bytes between messages. check reports each damaged part
// and exits 1, count counts it, and series treats it as any damaged part;
// a part whose time cannot be read makes no line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliRun.h"
#include "GribWriter.h"
#include "TestSupport.h"

using clitest::RunResult;
using clitest::runTool;

namespace {

constexpr std::uint32_t kNi = 5, kNj = 4;

// Message m (from 0) holds fields stamped 2020-07-01 0m:10 and 0m:30 UTC,
// every cell at level 1 + t for field t of the file (values 0.5, 1.0, ...
// mm/h).
gribw::Built twoMessages() {
    std::vector<gribw::Message> messages;
    for (int m = 0; m < 2; ++m) {
        gribw::Message msg;
        msg.reference = gribw::Time{2020, 7, 1, static_cast<std::uint8_t>(m), 0, 0};
        msg.grid.ni = kNi;
        msg.grid.nj = kNj;
        msg.grid.la1 = 36000000;
        msg.grid.lo1 = 139000000;
        msg.grid.di = 20000;
        msg.grid.dj = 10000;
        for (int f = 0; f < 2; ++f) {
            gribw::Field field;
            field.parameter = 52;  // precipitation rate
            field.forecastTime = 10 + 20 * f;
            field.representative = {5, 10, 15, 20};
            field.decimalScale = 1;
            field.levels.assign(kNi * kNj, static_cast<std::uint16_t>(1 + 2 * m + f));
            msg.fields.push_back(field);
        }
        messages.push_back(msg);
    }
    return gribw::build(messages);
}

class DamageCliTest : public testsupport::ScratchDir {
  protected:
    std::string putGrib(const std::string &name, const gribw::Bytes &bytes) {
        return put(name, rapw::Bytes(bytes.begin(), bytes.end()));
    }
};

TEST_F(DamageCliTest, CheckCountAndSeriesSeeACutFile) {
    const gribw::Built built = twoMessages();
    // Cut inside message 1's section 3: its fields are lost, which one part
    // of no time tells; cut inside message 1's second section 7: that field
    // is the damaged part, and keeps its time.
    gribw::Bytes early = built.bytes, late = built.bytes;
    early.resize(built.octetOffset(1, -1, 3, 20));
    late.resize(built.octetOffset(1, 1, 7, 6));
    putGrib("early.grib2", early);
    putGrib("late.grib2", late);
    putGrib("whole.grib2", built.bytes);

    RunResult r = runTool({"check", "early.grib2", "late.grib2", "whole.grib2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "early.grib2: part 2 (time unknown): the file ends inside this message (cut short)\n"
              "early.grib2: 3 parts, 1 damaged\n"
              "late.grib2: part 3 (2020-07-01T01:30Z): the file ends inside this message (cut short)\n"
              "late.grib2: 4 parts, 1 damaged\n"
              "whole.grib2: 4 parts, none damaged\n");
    EXPECT_EQ(r.err, "");

    r = runTool({"count", "early.grib2", "late.grib2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 early.grib2\n4 late.grib2\n");

    // The part of no time: reported and counted, but no line, even masked.
    const std::string head = "time,a [mm/h]\n2020-07-01T00:10Z,0.5\n2020-07-01T00:30Z,1.0\n";
    for (const std::string damaged : {"mask", "skip"}) {
        SCOPED_TRACE(damaged);
        r = runTool({"series", "--damaged", damaged, "--at", "35.99,139.02,a", "early.grib2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, head);
        EXPECT_EQ(r.err,
                  "mizorel: early.grib2: part 2 (time unknown): the file ends inside this message (cut "
                  "short)\nmizorel: series: 1 of 3 parts damaged, their lines " +
                      std::string(damaged == "mask" ? "masked (every value empty)" : "left out") + "\n");
    }
    r = runTool({"series", "--damaged", "mask", "--at", "35.99,139.02,a", "late.grib2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, head + "2020-07-01T01:10Z,1.5\n2020-07-01T01:30Z,\n");
    r = runTool({"series", "--damaged", "fail", "--at", "35.99,139.02,a", "early.grib2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST_F(DamageCliTest, CheckSeesAFlippedMarkerAndBytesBetweenMessages) {
    const gribw::Built built = twoMessages();
    const std::size_t second = built.octetOffset(1, -1, 0, 1);
    gribw::Bytes flipped = built.bytes, between = built.bytes;
    flipped[second] = 'g';
    between.insert(between.begin() + static_cast<std::ptrdiff_t>(second), 100, 0xFF);
    putGrib("flipped.grib2", flipped);
    putGrib("between.grib2", between);
    const RunResult r = runTool({"check", "--verbose", "flipped.grib2", "between.grib2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "flipped.grib2: part 2 (time unknown): bytes between messages that are not a GRIB2 message\n"
              "flipped.grib2: 3 parts, 1 damaged\n"
              "between.grib2: part 2 (time unknown): bytes between messages that are not a GRIB2 message\n"
              "between.grib2: 5 parts, 1 damaged\n");
    // --verbose: where the bytes lie.
    EXPECT_NE(r.err.find("the " + std::to_string(built.bytes.size() - second) + " bytes from offset " +
                         std::to_string(second)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the 100 bytes from offset " + std::to_string(second)), std::string::npos) << r.err;
}

// A decimal scale that makes every value 0 (or infinity) is damage, which
// check reports as any other.
TEST_F(DamageCliTest, CheckSeesAnAbsurdDecimalScale) {
    for (const int scale : {127, -127}) {
        gribw::Built built = twoMessages();
        built.patch(built.octetOffset(0, 1, 5, 17), scale < 0 ? 0x80u | 127u : 127u, 1);
        putGrib("scale.grib2", built.bytes);
        const RunResult r = runTool({"check", "scale.grib2"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(
            r.out,
            "scale.grib2: part 1 (2020-07-01T00:30Z): a decimal scale whose values a float cannot hold\n"
            "scale.grib2: 4 parts, 1 damaged\n");
    }
}

// Each refusal names the reader's own reason: a damaged grid section, and
// a sound field too large for the grid CSV's head (65,535 columns and rows
// of one run of rain), whole or in a box.
TEST_F(DamageCliTest, RefusalsCarryTheReadersReason) {
    gribw::Built built = twoMessages();
    built.patch(built.octetOffset(0, -1, 3, 64), 0xFFFFFFFFu, 4);  // Di missing
    putGrib("grid.grib2", built.bytes);
    RunResult r = runTool({"export", "grid.grib2", "0", "out.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mizorel: grid.grib2: part 0 (2020-07-01T00:10Z): the field's grid section is damaged\n");
    r = runTool({"export", "--verbose", "--bbox", "35.98,139.0,36.0,139.05", "grid.grib2", "1", "out.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Di or Dj missing or out of range"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("part 1 (2020-07-01T00:30Z): the field's grid section is damaged"),
              std::string::npos)
        << r.err;

    // One field of 65,535 x 65,535 cells at level 1: the level, then the
    // digits (base 254, from the least significant) of the run's length less one.
    gribw::Message big;
    big.grid.ni = big.grid.nj = 65535;
    big.grid.di = big.grid.dj = 100;
    gribw::Field f;
    f.representative = {5};
    std::vector<std::uint32_t> numbers = {1};
    for (std::uint64_t extra = std::uint64_t{65535} * 65535 - 1; extra != 0; extra /= 254)
        numbers.push_back(static_cast<std::uint32_t>(2 + extra % 254));
    f.packed = gribw::packNumbers(numbers, 8);
    big.fields = {f};
    putGrib("big.grib2", gribw::build({big}).bytes);
    const std::string reason =
        "a grid of more than 32,767 rows or columns, or a time, that the grid CSV cannot hold";
    // Beyond MIZOREL_MAX_CELLS (by default 151,388,160): refused at opening.
    r = runTool({"export", "big.grib2", "0", "out.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mizorel: cannot read 'big.grib2': a grid of more cells than MIZOREL_MAX_CELLS allows (GRIB2: "
              "message 1, field 1: 4294836225 cells, more than MIZOREL_MAX_CELLS (151388160))\n");
    // Within a limit raised for it: the grid CSV's own bound.
    for (const std::string &args : {std::string("big.grib2 0 out.csv"),
                                    std::string("--bbox 47.9,118.01,47.99,118.02 big.grib2 0 out.csv")}) {
        r = processrun::run(
            {"sh", "-c", "MIZOREL_MAX_CELLS=5000000000 " + clitest::toolPath() + " export " + args}, dir_);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "mizorel: big.grib2: part 0 (2020-07-01T00:00Z): " + reason + "\n");
    }
}

// Standard input and gzip files are bounded by --max-input-bytes: endless
// zeros on standard input or in gzip data are refused from their first bytes, a gzip bomb
// and a long input once they pass the limit, each naming the input and the
// limit.
TEST_F(DamageCliTest, InputsAreBoundedByMaxInputBytes) {
    const std::string tool = clitest::toolPath();
    struct Case {
        std::string command, err;
    };
    const std::vector<Case> cases = {
        {"cat /dev/zero | " + tool + " count -",
         "mizorel: cannot read standard input: it begins as neither a RAP file (\"JMARAP\"), a GRIB2 file "
         "(\"GRIB\") nor gzip data\n"},
        {"(printf GRIB; head -c 30000000 /dev/zero) | gzip -c > bomb.gz && " + tool +
             " count --max-input-bytes 1000000 bomb.gz",
         "mizorel: cannot read 'bomb.gz': its gzip data inflates to more than 1000000 bytes (the limit of "
         "--max-input-bytes)\n"},
        {"(printf GRIB; head -c 30000000 /dev/zero) | gzip -c | " + tool +
             " check --max-input-bytes 1000000 -",
         "mizorel: cannot read 'standard input': its gzip data inflates to more than 1000000 bytes (the "
         "limit "
         "of "
         "--max-input-bytes)\n"},
        // Gzip data that inflates to no RAP or GRIB2 file: refused from its
        // first bytes, far within the limit.
        {"head -c 300000000 /dev/zero | gzip -1 -c > zeros.gz && " + tool + " count zeros.gz",
         "mizorel: 'zeros.gz' is neither a RAP nor a GRIB2 file: it begins with "
         "\"\\x00\\x00\\x00\\x00\\x00\\x00\", not \"JMARAP\" or \"GRIB\" of edition 2\n"},
        {"(printf GRIB; head -c 3000000 /dev/zero) | " + tool + " info --max-input-bytes 1000000 -",
         "mizorel: cannot read standard input: it holds more than 1000000 bytes (the limit of "
         "--max-input-bytes)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult r = processrun::run({"sh", "-c", c.command}, dir_);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // Within the limit, read as before.
    putGrib("day.grib2", twoMessages().bytes);
    const RunResult r = processrun::run(
        {"sh", "-c", "gzip -c day.grib2 | " + tool + " count --max-input-bytes 100000 -"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "4\n");
}

// A gzip bomb under a memory cap below --max-input-bytes: memory runs out
// first, and the refusal still names the input, where and the way out
// (never a bare std::bad_alloc). The cap is virtual memory, which the
// sanitizers' shadow memory would exceed: skipped under them.
TEST_F(DamageCliTest, MemoryRunningOutIsNamed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a virtual memory cap does not leave AddressSanitizer room";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "a virtual memory cap does not leave AddressSanitizer room";
#endif
#endif
    const RunResult r = processrun::run(
        {"sh", "-c",
         "(printf GRIB; head -c 400000000 /dev/zero) | gzip -1 -c > bomb.gz && ulimit -v 250000 && " +
             clitest::toolPath() + " count bomb.gz"},
        dir_);
    EXPECT_EQ(r.status, 1);
    const std::string head = "mizorel: cannot read 'bomb.gz' (its gzip data): out of memory after ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    const std::string tail = " bytes; --max-input-bytes sets a lower limit\n";
    ASSERT_GT(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
}

}  // namespace
