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
    return terminal;
}

void showProgress(const std::string &text) {
    writeToStderr("\r" + text);
    progressShown = true;
}

void endProgress() {
    if (progressShown) writeToStderr("\n");
    progressShown = false;
}

}  // namespace tool
