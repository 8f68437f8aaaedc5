// Opens arbitrary bytes as a RAP file, loads and decodes one time index taken
// from the input (whole and in bands of rows), decodes a prefix of the grid and a few cells of it alone,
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

// What a banded decode has handed over so far, against the reference's grid.
struct BandCheck {
    const std::vector<std::int16_t> *want;
    std::uint64_t rows;
    std::uint64_t nextRow;
};

void checkBand(void *context, const RapFileInfo &info, std::int32_t rowBegin, std::int32_t rowCount) {
    auto &check = *static_cast<BandCheck *>(context);
    const auto nx = static_cast<std::uint64_t>(info.nx);
    FUZZ_CHECK(static_cast<std::uint64_t>(rowBegin) == check.nextRow && rowCount > 0);
    FUZZ_CHECK(static_cast<std::uint64_t>(rowCount) == check.rows || rowBegin + rowCount == info.ny);
    const std::uint64_t n = static_cast<std::uint64_t>(rowCount) * nx;
    FUZZ_CHECK(rowBegin * nx + n <= check.want->size());
    FUZZ_CHECK(std::memcmp(info.grid, check.want->data() + rowBegin * nx, n * 2) == 0);
    check.nextRow += static_cast<std::uint64_t>(rowCount);
}

// Decodes the loaded stream whole, in bands of rows, as a prefix and only at
// some cells, and compares the result and every reachable cell with the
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

    // In bands of a few rows: the same result, each band handed over the
    // reference's cells, in order, every band that the stream describes in
    // full and no other, and nothing written past the first band.
    BandCheck bands{&want, std::uint64_t{1} + sparseScale % 5, 0};
    fillGrid(info);
    const int banded = rapfUnCompBands(&info, static_cast<std::int32_t>(bands.rows), checkBand, &bands);
    FUZZ_CHECK(banded == expected);
    if (info.nx > 0 && info.ny > 0) {
        const auto nx = static_cast<std::uint64_t>(info.nx), ny = static_cast<std::uint64_t>(info.ny);
        const std::uint64_t rows = bands.rows < ny ? bands.rows : ny;
        const std::uint64_t describedRows = (cells < nx * ny ? cells : nx * ny) / nx;
        const std::uint64_t wholeBands = describedRows == ny ? ny : describedRows / rows * rows;
        FUZZ_CHECK(bands.nextRow == wholeBands);
        for (std::uint64_t c = rows * nx; c < static_cast<std::uint64_t>(reach); ++c)
            FUZZ_CHECK(info.grid[c] == kMarker);
    }

    // A prefix: the first cells, and no more than the codes that describe them.
    const std::int64_t total = rapfCellCount(&info);
    const std::uint64_t limit = static_cast<std::uint64_t>(prefixCells < total ? prefixCells : total);
    std::fill(want.begin(), want.end(), kMarker);
    fillGrid(info);
    const int prefix = rapfUnCompPrefix(&info, prefixCells);
    expected = referenceExpand(info, want.data(), n, limit, &cells);
    if (expected == RAPF_OK && cells < limit) expected = RAPF_UNCOMP_WRONG_SIZE;
    FUZZ_CHECK(prefix == expected);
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
    fillGrid(info);
    const int sparse = rapfUnCompCells(&info, spans, sizeof spans / sizeof spans[0]);
    expected = referenceExpand(info, want.data(), n, wantedEnd, &cells);
    if (expected == RAPF_OK && cells < wantedEnd) expected = RAPF_UNCOMP_WRONG_SIZE;
    FUZZ_CHECK(sparse == expected);
    for (std::size_t c = 0; c < n; ++c) FUZZ_CHECK(info.grid[c] == (wanted[c] ? want[c] : kMarker));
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
