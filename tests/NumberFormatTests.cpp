// The output conversions against the C library's printf, the independent
// reference here (glibc rounds exactly), with the exponent widened to three
// digits as the output files write it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "NumberFormat.h"

namespace {

// Calls a conversion on a local buffer and takes the text up to the end pointer it returns, so the
// conversion need not write a terminating zero.
template <typename Fn>
std::string run(Fn fn) {
    char buffer[kMaxNumberChars + 1];
    char *end = fn(buffer);
    return std::string(buffer, end);
}

// 512 characters are enough for any finite double: the largest takes 309 digits before the point
// with %f.
std::string printfText(const char *format, double value) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// glibc writes at least two exponent digits; the files want three.
std::string widenExponent(std::string text) {
    std::size_t e = text.find('e');
    if (e == std::string::npos) return text;
    // Skips the 'e' and its sign, so zeros go in front of the exponent digits: "5e-05" becomes
    // "5e-005", while "1e-300" has three already.
    std::size_t digits = e + 2;
    while (text.size() - digits < 3) text.insert(digits, "0");
    return text;
}

// Values like the coordinates the writer formats: whole micro-degrees, and
// products of a row or column number with a spacing.
std::vector<double> coordinateLikeValues() {
    // The fixed values cover both zeros, numbers close to a rounding boundary in the sixth
    // decimal, and the neighbourhood of 1e-4, where %g changes to exponent form.
    std::vector<double> values = {0.0,         -0.0,         1e-6,   -1e-6,     5e-5,
                                  1e-4,        0.5e-6,       2.5e-6, 0.0000005, 999999.9999995,
                                  2147.483647, -2147.483648, 36.0,   35.991667, 0.008333,
                                  0.0125,      123456.5,     1e6,    9.9999995, 0.00009999995};
    // The constant seed makes each run test the same values, so a mismatch can be reproduced.
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<std::int32_t> micro(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<std::int32_t> row(0, 32767);
    std::uniform_int_distribution<std::int32_t> small(-200000, 200000);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(micro(random) / 1000000.0);
        values.push_back(small(random) / 1000000.0);
        // A start value plus a row number times a negative spacing, which leaves binary rounding
        // residue that whole micro-degrees do not have.
        values.push_back(row(random) * (small(random) / -1000000.0) + micro(random) / 1000000.0);
    }
    return values;
}

TEST(NumberFormat, FixedSixMatchesPrintf) {
    for (double v : coordinateLikeValues()) {
        // ASSERT stops at the first mismatch instead of reporting thousands of similar ones.
        ASSERT_EQ(run([&](char *p) { return formatFixed6(p, v); }), printfText("%f", v)) << v;
    }
    // A negative value that rounds to zero keeps its minus sign, as printf does it.
    EXPECT_EQ(run([](char *p) { return formatFixed6(p, -1e-9); }), "-0.000000");
    EXPECT_EQ(run([](char *p) { return formatFixed6(p, -0.0); }), "-0.000000");
}

TEST(NumberFormat, GeneralSixMatchesPrintfWithThreeExponentDigits) {
    for (double v : coordinateLikeValues()) {
        ASSERT_EQ(run([&](char *p) { return formatGeneral6(p, v); }), widenExponent(printfText("%g", v)))
            << v;
    }
    // These texts are written out, so they hold independently of widenExponent. They include both
    // sides of the switch: 0.0001 stays plain while 0.00005 becomes "5e-005", and 1234567 has more
    // than six digits before the point and becomes "1.23457e+006".
    const std::pair<double, const char *> cases[] = {
        {50 / 1000000.0, "5e-005"},
        {100 / 1000000.0, "0.0001"},
        {-8333 / 1000000.0, "-0.008333"},
        {0.0, "0"},
        {1e-6, "1e-006"},
        {12500 / 1000000.0, "0.0125"},
        {1e-300, "1e-300"},
        {1e100, "1e+100"},
        {1234567.0, "1.23457e+006"},
        {-2147.483648, "-2147.48"},
    };
    for (const auto &c : cases) EXPECT_EQ(run([&](char *p) { return formatGeneral6(p, c.first); }), c.second);
}

TEST(NumberFormat, IntegerConversions) {
    // The values include numbers wider than the field of 4, such as -32768, which must come out
    // uncut. With two digits at least, 5 gives "05" and -5 gives "-05".
    const long long values[] = {0,     5,     9,  10, 99,     100,        2015,
                                65535, 99999, -1, -5, -32768, 2147483647, -2147483648LL};
    for (long long v : values) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%lld", v);
        EXPECT_EQ(run([&](char *p) { return formatInt(p, v); }), expected);
        std::snprintf(expected, sizeof expected, "%4lld", v);
        EXPECT_EQ(run([&](char *p) { return formatIntWidth(p, v, 4); }), expected);
        std::snprintf(expected, sizeof expected, "%2.2lld", v);
        EXPECT_EQ(run([&](char *p) { return formatIntMinDigits(p, v, 2); }), expected);
    }
}

TEST(NumberFormat, EveryCellValue) {
    for (int v = -32768; v <= 32767; ++v) {
        // Every negative cell is shown as -1.0, whatever its value, so -32768 and -1 give the same
        // seven characters.
        const float shown = v < 0 ? -1.0f : static_cast<float>(v);
        char expected[16];
        std::snprintf(expected, sizeof expected, "%7.1f", static_cast<double>(shown));
        ASSERT_EQ(run([&](char *p) { return formatCell(p, static_cast<std::int16_t>(v)); }), expected) << v;
    }
}

}  // namespace
