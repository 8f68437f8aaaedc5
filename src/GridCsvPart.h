// The grid CSV of a part read through the reader seam (Reader.h), written by
// the library's own grid CSV writer: for a RAP part the bytes Read_RAP_File
// writes, for a GRIB2 field the same layout with its level values (the
// representative values) as the cells and -1 for missing cells. The part is
// decoded and validated whole whatever the window.
#ifndef MIZOREL_GRIDCSVPART_H
#define MIZOREL_GRIDCSVPART_H

#include <cstdint>

#include "GridCsv.h"
#include "OutputBuffer.h"
#include "Reader.h"

// The window of a part's whole grid.
GridWindow gridCsvPartWindow(const ReaderGrid &grid);

// What gridCsvWritePart did: decoded is 0 or the reader's result (then the
// bytes handed to the sink are not to be used); written is 0, -1 when no
// memory could be had, or the sink's first error number.
struct GridCsvPartResult {
    int decoded;
    int written;
};

// Decodes part index of file and hands the grid CSV of window (inside the
// part's grid) to sink. The whole grid goes from the decoder's runs straight
// into text; a smaller window is decoded into cells first.
GridCsvPartResult gridCsvWritePart(ReaderFile *file, std::int32_t index, const GridWindow &window,
                                   OutputSinkFunction sink, void *sinkContext);

// The same for step s of grid g (Reader.h): the grid's window, described by
// the step's first part; only the tiles that meet the window are decoded.
// how as readerDecodeStepWindow's (null: any damaged tile refuses).
GridCsvPartResult gridCsvWriteStep(ReaderFile *file, std::int32_t grid, std::int32_t step,
                                   const GridWindow &window, OutputSinkFunction sink, void *sinkContext,
                                   ReaderStepDamage *how = nullptr);

#endif
