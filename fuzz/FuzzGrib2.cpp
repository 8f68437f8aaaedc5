// Opens arbitrary bytes as a GRIB2 file and decodes every field listed:
// whole, as runs, in a window picked by the input's first byte and as
// scattered cells; all must agree (the same result, the same cells), and
// every result is one of the reader's codes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Grib2File.h"
#include "Reader.h"

namespace {

// Fields decoded per input, and the cells of a whole decode: beyond them a
// field is decoded only as runs and in a small window.
constexpr std::int32_t kMaxFields = 64;
constexpr std::uint64_t kMaxWholeCells = std::uint64_t{1} << 22;
constexpr std::int16_t kMarker = 0x7ABC;

struct RunsCheck {
    const ReaderPart *part;
    std::uint64_t cells;
    std::vector<std::uint8_t> levels;  // while cells fit kMaxWholeCells
    std::uint64_t handed = 0;
};

void checkRuns(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
               std::size_t count) {
    auto &check = *static_cast<RunsCheck *>(context);
    FUZZ_CHECK(count > 0);
    for (std::size_t k = 0; k < count; ++k) {
        FUZZ_CHECK(lengths[k] > 0);
        FUZZ_CHECK(levelIndexes[k] < check.part->nLevels);
        check.handed += lengths[k];
        FUZZ_CHECK(check.handed <= check.cells);
        if (check.cells <= kMaxWholeCells)
            check.levels.insert(check.levels.end(), lengths[k], levelIndexes[k]);
    }
}

bool decodeCode(int code) {
    return code == GRIB2_OK || (grib2ResultIsKnown(code) && code >= 320 && code < 400) ||
           code == GRIB2_NO_MEMORY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    ++data;
    --size;
    const Grib2IdentifyResult identity = grib2Identify(data, size);
    Grib2File *file = nullptr;
    const int opened = grib2Open(byteSourceFromMemory(data, size), MessageSink{}, &file);
    // A refused file says why with an opening code; a file whose one grid is
    // beyond the cell bound is refused with that bound's code.
    FUZZ_CHECK(grib2ResultIsKnown(opened) && opened >= 0 &&
               (opened < 310 || opened == GRIB2_TOO_MANY_GRID_CELLS));
    FUZZ_CHECK((opened == GRIB2_OK) == (file != nullptr));
    if (identity.identity == Grib2Identity::kNotGrib2) FUZZ_CHECK(opened == GRIB2_NOT_GRIB2);
    if (opened != GRIB2_OK) return 0;
    const std::int32_t count = grib2PartCount(file);
    FUZZ_CHECK(count > 0);
    for (std::int32_t index = 0; index < count && index < kMaxFields; ++index) {
        const ReaderPart &part = grib2Part(file, index);
        const ReaderGrid &grid = grib2Grid(file, index);
        FUZZ_CHECK(part.nLevels >= 0 && part.nLevels <= 256 && part.levels != nullptr);
        FUZZ_CHECK(part.nLevels == 0 || part.levels[0] == kReaderMissing);
        const std::uint64_t cells =
            grid.nx > 0 && grid.ny > 0 ? std::uint64_t(grid.nx) * std::uint64_t(grid.ny) : 0;

        RunsCheck runs{&part, cells, {}};
        const int asRuns = grib2DecodeRuns(file, index, checkRuns, &runs);
        FUZZ_CHECK(decodeCode(asRuns));
        if (asRuns == GRIB2_OK) FUZZ_CHECK(runs.handed == cells && cells > 0);

        if (cells != 0 && cells <= kMaxWholeCells) {
            std::vector<std::int16_t> whole(static_cast<std::size_t>(cells), kMarker);
            const int code = grib2DecodeWindow(file, index, {0, grid.ny, 0, grid.nx}, whole.data(), grid.nx);
            FUZZ_CHECK(code == asRuns);
            if (code == GRIB2_OK)
                for (std::size_t c = 0; c < whole.size(); ++c)
                    FUZZ_CHECK(whole[c] == part.levels[runs.levels[c]]);
            // As values of the quantity, made in place from the cells in the
            // second half of the values' memory: each its level's value.
            if (code == GRIB2_OK) {
                std::vector<float> values(whole.size());
                auto *inPlace = reinterpret_cast<std::int16_t *>(values.data()) + whole.size();
                std::memcpy(inPlace, whole.data(), whole.size() * sizeof(std::int16_t));
                readerCellValues(inPlace, whole.size(), part.decimalScale, ReaderValueRule{}, values.data());
                float valueOfLevel[256];
                for (std::int32_t k = 0; k < part.nLevels; ++k)
                    valueOfLevel[k] = readerCellValue(part.levels[k], part.decimalScale, ReaderValueRule{});
                for (std::size_t c = 0; c < values.size(); ++c) {
                    const float want = valueOfLevel[runs.levels[c]];
                    FUZZ_CHECK(values[c] == want || (values[c] != values[c] && want != want));
                }
            }
        }
        // A window from the control byte: its cells where the runs put them,
        // and nothing stored past it.
        if (cells != 0) {
            const std::int32_t row = static_cast<std::int32_t>(control % 7) % grid.ny;
            const std::int32_t col = static_cast<std::int32_t>(control / 7 % 5) % grid.nx;
            const std::int32_t rows = std::min<std::int32_t>(grid.ny - row, 1 + control % 3);
            const std::int32_t cols = std::min<std::int32_t>(grid.nx - col, 1 + control % 19);
            const std::ptrdiff_t stride = cols + 2;
            std::vector<std::int16_t> out(static_cast<std::size_t>(stride * rows), kMarker);
            const int code = grib2DecodeWindow(file, index, {row, rows, col, cols}, out.data(), stride);
            FUZZ_CHECK(code == asRuns);
            for (std::int32_t r = 0; r < rows; ++r)
                for (std::ptrdiff_t c = 0; c < stride; ++c) {
                    const std::int16_t got = out[static_cast<std::size_t>(r * stride + c)];
                    if (c >= cols) {
                        FUZZ_CHECK(got == kMarker);
                    } else if (code == GRIB2_OK && cells <= kMaxWholeCells) {
                        const std::uint64_t cell =
                            std::uint64_t(row + r) * std::uint64_t(grid.nx) + std::uint64_t(col + c);
                        FUZZ_CHECK(got == part.levels[runs.levels[cell]]);
                    }
                }
        }
        // Scattered cells as a series asks (a cell near the middle, the last
        // two): the runs' verdict, and the runs' cells. Their walk skips the
        // numbers of other cells in blocks, the runs' walk does not.
        if (cells >= 2) {
            const ReaderCellSpan spans[] = {{static_cast<std::int64_t>(cells / 2 + control % 3), 1},
                                            {static_cast<std::int64_t>(cells) - 2, 2}};
            std::int16_t out[4] = {kMarker, kMarker, kMarker, kMarker};
            const std::size_t count = spans[0].first < spans[1].first ? 2 : 1;
            const int code = grib2DecodeCells(file, index, spans + 2 - count, count, out);
            FUZZ_CHECK(code == asRuns);
            FUZZ_CHECK(out[3] == kMarker);
            if (code == GRIB2_OK && cells <= kMaxWholeCells) {
                std::size_t k = 0;
                for (std::size_t s = 2 - count; s < 2; ++s)
                    for (std::int64_t c = 0; c < spans[s].count; ++c)
                        FUZZ_CHECK(out[k++] ==
                                   part.levels[runs.levels[static_cast<std::size_t>(spans[s].first + c)]]);
            }
        }
    }
    grib2Close(file);
    return 0;
}
