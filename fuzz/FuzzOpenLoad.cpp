// Opens arbitrary bytes as a RAP file, loads and decodes one time index taken
// from the input (whole and into runs), decodes a prefix of the grid and a few cells of it alone
// (each with the whole decode's verdict),
// and loads a second part into the same record. Checks the record's state
// after every result, and every decode against the RAP writer's reference
// decoder.
#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "RapFile.h"
#include "ReferenceDecoder.h"

namespace {

fuzzsupport::MemoryFile *rapFile;

// A marker that the grid is filled with before each decode, so that cells a
// decode does not store can be told apart.
constexpr std::int16_t kMarker = 0x7ABC;

// The reference decoder on the loaded stream: 0 or 101, and the cell count.
int referenceExpand(const RapFileInfo &info, std::int16_t *grid, std::uint64_t capacity, std::uint64_t limit,
                    std::uint64_t *described) {
    const rapw::ReferenceDecode r =
        rapw::decodeReference(info.compData, static_cast<std::size_t>(info.compSize),
                              {info.levels, info.levelReps}, grid, capacity, limit);
    *described = r.cells;
    return r.damaged ? int{RAPF_UNCOMP_INVALID_CODE} : int{RAPF_OK};
}

// The cells a decode can reach: a stream describes at most 257 per byte.
std::int64_t reachableCells(const RapFileInfo &info) {
    const std::int64_t cells = rapfCellCount(&info);
    const std::int64_t reach = 257 * std::int64_t{info.compSize} + 1;
    return cells < reach ? cells : reach;
}

void fillGrid(RapFileInfo &info) {
    for (std::int64_t c = 0, n = reachableCells(info); c < n; ++c) info.grid[c] = kMarker;
}

// What a run decode has handed over so far, against the reference's grid.
struct RunsCheck {
    const std::vector<std::int16_t> *want;
    const std::int16_t *levels;
    std::uint64_t cells;
};

void checkRuns(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
               std::size_t count) {
    auto &check = *static_cast<RunsCheck *>(context);
    FUZZ_CHECK(count > 0);
    for (std::size_t k = 0; k < count; ++k) {
        FUZZ_CHECK(lengths[k] > 0 && check.cells + lengths[k] <= check.want->size());
        const std::int16_t value = check.levels[levelIndexes[k]];
        for (std::uint16_t i = 0; i < lengths[k]; ++i) FUZZ_CHECK((*check.want)[check.cells++] == value);
    }
}

// Decodes the loaded stream whole, into runs, as a prefix and only at
// some cells (by each way of skipping codes), and compares the result and every reachable cell with the
// reference.
void checkDecodes(RapFileInfo &info, std::int64_t prefixCells, std::uint8_t sparseScale) {
    const std::int64_t reach = reachableCells(info);
    const auto n = static_cast<std::size_t>(reach);
    std::vector<std::int16_t> want(n, kMarker);

    fillGrid(info);
    const int decoded = rapfUnComp(&info);
    std::uint64_t cells = 0;
    int expected = referenceExpand(info, want.data(), n, UINT64_MAX, &cells);
    const std::int32_t size = static_cast<std::int32_t>(info.nx) * info.ny;
    if (expected == RAPF_OK && (size < 0 || cells != static_cast<std::uint64_t>(size)))
        expected = RAPF_UNCOMP_WRONG_SIZE;
    FUZZ_CHECK(decoded == expected);
    FUZZ_CHECK(n == 0 || std::memcmp(info.grid, want.data(), n * 2) == 0);
    // Every decode below reads the whole stream and gives this verdict.
    const int verdict = expected;

    // Into an array of exactly the grid's cells, as a whole grid is decoded
    // in place (a store past it is caught): the same verdict, and on success
    // the reference's cells with every missing level as -1. Only grids the
    // stream could fill: a larger one is refused by the checks above alone.
    if (rapfCellCount(&info) <= reach) {
        std::vector<std::int16_t> inPlace(static_cast<std::size_t>(rapfCellCount(&info)), kMarker);
        FUZZ_CHECK(rapfUnCompInto(&info, inPlace.data()) == expected);
        for (std::size_t c = 0; expected == RAPF_OK && c < n && c < inPlace.size(); ++c)
            FUZZ_CHECK(inPlace[c] == (want[c] < 0 ? -1 : want[c]));
        // As values, a level index's value for each cell: the same verdict
        // and, on success, each level value as its value (the level plus a
        // half, so that no value is a level by chance).
        float values[kMaxLevels];
        for (int k = 0; k < kMaxLevels; ++k) values[k] = info.levels[k] < 0 ? -1.0F : info.levels[k] + 0.5F;
        std::vector<float> asValues(inPlace.size(), -2.0F);
        FUZZ_CHECK(rapfUnCompValuesInto(&info, values, asValues.data()) == expected);
        for (std::size_t c = 0; expected == RAPF_OK && c < n && c < asValues.size(); ++c)
            FUZZ_CHECK(asValues[c] == (want[c] < 0 ? -1.0F : want[c] + 0.5F));
    }

    // Into runs: the same result, the reference's cells in order up to the
    // damage, the stream's early end or the grid's end, and no grid cell
    // written.
    RunsCheck runs{&want, info.levels, 0};
    fillGrid(info);
    FUZZ_CHECK(rapfUnCompRuns(&info, checkRuns, &runs) == expected);
    if (info.nx > 0 && info.ny > 0) {
        const std::uint64_t total = static_cast<std::uint64_t>(info.nx) * static_cast<std::uint64_t>(info.ny);
        FUZZ_CHECK(runs.cells == (cells < total ? cells : total));
        for (std::int64_t c = 0; c < reach; ++c) FUZZ_CHECK(info.grid[c] == kMarker);
    }

    // A prefix: the first cells, and no more than the codes that describe
    // them; the rest of the stream read for the verdict only.
    const std::int64_t total = rapfCellCount(&info);
    const std::uint64_t limit = static_cast<std::uint64_t>(prefixCells < total ? prefixCells : total);
    std::fill(want.begin(), want.end(), kMarker);
    fillGrid(info);
    FUZZ_CHECK(rapfUnCompPrefix(&info, prefixCells) == verdict);
    referenceExpand(info, want.data(), n, limit, &cells);
    FUZZ_CHECK(n == 0 || std::memcmp(info.grid, want.data(), n * 2) == 0);

    // Only some cells: points and a window up to a cell picked by the input,
    // anywhere in the reachable cells. The cells wanted are those of the
    // reference's prefix up to the last of them, the others keep the marker.
    const std::int64_t last = reach * (sparseScale + 1) / 257;
    const RapCellSpan spans[] = {{last / 4, 1}, {last / 3, last / 5 + 1}, {last / 2, 1}, {last - 1, 1}};
    std::vector<bool> wanted(n, false);
    std::uint64_t wantedEnd = 0;
    for (const RapCellSpan &span : spans)
        for (std::int64_t c = span.first < 0 ? 0 : span.first; c < span.first + span.count && c < reach;
             ++c) {
            wanted[static_cast<std::size_t>(c)] = true;
            wantedEnd = static_cast<std::uint64_t>(c) + 1;
        }
    std::fill(want.begin(), want.end(), kMarker);
    referenceExpand(info, want.data(), n, wantedEnd, &cells);
    // By every skip path this processor has.
    for (const RapSkipPath path :
         {RapSkipPath::kBytes, RapSkipPath::kSse2, RapSkipPath::kAvx2, RapSkipPath::kAvx512}) {
        if (!rapfSkipPathAvailable(path)) continue;
        fillGrid(info);
        FUZZ_CHECK(rapfUnCompCellsOver(&info, spans, sizeof spans / sizeof spans[0], path) == verdict);
        for (std::size_t c = 0; c < n; ++c) FUZZ_CHECK(info.grid[c] == (wanted[c] ? want[c] : kMarker));
    }
}

// After a load that returned 0 the record holds the part's stream as stored.
void checkLoaded(const RapFileInfo &info, std::int32_t index, const std::uint8_t *file, std::size_t size) {
    FUZZ_CHECK(info.compSize >= 1 && info.compSize <= kMaxCompSize);
    FUZZ_CHECK(info.compData != nullptr);
    const std::uint64_t offset = static_cast<std::uint32_t>(info.entries[index].partOffset);
    FUZZ_CHECK(offset + 4 + static_cast<std::uint64_t>(info.compSize) <= size);
    FUZZ_CHECK(std::memcmp(info.compData, file + offset + 4, static_cast<std::size_t>(info.compSize)) == 0);
}

// Loading returns 0 or one of the loader's codes (201 to 205).
void checkLoadResult(int code) {
    FUZZ_CHECK(code == RAPF_OK || (rapfResultIsKnown(code) && code > 200 && code < 300));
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
    // Opening returns one of its own codes; the file it was given exists.
    FUZZ_CHECK(rapfResultIsKnown(opened) && opened < 100 && opened != RAPF_OPEN_CANNOT_OPEN);
    FUZZ_CHECK((opened == RAPF_OK) == (info != nullptr));
    if (opened != RAPF_OK) return 0;

    FUZZ_CHECK(info->nDataParts >= 0 && static_cast<std::uint32_t>(info->nDataParts) <= kMaxDataParts);
    FUZZ_CHECK(info->nLevels >= 0 && info->nLevels <= kMaxLevels);
    FUZZ_CHECK(info->nLevelReps >= 0 && info->nLevelReps <= kMaxLevelReps);
    FUZZ_CHECK(info->compData == nullptr && info->compressMethod == 1);
    for (int i = info->nLevels; i < kMaxLevels; ++i) FUZZ_CHECK(info->levels[i] == 0);

    // The whole part: load without decoding, then decode.
    int code = rapfGet_noUnComp(info, index);
    checkLoadResult(code);
    if (code == RAPF_GET_BAD_INDEX) FUZZ_CHECK(index < 0 || index >= info->nDataParts);
    if (code == RAPF_GET_NO_MEMORY) FUZZ_CHECK(info->compData == nullptr);
    if (code == RAPF_OK) {
        checkLoaded(*info, index, file, fileSize);
        checkDecodes(*info, prefixCells, data[1]);
    }

    // A second load into the same record, of the next part, through rapfGet.
    code = rapfGet(info, index + 1);
    FUZZ_CHECK(code == RAPF_OK || (rapfResultIsKnown(code) && code > 100));
    if (code == RAPF_OK) checkLoaded(*info, index + 1, file, fileSize);

    FUZZ_CHECK(Close_RAP_File(info) == 0);
    return 0;
}
