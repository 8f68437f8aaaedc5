// The export behind Read_RAP_File, with the way it decodes chosen: straight
// into the grid CSV's text (Read_RAP_File's own), or into the whole grid
// first and then formatted. Both give the same results, diagnostics and
// files; tests and fuzzing hold the first to the second.
#ifndef MIZOREL_READRAPFILE_H
#define MIZOREL_READRAPFILE_H

enum class ExportDecode { kToText, kWholeGrid };

int readRapFileWith(const char *rapPath, const char *csvPath, int timeIndex, ExportDecode decode);

#endif
