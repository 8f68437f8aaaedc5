/*
 * Chooses between two ways of writing: straight into standard output, a device or a pipe, or into
 * a hidden temporary file that commit() renames over the target. The constructor settles which one
 * applies, and an empty temporary_ afterwards means there is nothing to rename or remove. Callers
 * write through file() and then call commit() once with their first error; without that call the
 * destructor discards the temporary file. writeOutput() runs the whole sequence for bytes already
 * in memory.
 */
#include "Output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "Platform.h"
#include "Report.h"
#include "TextFormat.h"

namespace fs = std::filesystem;

namespace tool {

namespace {

std::string quoted(const std::string &path) { return "'" + path + "'"; }

// Exclusive creation fails with EEXIST when the name is taken, so an existing file is never opened
// or truncated; the constructor's retry loop depends on that error.
int openExclusive(const std::string &path) {
#ifdef _WIN32
    return _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
#endif
}

long processId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<long>(getpid());
#endif
}

// Replaces destination with temporary; false (errno set) on failure.
bool replaceFile(const std::string &temporary, const std::string &destination) {
#ifdef _WIN32
    if (MoveFileExA(temporary.c_str(), destination.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // The Windows error is folded into two errno values, because callers learn the reason through
    // errno on both platforms.
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
#else
    return std::rename(temporary.c_str(), destination.c_str()) == 0;
#endif
}

void setBinary(std::FILE *fp) {
#ifdef _WIN32
    _setmode(_fileno(fp), _O_BINARY);
#else
    (void)fp;
#endif
}

}  // namespace

// The textual comparison needs no file on disk: a/../b.csv and b.csv match even before either
// exists.
bool sameFile(const std::string &a, const std::string &b) {
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal() ||
           platformSameFile(a.c_str(), b.c_str());
}

void refuseInputAsOutput(const std::string &output, const std::vector<std::string> &inputs) {
    if (isStandardOutput(output)) return;
    for (const std::string &input : inputs)
        if (platformSameFile(output.c_str(), input.c_str())) {
            // The input's own spelling is added only when it differs from the output's, so the
            // user can tell which argument clashed.
            const std::string also = output == input ? std::string() : " (as " + quoted(input) + ")";
            throw Failure{"the output " + quoted(output) + " is one of the inputs" + also +
                          "; it is not overwritten"};
        }
}

bool writtenInPlace(const std::string &destination) {
    if (isStandardOutput(destination)) return true;
    // A device or a pipe has nothing to keep and nothing to rename.
    std::error_code ec;
    const fs::file_status status = fs::status(destination, ec);
    // A missing path or a directory gives false and so takes the temporary file route.
    return !ec && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
}

// A throw from here skips the destructor, so each failure after the temporary file exists must
// close and remove it itself.
Output::Output(std::string destination) : destination_(std::move(destination)) {
    if (isStandardOutput(destination_)) {
        // Text already buffered goes out before the switch to binary mode.
        std::fflush(stdout);
        setBinary(stdout);
        fp_ = stdout;
        return;
    }
    std::error_code ec;
    const fs::file_status status = fs::status(destination_, ec);
    if (writtenInPlace(destination_)) {  // nothing to keep, nothing to rename
        fp_ = platformOpenForWriting(destination_.c_str());
        if (fp_ == nullptr) throw Failure{"cannot create " + destination_ + ": " + errorText(errno)};
        return;
    }
    // A link to a file is kept: the file it names is replaced.
    fs::path dest(destination_);
    if (fs::is_symlink(fs::symlink_status(dest, ec)) && fs::is_regular_file(status)) {
        // If the link cannot be resolved, dest stays the link's own path.
        const fs::path target = fs::canonical(dest, ec);
        if (!ec) dest = target;
    }
    target_ = dest.string();
    // Beside the destination, so that the rename stays on one file system.
    static std::atomic<int> serial{0};
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The process id separates concurrent runs and the serial separates outputs within one
        // run: out.csv in process 41 first tries .out.csv.mizorel-41-0.tmp, then -1 if that name
        // is taken.
        const std::string name = "." + dest.filename().string() + ".mizorel-" + std::to_string(processId()) +
                                 "-" + std::to_string(serial++) + ".tmp";
        temporary_ = (dest.parent_path() / name).string();
        fd = openExclusive(temporary_);
        if (fd < 0 && errno != EEXIST) break;
    }
    // An empty destination would still yield a valid temporary name in the current directory, so
    // it is turned into an error here and that file removed.
    if (destination_.empty()) errno = ENOENT;
    if (fd < 0 || destination_.empty()) {
        // Saved first, since close and remove may overwrite errno.
        const int error = errno;
        if (fd >= 0) {
            close(fd);
            std::remove(temporary_.c_str());
        }
        temporary_.clear();
        throw Failure{"cannot create " + destination_ + ": " + errorText(error)};
    }
#ifndef _WIN32
    // An existing destination keeps its permissions.
    struct stat st;
    if (stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 07777);
#endif
#ifdef _WIN32
    fp_ = _fdopen(fd, "wb");
#else
    fp_ = fdopen(fd, "wb");
#endif
    if (fp_ == nullptr) {
        const int error = errno;
        close(fd);
        std::remove(temporary_.c_str());
        temporary_.clear();
        throw Failure{"cannot create " + destination_ + ": " + errorText(error)};
    }
}

Output::~Output() {
    if (fp_ != nullptr && fp_ != stdout) std::fclose(fp_);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
}

void Output::commit(int errorSoFar) {
    std::FILE *fp = fp_;
    // Cleared before anything can throw, so the destructor does not close the stream a second
    // time.
    fp_ = nullptr;
    int error = errorSoFar;
    if (fp == stdout) {
        if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && error == 0)
            error = platformErrorNumber();
    } else {
        error = platformCloseWritten(fp, errorSoFar);
        if (error == 0 && !temporary_.empty() && !replaceFile(temporary_, target_))
            error = platformErrorNumber();
        // On failure the name is kept, and the destructor removes the file once the exception
        // leaves the caller's scope.
        if (error == 0) temporary_.clear();
    }
    const std::string where = isStandardOutput(destination_) ? "to standard output" : destination_;
    if (error < 0) throw Failure{"cannot write " + where + ": out of memory"};
    if (error != 0) throw Failure{"cannot write " + where + ": " + errorText(error)};
}

void writeOutput(const std::string &destination, const std::string &bytes) {
    Output out(destination);
    // Keeps a number left by an earlier call from being reported as the write's error.
    errno = 0;
    const bool written = writeAll(out.file(), bytes);
    out.commit(written ? 0 : platformErrorNumber());
}

}  // namespace tool
