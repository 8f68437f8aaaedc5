/*
 * Sends the tool's messages and progress lines to standard error and turns numbers into text for
 * its output. A progress line stays open until something ends it: showProgress sets progressShown,
 * and note, which fail also goes through, calls endProgress before it writes. Progress goes to a
 * duplicate of standard error, so stderrIsTerminal has to run before standard error is redirected
 * if the duplicate is to lead to the terminal. The append functions share one stack buffer helper
 * and differ in the formatter they hand it.
 */
#include "ToolText.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <sched.h>
#include <unistd.h>

#include <thread>
#endif

#include "GridCsv.h"
#include "NumberFormat.h"

namespace tool {

int fail(const std::string &message) {
    note(message);
    return kExitFailed;
}

namespace {
bool progressShown = false;

// Standard error as it was at the start, for progress lines: the library's
// diagnostics may be held back meanwhile.
std::FILE *progressStream() {
#ifdef _WIN32
    static std::FILE *stream = _fdopen(_dup(_fileno(stderr)), "w");
#else
    static std::FILE *stream = fdopen(dup(fileno(stderr)), "w");
#endif
    // Without a duplicate, progress falls back to stderr itself.
    return stream != nullptr ? stream : stderr;
}
}  // namespace

void showProgress(const std::string &text) {
    // The carriage return goes back to the line's start and no line end follows, so the next text
    // is written over this one.
    const std::string line = "\r" + text;
    writeAll(progressStream(), line);
    std::fflush(progressStream());
    progressShown = true;
}

void endProgress() {
    if (progressShown) {
        std::fputc('\n', progressStream());
        std::fflush(progressStream());
    }
    progressShown = false;
}

void note(const std::string &message) {
    endProgress();
    // Flushed first, so that earlier output stands before the message where both streams share a
    // terminal or file.
    std::fflush(stdout);
    std::string line = "mizorel: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string errorText(int error) { return std::strerror(error); }

void endDiagnosticLine(int resultCode) {
    if (resultCode == RAPF_GET_BAD_SIZE) std::fputc('\n', stderr);
}

namespace {
// The formatter returns how many characters it wrote, at most kMaxNumberChars. No closing zero is
// needed, as the count goes to append: 42 gives 2.
template <typename Format>
void appendWith(std::string &out, Format format) {
    char buffer[kMaxNumberChars];
    out.append(buffer, static_cast<std::size_t>(format(buffer)));
}
}  // namespace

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

void appendIsoTime(std::string &out, const DataPartEntry &entry) {
    appendWith(out, [&](char *b) { return formatIsoTimeStamp(b, entry) - b; });
}

bool writeAll(std::FILE *fp, const std::string &text) {
    return std::fwrite(text.data(), 1, text.size(), fp) == text.size();
}

unsigned coreCount() {
#ifdef _WIN32
    return 1;  // the Windows builds work without threads
#else
#ifdef __linux__
    // The cores it is allowed, not all the machine's (taskset, containers).
    cpu_set_t cpus;
    // When the call fails, the count below stands in for it.
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cpus));
#endif
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
    return std::max(1u, std::thread::hardware_concurrency());
#endif
}

bool stderrIsTerminal() {
#ifdef _WIN32
    static const bool terminal = _isatty(_fileno(stderr)) != 0;
#else
    static const bool terminal = isatty(fileno(stderr)) != 0;
#endif
    if (terminal) progressStream();  // taken while standard error is still the terminal
    return terminal;
}

}  // namespace tool
