#include "Input.h"

#include <fcntl.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "Platform.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

std::string quoted(const std::string &path) { return "'" + path + "'"; }

constexpr std::size_t kMagicBytes = 6;

// Why the reader refused path, in words, after the fact.
std::string refusal(const std::string &path, int code) {
    if (code == RAPF_OPEN_CANNOT_OPEN) {
        std::FILE *fp = platformOpenForReading(path.c_str());
        const int error = fp == nullptr ? errno : 0;
        if (fp != nullptr) std::fclose(fp);
        return "cannot open " + quoted(path) + (error != 0 ? ": " + errorText(error) : std::string());
    }
    if (code == RAPF_OPEN_BAD_MAGIC) {
        char head[kMagicBytes] = {};
        std::size_t n = 0;
        if (std::FILE *fp = platformOpenForReading(path.c_str())) {
            n = std::fread(head, 1, sizeof head, fp);
            std::fclose(fp);
        }
        return quoted(path) + " is no RAP file: it begins with \"" + escapedText(head, n) +
               "\", not \"JMARAP\"";
    }
    return "cannot read " + quoted(path) + ": " + rapfResultText(code);
}

}  // namespace

RapRecord openInput(const std::string &path) {
    int code = RAPF_OK;
    RapRecord record;
    {
        const QuietStandardError quiet;
        record = rapfOpenRecord(path.c_str(), &code);
    }
    if (!record) throw Failure{refusal(path, code)};
    return record;
}

QuietStandardError::QuietStandardError() {
    std::fflush(stderr);
#ifdef _WIN32
    saved_ = _dup(_fileno(stderr));
    const int null = _open("NUL", _O_WRONLY);
    if (null >= 0) {
        _dup2(null, _fileno(stderr));
        _close(null);
    }
#else
    saved_ = dup(fileno(stderr));
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, fileno(stderr));
        close(null);
    }
#endif
}

QuietStandardError::~QuietStandardError() {
    std::fflush(stderr);
    if (saved_ < 0) return;
#ifdef _WIN32
    _dup2(saved_, _fileno(stderr));
    _close(saved_);
#else
    dup2(saved_, fileno(stderr));
    close(saved_);
#endif
}

void endDiagnosticLine(int resultCode) {
    if (resultCode == RAPF_GET_BAD_SIZE) std::fputc('\n', stderr);
}

}  // namespace tool
