// The project's own RAP file writer, for fixtures, the sample and benchmarks.
// It writes every field of the layout in either byte order, and has knobs for
// malformed files: any stored count, size or offset, any head bytes, and
// truncation (resize the bytes it returns).
#ifndef MIZOREL_RAPWRITER_H
#define MIZOREL_RAPWRITER_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rapw {

using Bytes = std::vector<std::uint8_t>;
using LevelRep = std::array<std::uint8_t, 2>;  // level index, run length less 2

struct PartLayout {
    std::uint16_t year = 2015;
    std::uint8_t month = 7, day = 1, hour = 0, minute = 0;
    std::uint16_t attribute = 0;
    std::array<std::uint8_t, 8> entryReserved{};  // bytes 8 to 15 of the entry
    Bytes stream;                                 // the level-code stream
    std::optional<std::int32_t> compSize;         // stored size; default stream.size()
    std::array<std::uint8_t, 8> tailBytes{};
    std::int32_t tailValue = 0;
    std::optional<std::uint32_t> offset;  // stored partOffset; default where it is written
};

struct RapLayout {
    bool bigEndian = false;
    std::array<std::uint8_t, 80> head = defaultHead();
    std::optional<std::uint32_t> nDataParts;                // stored count; default parts.size()
    std::optional<std::array<std::uint8_t, 4>> countBytes;  // the count's bytes exactly as stored
    // GridInfo, every field.
    std::array<std::uint8_t, 2> gridBytes0{};
    std::uint16_t gridWord2 = 0;
    std::int32_t lat0 = 36000000, lon0 = 139000000, dLon = 12500, dLat = 8333;
    std::int16_t nx = 0, ny = 0;
    std::array<std::uint8_t, 16> gridBytes24{};
    std::uint16_t compressMethod = 1;
    std::vector<std::int16_t> levels;
    std::optional<std::int16_t> nLevels;  // stored count; default levels.size()
    std::vector<LevelRep> levelReps;
    std::optional<std::int16_t> nLevelReps;  // stored count; default levelReps.size()
    Bytes gapAfterHead;                      // bytes between the head and the first part
    std::vector<PartLayout> parts;

    static std::array<std::uint8_t, 80> defaultHead();
};

// The whole file.
Bytes buildRap(const RapLayout &layout);
// Offset where the head ends (the first byte after the repetition table).
std::size_t headBytes(const RapLayout &layout);
// Offset of part i's compSize in buildRap's output.
std::size_t partOffset(const RapLayout &layout, std::size_t i);

bool writeFile(const std::string &path, const Bytes &bytes);
Bytes readFile(const std::string &path);

// Encodes a grid of level indexes as a level-code stream: patterns from reps
// where a run matches one, run codes for levels 0 to 31, direct codes for
// levels 0 to 63 and escape codes for the rest.
struct EncodeOptions {
    bool usePatterns = true;
    bool useRunCodes = true;
};
Bytes encodeLevelIndexes(const std::vector<std::uint8_t> &indexes, const std::vector<LevelRep> &reps,
                         EncodeOptions options = {});

}  // namespace rapw

#endif
