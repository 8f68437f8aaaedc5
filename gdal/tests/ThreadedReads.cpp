// Reads the bands of one RAP dataset from several threads at once, in
// different orders, whole and in windows, with more parts than the cache of
// decoded parts holds, and checks every cell against a single-threaded read.
//   gdal_rap_threaded_reads SCRATCH_DIR
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "RainField.h"
#include "RapDriver.h"
#include "RapWriter.h"
#include "cpl_conv.h"
#include "gdal.h"

namespace {

constexpr int kParts = 24;
constexpr int kThreads = 6;
// Parts of 1600 x 1200 cells (3.8 MB decoded): the cache holds 17 of them.
constexpr std::int16_t kColumns = 1600, kRows = 1200;

using Cells = std::vector<std::int16_t>;

bool readBand(GDALDatasetH dataset, int band, int x0, int y0, int w, int h, Cells *out) {
    out->assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    return GDALRasterIO(GDALGetRasterBand(dataset, band), GF_Read, x0, y0, w, h, out->data(), w, h, GDT_Int16,
                        0, 0) == CE_None;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gdal_rap_threaded_reads SCRATCH_DIR\n");
        return 2;
    }
    rainfield::FieldShape shape;
    shape.nx = kColumns;
    shape.ny = kRows;
    const std::string path = std::string(argv[1]) + "/threaded.rap";
    if (!rapw::writeFile(path, rapw::buildRap(rainfield::rainLayout(shape, kParts)))) return 1;

    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
    GDALRegister_RAP();
    const char *const drivers[] = {"RAP", nullptr};
    GDALDatasetH dataset =
        GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
    if (dataset == nullptr) return 1;

    std::vector<Cells> expected(kParts);
    for (int band = 1; band <= kParts; ++band)
        if (!readBand(dataset, band, 0, 0, kColumns, kRows, &expected[static_cast<std::size_t>(band - 1)]))
            return 1;

    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Cells got;
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < kParts; ++i) {
                    const int band =
                        (i * (2 * t + 1) + t + round) % kParts + 1;  // an order of each thread's own
                    const Cells &want = expected[static_cast<std::size_t>(band - 1)];
                    const int y0 = (t * 97 + i * 31) % kRows, h = std::min(kRows - y0, 150);
                    const bool whole = (i + t) % 2 == 0;
                    if (whole ? !readBand(dataset, band, 0, 0, kColumns, kRows, &got)
                              : !readBand(dataset, band, 0, y0, kColumns, h, &got)) {
                        ++failures[static_cast<std::size_t>(t)];
                        continue;
                    }
                    const std::size_t offset = whole ? 0 : static_cast<std::size_t>(y0) * kColumns;
                    for (std::size_t c = 0; c < got.size(); ++c)
                        if (got[c] != want[offset + c]) {
                            ++failures[static_cast<std::size_t>(t)];
                            break;
                        }
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    GDALClose(dataset);
    std::remove(path.c_str());
    int failed = 0;
    for (const int f : failures) failed += f;
    std::printf("%d threads, %d parts: %d failed reads\n", kThreads, kParts, failed);
    return failed == 0 ? 0 : 1;
}
