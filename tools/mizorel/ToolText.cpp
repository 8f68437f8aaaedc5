#include "ToolText.h"

#include <charconv>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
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
}  // namespace

void showProgress(const std::string &text) {
    const std::string line = "\r" + text;
    writeAll(stderr, line);
    std::fflush(stderr);
    progressShown = true;
}

void endProgress() {
    if (progressShown) std::fputc('\n', stderr);
    progressShown = false;
}

void note(const std::string &message) {
    endProgress();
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
template <typename Format>
void appendWith(std::string &out, Format format) {
    static_assert(kTimeStampMaxBytes <= kMaxNumberChars, "room for a time stamp");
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

void appendTimeStamp(std::string &out, const DataPartEntry &entry) {
    appendWith(out, [&](char *b) { return gridCsvFormatTimeStamp(b, entry) - b; });
}

bool writeAll(std::FILE *fp, const std::string &text) {
    return std::fwrite(text.data(), 1, text.size(), fp) == text.size();
}

bool stderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

}  // namespace tool
