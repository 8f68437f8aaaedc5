// How the mizorel tool tells people how things went: exit statuses, the two
// kinds of trouble a command throws, one-line notes on standard error and
// the progress line shown there on a terminal.
#ifndef MIZOREL_TOOL_REPORT_H
#define MIZOREL_TOOL_REPORT_H

#include <string>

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

// --strict, the same in every command: stop at the first file or part that
// cannot be read, with exit status 1, and write nothing more.
extern const char kStrictHelp[];
void setStrict(bool strict);
bool strictRun();

// True when standard error is a terminal: progress lines go there then.
bool stderrIsTerminal();
// Shows text as the progress line on standard error, over the last one.
// A note or failure message, or endProgress, ends the line first.
void showProgress(const std::string &text);
void endProgress();

}  // namespace tool

#endif
