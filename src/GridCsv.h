// The grid CSV: the time stamp, the geometry, the longitude line and one line
// per grid row, with Shift_JIS labels and CR LF line ends.
#ifndef MIZOREL_GRIDCSV_H
#define MIZOREL_GRIDCSV_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Geometry.h"  // the coordinates and times of the CSV, and of every other front end
#include "OutputBuffer.h"
#include "RapFile.h"

// A rectangle of rows and columns of the grid; the full grid for an export.
struct GridWindow {
    std::int32_t rowBegin;
    std::int32_t rowCount;
    std::int32_t colBegin;
    std::int32_t colCount;
};

GridWindow gridFullWindow(const RapFileInfo &info);

// Writes the time stamp of line 1, "YYYY/MM/DD hh:mm:00" as "%4d/%2.2d/%2.2d
// %2.2d:%2.2d:00" gives it, at out; returns the new end.
char *gridCsvFormatTimeStamp(char *out, const DataPartEntry &entry);

// Bytes of buffer (blockSize + slack) and cell-text table that
// gridCsvWorkspaceBytes asks for one grid CSV of a window.
std::size_t gridCsvWorkspaceBytes(const GridWindow &window);

// Formats the grid CSV of time index entryIndex over window into a buffer
// of its own carved from workspace (gridCsvWorkspaceBytes bytes), handing the
// bytes to sink. Returns 0 or the sink's first error number.
int gridCsvWrite(const RapFileInfo &info, std::int32_t entryIndex, const GridWindow &window, void *workspace,
                 OutputSinkFunction sink, void *sinkContext);

// The same, piece by piece: the head lines and the longitude line
// (gridCsvBegin), the row lines in order, from rows of stored cells
// (gridCsvWriteRows) or from runs of the decoder (gridCsvWriteRuns), and the
// end (gridCsvFinish: 0 or the sink's first error number, as gridCsvWrite).
// After a failed write the rest is dropped.
struct GridCsvWriter {
    const RapFileInfo *info;
    GridWindow window;
    char *table;       // the cell texts by value, in the workspace
    char *levelTexts;  // the cell texts by level index, in the workspace
    OutputBuffer out;
    bool tableCleared = false;
    // Where gridCsvWriteRuns stands: the row being written, its cells so far
    // and the end of its text (reserved in out while cells > 0).
    std::int32_t runRow = 0;
    std::int32_t runCells = 0;
    char *runText = nullptr;
};
GridCsvWriter gridCsvBegin(const RapFileInfo &info, std::int32_t entryIndex, const GridWindow &window,
                           void *workspace, OutputSinkFunction sink, void *sinkContext);
// The lines of grid rows rowBegin to rowBegin + rowCount - 1 (within the
// window), whose cells begin at rowCells: column 0 of row rowBegin, rows nx
// cells apart.
void gridCsvWriteRows(GridCsvWriter &writer, std::int32_t rowBegin, std::int32_t rowCount,
                      const std::int16_t *rowCells);
int gridCsvFinish(GridCsvWriter &writer);

// The row lines of the next cells, given as runs of equal cells in grid
// order from the window's first cell on (a RapRunsFunction's arguments,
// level indexes of the record's level table, whose texts gridCsvBeginRuns
// or gridCsvDecodeAndWrite makes).
// The window must span the grid's full width; runs past its last row are
// dropped, and after a failed write all of them.
void gridCsvWriteRuns(GridCsvWriter &writer, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
                      std::size_t count);
// Makes the texts of the level indexes of writer's level table, before the
// first gridCsvWriteRuns.
void gridCsvBeginRuns(GridCsvWriter &writer);
// Expands the loaded stream with rapfUnCompRuns straight into writer's row
// lines (when writer is not null), so that no grid cell is stored. Result
// and diagnostics are those of rapfUnCompRuns; after a failed write the rest
// is dropped and the decode goes on to its end. The writer's window is the
// full grid.
int gridCsvDecodeAndWrite(RapFileInfo *info, GridCsvWriter *writer);

// Writes the grid CSV of time index entryIndex over window to fp, with a
// workspace of its own. Returns 0, -1 when no workspace can be had, or the
// error number of the first failed write.
int gridCsvWriteFile(std::FILE *fp, const RapFileInfo &info, std::int32_t entryIndex,
                     const GridWindow &window);

#endif
