/*
 * Mizorel: reads RAP files (gridded rainfall files whose head begins with
 * "JMARAP") and writes one time slice as CSV text.
 *
 * Two functions, for C and C++ hosts. Paths are NUL-terminated 8-bit strings
 * in the system's ANSI code page, at most 2047 bytes; relative paths are
 * resolved against the process's current directory.
 *
 * Calling convention:
 *   - 32-bit Windows (Mizorel.dll, x86): stdcall; the callee removes its
 *     arguments. Exported undecorated, by name and by ordinal:
 *       1 Read_RAP_File        (16 bytes of arguments)
 *       2 Get_TimeIndex_Count  (4 bytes of arguments)
 *   - 64-bit Windows (Mizorel.dll, x64): the x64 calling convention, the same
 *     names and ordinals; pointers are 8 bytes, timeIndex stays a 32-bit int.
 *   - elsewhere (libMizorel.so): the platform's default C convention.
 *
 * Failures are also described by one-line diagnostics on standard error.
 */
#ifndef MIZOREL_H
#define MIZOREL_H

#if defined(_WIN32) && !defined(_WIN64)
#define MIZOREL_CALL __stdcall
#else
#define MIZOREL_CALL
#endif

#if defined(MIZOREL_BUILDING_LIBRARY) && !defined(_WIN32)
#define MIZOREL_API __attribute__((visibility("default")))
#else
#define MIZOREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes time index timeIndex (0 to 47) of the RAP file rapPath to csvPath as a
 * grid CSV, then the file's level table to "SWT_Level.CSV" in the current
 * directory. callerText is not used.
 *
 * Returns 0 on success; -1 when the index is outside 0 to 47, a path is
 * missing or too long, csvPath or "SWT_Level.CSV" is the RAP file itself (by
 * identity), or the RAP file is refused, damaged, changed while it is read or
 * of no rows or columns (csvPath is then left empty); otherwise the positive
 * error number (errno) of a failure to create or write an output file. A grid
 * CSV that could not be written whole is left empty.
 *
 * Only regular files and character devices are read or written (on Windows:
 * disk files, and NUL for the grid CSV); a FIFO, socket or other device as
 * either path fails at once (ENXIO where the library refuses it) instead of
 * blocking, and no call ever raises SIGPIPE in the host.
 *
 * Calls of Read_RAP_File must not overlap, in one process (threads) or in
 * processes sharing a current directory: each writes "SWT_Level.CSV" there.
 * A host that overlaps them gets no mixed file but a failed call: a file that
 * another call is writing (its csvPath, or the listing) or reading (its
 * rapPath) cannot be created, giving EACCES (13), and a RAP file that another
 * call is writing cannot be opened, giving -1. On Windows the share modes
 * give this; elsewhere advisory locks (flock) on the files do.
 * Get_TimeIndex_Count may run alongside any call.
 */
MIZOREL_API int MIZOREL_CALL Read_RAP_File(const char *callerText, const char *rapPath, const char *csvPath,
                                           int timeIndex);

/*
 * Returns the number of data parts (time indices) of the RAP file at path,
 * 0 to 1,000,000, or -1 when the file is refused.
 */
MIZOREL_API int MIZOREL_CALL Get_TimeIndex_Count(const char *path);

/* Pointer types for hosts that bind the functions at run time. */
typedef int(MIZOREL_CALL *Read_RAP_File_Function)(const char *, const char *, const char *, int);
typedef int(MIZOREL_CALL *Get_TimeIndex_Count_Function)(const char *);

#ifdef __cplusplus
}
#endif

#endif /* MIZOREL_H */
