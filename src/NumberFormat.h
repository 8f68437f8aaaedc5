// Number conversions of the output files, byte for byte the same on every
// platform, C runtime and locale. Each writes at out and returns the new end.
#ifndef MIZOREL_NUMBERFORMAT_H
#define MIZOREL_NUMBERFORMAT_H

#include <cstdint>

// Room enough for any conversion below of any argument.
constexpr int kMaxNumberChars = 400;

// "%d"
char *formatInt(char *out, long long value);
// "%<width>d": right-aligned with leading blanks.
char *formatIntWidth(char *out, long long value, int width);
// "%2.2d"-style: at least minDigits digits, with leading zeros.
char *formatIntMinDigits(char *out, long long value, int minDigits);
// "%f": six decimals, correctly rounded; "-0.000000" for negative values
// that round to zero.
char *formatFixed6(char *out, double value);
// "%g": six significant digits, with an exponent of at least three digits
// ("5e-005").
char *formatGeneral6(char *out, double value);
// "%7.1f" of a cell as the grid CSV writes it: -1.0 for a negative cell, the
// cell otherwise. Always exactly 7 characters.
char *formatCell(char *out, std::int16_t cell);
constexpr int kCellChars = 7;

#endif
