// The level-code stream read back as the format defines it, one code and one
// cell at a time: the writer's view of the format, kept apart from the
// reader's decoder so that tests and fuzzing can hold that decoder to it.
#ifndef MIZOREL_REFERENCEDECODER_H
#define MIZOREL_REFERENCEDECODER_H

#include <cstddef>
#include <cstdint>

namespace rapw {

// The tables a stream's codes index: 256 levels and 128 repetition entries
// (level index, run length less 2), as a reader holds them.
struct CodeTables {
    const std::int16_t *levels;
    const std::uint8_t (*levelReps)[2];
};

struct ReferenceDecode {
    std::uint64_t cells = 0;    // cells described by the codes read
    bool damaged = false;       // met an invalid code, or a code that lacks its second byte
    std::size_t bytesRead = 0;  // through the damaged code when damaged
};

// Decodes stream[0..size): the cells described are stored into
// grid[0..capacity) while the cell count is below capacity, and only counted
// past it. Stops at the stream's end, at damage, or after the code that
// brings the cell count to `limit` or beyond.
ReferenceDecode decodeReference(const std::uint8_t *stream, std::size_t size, CodeTables tables,
                                std::int16_t *grid, std::uint64_t capacity, std::uint64_t limit = UINT64_MAX);

}  // namespace rapw

#endif
