#include "Platform.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

std::FILE *platformOpenForReading(const char *path) {
#ifdef _WIN32
    // Other readers may share the file; no writer may hold it meanwhile.
    std::FILE *fp = _fsopen(path, "rb", _SH_DENYWR);
#else
    std::FILE *fp = std::fopen(path, "rb");
#endif
    if (fp == nullptr) return nullptr;
#ifndef _WIN32
    // fopen accepts a directory here; reading one is refused like a missing file.
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(fp);
        errno = EISDIR;
        return nullptr;
    }
#endif
    return fp;
}

std::FILE *platformOpenForWriting(const char *path) {
#ifdef _WIN32
    std::FILE *fp = _fsopen(path, "wb", _SH_DENYRW);
#else
    std::FILE *fp = std::fopen(path, "wb");
#endif
    if (fp != nullptr) std::setvbuf(fp, nullptr, _IONBF, 0);  // callers write large blocks
    return fp;
}

int platformErrorNumber() { return errno > 0 ? errno : EIO; }

int platformCloseWritten(std::FILE *fp, int errorSoFar) {
    errno = 0;
    int error = errorSoFar;
    if ((std::fflush(fp) != 0 || std::ferror(fp) != 0) && error == 0) error = platformErrorNumber();
    errno = 0;
    if (std::fclose(fp) != 0 && error == 0) error = platformErrorNumber();
    return error;
}

std::int64_t platformFileSize(std::FILE *fp) {
#ifdef _WIN32
    struct _stat64 st;
    if (_fstat64(_fileno(fp), &st) != 0) return -1;
#else
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) return -1;
#endif
    return static_cast<std::int64_t>(st.st_size);
}

bool platformSeek(std::FILE *fp, std::int64_t offset) {
#ifdef _WIN32
    return _fseeki64(fp, offset, SEEK_SET) == 0;
#else
    return fseeko(fp, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

#ifdef _WIN32
namespace {
bool fileIdentity(const char *path, BY_HANDLE_FILE_INFORMATION *info) {
    // Query access only, sharing everything: this must not disturb any holder.
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BOOL ok = GetFileInformationByHandle(h, info);
    CloseHandle(h);
    return ok != 0;
}
}  // namespace
#endif

bool platformSameFile(const char *pathA, const char *pathB) {
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION a, b;
    if (!fileIdentity(pathA, &a) || !fileIdentity(pathB, &b)) return false;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
#else
    struct stat a, b;
    if (stat(pathA, &a) != 0 || stat(pathB, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}
