// Text the tool writes: numbers in the same conversions as the library's
// output files, whatever the platform and locale, time stamps, escaped bytes
// and the platform's line ends.
#ifndef MIZOREL_TOOL_TEXTFORMAT_H
#define MIZOREL_TOOL_TEXTFORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Reader.h"

namespace tool {

// Numbers as the grid CSV writes them.
void appendInt(std::string &out, long long value);
void appendIntWidth(std::string &out, long long value, int width);
void appendFixed6(std::string &out, double value);     // "%f"
void appendGeneral6(std::string &out, double value);   // "%g"
void appendCell(std::string &out, std::int16_t cell);  // "%7.1f", -1.0 for negative cells
// "%.3f", for means of cells, which are no cell values themselves.
void appendFixed3(std::string &out, double value);
// A value in fixed notation with decimals digits after the point.
void appendFixedDecimals(std::string &out, double value, int decimals);
// The decimals a value scaled by scale needs (those of the factor), at
// least one, at most 15.
int decimalsOfScale(double scale);
// "YYYY-MM-DDThh:mm" (ISO 8601; with "Z" where the file says UTC), the
// tool's one way of writing a part's time.
void appendIsoTime(std::string &out, const ReaderTime &time);

// A CSV field: quoted when it holds a comma, a quote or a line end.
std::string csvField(const std::string &text);

// The text with every byte outside printable ASCII as \xNN, for messages.
std::string escapedText(const char *bytes, std::size_t n);

// The tool's own text ("\n" line ends) with the platform's line ends: "\n"
// natively, "\r\n" from the Windows build.
std::string platformText(const std::string &text);

// Writes all of text to fp; false on a failed write.
bool writeAll(std::FILE *fp, const std::string &text);

}  // namespace tool

#endif
