// Reads the bands of one RAP dataset from many threads at once, in different
// orders: whole bands, windows, resampled reads (nearest, bilinear, average,
// a buffer smaller or larger than the window), reads of several bands through
// the dataset, and downsampled reads that GDAL takes from external
// overviews; with more parts than the cache of decoded parts holds. Every
// read is checked against the same read made by one thread beforehand.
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
constexpr int kThreads = 16;
constexpr int kRounds = 1;
// Parts of 1600 x 1200 cells (3.8 MB decoded): the cache holds 17 of them.
constexpr std::int16_t kColumns = 1600, kRows = 1200;

struct ReadKind {
    const char *name;
    int x0, y0, width, height;  // the window
    int bufWidth, bufHeight;
    GDALRIOResampleAlg resampling;
    int bands;  // 1: one band's RasterIO; more: the dataset's, of that many bands
};

const ReadKind kReads[] = {
    {"whole band", 0, 0, kColumns, kRows, kColumns, kRows, GRIORA_NearestNeighbour, 1},
    {"window", 301, 517, 640, 150, 640, 150, GRIORA_NearestNeighbour, 1},
    {"nearest, a third", 0, 0, kColumns, kRows, 533, 400, GRIORA_NearestNeighbour, 1},
    {"bilinear, 0.7", 100, 50, 1000, 700, 700, 490, GRIORA_Bilinear, 1},
    {"average, a quarter", 0, 0, kColumns, kRows, 400, 300, GRIORA_Average, 1},
    {"average window, a fifth", 250, 125, 1000, 1000, 200, 200, GRIORA_Average, 1},
    {"cubic, twice", 800, 600, 200, 150, 400, 300, GRIORA_Cubic, 1},
    {"dataset, three bands, bilinear half", 0, 0, kColumns, kRows, 800, 600, GRIORA_Bilinear, 3},
    {"dataset, two bands, window", 40, 900, 1500, 300, 1500, 300, GRIORA_NearestNeighbour, 2},
};
constexpr int kReadKinds = static_cast<int>(sizeof kReads / sizeof kReads[0]);

using Cells = std::vector<std::int16_t>;

bool read(GDALDatasetH dataset, int band, const ReadKind &kind, Cells *out) {
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    extra.eResampleAlg = kind.resampling;
    const std::size_t bandCells =
        static_cast<std::size_t>(kind.bufWidth) * static_cast<std::size_t>(kind.bufHeight);
    out->assign(bandCells * static_cast<std::size_t>(kind.bands), 0x7ABC);
    if (kind.bands == 1)
        return GDALRasterIOEx(GDALGetRasterBand(dataset, band), GF_Read, kind.x0, kind.y0, kind.width,
                              kind.height, out->data(), kind.bufWidth, kind.bufHeight, GDT_Int16, 0, 0,
                              &extra) == CE_None;
    std::vector<int> bands;
    for (int b = 0; b < kind.bands; ++b) bands.push_back((band - 1 + b) % kParts + 1);
    return GDALDatasetRasterIOEx(dataset, GF_Read, kind.x0, kind.y0, kind.width, kind.height, out->data(),
                                 kind.bufWidth, kind.bufHeight, GDT_Int16, kind.bands, bands.data(), 0, 0, 0,
                                 &extra) == CE_None;
}

GDALDatasetH openRap(const std::string &path) {
    const char *const drivers[] = {"RAP", nullptr};
    return GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
}

// Reads of every kind from kThreads threads on one dataset of the file at
// path; true when all were right.
bool readConcurrently(const std::string &path, const char *label) {
    GDALDatasetH dataset = openRap(path);
    if (dataset == nullptr) return false;

    // expected[kind][band - 1], read by this thread alone.
    std::vector<std::vector<Cells>> expected(kReadKinds, std::vector<Cells>(kParts));
    for (int k = 0; k < kReadKinds; ++k)
        for (int band = 1; band <= kParts; ++band)
            if (!read(dataset, band, kReads[k],
                      &expected[static_cast<std::size_t>(k)][static_cast<std::size_t>(band - 1)])) {
                std::fprintf(stderr, "%s: single-threaded read \"%s\" of band %d failed\n", label,
                             kReads[k].name, band);
                GDALClose(dataset);
                return false;
            }

    std::vector<std::vector<int>> wrong(kThreads, std::vector<int>(kReadKinds, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Cells got;
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kParts; ++i) {
                    const int band =
                        (i * (2 * t + 1) + t + round) % kParts + 1;  // an order of each thread's own
                    const int k = (i + t * 5 + round) % kReadKinds;
                    const bool right =
                        read(dataset, band, kReads[k], &got) &&
                        got == expected[static_cast<std::size_t>(k)][static_cast<std::size_t>(band - 1)];
                    if (!right) ++wrong[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)];
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    GDALClose(dataset);

    int failed = 0;
    for (int k = 0; k < kReadKinds; ++k) {
        int count = 0;
        for (const auto &perThread : wrong) count += perThread[static_cast<std::size_t>(k)];
        if (count > 0) std::printf("%s: %d wrong or failed reads \"%s\"\n", label, count, kReads[k].name);
        failed += count;
    }
    std::printf("%s: %d threads, %d reads, %d wrong or failed\n", label, kThreads,
                kThreads * kRounds * kParts, failed);
    return failed == 0;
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
    const rapw::Bytes file = rapw::buildRap(rainfield::rainLayout(shape, kParts));
    const std::string plain = std::string(argv[1]) + "/threaded.rap";
    const std::string withOverviews = std::string(argv[1]) + "/threaded_ovr.rap";
    if (!rapw::writeFile(plain, file) || !rapw::writeFile(withOverviews, file)) return 1;

    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
    // A block cache of a few parts' blocks, so that the threads' reads evict
    // each other's blocks as they would on a full-size grid.
    CPLSetConfigOption("GDAL_CACHEMAX", "16");
    GDALRegister_RAP();
    GDALAllRegister();  // GTiff, for the overviews

    // External overviews (.ovr) at 1/2 and 1/4: the reads of a quarter or
    // less are taken from them.
    std::remove((withOverviews + ".ovr").c_str());
    GDALDatasetH forOverviews = openRap(withOverviews);
    const int levels[] = {2, 4};
    const bool built = forOverviews != nullptr && GDALBuildOverviews(forOverviews, "AVERAGE", 2, levels, 0,
                                                                     nullptr, nullptr, nullptr) == CE_None;
    if (forOverviews != nullptr) GDALClose(forOverviews);
    if (!built) {
        std::fprintf(stderr, "cannot build the overviews of %s\n", withOverviews.c_str());
        return 1;
    }

    const bool plainRight = readConcurrently(plain, "without overviews");
    const bool overviewsRight = readConcurrently(withOverviews, "with external overviews");
    std::remove(plain.c_str());
    std::remove(withOverviews.c_str());
    std::remove((withOverviews + ".ovr").c_str());
    return plainRight && overviewsRight ? 0 : 1;
}
