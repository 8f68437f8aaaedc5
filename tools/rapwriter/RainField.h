// A synthetic but realistic rain field on the JMA 1 km grid (or a scaled-down
// grid), encoded with the project's RAP writer: the workload of the benchmarks
// and of the front ends' tests.
#ifndef MIZOREL_RAINFIELD_H
#define MIZOREL_RAINFIELD_H

#include <cstdint>
#include <string>
#include <vector>

#include "RapWriter.h"

namespace rainfield {

// The JMA 1 km grid: 2560 columns, 3360 rows, and its geometry.
constexpr std::int16_t kJmaColumns = 2560;
constexpr std::int16_t kJmaRows = 3360;
constexpr std::int32_t kJmaLat0 = 47995833;
constexpr std::int32_t kJmaLon0 = 118006250;
constexpr std::int32_t kJmaDLon = 12500;
constexpr std::int32_t kJmaDLat = 8333;

struct FieldShape {
    std::int16_t nx = kJmaColumns;
    std::int16_t ny = kJmaRows;
    double wetFraction = 0.13;  // of all cells of the grid
};

// The level table: dry, 30 rainfall values and "no observation".
const std::vector<std::int16_t> &rainLevels();
// Level indexes of the table above.
constexpr std::uint8_t kDryLevel = 0;
constexpr std::uint8_t kNoObservationLevel = 31;
// Repetition entries for the common runs: dry, no observation, light rain.
const std::vector<rapw::LevelRep> &rainLevelReps();

// Level indexes of the field at half-hour step `step` (0 for the first),
// row-major, nx * ny of them.
std::vector<std::uint8_t> rainField(const FieldShape &shape, int step);

// Encodes a field as a level-code stream with all four code kinds: pattern,
// run and direct codes from the RAP writer, and escape codes for isolated
// cells of the heaviest levels.
rapw::Bytes encodeRainField(const std::vector<std::uint8_t> &field);

struct StreamStats {
    std::uint64_t cells = 0;
    std::uint64_t wetCells = 0;
    std::uint64_t codes = 0;
    std::uint64_t patternCodes = 0, directCodes = 0, runCodes = 0, escapeCodes = 0;
    std::uint64_t bytes = 0;
    std::uint64_t valueRuns = 0;  // maximal runs of equal cells, across row ends
};
// Counts what a stream holds; the wet cells are those of a rain level.
StreamStats streamStats(const rapw::Bytes &stream, const std::vector<rapw::LevelRep> &reps);

// A RAP file layout of the rain field with `parts` half-hourly parts from
// 2015-07-01 00:00 (parts up to 48 make one day).
rapw::RapLayout rainLayout(const FieldShape &shape, int parts, std::vector<StreamStats> *stats = nullptr);

}  // namespace rainfield

#endif
