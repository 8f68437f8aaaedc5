// The few operating-system facilities the library needs, with the sharing
// rules of the Windows module: a RAP file is read with read sharing only, an
// output file is written without sharing.
#ifndef MIZOREL_PLATFORM_H
#define MIZOREL_PLATFORM_H

#include <cstdint>
#include <cstdio>

// Opens a regular file for binary reading; null (errno set) otherwise.
std::FILE *platformOpenForReading(const char *path);
// Creates or empties a file for binary writing; null (errno set) otherwise.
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
// True when both paths name one existing file (by identity, not spelling).
bool platformSameFile(const char *pathA, const char *pathB);

#endif
