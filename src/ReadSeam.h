// Test-only seam: runs a test's function inside Read_RAP_File between the
// opening of the RAP file and the load of its data part, where a test can
// change the file as another process might. Compiled in only where
// MIZOREL_FAULT_INJECTION is defined (the test build of the core); the
// shipped library has no such seam.
#ifndef MIZOREL_READSEAM_H
#define MIZOREL_READSEAM_H

#ifdef MIZOREL_FAULT_INJECTION
namespace fault {
using RapOpenedHook = void (*)(const char *rapPath);
// From now on, hook runs after each opening of a RAP file by Read_RAP_File;
// null disarms.
void onRapOpened(RapOpenedHook hook);
// Runs the hook, if any (called by Read_RAP_File).
void rapOpened(const char *rapPath);
}  // namespace fault
#endif

#endif
