// Opens arbitrary bytes through the reader seam and reads its grids and
// steps: every part in one grid, each step's parts ascending and in its
// grid, and each step decoded whole, in a window and as cells, under fail
// and mask; a window and cells agree with the whole decode, a refused step
// leaves every cell missing, and every result is one of the reader's codes.
#include <algorithm>
#include <vector>

#include "FuzzSupport.h"
#include "Reader.h"

namespace {

constexpr std::int32_t kMaxGrids = 4, kMaxSteps = 16;
constexpr std::int64_t kMaxWholeCells = std::int64_t{1} << 20;
constexpr std::int16_t kMarker = 0x7ABC;

bool knownCode(int code) { return code == 0 || std::string(readerResultText(code)) != "unknown result"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    ++data;
    --size;
    ReaderFile *file = nullptr;
    if (readerOpen(byteSourceFromMemory(data, size), MessageSink{}, &file) != 0) return 0;
    const std::int32_t grids = readerGridCount(file);
    FUZZ_CHECK(grids >= 1);
    for (std::int32_t k = 0; k < readerPartCount(file); ++k) {
        const std::int32_t g = readerPartGridIndex(file, k);
        FUZZ_CHECK(g >= 0 && g < grids);
        const ReaderWindow w = readerPartWindow(file, k);
        const ReaderGrid &grid = readerGridOf(file, g);
        FUZZ_CHECK(w.rowBegin >= 0 && w.colBegin >= 0 && std::int64_t{w.rowBegin} + w.rowCount <= grid.ny &&
                   std::int64_t{w.colBegin} + w.colCount <= grid.nx);
    }
    for (std::int32_t g = 0; g < grids && g < kMaxGrids; ++g) {
        const ReaderGrid &grid = readerGridOf(file, g);
        const std::int64_t cells = std::int64_t{grid.nx} * grid.ny;
        for (std::int32_t s = 0; s < readerStepCount(file, g) && s < kMaxSteps; ++s) {
            const ReaderStep &step = readerStep(file, g, s);
            FUZZ_CHECK(step.partCount > 0);
            for (std::int32_t k = 0; k < step.partCount; ++k) {
                FUZZ_CHECK(readerPartGridIndex(file, step.parts[k]) == g);
                FUZZ_CHECK(readerPartStepIndex(file, step.parts[k]) == s);
                if (k > 0) FUZZ_CHECK(step.parts[k] > step.parts[k - 1]);
            }
            if (cells <= 0 || cells > kMaxWholeCells) continue;
            for (bool mask : {false, true}) {
                ReaderStepDamage how;
                how.mask = mask;
                std::vector<std::int32_t> damaged(static_cast<std::size_t>(step.partCount));
                how.damaged = damaged.data();
                std::vector<std::int16_t> whole(static_cast<std::size_t>(cells), kMarker);
                const int code =
                    readerDecodeStepWindow(file, g, s, {0, grid.ny, 0, grid.nx}, whole.data(), grid.nx, &how);
                FUZZ_CHECK(knownCode(code));
                FUZZ_CHECK(how.damagedCount >= 0 && how.damagedCount <= step.partCount);
                for (std::int16_t c : whole) FUZZ_CHECK(c != kMarker && c >= kReaderMissing);
                if (code != 0)
                    for (std::int16_t c : whole) FUZZ_CHECK(c == kReaderMissing || mask);
                // A window picked by the control byte: where the whole read,
                // a window reads the same cells or is refused for a tile of it.
                const std::int32_t r0 = control % grid.ny, c0 = (control / 7) % grid.nx;
                const ReaderWindow w{r0, std::min(grid.ny - r0, 1 + control % 5), c0,
                                     std::min(grid.nx - c0, 1 + control % 9)};
                std::vector<std::int16_t> part(static_cast<std::size_t>(w.rowCount * w.colCount), kMarker);
                ReaderStepDamage again;
                again.mask = mask;
                const int windowCode = readerDecodeStepWindow(file, g, s, w, part.data(), w.colCount, &again);
                FUZZ_CHECK(knownCode(windowCode));
                if (code == 0 && windowCode == 0 && !mask)
                    for (std::int32_t r = 0; r < w.rowCount; ++r)
                        for (std::int32_t c = 0; c < w.colCount; ++c)
                            FUZZ_CHECK(
                                part[static_cast<std::size_t>(r * w.colCount + c)] ==
                                whole[static_cast<std::size_t>((w.rowBegin + r) * grid.nx + w.colBegin + c)]);
                if (code == 0 && !mask) FUZZ_CHECK(windowCode == 0);
                const ReaderCellSpan span{
                    std::int64_t{r0} * grid.nx + c0,
                    std::min<std::int64_t>(cells - (std::int64_t{r0} * grid.nx + c0), 3)};
                std::vector<std::int16_t> some(static_cast<std::size_t>(span.count), kMarker);
                const int cellsCode = readerDecodeStepCells(file, g, s, &span, 1, some.data());
                FUZZ_CHECK(knownCode(cellsCode));
                if (code == 0 && cellsCode == 0 && !mask)
                    for (std::int64_t k = 0; k < span.count; ++k)
                        FUZZ_CHECK(some[static_cast<std::size_t>(k)] ==
                                   whole[static_cast<std::size_t>(span.first + k)]);
            }
        }
    }
    readerClose(file);
    return 0;
}
