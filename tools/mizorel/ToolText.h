// What the mizorel tool writes for people: its messages, and text with
// numbers in the same conversions as the library's output files, whatever the
// platform and locale.
#ifndef MIZOREL_TOOLTEXT_H
#define MIZOREL_TOOLTEXT_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "RapFile.h"

namespace tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A wrong use of a command found after parsing: a one-line error, the
// command's usage and exit status 2.
struct UsageError {
    std::string message;
};

// A failed operation found deep in a command: "mizorel: message" on standard
// error and exit status 1.
struct Failure {
    std::string message;
};

// Writes "mizorel: message" to standard error; returns kExitFailed.
int fail(const std::string &message);
// Writes "mizorel: message" to standard error, for notes that are no failure.
void note(const std::string &message);
// Text of an error number, as the C runtime names it.
std::string errorText(int error);
// Ends the line of a library diagnostic that has no line end of its own
// (the compressed-size refusal), so that the next message starts afresh.
void endDiagnosticLine(int resultCode);

// Numbers as the grid CSV writes them.
void appendInt(std::string &out, long long value);
void appendIntWidth(std::string &out, long long value, int width);
void appendFixed6(std::string &out, double value);     // "%f"
void appendGeneral6(std::string &out, double value);   // "%g"
void appendCell(std::string &out, std::int16_t cell);  // "%7.1f", -1.0 for negative cells
// "%.3f", for means of cells, which are no cell values themselves.
void appendFixed3(std::string &out, double value);
// "YYYY-MM-DDThh:mm", the tool's one way of writing a part's time stamp (ISO
// 8601; the file stores no time zone).
void appendIsoTime(std::string &out, const DataPartEntry &entry);

// Writes all of text to fp; false on a failed write.
bool writeAll(std::FILE *fp, const std::string &text);

// The cores this process may run on (at least 1): the number of workers.
unsigned coreCount();

// True when standard error is a terminal: progress lines go there then,
// even while the library's diagnostics are held back.
bool stderrIsTerminal();
// Shows text as the progress line on standard error, over the last one.
// A note or failure message, or endProgress, ends the line first.
void showProgress(const std::string &text);
void endProgress();

}  // namespace tool

#endif
