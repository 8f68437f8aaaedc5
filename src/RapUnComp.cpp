// The level-code decoder: the hot path of every export.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Messages.h"
#include "RapFile.h"

namespace {

// Writes stream[0..end) as "%x " per byte, then the invalid-code message.
int reportInvalidCode(const std::uint8_t *stream, std::size_t end) {
    static const char digits[] = "0123456789abcdef";
    char chunk[4096];
    std::size_t used = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (used > sizeof chunk - 4) {
            std::fwrite(chunk, 1, used, stderr);
            used = 0;
        }
        const std::uint8_t b = stream[i];
        if (b >= 0x10) chunk[used++] = digits[b >> 4];
        chunk[used++] = digits[b & 0xF];
        chunk[used++] = ' ';
    }
    std::fwrite(chunk, 1, used, stderr);
    std::fprintf(stderr, msg::kInvalidCode, msg::kUnComp);
    return RAPF_UNCOMP_INVALID_CODE;
}

inline void fillCells(std::int16_t *to, std::size_t n, std::int16_t value) {
    if (n == 1) {
        *to = value;
        return;
    }
    std::fill_n(to, n, value);
}

}  // namespace

namespace {

// Expands the stream into the grid until it ends or `limit` cells have been
// described. Returns 0, or 101 after reporting an invalid code; *described
// receives the cell count.
int expandStream(RapFileInfo *info, std::uint64_t limit, std::uint64_t *described) {
    const std::uint8_t *const stream = info->compData;
    const std::size_t streamSize = info->compSize > 0 ? static_cast<std::size_t>(info->compSize) : 0;
    const std::uint64_t capacity = static_cast<std::uint64_t>(rapfCellCount(info));
    const std::int16_t *const levels = info->levels;
    const std::uint8_t(*const reps)[2] = info->levelReps;
    std::int16_t *const grid = info->grid;

    // Cells described so far; past the grid's end they are counted, not stored.
    std::uint64_t cells = 0;
    std::size_t pos = 0;
    while (pos < streamSize && cells < limit) {
        const std::uint8_t code = stream[pos++];
        std::int16_t value;
        std::size_t length;
        if (code < 0x80) {  // pattern code: an entry of the repetition table
            value = levels[reps[code][0]];
            length = std::size_t{reps[code][1]} + 2;
        } else if (code < 0xC0) {  // direct code: one cell of levels 0 to 63
            value = levels[code - 0x80];
            length = 1;
        } else if (code < 0xE0) {  // run code: levels 0 to 31, 2 to 257 cells
            if (pos == streamSize) return reportInvalidCode(stream, pos);
            value = levels[code - 0xC0];
            length = std::size_t{stream[pos++]} + 2;
        } else if (code == 0xFE) {  // escape code: one cell of any level
            if (pos == streamSize) return reportInvalidCode(stream, pos);
            value = levels[stream[pos++]];
            length = 1;
        } else {
            return reportInvalidCode(stream, pos);
        }
        if (cells < capacity) {
            const std::uint64_t room = capacity - cells;
            fillCells(grid + cells, length < room ? length : static_cast<std::size_t>(room), value);
        }
        cells += length;
    }
    *described = cells;
    return RAPF_OK;
}

void reportWrongSize(std::uint64_t cells, std::int64_t expected) {
    std::fprintf(stderr, msg::kWrongSize, msg::kUnComp, static_cast<long long>(cells),
                 static_cast<long long>(expected));
}

}  // namespace

int rapfUnComp(RapFileInfo *info) {
    std::uint64_t cells = 0;
    const int code = expandStream(info, UINT64_MAX, &cells);
    if (code != RAPF_OK) return code;
    const std::int32_t expected = static_cast<std::int32_t>(info->nx) * info->ny;
    if (expected < 0 || cells != static_cast<std::uint64_t>(expected)) {
        reportWrongSize(cells, expected);
        return RAPF_UNCOMP_WRONG_SIZE;
    }
    return RAPF_OK;
}

int rapfUnCompPrefix(RapFileInfo *info, std::int64_t cellsNeeded) {
    const std::int64_t total = rapfCellCount(info);
    const std::uint64_t limit = static_cast<std::uint64_t>(cellsNeeded < total ? cellsNeeded : total);
    std::uint64_t cells = 0;
    const int code = expandStream(info, limit, &cells);
    if (code != RAPF_OK) return code;
    if (cells < limit) {
        reportWrongSize(cells, total);
        return RAPF_UNCOMP_WRONG_SIZE;
    }
    return RAPF_OK;
}
