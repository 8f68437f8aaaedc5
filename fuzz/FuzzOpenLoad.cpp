// Opens arbitrary bytes as a RAP file, loads and decodes one time index taken
// from the input, decodes a prefix of the grid and loads a second part into
// the same record. Checks the record's state after every result.
#include <bitset>
#include <cstring>

#include "FuzzSupport.h"
#include "RapFile.h"

namespace {

fuzzsupport::MemoryFile *rapFile;

// Every stored cell holds a value of the level table (whose unused slots are 0).
void checkCellsAreLevels(const RapFileInfo &info, std::int64_t cells) {
    static std::bitset<65536> known;
    known.reset();
    for (int i = 0; i < kMaxLevels; ++i) known.set(static_cast<std::uint16_t>(info.levels[i]));
    for (std::int64_t c = 0; c < cells; ++c) FUZZ_CHECK(known.test(static_cast<std::uint16_t>(info.grid[c])));
}

// After a load that returned 0 the record holds the part's stream as stored.
void checkLoaded(const RapFileInfo &info, std::int32_t index, const std::uint8_t *file, std::size_t size) {
    FUZZ_CHECK(info.compSize >= 1 && info.compSize <= kMaxCompSize);
    FUZZ_CHECK(info.compData != nullptr);
    const std::uint64_t offset = static_cast<std::uint32_t>(info.entries[index].partOffset);
    FUZZ_CHECK(offset + 4 + static_cast<std::uint64_t>(info.compSize) <= size);
    FUZZ_CHECK(std::memcmp(info.compData, file + offset + 4, static_cast<std::size_t>(info.compSize)) == 0);
}

void checkLoadResult(int code) {
    FUZZ_CHECK(code == RAPF_OK || code == RAPF_GET_BAD_INDEX || code == RAPF_GET_BAD_SIZE ||
               code == RAPF_GET_NO_MEMORY || code == RAPF_GET_MISSING_PART);
}

// Prepares the grid so that a decode's stored cells can be told apart: the
// decoder never clears it, and cells it does not store keep the marker. A
// stream describes at most 257 cells per byte, so no more need marking.
void fillGrid(RapFileInfo &info, std::int16_t marker) {
    std::int64_t n = rapfCellCount(&info);
    const std::int64_t reach = 257 * std::int64_t{info.compSize} + 1;
    if (n > reach) n = reach;
    for (std::int64_t c = 0; c < n; ++c) info.grid[c] = marker;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    rapFile = new fuzzsupport::MemoryFile;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < fuzzsupport::kControlBytes) return 0;
    const std::int32_t index = fuzzsupport::timeIndexOf(data[0]);
    const std::int64_t prefixCells = std::int64_t{data[1]} * 37;
    const std::uint8_t *file = data + fuzzsupport::kControlBytes;
    const std::size_t fileSize = size - fuzzsupport::kControlBytes;
    rapFile->assign(file, fileSize);

    RapFileInfo *info = nullptr;
    const int opened = Open_RAP_File(rapFile->path(), &info);
    FUZZ_CHECK(opened == RAPF_OK || opened == RAPF_OPEN_BAD_MAGIC || opened == RAPF_OPEN_BAD_COUNT ||
               opened == RAPF_OPEN_NO_MEMORY_INDEX || opened == RAPF_OPEN_BAD_COMPRESS_METHOD ||
               opened == RAPF_OPEN_BAD_LEVELS || opened == RAPF_OPEN_BAD_LEVEL_REPS ||
               opened == RAPF_OPEN_NO_MEMORY_RECORD || opened == RAPF_OPEN_TRUNCATED);
    FUZZ_CHECK((opened == RAPF_OK) == (info != nullptr));
    if (opened != RAPF_OK) return 0;

    FUZZ_CHECK(info->nDataParts >= 0 && static_cast<std::uint32_t>(info->nDataParts) <= kMaxDataParts);
    FUZZ_CHECK(info->nLevels >= 0 && info->nLevels <= kMaxLevels);
    FUZZ_CHECK(info->nLevelReps >= 0 && info->nLevelReps <= kMaxLevelReps);
    FUZZ_CHECK(info->compData == nullptr && info->compressMethod == 1);
    for (int i = info->nLevels; i < kMaxLevels; ++i) FUZZ_CHECK(info->levels[i] == 0);
    const std::int64_t cells = rapfCellCount(info);

    // The whole part: load without decoding, then decode.
    int code = rapfGet_noUnComp(info, index);
    checkLoadResult(code);
    if (code == RAPF_GET_BAD_INDEX) FUZZ_CHECK(index < 0 || index >= info->nDataParts);
    if (code == RAPF_GET_NO_MEMORY) FUZZ_CHECK(info->compData == nullptr);
    if (code == RAPF_OK) {
        checkLoaded(*info, index, file, fileSize);
        // A marker that no level holds shows which cells a decode stored.
        fillGrid(*info, 0x7ABC);
        const int decoded = rapfUnComp(info);
        FUZZ_CHECK(decoded == RAPF_OK || decoded == RAPF_UNCOMP_INVALID_CODE ||
                   decoded == RAPF_UNCOMP_WRONG_SIZE);
        if (decoded == RAPF_OK) {
            bool markerIsLevel = false;
            for (int i = 0; i < kMaxLevels; ++i) markerIsLevel |= info->levels[i] == 0x7ABC;
            if (!markerIsLevel) checkCellsAreLevels(*info, cells);
        }
        // A prefix of the same stream decodes to the same first cells.
        std::int64_t want = prefixCells < cells ? prefixCells : cells;
        std::int16_t firstCells[256 * 37];
        if (decoded == RAPF_OK && want <= static_cast<std::int64_t>(sizeof firstCells / 2)) {
            std::memcpy(firstCells, info->grid, static_cast<std::size_t>(want) * 2);
            fillGrid(*info, 0x7ABC);
            FUZZ_CHECK(rapfUnCompPrefix(info, prefixCells) == RAPF_OK);
            FUZZ_CHECK(std::memcmp(firstCells, info->grid, static_cast<std::size_t>(want) * 2) == 0);
        } else {
            const int prefix = rapfUnCompPrefix(info, prefixCells);
            FUZZ_CHECK(prefix == RAPF_OK || prefix == RAPF_UNCOMP_INVALID_CODE ||
                       prefix == RAPF_UNCOMP_WRONG_SIZE);
        }
    }

    // A second load into the same record, of the next part, through rapfGet.
    code = rapfGet(info, index + 1);
    FUZZ_CHECK(code == RAPF_OK || code == RAPF_GET_BAD_INDEX || code == RAPF_GET_BAD_SIZE ||
               code == RAPF_GET_NO_MEMORY || code == RAPF_GET_MISSING_PART ||
               code == RAPF_UNCOMP_INVALID_CODE || code == RAPF_UNCOMP_WRONG_SIZE);
    if (code == RAPF_OK) checkLoaded(*info, index + 1, file, fileSize);

    FUZZ_CHECK(Close_RAP_File(info) == 0);
    return 0;
}
