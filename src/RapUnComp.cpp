// The level-code decoder: the hot path of every export.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// What the first byte of a code says, looked up once per byte value.
struct CodeEntry {
    std::int16_t value;    // the level of a pattern, direct or run code
    std::uint16_t cells;   // cells of a pattern or direct code; 2 for a run
    std::uint8_t runMask;  // 0xFF for a run code, whose second byte adds cells
    std::uint8_t escape;   // 1 for an escape code: its second byte picks the level
    std::uint8_t invalid;  // 1 for the invalid codes
};

void buildCodeTable(const RapFileInfo *info, CodeEntry *table) {
    for (int b = 0; b < 256; ++b) {
        CodeEntry e{0, 0, 0, 0, 0};
        if (b < 0x80) {
            e.value = info->levels[info->levelReps[b][0]];
            e.cells = static_cast<std::uint16_t>(info->levelReps[b][1] + 2);
        } else if (b < 0xC0) {
            e.value = info->levels[b - 0x80];
            e.cells = 1;
        } else if (b < 0xE0) {
            e.value = info->levels[b - 0xC0];
            e.cells = 2;
            e.runMask = 0xFF;
        } else if (b == 0xFE) {
            e.cells = 1;
            e.escape = 1;
        } else {
            e.invalid = 1;
        }
        table[b] = e;
    }
}

// Cells are stored 16 at a time: 32 bytes in two vector stores.
constexpr std::size_t kStoreCells = 16;

inline void store16(std::int16_t *to, std::int16_t value) {
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi16(value);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 8), v);
#else
    for (std::size_t i = 0; i < kStoreCells; ++i) to[i] = value;
#endif
}

// Stores value into to[0..n) exactly, and, when mayOverrun, possibly into
// to[n..16) as well (cells that a later code of the stream is known to store).
inline void fillCells(std::int16_t *to, std::size_t n, std::int16_t value, bool mayOverrun) {
    if (n > kStoreCells) {
        for (std::size_t i = 0; i + kStoreCells < n; i += kStoreCells) store16(to + i, value);
        store16(to + n - kStoreCells, value);  // overlaps the last store: exact
    } else if (mayOverrun) {
        store16(to, value);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = value;
    }
}

// Expands the stream into the grid until it ends or `limit` cells have been
// described. Returns 0, or 101 after reporting an invalid code; *described
// receives the cell count.
//
// Codes are read in batches into (value, length) pairs, then stored. A batch
// ends with a valid code, so every cell up to the batch's end will be stored
// by one of its codes: a short run may then be stored 16 cells wide, the
// cells past its end being overwritten by the runs that follow. Within the
// last 16 cells before the batch's end, runs wait for the next batch; after
// the last batch they are stored exactly. Cells that the stream does not
// describe are never written.
int expandStream(RapFileInfo *info, std::uint64_t limit, std::uint64_t *described) {
    const std::uint8_t *const stream = info->compData;
    const std::size_t streamSize = info->compSize > 0 ? static_cast<std::size_t>(info->compSize) : 0;
    const std::uint64_t capacity = static_cast<std::uint64_t>(rapfCellCount(info));
    const std::int16_t *const levels = info->levels;
    std::int16_t *const grid = info->grid;
    CodeEntry table[256];
    buildCodeTable(info, table);

    constexpr std::size_t kBatch = 256;
    std::int16_t values[kBatch + kStoreCells];
    std::uint16_t lengths[kBatch + kStoreCells];
    std::size_t pending = 0;   // codes read and not stored yet, at the front
    std::uint64_t cells = 0;   // cells described by the codes read
    std::uint64_t stored = 0;  // cells described by the codes stored
    std::size_t pos = 0;
    bool invalidCode = false;
    for (;;) {
        std::size_t n = pending;
        // Reads the code at pos, which is not the stream's last byte, so that
        // its possible second byte is there; false for an invalid code.
        auto readCode = [&]() {
            const std::uint8_t code = stream[pos];
            const CodeEntry e = table[code];
            if (e.invalid) return false;
            const std::uint8_t second = stream[pos + 1];
            pos += 1 + (code >= 0xC0);
            const std::uint16_t length = static_cast<std::uint16_t>(e.cells + (second & e.runMask));
            values[n] = e.escape ? levels[second] : e.value;
            lengths[n] = length;
            cells += length;
            ++n;
            return true;
        };
        if (limit == UINT64_MAX && streamSize - pos > 2 * (kBatch - n) + 1) {
            // Far from the stream's end (a code takes at most 2 bytes), with
            // no cell limit: only invalid codes end the batch early.
            while (n < kBatch)
                if (!readCode()) {
                    invalidCode = true;
                    break;
                }
        } else {
            while (n < kBatch && pos + 1 < streamSize && cells < limit)
                if (!readCode()) {
                    invalidCode = true;
                    break;
                }
        }
        bool last = invalidCode || pos >= streamSize || cells >= limit;
        if (!last && n < kBatch && pos + 1 == streamSize) {
            // The stream's last byte: a code of one byte, or damage.
            const std::uint8_t code = stream[pos];
            const CodeEntry e = table[code];
            if (e.invalid || code >= 0xC0) {
                invalidCode = true;
            } else {
                values[n] = e.value;
                lengths[n] = e.cells;
                cells += e.cells;
                ++n;
                pos = streamSize;
            }
            last = true;
        }

        // Store the batch's codes; cells at and past the grid's end are not.
        // Near the grid's end no later code can store more, so codes there
        // are stored exactly at once rather than left waiting.
        const std::uint64_t end = cells < capacity ? cells : capacity;
        const bool exact = last || end == capacity;
        std::size_t i = 0;
        for (; i < n && stored < end; ++i) {
            const std::uint64_t room = end - stored;
            const bool mayOverrun = room >= kStoreCells;
            if (!mayOverrun && !exact) break;
            const std::size_t length = lengths[i] < room ? lengths[i] : static_cast<std::size_t>(room);
            fillCells(grid + stored, length, values[i], mayOverrun);
            stored += lengths[i];
        }
        if (stored >= end) i = n;  // the rest lies past the grid's end
        pending = n - i;
        for (std::size_t k = 0; k < pending; ++k) {
            values[k] = values[i + k];
            lengths[k] = lengths[i + k];
        }
        if (last) break;
    }
    if (invalidCode) return reportInvalidCode(stream, pos + 1);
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
