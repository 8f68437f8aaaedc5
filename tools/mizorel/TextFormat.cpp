#include "TextFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "../../src/Geometry.h"
#include "GridCsv.h"
#include "NumberFormat.h"

namespace tool {

namespace {
template <typename Format>
void appendWith(std::string &out, Format format) {
    char buffer[kMaxNumberChars];
    out.append(buffer, static_cast<std::size_t>(format(buffer)));
}
}  // namespace

void appendFixedDecimals(std::string &out, double value, int decimals) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    out.append(text, r.ptr);
}

int decimalsOfScale(double scale) {
    double shifted = scale;
    for (int d = 0; d < 15; ++d, shifted *= 10)
        if (std::fabs(shifted - std::round(shifted)) < 1e-9 * shifted) return std::max(d, 1);
    return 15;
}

std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void appendInt(std::string &out, long long value) {
    appendWith(out, [&](char *b) { return formatInt(b, value) - b; });
}

void appendIntWidth(std::string &out, long long value, int width) {
    appendWith(out, [&](char *b) { return formatIntWidth(b, value, width) - b; });
}

void appendFixed6(std::string &out, double value) {
    appendWith(out, [&](char *b) { return formatFixed6(b, value) - b; });
}

void appendGeneral6(std::string &out, double value) {
    appendWith(out, [&](char *b) { return formatGeneral6(b, value) - b; });
}

void appendCell(std::string &out, std::int16_t cell) {
    appendWith(out, [&](char *b) { return formatCell(b, cell) - b; });
}

void appendFixed3(std::string &out, double value) {
    appendWith(out, [&](char *b) {
        return std::to_chars(b, b + kMaxNumberChars, value, std::chars_format::fixed, 3).ptr - b;
    });
}

void appendIsoTime(std::string &out, const ReaderTime &time) {
    char text[kIsoTimeChars];
    out.append(text, static_cast<std::size_t>(geometryIsoTime(text, time) - text));
}

std::string escapedText(const char *bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x20 && b < 0x7f && b != '\\' && b != '"') {
            text += static_cast<char>(b);
        } else {
            text += "\\x";
            text += digits[b >> 4];
            text += digits[b & 0xF];
        }
    }
    return text;
}

std::string platformText(const std::string &text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

bool writeAll(std::FILE *fp, const std::string &text) {
    return std::fwrite(text.data(), 1, text.size(), fp) == text.size();
}

}  // namespace tool
