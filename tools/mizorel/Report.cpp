#include "Report.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tool {

namespace {
bool progressShown = false;

void writeToStderr(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Standard error as it was at the start, for progress lines: the library's
// diagnostics may be held back meanwhile.
std::FILE *progressStream() {
#ifdef _WIN32
    static std::FILE *stream = _fdopen(_dup(_fileno(stderr)), "w");
#else
    static std::FILE *stream = fdopen(dup(fileno(stderr)), "w");
#endif
    return stream != nullptr ? stream : stderr;
}

void writeProgress(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), progressStream());
    std::fflush(progressStream());
}
}  // namespace

int fail(const std::string &message) {
    note(message);
    return kExitFailed;
}

void note(const std::string &message) {
    endProgress();
    std::fflush(stdout);
    writeToStderr("mizorel: " + message + "\n");
}

std::string errorText(int error) { return std::strerror(error); }

bool stderrIsTerminal() {
#ifdef _WIN32
    static const bool terminal = _isatty(_fileno(stderr)) != 0;
#else
    static const bool terminal = isatty(fileno(stderr)) != 0;
#endif
    if (terminal) progressStream();  // taken while standard error is still the terminal
    return terminal;
}

void showProgress(const std::string &text) {
    writeProgress("\r" + text);
    progressShown = true;
}

void endProgress() {
    if (progressShown) writeProgress("\n");
    progressShown = false;
}

}  // namespace tool
