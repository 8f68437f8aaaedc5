#include "GridCsv.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Messages.h"
#include "NumberFormat.h"
#include "TextOut.h"

namespace {

// One cell as ",%7.1f": a comma and its characters, copied as one 8-byte word.
constexpr std::size_t kCellTextBytes = 1 + kCellChars;
static_assert(kCellTextBytes == sizeof(std::uint64_t), "a cell's text is one 8-byte word");
constexpr std::size_t kCellTableEntries = 65536;
constexpr std::size_t kCellTableBytes = kCellTableEntries * kCellTextBytes;
// The texts of the level table's values, for cells that come as level indexes.
constexpr std::size_t kLevelTextsBytes = kMaxLevels * kCellTextBytes;
// The latitude at the head of a row line: "%f" of any row's latitude.
constexpr std::size_t kLatitudeChars = 48;
// The widest latitude any row has: 2147.483647 + 32766 rows of 2147.483647
// degrees, "-70368744.177664". The rest of its room takes the up to 8 bytes
// that a row's last run may store past the row's text.
constexpr std::size_t kWidestLatitudeChars = 16;
constexpr std::size_t kRunOverrunBytes = 8;
static_assert(kWidestLatitudeChars + kRunOverrunBytes <= kLatitudeChars, "room for a run's last store");
constexpr std::size_t kLineEndBytes = 2;

std::size_t rowLineBytes(std::int32_t colCount) {
    return kLatitudeChars + 4 + kCellTextBytes * static_cast<std::size_t>(colCount > 0 ? colCount : 1) +
           kLineEndBytes;
}

// Lines 1 to 7 together, and one field of the longitude line, fit in this.
constexpr std::size_t kHeadLinesBytes = 1024;
static_assert(kHeadLinesBytes > 7 * (16 + kMaxNumberChars / 4) && kHeadLinesBytes > kMaxNumberChars + 4,
              "room for the head lines");

std::size_t bufferSlack(std::int32_t colCount) { return rowLineBytes(colCount) + kHeadLinesBytes; }

// Writes a cell's text at entry: a comma and the value's 7 characters.
inline void makeCellText(char *entry, std::int16_t cell) {
    formatCell(entry + 1, cell);
    entry[0] = ',';
}

// The text of a cell value, made when the value is first met. A made entry
// begins with its comma, so a zero first byte marks one not made yet.
inline const char *cellText(char *table, std::int16_t cell) {
    char *entry = table + kCellTextBytes * static_cast<std::uint16_t>(cell);
    if (entry[0] == 0) makeCellText(entry, cell);
    return entry;
}

#if defined(__SSE2__)
// An 8-byte text in the low half of a vector register: one load on 32-bit
// x86 as well, where a 64-bit integer takes two registers.
inline __m128i loadText(const char *text) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(text)); }
inline void store16(char *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
#endif

// The texts of n cells in a row. Eight equal neighbours (most cells lie in
// runs) take one lookup and four 16-byte stores.
char *writeCellTexts(char *p, const std::int16_t *cells, std::int32_t n, char *table) {
    std::int32_t k = 0;
#if defined(__SSE2__)
    for (; k + 8 <= n; k += 8) {
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cells + k));
        const __m128i firstLow = _mm_shufflelo_epi16(eight, 0);
        const __m128i first = _mm_unpacklo_epi64(firstLow, firstLow);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(eight, first)) == 0xFFFF) {
            const __m128i text = loadText(cellText(table, cells[k]));
            const __m128i two = _mm_unpacklo_epi64(text, text);
            for (int j = 0; j < 4; ++j) store16(p + 16 * j, two);
        } else {
            for (int j = 0; j < 4; ++j) {
                const __m128i a = loadText(cellText(table, cells[k + 2 * j]));
                const __m128i b = loadText(cellText(table, cells[k + 2 * j + 1]));
                store16(p + 16 * j, _mm_unpacklo_epi64(a, b));
            }
        }
        p += 8 * kCellTextBytes;
    }
#endif
    for (; k < n; ++k) {
        std::memcpy(p, cellText(table, cells[k]), kCellTextBytes);
        p += kCellTextBytes;
    }
    return p;
}

char *writeAxisLines(char *out, const char *firstLabel, double first, const char *signedSeparator,
                     std::int32_t spacing, std::int32_t count) {
    out = putText(out, firstLabel);
    *out++ = ',';
    out = putLineEnd(formatFixed6(out, first));
    out = putText(putText(out, msg::kLabelSpacing), signedSeparator);
    out = putLineEnd(formatGeneral6(out, geometryDegrees(spacing)));
    out = putText(out, msg::kLabelCount);
    *out++ = ',';
    return putLineEnd(formatIntWidth(out, count, 4));
}

char *writeHeadLines(char *out, const RapFileInfo &info, std::int32_t entryIndex, const GridWindow &window) {
    const DataPartEntry &entry = info.entries[entryIndex];
    out = gridCsvFormatTimeStamp(out, entry);
    *out++ = ',';
    out = formatInt(out, entry.partAttribute);
    out = putLineEnd(out);

    // Rows first, then columns: first coordinate, spacing, count. The signs
    // before the spacings are fixed: rows run south, columns east.
    const ReaderGrid grid = geometryGridOf(info);
    const double firstLatitude =
        window.rowBegin == 0 ? geometryDegrees(info.lat0) : geometryRowLatitude(grid, window.rowBegin);
    const double firstLongitude =
        window.colBegin == 0 ? geometryDegrees(info.lon0) : geometryColumnLongitude(grid, window.colBegin);
    out = writeAxisLines(out, msg::kLabelFirstLatitude, firstLatitude, ",-", info.dLat, window.rowCount);
    return writeAxisLines(out, msg::kLabelFirstLongitude, firstLongitude, ",+", info.dLon, window.colCount);
}

// Copies n (>= 1) cells' text to p and returns p + 8 n. Stores 16 bytes at
// a time and so may write up to kRunOverrunBytes past the end. (Stores
// aligned to 16 bytes measured slower: most runs are short.)
inline char *fillCellTexts(char *p, const char *text, std::uint32_t n) {
    char *const end = p + kCellTextBytes * n;
#if defined(__SSE2__)
    const __m128i one = loadText(text);
    const __m128i two = _mm_unpacklo_epi64(one, one);
    do {
        store16(p, two);
        p += 16;
    } while (p < end);
#else
    for (; p < end; p += kCellTextBytes) std::memcpy(p, text, kCellTextBytes);
#endif
    return end;
}

// Begins the line of row `row`: reserves its room and writes its latitude
// and, in a window of two columns or more, its first cell's text without the
// comma. Returns where its cells go on, and in *cells the cells written.
char *beginRowLine(GridCsvWriter &writer, std::int32_t row, const char *firstText, std::int32_t *cells) {
    const std::int32_t cols = writer.window.colCount;
    char *p = outputReserve(writer.out, rowLineBytes(cols));
    if (cols < 2) {
        *cells = 0;
        return p;
    }
    p = formatFixed6(p, geometryRowLatitude(geometryGridOf(*writer.info), row));
    std::memcpy(p, ",   ", 4);
    std::memcpy(p + 4, firstText + 1, kCellTextBytes - 1);
    *cells = 1;
    return p + 4 + kCellTextBytes - 1;
}

void writeRuns(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
               std::size_t count) {
    gridCsvWriteRuns(*static_cast<GridCsvWriter *>(context), levelIndexes, lengths, count);
}

}  // namespace

char *gridCsvFormatTimeStamp(char *out, const DataPartEntry &entry) {
    out = formatIntWidth(out, entry.year, 4);
    *out++ = '/';
    out = formatIntMinDigits(out, entry.month, 2);
    *out++ = '/';
    out = formatIntMinDigits(out, entry.day, 2);
    *out++ = ' ';
    out = formatIntMinDigits(out, entry.hour, 2);
    *out++ = ':';
    out = formatIntMinDigits(out, entry.minute, 2);
    return putText(out, ":00");
}

GridWindow gridFullWindow(const RapFileInfo &info) { return GridWindow{0, info.ny, 0, info.nx}; }

std::size_t gridCsvWorkspaceBytes(const GridWindow &window) {
    return kCellTableBytes + kLevelTextsBytes + kOutputBlockSize + bufferSlack(window.colCount);
}

GridCsvWriter gridCsvBegin(const RapFileInfo &info, std::int32_t entryIndex, const GridWindow &window,
                           void *workspace, OutputSinkFunction sink, void *sinkContext) {
    // The cell-text table is cleared when first used: cells that come as
    // level indexes take their texts from the level texts instead.
    char *const table = static_cast<char *>(workspace);
    char *const levelTexts = table + kCellTableBytes;
    GridCsvWriter writer{&info, window, table, levelTexts,
                         outputBufferMake(sink, sinkContext, levelTexts + kLevelTextsBytes, kOutputBlockSize,
                                          bufferSlack(window.colCount))};
    OutputBuffer &out = writer.out;
    outputCommit(out, writeHeadLines(outputReserve(out, kHeadLinesBytes), info, entryIndex, window));

    // The longitude line: a blank first field above the latitudes.
    const ReaderGrid grid = geometryGridOf(info);
    constexpr std::size_t kLongitudeFieldBytes = 1 + kMaxNumberChars;
    char *p = outputReserve(out, 1 + kLongitudeFieldBytes);
    *p++ = ' ';
    for (std::int32_t c = 0; c < (window.colCount > 0 ? window.colCount : 1); ++c) {
        *p++ = ',';
        p = formatFixed6(p, geometryColumnLongitude(grid, window.colBegin + c));
        outputCommit(out, p);
        p = outputReserve(out, kLongitudeFieldBytes + kLineEndBytes);
    }
    outputCommit(out, putLineEnd(p));
    return writer;
}

void gridCsvWriteRows(GridCsvWriter &writer, std::int32_t rowBegin, std::int32_t rowCount,
                      const std::int16_t *rowCells) {
    // In a window of one column the last-column rule comes first, so no
    // latitude is written.
    const RapFileInfo &info = *writer.info;
    const std::int32_t cols = writer.window.colCount;
    const std::int64_t stride = info.nx;
    const ReaderGrid grid = geometryGridOf(info);
    OutputBuffer &out = writer.out;
    char *const table = writer.table;
    if (!writer.tableCleared) {
        std::memset(table, 0, kCellTableBytes);
        writer.tableCleared = true;
    }
    for (std::int32_t r = 0; r < rowCount && cols > 0; ++r) {
        const std::int32_t row = rowBegin + r;
        const std::int16_t *cells = rowCells + r * stride + writer.window.colBegin;
        char *p = outputReserve(out, rowLineBytes(cols));
        std::int32_t k = 0;
        if (cols >= 2) {
            p = formatFixed6(p, geometryRowLatitude(grid, row));
            std::memcpy(p, ",   ", 4);
            // The cell's text without its comma.
            std::memcpy(p + 4, cellText(table, cells[0]) + 1, kCellTextBytes - 1);
            p += 4 + kCellTextBytes - 1;
            k = 1;
        }
        p = writeCellTexts(p, cells + k, cols - k, table);
        outputCommit(out, putLineEnd(p));
    }
}

int gridCsvFinish(GridCsvWriter &writer) { return outputFinish(writer.out); }

void gridCsvWriteRuns(GridCsvWriter &writer, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
                      std::size_t count) {
    const std::int32_t cols = writer.window.colCount;
    const std::int32_t rowEnd = writer.window.rowBegin + writer.window.rowCount;
    if (cols <= 0 || writer.out.error != 0) return;
    const char *const levelTexts = writer.levelTexts;
    // The state in locals: the text stores could alias the writer's fields.
    std::int32_t row = writer.runRow;
    std::int32_t rowCells = writer.runCells;  // cells of row `row` written
    char *p = writer.runText;
    for (std::size_t i = 0; i < count && row < rowEnd; ++i) {
        const char *const text = levelTexts + kCellTextBytes * levelIndexes[i];
        std::int32_t left = lengths[i];
        for (;;) {
            if (rowCells == 0) {
                if (writer.out.error != 0) return;  // the rest is dropped
                std::int32_t head;
                p = beginRowLine(writer, row, text, &head);
                rowCells = head;
                left -= head;
            }
            const std::int32_t room = cols - rowCells;
            if (left < room) {
                if (left > 0) p = fillCellTexts(p, text, static_cast<std::uint32_t>(left));
                rowCells += left;
                break;
            }
            p = fillCellTexts(p, text, static_cast<std::uint32_t>(room));  // room >= 1: rowCells < cols
            outputCommit(writer.out, putLineEnd(p));
            rowCells = 0;
            left -= room;
            if (++row >= rowEnd || left == 0) break;
        }
    }
    writer.runRow = row;
    writer.runCells = rowCells;
    writer.runText = p;
}

void gridCsvBeginRuns(GridCsvWriter &writer) {
    writer.runRow = writer.window.rowBegin;
    for (int k = 0; k < kMaxLevels; ++k)
        makeCellText(writer.levelTexts + kCellTextBytes * static_cast<std::size_t>(k),
                     writer.info->levels[k]);
}

int gridCsvDecodeAndWrite(RapFileInfo *info, GridCsvWriter *writer) {
    if (writer != nullptr) gridCsvBeginRuns(*writer);
    return rapfUnCompRuns(info, writer ? writeRuns : nullptr, writer);
}

int gridCsvWrite(const RapFileInfo &info, std::int32_t entryIndex, const GridWindow &window, void *workspace,
                 OutputSinkFunction sink, void *sinkContext) {
    GridCsvWriter writer = gridCsvBegin(info, entryIndex, window, workspace, sink, sinkContext);
    if (window.rowCount > 0 && window.colCount > 0)
        gridCsvWriteRows(writer, window.rowBegin, window.rowCount,
                         info.grid + static_cast<std::int64_t>(window.rowBegin) * info.nx);
    return gridCsvFinish(writer);
}

int gridCsvWriteFile(std::FILE *fp, const RapFileInfo &info, std::int32_t entryIndex,
                     const GridWindow &window) {
    RapBlock<void> workspace(rapfMalloc(gridCsvWorkspaceBytes(window)));
    if (!workspace) return -1;
    return gridCsvWrite(info, entryIndex, window, workspace.get(), outputSinkFile, fp);
}
