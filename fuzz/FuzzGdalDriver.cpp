// Opens arbitrary bytes through the GDAL driver RAP and reads its bands. The
// input is that of the reader's targets: two control bytes, then the file;
// control byte 0 picks the first band read. Checks the dataset against the
// reader's own record of the same bytes: size and band count, a refusal that
// names the reader's result (or, for parts on both sides of the Tokyo
// datum's end, the date), and every band read against the reader's decode
// of its part (negative cells as -1), whole, in a window and resampled.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Datum.h"
#include "FuzzSupport.h"
#include "Geometry.h"
#include "RapDriver.h"
#include "RapFile.h"
#include "cpl_conv.h"
#include "cpl_error.h"
#include "cpl_string.h"
#include "gdal.h"

namespace {

constexpr int kBandsRead = 4;
constexpr std::int64_t kMaxCellsRead = std::int64_t{1} << 20;

fuzzsupport::MemoryFile &rapFile() {
    static fuzzsupport::MemoryFile *file = [] {
        CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");  // no .aux.xml beside the input
        CPLSetErrorHandler(CPLQuietErrorHandler);
        GDALRegister_RAP();
        return new fuzzsupport::MemoryFile;
    }();
    return *file;
}

bool lastErrorNames(const char *words) { return std::strstr(CPLGetLastErrorMsg(), words) != nullptr; }

void checkBand(GDALDatasetH dataset, RapFileInfo &reference, int band) {
    const int nx = reference.nx, ny = reference.ny;
    const std::size_t cells = static_cast<std::size_t>(rapfCellCount(&reference));
    GDALRasterBandH handle = GDALGetRasterBand(dataset, band);
    FUZZ_CHECK(handle != nullptr);
    int hasNoData = 0;
    FUZZ_CHECK(GDALGetRasterNoDataValue(handle, &hasNoData) == -1.0 && hasNoData);
    // The description is the time stamp item, whatever the entry holds.
    const char *time = GDALGetMetadataItem(handle, "time", nullptr);
    FUZZ_CHECK(time != nullptr && std::strcmp(GDALGetDescription(handle), time) == 0);
    // The part's time on the time axis, where every part's stamp names a minute.
    const bool onTimeAxis = GDALGetMetadataItem(handle, "NETCDF_DIM_time", nullptr) != nullptr;
    FUZZ_CHECK(CSLCount(GDALGetMetadata(handle, nullptr)) == (onTimeAxis ? 4 : 3));
    FUZZ_CHECK(GDALGetRasterDataType(handle) == GDT_Int16);

    const int result = rapfGet(&reference, band - 1);
    // Before the part is decoded whole: a zoomed-out read (samples from one
    // pass over the part) and a window (decoded alone), each refused where
    // the full decode refuses the part.
    std::int16_t early[6];
    CPLErrorReset();
    const CPLErr sampled = GDALRasterIO(handle, GF_Read, 0, 0, nx, ny, early, 3, 2, GDT_Int16, 0, 0);
    FUZZ_CHECK((sampled == CE_None) == (result == RAPF_OK));
    const int wx = std::min(nx, 5), wy = std::min(ny, 4);
    std::vector<std::int16_t> earlyWindow(static_cast<std::size_t>(wx) * static_cast<std::size_t>(wy));
    const CPLErr windowed =
        GDALRasterIO(handle, GF_Read, nx - wx, 0, wx, wy, earlyWindow.data(), wx, wy, GDT_Int16, 0, 0);
    FUZZ_CHECK((windowed == CE_None) == (result == RAPF_OK));
    std::vector<std::int16_t> got(cells, 0x7ABC);
    CPLErrorReset();
    const CPLErr read = GDALRasterIO(handle, GF_Read, 0, 0, nx, ny, got.data(), nx, ny, GDT_Int16, 0, 0);
    if (result != RAPF_OK) {
        FUZZ_CHECK(read == CE_Failure);
        FUZZ_CHECK(lastErrorNames(rapfResultText(result)));
        return;
    }
    FUZZ_CHECK(read == CE_None);
    for (std::size_t i = 0; i < cells; ++i)
        FUZZ_CHECK(got[i] == std::max<std::int16_t>(reference.grid[i], -1));

    // A window (from the cache) and a resampled read (through the block).
    const int x0 = nx / 3, y0 = ny / 2, w = nx - x0, h = ny - y0;
    std::vector<std::int16_t> window(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    FUZZ_CHECK(GDALRasterIO(handle, GF_Read, x0, y0, w, h, window.data(), w, h, GDT_Int16, 0, 0) == CE_None);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            FUZZ_CHECK(window[static_cast<std::size_t>(y * w + x)] ==
                       got[static_cast<std::size_t>((y0 + y) * nx + x0 + x)]);
    std::int16_t corner[4];
    FUZZ_CHECK(GDALRasterIO(handle, GF_Read, 0, 0, nx, ny, corner, 2, 2, GDT_Int16, 0, 0) == CE_None);
    for (const std::int16_t cell : corner) FUZZ_CHECK(cell >= -1);
    // The early reads against the full decode: the samples as GDAL samples
    // the part now kept whole, the window as its cells.
    std::int16_t again[6];
    FUZZ_CHECK(GDALRasterIO(handle, GF_Read, 0, 0, nx, ny, again, 3, 2, GDT_Int16, 0, 0) == CE_None);
    FUZZ_CHECK(std::equal(early, early + 6, again));
    for (int y = 0; y < wy; ++y)
        for (int x = 0; x < wx; ++x)
            FUZZ_CHECK(earlyWindow[static_cast<std::size_t>(y * wx + x)] ==
                       got[static_cast<std::size_t>(y * nx + nx - wx + x)]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < fuzzsupport::kControlBytes) return 0;
    fuzzsupport::MemoryFile &file = rapFile();
    file.assign(data + fuzzsupport::kControlBytes, size - fuzzsupport::kControlBytes);

    int result = RAPF_OK;
    RapRecord reference = rapfOpenRecord(file.path(), &result);
    const char *const drivers[] = {"RAP", nullptr};
    CPLErrorReset();
    GDALDatasetH dataset =
        GDALOpenEx(file.path(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
    const bool isRap = size >= fuzzsupport::kControlBytes + 6 && std::memcmp(data + 2, "JMARAP", 6) == 0;
    if (!reference || reference->nx <= 0 || reference->ny <= 0) {
        // GRIB2 bytes are the GRIB2 reader's, fuzzed by its own target: here
        // they only must not crash the driver.
        const bool isGrib = size >= fuzzsupport::kControlBytes + 4 && std::memcmp(data + 2, "GRIB", 4) == 0;
        if (isGrib && dataset != nullptr) GDALClose(dataset);
        FUZZ_CHECK(isGrib || dataset == nullptr);
        if (!reference && isRap)
            FUZZ_CHECK(lastErrorNames(rapfResultText(result)) && lastErrorNames(file.path()));
        return 0;
    }
    // The datum rule refuses a file whose stamps lie on both sides of
    // 2003-06-01, naming the date.
    std::vector<ReaderTime> stamps;
    for (std::int32_t i = 0; i < reference->nDataParts; ++i)
        stamps.push_back(geometryTimeOf(reference->entries[i]));
    if (datumOfRapStamps(stamps.data(), stamps.size(), DatumChoice::kAuto).refused) {
        FUZZ_CHECK(dataset == nullptr && lastErrorNames(file.path()) && lastErrorNames("2003-06-01"));
        return 0;
    }
    FUZZ_CHECK(dataset != nullptr);
    FUZZ_CHECK(GDALGetRasterXSize(dataset) == reference->nx && GDALGetRasterYSize(dataset) == reference->ny);
    FUZZ_CHECK(GDALGetRasterCount(dataset) == reference->nDataParts);
    if (rapfCellCount(reference.get()) <= kMaxCellsRead) {
        const int count = GDALGetRasterCount(dataset);
        const int first = count > 0 ? data[0] % count : 0;
        for (int i = 0; i < std::min(count, kBandsRead); ++i)
            checkBand(dataset, *reference, (first + i) % count + 1);
    }
    GDALClose(dataset);
    return 0;
}
