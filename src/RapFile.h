// The RAP file reader: the record of one open file, opening and closing it,
// loading one data part and expanding its level-code stream into the grid.
//
// Which call serves what:
//   Open_RAP_File, Close_RAP_File     the exports (a path, diagnostics to
//                                     standard error), the tests, and the
//                                     tool, GDAL driver and Python extension
//                                     until they move to the seam
//   rapfOpenSource                    the seam (Reader.cpp): any ByteSource,
//                                     diagnostics to the caller's sink
//   rapfGet_noUnComp                  every caller: loads one part's stream
//   rapfGet, rapfUnComp               the whole grid stored: the tool's
//                                     preview, the GDAL driver, the Python
//                                     extension, the tests' reference export
//   rapfUnCompRuns                    the whole part as runs: Read_RAP_File's
//                                     grid CSV, the seam's readerDecodeRuns
//   rapfUnCompCells, rapfGetCells     some cells stored, all of the part
//                                     validated: the seam's
//                                     readerDecodeWindow, the tool's series,
//                                     the Python extension
//   rapfUnCompPrefix, rapfGetPrefix   the first cells stored, all of the
//                                     part validated: the tool's export
// Every decode reads the whole stream: a part that rapfUnComp refuses is
// refused by each of them, with the same code and diagnostics.
#ifndef MIZOREL_RAPFILE_H
#define MIZOREL_RAPFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "ByteSource.h"
#include "MessageSink.h"

// Limits of the format as the reader accepts it.
constexpr std::uint32_t kMaxDataParts = 1000000;
constexpr int kMaxLevels = 256;
constexpr int kMaxLevelReps = 128;
constexpr std::int32_t kMaxCompSize = 100000000;
constexpr std::size_t kPathBufferSize = 2048;
constexpr std::size_t kHeadSize = 80;
constexpr std::size_t kDataPartEntrySize = 20;
constexpr std::size_t kGridInfoSize = 40;
constexpr std::size_t kRecordSpareBytes = 200;
// Read_RAP_File exports time indices 0 to kMaxExportIndex.
constexpr int kMaxExportIndex = 47;

// Result codes of Open_RAP_File.
enum : int {
    RAPF_OK = 0,
    RAPF_OPEN_CANNOT_OPEN = -1,
    RAPF_OPEN_BAD_MAGIC = -2,
    RAPF_OPEN_BAD_COUNT = -3,
    RAPF_OPEN_NO_MEMORY_INDEX = 4,
    RAPF_OPEN_BAD_COMPRESS_METHOD = -7,
    RAPF_OPEN_BAD_LEVELS = -8,
    RAPF_OPEN_BAD_LEVEL_REPS = -10,
    RAPF_OPEN_NO_MEMORY_RECORD = 11,
    RAPF_OPEN_TRUNCATED = -12,  // the file ends inside its head or tables
};

// Result codes of loading (rapfGet_noUnComp) and decoding (rapfUnComp).
enum : int {
    RAPF_GET_BAD_INDEX = 201,
    RAPF_GET_BAD_SIZE = 203,
    RAPF_GET_NO_MEMORY = 204,
    RAPF_GET_MISSING_PART = 205,  // the file cannot supply the part's stream
    RAPF_UNCOMP_INVALID_CODE = 101,
    RAPF_UNCOMP_WRONG_SIZE = 102,
};

// One 20-byte index entry, laid out as in the file.
struct DataPartEntry {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint16_t partAttribute;
    std::uint8_t reserved[8];
    std::int32_t partOffset;
};
static_assert(sizeof(DataPartEntry) == kDataPartEntrySize, "DataPartEntry is 20 bytes");

struct RapFileInfo {
    char head[kHeadSize];
    std::int32_t nDataParts;
    DataPartEntry *entries;  // in the record's block, right after the record
    std::int32_t lat0, lon0, dLon, dLat;
    std::int16_t nx, ny;
    std::uint16_t compressMethod;
    std::int16_t nLevels;
    std::int16_t levels[kMaxLevels];
    std::int16_t nLevelReps;
    std::uint8_t levelReps[kMaxLevelReps][2];  // level index, run length less 2
    std::int32_t compSize;
    std::uint8_t *compData;  // owned; none until a part is loaded
    std::uint8_t tailBytes[8];
    std::int32_t tailValue;
    std::int16_t *grid;  // in the record's block, right after the index copy
    std::FILE *fp;       // the stream of a path source (owned by source), else null
    int swapped;         // 1 when the file is big-endian
    ByteSource source;   // owned: where the head was read and the parts are loaded from
    MessageSink sink;    // where the reader's diagnostics for this record go
};

// Number of cells of a grid: nx * ny when positive, else 0.
inline std::int64_t rapfCellCount(const RapFileInfo *info) {
    const std::int64_t cells = static_cast<std::int64_t>(info->nx) * info->ny;
    return cells > 0 ? cells : 0;
}

void rapfSwap(std::size_t count, void *first, std::size_t width);
// Allocates a block; on failure reports "can't malloc" to sink.
void *rapfMalloc(std::size_t bytes, const MessageSink &sink);
// The same, reporting to standard error: the exports' own blocks.
void *rapfMalloc(std::size_t bytes);
// rapfMalloc without the diagnostic, for a caller that reports the failure
// later with rapfReportNoMemory (the message rapfMalloc writes).
void *rapfMallocQuiet(std::size_t bytes);
void rapfReportNoMemory(std::size_t bytes, const MessageSink &sink);
void rapfReportNoMemory(std::size_t bytes);  // to standard error
void rapfFree(void *block);
// Copies path into a kPathBufferSize buffer; false (buffer untouched) for a
// null path or one of kPathBufferSize bytes or more.
bool rapfCopyPath(char *buffer, const char *path);

// Reads the head of a RAP file from source, which the record then owns (it is
// closed on failure too); the record reports to sink, which must outlive it.
// name is the file's name in the diagnostics (a path; null for a source
// without one). Results and diagnostics are those of Open_RAP_File. For a
// source whose size is unknown, a load reads what the part needs and reports
// the part missing when the source ends first.
int rapfOpenSource(ByteSource source, const MessageSink &sink, RapFileInfo **result,
                   const char *name = nullptr);
// A record over another source of the same bytes as `from`, for a reader on
// another thread: it has its own source (owned from now on, closed on
// failure too), sink, stream and grid, but takes its head, tables and index
// from `from` without reading or copying them (entries points into from's
// block, which must outlive it). Only what opening stored is read of
// `from`, so a thread may decode with `from` meanwhile. 0, or
// RAPF_OPEN_NO_MEMORY_RECORD.
int rapfOpenSibling(const RapFileInfo *from, ByteSource source, const MessageSink &sink,
                    RapFileInfo **result);
// Opens path (platformOpenForReading) and reads it with rapfOpenSource,
// diagnostics to standard error.
int Open_RAP_File(const char *path, RapFileInfo **result);
int Close_RAP_File(RapFileInfo *info);

int rapfGet_noUnComp(RapFileInfo *info, std::int32_t index);
int rapfGet(RapFileInfo *info, std::int32_t index);
int rapfUnComp(RapFileInfo *info);
// rapfUnComp into cells (rapfCellCount of them, not the record's grid), every
// missing (negative) level as -1: a caller's array filled without a copy.
int rapfUnCompInto(RapFileInfo *info, std::int16_t *cells);
// rapfUnComp into floats (rapfCellCount of them): a cell of level index k
// is values[k] (kMaxLevels entries).
int rapfUnCompValuesInto(RapFileInfo *info, const float *values, float *cells);
// Stores the first cellsNeeded cells of the grid (the others keep what they
// held) and walks the rest of the stream without expanding it. Result and
// diagnostics are those of rapfUnComp: 0, 101 or 102.
int rapfUnCompPrefix(RapFileInfo *info, std::int64_t cellsNeeded);
// Loads part index and expands its first cellsNeeded cells: 0, or the code
// of rapfGet_noUnComp or rapfUnCompPrefix.
int rapfGetPrefix(RapFileInfo *info, std::int32_t index, std::int64_t cellsNeeded);

// Receives the cells of rapfUnCompRuns in stream order, some codes at a
// time: lengths[k] cells of levels[levelIndexes[k]] (of the record) for k
// below count (count > 0, each length at least 1).
using RapRunsFunction = void (*)(void *context, const std::uint8_t *levelIndexes,
                                 const std::uint16_t *lengths, std::size_t count);
// Expands the loaded stream into runs of equal cells handed to runs (when not
// null), one run per code, instead of storing them: the grid is not written.
// The run that reaches the grid's end is cut there and nothing past it is
// handed over; the rest of the stream is read as rapfUnComp reads it. Result
// and diagnostics are those of rapfUnComp: 0, 101 or 102; the runs before
// the damage or the stream's early end have been handed over by then.
// Without rows or columns (nx or ny not positive) it is rapfUnComp and hands
// over nothing.
int rapfUnCompRuns(RapFileInfo *info, RapRunsFunction runs, void *context);

// Cells first to first + count - 1 of the grid (row * nx + column).
struct RapCellSpan {
    std::int64_t first;
    std::int64_t count;
};
// Stores only the cells of the spans into the grid; the other cells keep what
// they held. The codes before, between and after them are walked over, not
// expanded, so a few cells cost far less than the whole grid. Spans come in
// ascending order of their first cell and may overlap; cells outside the
// grid are left out. Result and diagnostics are those of rapfUnComp: 0, 101
// or 102; on 0 every wanted cell holds its value.
int rapfUnCompCells(RapFileInfo *info, const RapCellSpan *spans, std::size_t count);
// How the walk of rapfUnCompCells moves over the codes it does not store:
// 8 bytes at a time, or 64 at a time with SSE2, AVX2 or AVX-512 (with VBMI). Each
// gives the same cells and verdicts; rapfUnCompCells takes the fastest that
// this build and processor have (chosen at every call: no state is kept).
enum class RapSkipPath { kBytes, kSse2, kAvx2, kAvx512 };
bool rapfSkipPathAvailable(RapSkipPath path);
RapSkipPath rapfFastestSkipPath();
// rapfUnCompCells over the path given, which must be available.
int rapfUnCompCellsOver(RapFileInfo *info, const RapCellSpan *spans, std::size_t count, RapSkipPath path);
// Loads part index and stores its cells of the spans: 0, or the code of
// rapfGet_noUnComp or rapfUnCompCells.
int rapfGetCells(RapFileInfo *info, std::int32_t index, const RapCellSpan *spans, std::size_t count);

// The result codes above, and any other value, in a few words of English
// ("the file ends inside the data part"); never null.
const char *rapfResultText(int code);
// True for the codes that the reader returns (those rapfResultText names).
bool rapfResultIsKnown(int code);

// Owners: an open record, released with Close_RAP_File, and a block of
// rapfMalloc, released with rapfFree.
struct RapRecordCloser {
    void operator()(RapFileInfo *info) const { Close_RAP_File(info); }
};
using RapRecord = std::unique_ptr<RapFileInfo, RapRecordCloser>;
struct RapBlockFreer {
    void operator()(void *block) const { rapfFree(block); }
};
template <typename T>
using RapBlock = std::unique_ptr<T, RapBlockFreer>;

// Opens path with Open_RAP_File: the record, or null after its diagnostic,
// with the code in *result when result is given.
RapRecord rapfOpenRecord(const char *path, int *result = nullptr);

#endif
