#include "NumberFormat.h"

#include <charconv>
#include <cstring>

namespace {

// Digits of a magnitude, least significant first; returns how many.
int reversedDigits(unsigned long long magnitude, char *digits) {
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    return n;
}

unsigned long long magnitudeOf(long long value) {
    return value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
}

char *formatPadded(char *out, long long value, int width, int minDigits) {
    char digits[24];
    int n = reversedDigits(magnitudeOf(value), digits);
    int shown = n > minDigits ? n : minDigits;
    int total = shown + (value < 0 ? 1 : 0);
    for (int i = total; i < width; ++i) *out++ = ' ';
    if (value < 0) *out++ = '-';
    for (int i = n; i < shown; ++i) *out++ = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

}  // namespace

char *formatInt(char *out, long long value) { return formatPadded(out, value, 0, 1); }

char *formatIntWidth(char *out, long long value, int width) { return formatPadded(out, value, width, 1); }

char *formatIntMinDigits(char *out, long long value, int minDigits) {
    return formatPadded(out, value, 0, minDigits);
}

char *formatFixed6(char *out, double value) {
    return std::to_chars(out, out + kMaxNumberChars, value, std::chars_format::fixed, 6).ptr;
}

char *formatGeneral6(char *out, double value) {
    char *end = std::to_chars(out, out + kMaxNumberChars, value, std::chars_format::general, 6).ptr;
    char *e = static_cast<char *>(std::memchr(out, 'e', static_cast<std::size_t>(end - out)));
    if (e == nullptr) return end;
    // to_chars writes the exponent as printf does, sign and at least two
    // digits; widen it to three.
    char *digits = e + 2;
    const int count = static_cast<int>(end - digits);
    if (count >= 3) return end;
    const int pad = 3 - count;
    std::memmove(digits + pad, digits, static_cast<std::size_t>(count));
    std::memset(digits, '0', static_cast<std::size_t>(pad));
    return end + pad;
}

char *formatCell(char *out, std::int16_t cell) {
    // A whole number held as float: its "%7.1f" is the integer and ".0".
    const int value = cell < 0 ? -1 : cell;
    char *digitsEnd = formatIntWidth(out, value, kCellChars - 2);
    digitsEnd[0] = '.';
    digitsEnd[1] = '0';
    return digitsEnd + 2;
}
