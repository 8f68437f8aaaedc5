/*
 * Sends messages and progress to standard error, flushed at once, and keeps two process-wide
 * flags: strict mode and whether a progress line is still open. A note ends an open line first, so
 * the message starts on a line of its own.
 */
#include "Report.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tool {

const char kStrictHelp[] =
    "Stop at the first file or part that cannot be read: exit status 1, nothing more written";

namespace {
bool progressShown = false;
bool strict = false;

void writeToStderr(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int fail(const std::string &message) {
    note(message);
    return kExitFailed;
}

void note(const std::string &message) {
    endProgress();
    // Output buffered so far appears before the message when both streams share a terminal.
    std::fflush(stdout);
    writeToStderr("mizorel: " + message + "\n");
}

void setStrict(bool on) { strict = on; }
bool strictRun() { return strict; }

std::string errorText(int error) { return std::strerror(error); }

bool stderrIsTerminal() {
#ifdef _WIN32
    static const bool terminal = _isatty(_fileno(stderr)) != 0;
#else
    static const bool terminal = isatty(fileno(stderr)) != 0;
#endif
    return terminal;
}

void showProgress(const std::string &text) {
    // The carriage return goes back to the line's start, so the new text overwrites the last.
    writeToStderr("\r" + text);
    progressShown = true;
}

void endProgress() {
    if (progressShown) writeToStderr("\n");
    progressShown = false;
}

}  // namespace tool
