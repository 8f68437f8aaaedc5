// The few operating-system facilities the library needs, with the sharing
// rules of the Windows module on every platform: a RAP file is read with read
// sharing only, an output file is written without sharing. On Windows the
// share modes give these rules; elsewhere advisory locks (flock) on regular
// files do, and a file held against a call gives the same error number as on
// Windows, EACCES.
//
// Only regular files and character devices are opened (on Windows only disk
// files and the NUL device are written): a FIFO, socket or serial port could
// block the host's thread for ever or kill it with SIGPIPE. Nothing is ever
// opened blocking, and descriptors 0 to 2 are never kept for a file, so a
// diagnostic on standard error cannot land in one of them.
#ifndef MIZOREL_PLATFORM_H
#define MIZOREL_PLATFORM_H

#include <cstdint>
#include <cstdio>

// Opens a RAP file for binary reading; null (errno set) otherwise.
std::FILE *platformOpenForReading(const char *path);
// Creates or empties a file for binary writing; null (errno set) otherwise.
// An existing file is emptied only once the call holds it.
std::FILE *platformOpenForWriting(const char *path);
// Size of an open file in bytes, or -1.
std::int64_t platformFileSize(std::FILE *fp);
// Positions fp at offset bytes from the start; false on failure.
bool platformSeek(std::FILE *fp, std::int64_t offset);
// The error number of the last failure, or EIO where none was set.
int platformErrorNumber();
// Flushes and closes a file written to. Returns errorSoFar when it is not 0,
// else 0 or the error number of a failed flush or close. The flush is tested
// by itself: some C runtimes report success from fclose when its final flush
// fails.
int platformCloseWritten(std::FILE *fp, int errorSoFar);
// The same, and on any failure the file at path (the one fp writes) is left
// empty rather than holding part of its text.
int platformCloseWrittenOrEmpty(std::FILE *fp, int errorSoFar, const char *path);
// True when both paths name one existing file (by identity, not spelling).
bool platformSameFile(const char *pathA, const char *pathB);

// What tells whether a file changed: its identity, size and the stamp of its
// last modification. (Not its status change: a file replaced by renaming
// another over its name changes status, yet an open stream still reads it
// whole and unchanged.)
struct PlatformFileStamp {
    bool known;
    std::uint64_t device, inode;
    std::int64_t size;
    std::int64_t modifiedSeconds, modifiedNanoseconds;
};
// The stamp of the file at path (known false when it cannot be had).
PlatformFileStamp platformStampOfPath(const char *path);
// True when the open file fp is not the one stamped atOpen as it was then:
// another file, or written to or resized since.
// Always false on Windows, where read sharing keeps writers out.
bool platformFileChanged(const PlatformFileStamp &atOpen, std::FILE *fp);

// While alive, a write to a broken pipe on this thread fails with EPIPE
// instead of raising SIGPIPE (standard error may be such a pipe); a SIGPIPE
// raised meanwhile is taken back before the signal mask is restored.
class PlatformNoSigpipe {
  public:
    PlatformNoSigpipe();
    ~PlatformNoSigpipe();
    PlatformNoSigpipe(const PlatformNoSigpipe &) = delete;
    PlatformNoSigpipe &operator=(const PlatformNoSigpipe &) = delete;

  private:
    bool blocked_ = false;
    bool wasPending_ = false;
    std::uint64_t previousMask_[16] = {};  // a sigset_t, kept opaque here
};

#endif
