// Test-only: the export behind Read_RAP_File, with the way it decodes chosen:
// straight into the grid CSV's text (Read_RAP_File's own), or into the whole
// grid first and then formatted. Both give the same results, diagnostics and
// files; tests and fuzzing hold the first to the second. Compiled in only
// where MIZOREL_FAULT_INJECTION is defined (the test build of the core).
#ifndef MIZOREL_READRAPFILE_H
#define MIZOREL_READRAPFILE_H

#ifdef MIZOREL_FAULT_INJECTION
enum class ExportDecode { kToText, kWholeGrid };

int readRapFileWith(const char *rapPath, const char *csvPath, int timeIndex, ExportDecode decode);
#endif

#endif
