/*
 * Walks the stream with a single position, turning each code into a level value and a length, then
 * storing or counting that many cells. Damage ends the walk and keeps the cells decoded so far.
 */
#include "ReferenceDecoder.h"

namespace rapw {

ReferenceDecode decodeReference(const std::uint8_t *stream, std::size_t size, CodeTables tables,
                                std::int16_t *grid, std::uint64_t capacity, std::uint64_t limit) {
    ReferenceDecode result;
    std::size_t pos = 0;
    auto damaged = [&] {
        result.damaged = true;
        result.bytesRead = pos;
        return result;
    };
    // The limit is tested between codes, so a code of 257 cells can carry the count up to 256 past
    // it.
    while (pos < size && result.cells < limit) {
        const std::uint8_t code = stream[pos++];
        std::int16_t value;
        std::uint64_t length;
        if (code < 0x80) {  // pattern
            value = tables.levels[tables.levelReps[code][0]];
            length = tables.levelReps[code][1] + 2u;
        } else if (code < 0xC0) {  // direct
            value = tables.levels[code - 0x80];
            length = 1;
        } else if (code < 0xE0) {  // run
            if (pos == size) return damaged();
            value = tables.levels[code - 0xC0];
            length = stream[pos++] + 2u;
        } else if (code == 0xFE) {  // escape
            if (pos == size) return damaged();
            value = tables.levels[stream[pos++]];
            length = 1;
        } else {
            // Reached by 0xE0 to 0xFD and 0xFF; pos is already past the code, so bytesRead
            // includes it.
            return damaged();
        }
        for (std::uint64_t k = 0; k < length; ++k, ++result.cells)
            if (result.cells < capacity) grid[result.cells] = value;
    }
    result.bytesRead = pos;
    return result;
}

}  // namespace rapw
