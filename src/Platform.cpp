#include "Platform.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#endif

#ifdef _WIN32
namespace {

// True for a path whose last component names the NUL device ("NUL",
// "nul.csv", "\\.\NUL"): Windows takes the name before any extension, blanks
// at its end ignored, as the device.
bool namesNulDevice(const char *path) {
    const char *name = path;
    for (const char *p = path; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    std::size_t length = 0;
    while (name[length] != '\0' && name[length] != '.') ++length;
    while (length > 0 && name[length - 1] == ' ') --length;
    return length == 3 && (name[0] | 0x20) == 'n' && (name[1] | 0x20) == 'u' && (name[2] | 0x20) == 'l';
}

// Only disk files are written, and the NUL device, which a host may name
// to discard the output: a device name such as COM1, AUX or LPT1 (with any
// extension) would send the text to a port.
bool writableHandle(std::FILE *fp, const char *path) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
    return GetFileType(h) == FILE_TYPE_DISK || namesNulDevice(path);
}

// Keeps a stream of ours off descriptors 0 to 2: in a host that closed its
// standard error, a file that took descriptor 2 would receive the
// diagnostics. The duplicate shares the open file, and so its share mode.
std::FILE *aboveStandardStreams(std::FILE *fp, const char *mode) {
    if (fp == nullptr || _fileno(fp) > 2) return fp;
    int low[3];
    int nLow = 0;
    int fd = _dup(_fileno(fp));
    while (fd >= 0 && fd <= 2 && nLow < 3) {
        low[nLow++] = fd;
        fd = _dup(_fileno(fp));
    }
    for (int i = 0; i < nLow; ++i) _close(low[i]);
    std::FILE *moved = fd > 2 ? _fdopen(fd, mode) : nullptr;
    if (moved == nullptr) {
        if (fd >= 0) _close(fd);
        std::fclose(fp);
        errno = EMFILE;
        return nullptr;
    }
    std::fclose(fp);
    return moved;
}

}  // namespace

std::FILE *platformOpenForReading(const char *path) {
    // Other readers may share the file; no writer may hold it meanwhile.
    std::FILE *fp = aboveStandardStreams(_fsopen(path, "rb", _SH_DENYWR), "rb");
    if (fp == nullptr) return nullptr;
    // A pipe is refused as on other platforms: reading one may wait for ever.
    const DWORD type = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp))));
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR) {
        std::fclose(fp);
        errno = ENXIO;
        return nullptr;
    }
    return fp;
}

std::FILE *platformOpenForWriting(const char *path) {
    std::FILE *fp = aboveStandardStreams(_fsopen(path, "wb", _SH_DENYRW), "wb");
    if (fp == nullptr) return nullptr;
    if (!writableHandle(fp, path)) {
        std::fclose(fp);
        errno = ENXIO;
        return nullptr;
    }
    std::setvbuf(fp, nullptr, _IONBF, 0);  // callers write large blocks
    return fp;
}

namespace {
void emptyOpenFile(std::FILE *fp) { (void)_chsize(_fileno(fp), 0); }

void emptyFileAt(const char *path) {
    HANDLE h =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}
}  // namespace

#else
namespace {

// Keeps a descriptor of ours above standard input, output and error: with
// standard error closed, a file that took descriptor 2 would receive the
// diagnostics.
int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// Regular files and character devices only. A FIFO or socket would block a
// reader or writer for ever, or raise SIGPIPE when its other end goes away.
int refuseKind(mode_t mode) {
    if (S_ISDIR(mode)) return EISDIR;
    if (!S_ISREG(mode) && !S_ISCHR(mode)) return ENXIO;
    return 0;
}

// Opens path without blocking (flags plus O_NONBLOCK, cleared again on a
// character device once its kind is known), checks its kind and takes the
// lock (LOCK_SH or LOCK_EX) on a regular file. Returns the
// descriptor, or -1 with errno set: EACCES when another call holds the file.
int openChecked(const char *path, int flags, int lock) {
    struct stat st;
    // Refused before opening: even opening a FIFO tells the process at its
    // other end that someone came.
    if (stat(path, &st) == 0 && refuseKind(st.st_mode) != 0 && !S_ISDIR(st.st_mode)) {
        errno = refuseKind(st.st_mode);
        return -1;
    }
    const int fd = aboveStandardStreams(open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd < 0) return -1;
    auto refuse = [fd](int error) {
        close(fd);
        errno = error;
        return -1;
    };
    if (fstat(fd, &st) != 0) return refuse(errno);
    if (const int error = refuseKind(st.st_mode)) return refuse(error);
    // File systems without locks (flock fails otherwise) are written unlocked.
    if (S_ISREG(st.st_mode) && flock(fd, lock | LOCK_NB) != 0 && errno == EWOULDBLOCK) return refuse(EACCES);
    // O_NONBLOCK means nothing to a regular file; a device reads and writes
    // as it normally would.
    if (S_ISCHR(st.st_mode)) {
        const int status = fcntl(fd, F_GETFL);
        if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) return refuse(errno);
    }
    return fd;
}

std::FILE *streamOf(int fd, const char *mode) {
    if (fd < 0) return nullptr;
    std::FILE *fp = fdopen(fd, mode);
    if (fp == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return fp;
}

void emptyOpenFile(std::FILE *fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) (void)ftruncate(fileno(fp), 0);
}

void emptyFileAt(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) (void)truncate(path, 0);
}

}  // namespace

std::FILE *platformOpenForReading(const char *path) {
    return streamOf(openChecked(path, O_RDONLY, LOCK_SH), "rb");
}

std::FILE *platformOpenForWriting(const char *path) {
    // Emptied only once the lock is held: a file that another call is
    // writing or reading keeps what it holds.
    const int fd = openChecked(path, O_WRONLY | O_CREAT, LOCK_EX);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE *fp = streamOf(fd, "wb");
    if (fp != nullptr) std::setvbuf(fp, nullptr, _IONBF, 0);  // callers write large blocks
    return fp;
}

#endif

int platformErrorNumber() { return errno > 0 ? errno : EIO; }

namespace {
// Flushes and closes fp, keeping the first error; on a failure, empties the
// file when pathToEmpty is given.
int closeWritten(std::FILE *fp, int errorSoFar, const char *pathToEmpty) {
    errno = 0;
    int error = errorSoFar;
    if ((std::fflush(fp) != 0 || std::ferror(fp) != 0) && error == 0) error = platformErrorNumber();
    // Emptied while still held, so no other writer can come in between.
    if (error != 0 && pathToEmpty != nullptr) emptyOpenFile(fp);
    errno = 0;
    if (std::fclose(fp) != 0 && error == 0) {
        error = platformErrorNumber();
        if (pathToEmpty != nullptr) emptyFileAt(pathToEmpty);
    }
    return error;
}
}  // namespace

int platformCloseWritten(std::FILE *fp, int errorSoFar) { return closeWritten(fp, errorSoFar, nullptr); }

int platformCloseWrittenOrEmpty(std::FILE *fp, int errorSoFar, const char *path) {
    return closeWritten(fp, errorSoFar, path);
}

std::int64_t platformFileSize(std::FILE *fp) {
#ifdef _WIN32
    // A disk file's size alone: _fstat64 also asks for the volume's serial
    // number, which Wine fetches from another process.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
    LARGE_INTEGER size;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) != 0) return size.QuadPart;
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
// A handle for asking about a file: query access only, sharing everything,
// so that no holder of the file is disturbed.
class QueryHandle {
  public:
    explicit QueryHandle(const char *path)
        : h_(CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
    ~QueryHandle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    QueryHandle(const QueryHandle &) = delete;
    QueryHandle &operator=(const QueryHandle &) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE h_;
};

// True when the two paths' sizes or times prove them two files: one file
// shows the same through any of its names. (Not the attribute bits: Wine
// makes a name that begins with a dot hidden.) False when they do not,
// cannot be had, or one is a link, whose size and times are its own.
bool attributesShowTwoFiles(const char *pathA, const char *pathB) {
    WIN32_FILE_ATTRIBUTE_DATA a, b;
    if (GetFileAttributesExA(pathA, GetFileExInfoStandard, &a) == 0 ||
        GetFileAttributesExA(pathB, GetFileExInfoStandard, &b) == 0)
        return false;
    if (((a.dwFileAttributes | b.dwFileAttributes) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    auto same = [](const FILETIME &x, const FILETIME &y) {
        return x.dwLowDateTime == y.dwLowDateTime && x.dwHighDateTime == y.dwHighDateTime;
    };
    return a.nFileSizeLow != b.nFileSizeLow || a.nFileSizeHigh != b.nFileSizeHigh ||
           !same(a.ftLastWriteTime, b.ftLastWriteTime) || !same(a.ftCreationTime, b.ftCreationTime);
}
}  // namespace
#endif

bool platformSameFile(const char *pathA, const char *pathB) {
#ifdef _WIN32
    // Attributes settle almost every call without opening either file: Wine
    // answers them in the process, while each open, and the volume's serial
    // number above all, is a call to another process.
    if (attributesShowTwoFiles(pathA, pathB)) return false;
    const QueryHandle a(pathA);
    if (!a.valid()) return false;
    const QueryHandle b(pathB);
    if (!b.valid()) return false;
    BY_HANDLE_FILE_INFORMATION infoA, infoB;
    if (!GetFileInformationByHandle(a.get(), &infoA) || !GetFileInformationByHandle(b.get(), &infoB))
        return false;
    return infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
           infoA.nFileIndexHigh == infoB.nFileIndexHigh && infoA.nFileIndexLow == infoB.nFileIndexLow;
#else
    struct stat a, b;
    if (stat(pathA, &a) != 0 || stat(pathB, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

#ifdef _WIN32
PlatformFileStamp platformStampOfPath(const char *) { return PlatformFileStamp{}; }
bool platformFileChanged(const PlatformFileStamp &, std::FILE *) { return false; }
#else
namespace {
PlatformFileStamp stampOf(const struct stat &st) {
    PlatformFileStamp s{};
    s.known = true;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::int64_t>(st.st_size);
    s.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    s.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return s;
}
}  // namespace

PlatformFileStamp platformStampOfPath(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? stampOf(st) : PlatformFileStamp{};
}

bool platformFileChanged(const PlatformFileStamp &atOpen, std::FILE *fp) {
    struct stat st;
    if (!atOpen.known || fstat(fileno(fp), &st) != 0) return true;
    const PlatformFileStamp now = stampOf(st);
    return now.device != atOpen.device || now.inode != atOpen.inode || now.size != atOpen.size ||
           now.modifiedSeconds != atOpen.modifiedSeconds ||
           now.modifiedNanoseconds != atOpen.modifiedNanoseconds;
}
#endif

#ifdef _WIN32
PlatformNoSigpipe::PlatformNoSigpipe() {}
PlatformNoSigpipe::~PlatformNoSigpipe() {}
#else
static_assert(sizeof(sigset_t) <= sizeof(std::uint64_t[16]), "room for a signal mask");

namespace {
sigset_t sigpipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipePending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}
}  // namespace

PlatformNoSigpipe::PlatformNoSigpipe() {
    const int error = errno;
    const sigset_t pipe = sigpipeOnly();
    sigset_t previous;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &previous) == 0;
    // Only a blocked SIGPIPE can have been pending before: an unblocked one
    // is delivered or, ignored, discarded at once.
    wasPending_ = blocked_ && sigismember(&previous, SIGPIPE) == 1 && sigpipePending();
    std::memcpy(previousMask_, &previous, sizeof previous);
    errno = error;
}

PlatformNoSigpipe::~PlatformNoSigpipe() {
    if (!blocked_) return;
    const int error = errno;
    const sigset_t pipe = sigpipeOnly();
    // A SIGPIPE that a write of this call raised is taken back; one that was
    // pending before stays for the host.
    if (!wasPending_ && sigpipePending()) {
        const timespec noWait = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &noWait) == -1 && errno == EINTR) {
        }
    }
    sigset_t previous;
    std::memcpy(&previous, previousMask_, sizeof previous);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
}
#endif
