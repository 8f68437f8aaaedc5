// The template 5.200 decoder behind Grib2File: a field's packed numbers
// expanded into cells of a window, or into runs of level indexes.
#ifndef MIZOREL_GRIB2UNPACK_H
#define MIZOREL_GRIB2UNPACK_H

#include <cstddef>
#include <cstdint>

#include "Reader.h"

// Bytes the decoder may read past the packed data: the caller's buffer holds
// that many more, zeroed.
constexpr std::size_t kGrib2UnpackPadding = 8;
// The largest grid the decoder takes: run lengths are summed below 2^48
// without overflow.
constexpr std::uint64_t kGrib2MaxCells = std::uint64_t{1} << 46;

struct Grib2Packing {
    const std::uint8_t *data;  // the packed numbers, kGrib2UnpackPadding zero bytes after them
    std::size_t bytes;         // without the padding
    unsigned bits;             // n, 1 to 16
    std::uint32_t maxLevel;    // V, below 2^n - 1
    std::uint32_t nLevels;     // M, at most 255
    std::int64_t nx, ny;       // the grid, nx * ny <= kGrib2MaxCells
};

// Where a decode stopped on damage, for its message.
struct Grib2UnpackStop {
    std::uint64_t number = 0;  // index of the number at fault
    std::uint64_t cells = 0;   // cells described before it
    std::uint32_t value = 0;   // that number
};

// How the decoder walks over numbers whose cells its caller does not want:
// number by number (kScalar), or 64 numbers of up to 8 bits at a time
// counted through bit masks, in plain C++ (kBlocks) or with SSE2 (kSse2),
// long stretches of 8-bit numbers 1,024 at a time with SSE2 or AVX2 (kAvx2).
// Every path gives the same cells, verdicts and stops; the calls below take
// the fastest this build and processor have unless told.
enum class Grib2UnpackPath { kScalar, kBlocks, kSse2, kAvx2 };
bool grib2UnpackPathAvailable(Grib2UnpackPath path);
Grib2UnpackPath grib2FastestUnpackPath();

// Decodes the whole field and stores the cells of window (inside the grid)
// as values[level]: 0 or one of the stream codes of Grib2File.h.
int grib2UnpackWindow(const Grib2Packing &packing, const std::int16_t *values, const ReaderWindow &window,
                      std::int16_t *out, std::ptrdiff_t rowStride, Grib2UnpackStop *stop,
                      Grib2UnpackPath path = grib2FastestUnpackPath());
// Decodes the whole field and stores the cells of spans (inside the grid,
// ascending by their first cell, overlapping allowed) one span after
// another into out, as values[level].
int grib2UnpackCells(const Grib2Packing &packing, const std::int16_t *values, const ReaderCellSpan *spans,
                     std::size_t count, std::int16_t *out, Grib2UnpackStop *stop,
                     Grib2UnpackPath path = grib2FastestUnpackPath());
// Decodes the whole field into runs of level indexes (at most 65535 cells
// each), cut at the grid's end.
int grib2UnpackRuns(const Grib2Packing &packing, ReaderRunsFunction runs, void *context,
                    Grib2UnpackStop *stop);

#endif
