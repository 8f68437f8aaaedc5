// The template 5.200 decoder. Numbers of n bits are read from one unaligned
// 64-bit big-endian load each (n <= 16, so a load always holds a whole
// number); a level starts a run and the run digits after it lengthen it, in
// base L = 2^n - 1 - V from the least significant digit on. A run is handed
// to its consumer once the next level shows that it is complete.
#include "Grib2Unpack.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CellStore.h"
#include "Grib2File.h"

namespace {

inline std::uint64_t load64BigEndian(const std::uint8_t *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__GNUC__)
    return __builtin_bswap64(v);
#else
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = r << 8 | p[i];
    return r;
#endif
}

// A run's length saturates here, above any grid the decoder takes, so that a
// digit times a power of L never overflows.
constexpr std::uint64_t kRunCap = std::uint64_t{1} << 47;

template <typename Consumer>
int unpack(const Grib2Packing &p, Consumer &consumer, Grib2UnpackStop *stop) {
    const std::uint64_t expected = static_cast<std::uint64_t>(p.nx) * static_cast<std::uint64_t>(p.ny);
    const std::uint64_t totalBits = static_cast<std::uint64_t>(p.bytes) * 8;
    const unsigned n = p.bits;
    const std::uint32_t maxLevel = p.maxLevel;
    const std::uint32_t nLevels = p.nLevels;
    const std::uint64_t radix = ((std::uint64_t{1} << n) - 1) - maxLevel;
    std::uint64_t power[64];
    power[0] = 1;
    for (int k = 1; k < 64; ++k) power[k] = power[k - 1] > kRunCap / radix ? kRunCap : power[k - 1] * radix;
    const unsigned shift = 64 - n;
    const std::uint8_t *const data = p.data;

    std::uint64_t bit = 0;
    std::uint64_t cells = 0;  // cells of the runs handed over
    std::uint64_t run = 0;    // cells of the run being read; 0 before the first level
    std::uint32_t level = 0;
    unsigned digit = 0;
    std::uint32_t x = 0;
    auto fail = [&](int code) {
        if (stop != nullptr) *stop = Grib2UnpackStop{(bit - n) / n, cells, x};
        return code;
    };
    // One number: 0 to go on, else a code. Inlined whatever the consumer:
    // a call per number costs more than the number.
    auto step = [&]() __attribute__((always_inline))->int {
        x = static_cast<std::uint32_t>((load64BigEndian(data + (bit >> 3)) << (bit & 7)) >> shift);
        bit += n;
        if (x <= maxLevel) {
            if (run != 0) {
                consumer.put(level, run);
                cells += run;
            }
            if (x > nLevels) return fail(GRIB2_BAD_LEVEL);
            if (cells == expected) return fail(GRIB2_TOO_MANY_CELLS);
            level = x;
            run = 1;
            digit = 0;
        } else {
            if (run == 0) return fail(GRIB2_STARTS_WITH_DIGIT);
            run += (x - maxLevel - 1) * power[digit];
            digit += digit < 63;
            if (run > expected - cells) return fail(GRIB2_TOO_MANY_CELLS);
        }
        return 0;
    };
    // Far from the end: every read is a number.
    while (bit + 16 <= totalBits)
        if (const int code = step()) return code;
    // In the last octet, bits after a complete field are padding.
    while (bit + n <= totalBits) {
        if (totalBits - bit < 8 && cells + run == expected) break;
        if (const int code = step()) return code;
    }
    if (run != 0) {
        consumer.put(level, run);
        cells += run;
    }
    if (cells != expected) {
        if (stop != nullptr) *stop = Grib2UnpackStop{bit / n, cells, 0};
        return GRIB2_TOO_FEW_CELLS;
    }
    return GRIB2_OK;
}

// Stores value into to[0..n); where room (cells that later runs will store)
// allows, a short run is stored 16 cells wide.
inline void fillCells(std::int16_t *to, std::uint64_t n, std::int16_t value, std::uint64_t room) {
    if (n >= kStoreCells) {
        for (std::uint64_t i = 0; i + kStoreCells < n; i += kStoreCells) store16(to + i, value);
        store16(to + n - kStoreCells, value);
    } else if (room >= kStoreCells) {
        store16(to, value);
    } else {
        for (std::uint64_t i = 0; i < n; ++i) to[i] = value;
    }
}

// Stores a whole grid whose rows lie one after another.
struct GridStore {
    const std::int16_t *values;
    std::int16_t *out;
    std::uint64_t total;
    std::uint64_t at = 0;
    void put(std::uint32_t level, std::uint64_t length) {
        fillCells(out + at, length, values[level], total - at);
        at += length;
    }
};

// Stores the cells of a window: runs before its first row and after its
// last are counted only; within its rows they are walked row by row.
struct WindowStore {
    const std::int16_t *values;
    std::int16_t *out;
    std::ptrdiff_t rowStride;
    std::uint64_t nx, rowBegin, rowEnd, colBegin, colEnd;
    std::uint64_t at = 0;            // cells of the runs so far
    std::uint64_t row = 0, col = 0;  // of `at`, once it is inside the window's rows
    bool inside = false;
    std::uint64_t first = 0, last = 0;  // the cells of the window's rows
    void put(std::uint32_t level, std::uint64_t length) {
        const std::uint64_t start = at;
        at += length;
        if (at > first && start < last) store(level, start, length);
    }
    // The run from cell start within the window's rows: its cells in the
    // window's columns stored, row by row. Apart from put, which most runs
    // leave at once.
    __attribute__((noinline)) void store(std::uint32_t level, std::uint64_t start, std::uint64_t length) {
        if (!inside) {
            const std::uint64_t from = start < first ? first : start;
            length = at - from;
            row = from / nx;
            col = from - row * nx;
            inside = true;
        }
        const std::int16_t value = values[level];
        while (length != 0 && row < rowEnd) {
            const std::uint64_t take = length < nx - col ? length : nx - col;
            const std::uint64_t a = col > colBegin ? col : colBegin;
            const std::uint64_t b = col + take < colEnd ? col + take : colEnd;
            if (a < b)
                fillCells(out + static_cast<std::ptrdiff_t>(row - rowBegin) * rowStride +
                              static_cast<std::ptrdiff_t>(a - colBegin),
                          b - a, value, colEnd - a);
            length -= take;
            col += take;
            if (col == nx) {
                col = 0;
                ++row;
            }
        }
    }
};

// Hands runs over in batches, split to fit 16-bit lengths.
struct RunsBatch {
    ReaderRunsFunction runs;
    void *context;
    static constexpr std::size_t kBatch = 512;
    std::uint8_t levels[kBatch];
    std::uint16_t lengths[kBatch];
    std::size_t count = 0;
    void push(std::uint32_t level, std::uint16_t length) {
        levels[count] = static_cast<std::uint8_t>(level);
        lengths[count] = length;
        if (++count == kBatch) flush();
    }
    void put(std::uint32_t level, std::uint64_t length) {
        for (; length > UINT16_MAX; length -= UINT16_MAX) push(level, UINT16_MAX);
        push(level, static_cast<std::uint16_t>(length));
    }
    void flush() {
        if (count != 0 && runs != nullptr) runs(context, levels, lengths, count);
        count = 0;
    }
};

// Counts only, for an empty window.
struct NoStore {
    void put(std::uint32_t, std::uint64_t) {}
};

}  // namespace

int grib2UnpackWindow(const Grib2Packing &packing, const std::int16_t *values, const ReaderWindow &window,
                      std::int16_t *out, std::ptrdiff_t rowStride, Grib2UnpackStop *stop) {
    if (window.rowCount <= 0 || window.colCount <= 0) {
        NoStore none;
        return unpack(packing, none, stop);
    }
    if (window.rowBegin == 0 && window.colBegin == 0 && window.rowCount == packing.ny &&
        window.colCount == packing.nx && (window.rowCount == 1 || rowStride == packing.nx)) {
        GridStore grid{values, out,
                       static_cast<std::uint64_t>(packing.nx) * static_cast<std::uint64_t>(packing.ny)};
        return unpack(packing, grid, stop);
    }
    WindowStore store{
        values,
        out,
        rowStride,
        static_cast<std::uint64_t>(packing.nx),
        static_cast<std::uint64_t>(window.rowBegin),
        static_cast<std::uint64_t>(window.rowBegin) + static_cast<std::uint64_t>(window.rowCount),
        static_cast<std::uint64_t>(window.colBegin),
        static_cast<std::uint64_t>(window.colBegin) + static_cast<std::uint64_t>(window.colCount)};
    store.first = store.rowBegin * store.nx;
    store.last = store.rowEnd * store.nx;
    return unpack(packing, store, stop);
}

int grib2UnpackRuns(const Grib2Packing &packing, ReaderRunsFunction runs, void *context,
                    Grib2UnpackStop *stop) {
    RunsBatch batch{runs, context, {}, {}, 0};
    const int code = unpack(packing, batch, stop);
    if (code == GRIB2_OK) batch.flush();
    return code;
}
