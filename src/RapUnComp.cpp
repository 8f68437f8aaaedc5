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

constexpr std::size_t kBatch = 256;

// Codes read and not stored yet, in stream order, as (value, cells) pairs.
struct Batch {
    std::int16_t values[kBatch + kStoreCells];
    std::uint16_t lengths[kBatch + kStoreCells];
    std::size_t count = 0;
};

// Where the reading stands in the stream.
struct StreamCursor {
    const std::uint8_t *stream;
    std::size_t size;
    std::size_t pos = 0;
    std::uint64_t cells = 0;   // cells described by the codes read
    bool invalidCode = false;  // stopped at the invalid code at pos
};

// Reads codes into the batch until it is full, the stream ends, an invalid
// code is met or `limit` cells are described. True when no batch follows.
//
// A code takes at most 2 bytes, so far from the stream's end and with no cell
// limit only invalid codes end the batch early. A code whose first byte is
// the stream's last byte is read apart: of one byte, or damage.
bool readBatch(StreamCursor &cursor, const CodeEntry *table, const std::int16_t *levels, std::uint64_t limit,
               Batch &batch) {
    const std::uint8_t *const stream = cursor.stream;
    const std::size_t size = cursor.size;
    std::size_t pos = cursor.pos;
    std::uint64_t cells = cursor.cells;
    std::size_t n = batch.count;
    bool invalidCode = false;
    // Reads the code at pos, which is not the stream's last byte, so that its
    // possible second byte is there; false for an invalid code.
    auto readCode = [&]() {
        const std::uint8_t code = stream[pos];
        const CodeEntry e = table[code];
        if (e.invalid) return false;
        const std::uint8_t second = stream[pos + 1];
        pos += 1 + (code >= 0xC0);
        const auto length = static_cast<std::uint16_t>(e.cells + (second & e.runMask));
        batch.values[n] = e.escape ? levels[second] : e.value;
        batch.lengths[n] = length;
        cells += length;
        ++n;
        return true;
    };
    if (limit == UINT64_MAX && size - pos > 2 * (kBatch - n) + 1) {
        while (n < kBatch)
            if (!readCode()) {
                invalidCode = true;
                break;
            }
    } else {
        while (n < kBatch && pos + 1 < size && cells < limit)
            if (!readCode()) {
                invalidCode = true;
                break;
            }
    }
    bool last = invalidCode || pos >= size || cells >= limit;
    if (!last && n < kBatch && pos + 1 == size) {
        const std::uint8_t code = stream[pos];
        const CodeEntry e = table[code];
        if (e.invalid || code >= 0xC0) {
            invalidCode = true;
        } else {
            batch.values[n] = e.value;
            batch.lengths[n] = e.cells;
            cells += e.cells;
            ++n;
            pos = size;
        }
        last = true;
    }
    cursor.pos = pos;
    cursor.cells = cells;
    cursor.invalidCode = invalidCode;
    batch.count = n;
    return last;
}

// The grid being filled: cells 0 to `stored` have been written.
struct GridFill {
    std::int16_t *grid;
    std::uint64_t capacity;
    std::uint64_t stored = 0;  // cells described by the codes stored
};

// Stores the batch's codes up to `described` cells (those read so far);
// cells at and past the grid's end are not stored. A short run is stored 16
// cells wide only where at least 16 more described cells follow it, which
// later codes of this batch or the next are sure to overwrite; the codes
// within the last 16 cells wait, at the batch's front, for the next batch.
// After the last batch, and near the grid's end where no later code can
// store more, codes are stored exactly at once.
void storeBatch(GridFill &fill, Batch &batch, std::uint64_t described, bool last) {
    const std::uint64_t end = described < fill.capacity ? described : fill.capacity;
    const bool exact = last || end == fill.capacity;
    const std::size_t n = batch.count;
    std::uint64_t stored = fill.stored;
    std::size_t i = 0;
    for (; i < n && stored < end; ++i) {
        const std::uint64_t room = end - stored;
        const bool mayOverrun = room >= kStoreCells;
        if (!mayOverrun && !exact) break;
        const std::size_t length =
            batch.lengths[i] < room ? batch.lengths[i] : static_cast<std::size_t>(room);
        fillCells(fill.grid + stored, length, batch.values[i], mayOverrun);
        stored += batch.lengths[i];
    }
    if (stored >= end) i = n;  // the rest lies past the grid's end
    const std::size_t pending = n - i;
    for (std::size_t k = 0; k < pending; ++k) {
        batch.values[k] = batch.values[i + k];
        batch.lengths[k] = batch.lengths[i + k];
    }
    batch.count = pending;
    fill.stored = stored;
}

// Expands the stream into the grid until it ends or `limit` cells have been
// described, batch by batch. Returns 0, or 101 after reporting an invalid
// code; *described receives the cell count. Cells that the stream does not
// describe are never written.
int expandStream(RapFileInfo *info, std::uint64_t limit, std::uint64_t *described) {
    CodeEntry table[256];
    buildCodeTable(info, table);
    StreamCursor cursor{info->compData, info->compSize > 0 ? static_cast<std::size_t>(info->compSize) : 0};
    GridFill fill{info->grid, static_cast<std::uint64_t>(rapfCellCount(info))};
    Batch batch;
    for (bool last = false; !last;) {
        last = readBatch(cursor, table, info->levels, limit, batch);
        storeBatch(fill, batch, cursor.cells, last);
    }
    if (cursor.invalidCode) return reportInvalidCode(cursor.stream, cursor.pos + 1);
    *described = cursor.cells;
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
