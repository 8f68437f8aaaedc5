// The export behind Read_RAP_File, with the rows per band of its decode
// chosen: bandRows rows, or with 0 its own choice (about 256 KiB of cells).
// Every choice gives the same results, diagnostics and files; tests and
// fuzzing hold the export's bands to those of one row, two, or the whole grid.
#ifndef MIZOREL_READRAPFILE_H
#define MIZOREL_READRAPFILE_H

#include <cstdint>

int readRapFileInBands(const char *rapPath, const char *csvPath, int timeIndex, std::int32_t bandRows);

#endif
