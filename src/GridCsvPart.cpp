#include "GridCsvPart.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "RapFile.h"

namespace {

// The head that the grid CSV writer reads (geometry, the part's stamp and
// attribute, the level table), described from the seam's grid and part. It
// is no record of the RAP reader: nothing else of it is set or read.
struct PartDescription {
    RapFileInfo info{};
    DataPartEntry entry{};
};

template <typename To, typename From>
bool fits(From value) {
    return value >= std::numeric_limits<To>::min() && value <= std::numeric_limits<To>::max();
}

// False when the grid or the stamp lie beyond what the grid CSV's head holds.
bool describe(const ReaderGrid &grid, const ReaderPart &part, PartDescription &d) {
    const ReaderTime &t = part.time;
    if (!fits<std::int16_t>(grid.nx) || !fits<std::int16_t>(grid.ny) || !fits<std::uint16_t>(t.year) ||
        !fits<std::uint8_t>(t.month) || !fits<std::uint8_t>(t.day) || !fits<std::uint8_t>(t.hour) ||
        !fits<std::uint8_t>(t.minute))
        return false;
    d.entry.year = static_cast<std::uint16_t>(t.year);
    d.entry.month = static_cast<std::uint8_t>(t.month);
    d.entry.day = static_cast<std::uint8_t>(t.day);
    d.entry.hour = static_cast<std::uint8_t>(t.hour);
    d.entry.minute = static_cast<std::uint8_t>(t.minute);
    d.entry.partAttribute = part.partAttribute;
    RapFileInfo &info = d.info;
    info.nDataParts = 1;
    info.entries = &d.entry;
    info.lat0 = grid.lat0;
    info.lon0 = grid.lon0;
    info.dLat = grid.dLat;
    info.dLon = grid.dLon;
    info.nx = static_cast<std::int16_t>(grid.nx);
    info.ny = static_cast<std::int16_t>(grid.ny);
    // Level indexes past the table read as 0, as in a RAP record.
    const std::int32_t nLevels = std::clamp(part.nLevels, 0, kMaxLevels);
    info.nLevels = static_cast<std::int16_t>(nLevels);
    if (part.levels != nullptr) std::copy(part.levels, part.levels + nLevels, info.levels);
    return true;
}

void writeRuns(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
               std::size_t count) {
    gridCsvWriteRuns(*static_cast<GridCsvWriter *>(context), levelIndexes, lengths, count);
}

void dropRuns(void *, const std::uint8_t *, const std::uint16_t *, std::size_t) {}

struct Freer {
    void operator()(void *block) const { ::operator delete(block); }
};

}  // namespace

GridWindow gridCsvPartWindow(const ReaderGrid &grid) { return GridWindow{0, grid.ny, 0, grid.nx}; }

GridCsvPartResult gridCsvWritePart(ReaderFile *file, std::int32_t index, const GridWindow &window,
                                   OutputSinkFunction sink, void *sinkContext) {
    const ReaderGrid &grid = readerGrid(file, index);
    PartDescription d;
    if (!describe(grid, readerPart(file, index), d)) {
        // Decoded all the same, so that the reader's own verdict comes first.
        const int decoded = readerDecodeRuns(file, index, dropRuns, nullptr);
        return {decoded != 0 ? decoded : READER_BEYOND_GRID_CSV, 0};
    }
    const bool whole = window.rowBegin == 0 && window.colBegin == 0 && window.rowCount == grid.ny &&
                       window.colCount == grid.nx;
    std::unique_ptr<void, Freer> workspace(::operator new(gridCsvWorkspaceBytes(window), std::nothrow));
    if (!workspace) return {readerDecodeRuns(file, index, dropRuns, nullptr), -1};
    GridCsvWriter writer = gridCsvBegin(d.info, 0, window, workspace.get(), sink, sinkContext);
    if (whole) {
        gridCsvBeginRuns(writer);
        const int decoded = readerDecodeRuns(file, index, writeRuns, &writer);
        return {decoded, gridCsvFinish(writer)};
    }
    // The window's rows at their columns in rows of the grid's width, as the
    // writer reads stored cells.
    const std::size_t cells = static_cast<std::size_t>(window.rowCount) * static_cast<std::size_t>(grid.nx);
    std::unique_ptr<std::int16_t[]> rows(new (std::nothrow) std::int16_t[cells > 0 ? cells : 1]);
    if (!rows) return {readerDecodeRuns(file, index, dropRuns, nullptr), -1};
    const ReaderWindow cut{window.rowBegin, window.rowCount, window.colBegin, window.colCount};
    const int decoded = readerDecodeWindow(file, index, cut, rows.get() + window.colBegin, grid.nx);
    if (decoded == 0 && window.rowCount > 0 && window.colCount > 0)
        gridCsvWriteRows(writer, window.rowBegin, window.rowCount, rows.get());
    return {decoded, gridCsvFinish(writer)};
}

GridCsvPartResult gridCsvWriteStep(ReaderFile *file, std::int32_t gridIndex, std::int32_t step,
                                   const GridWindow &window, OutputSinkFunction sink, void *sinkContext,
                                   ReaderStepDamage *how) {
    const ReaderGrid &grid = readerGridOf(file, gridIndex);
    const ReaderStep &s = readerStep(file, gridIndex, step);
    const ReaderWindow cut{window.rowBegin, window.rowCount, window.colBegin, window.colCount};
    PartDescription d;
    if (s.partCount == 0 || !describe(grid, readerPart(file, s.firstPart), d)) {
        std::int16_t none = 0;
        const int decoded = readerDecodeStepWindow(file, gridIndex, step, ReaderWindow{}, &none, 0, how);
        return {decoded != 0 ? decoded : READER_BEYOND_GRID_CSV, 0};
    }
    std::unique_ptr<void, Freer> workspace(::operator new(gridCsvWorkspaceBytes(window), std::nothrow));
    const std::size_t cells = static_cast<std::size_t>(window.rowCount) * static_cast<std::size_t>(grid.nx);
    std::unique_ptr<std::int16_t[]> rows(new (std::nothrow) std::int16_t[cells > 0 ? cells : 1]);
    if (!workspace || !rows) return {0, -1};
    GridCsvWriter writer = gridCsvBegin(d.info, 0, window, workspace.get(), sink, sinkContext);
    const int decoded =
        readerDecodeStepWindow(file, gridIndex, step, cut, rows.get() + window.colBegin, grid.nx, how);
    if (decoded == 0 && window.rowCount > 0 && window.colCount > 0)
        gridCsvWriteRows(writer, window.rowBegin, window.rowCount, rows.get());
    return {decoded, gridCsvFinish(writer)};
}
