// The RAP raster driver. A dataset holds one open record of the reader; each
// band is one data part, decoded by the reader on first use and kept in a
// small cache of decoded parts, so that however GDAL asks for a band's cells
// (rows, blocks, windows, resampled or overview reads) its part is decoded
// once while it stays in the cache.
#include "RapDriver.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "Geometry.h"
#include "RapFile.h"
#include "cpl_error.h"
#include "cpl_string.h"
#include "gdal_pam.h"
#include "gdal_priv.h"
#include "ogr_spatialref.h"

namespace {

constexpr const char *kDriverName = "RAP";
constexpr const char *kMagic = "JMARAP";
constexpr std::size_t kMagicSize = 6;
// A negative cell means "no value" whatever its size; the grid CSV writes
// every one as -1, and so do the bands.
constexpr std::int16_t kNoDataCell = -1;

// Metadata item names: dataset, then band.
constexpr const char *kItemPartCount = "RAP_DATA_PART_COUNT";
constexpr const char *kItemByteOrder = "RAP_BYTE_ORDER";
constexpr const char *kItemCompressMethod = "RAP_COMPRESS_METHOD";
constexpr const char *kItemLevelCount = "RAP_LEVEL_COUNT";
constexpr const char *kItemLevels = "RAP_LEVELS";
constexpr const char *kItemLevelRepCount = "RAP_LEVEL_REPETITION_COUNT";
constexpr const char *kItemPartIndex = "RAP_PART_INDEX";
constexpr const char *kItemTime = "RAP_TIME";
constexpr const char *kItemPartAttribute = "RAP_PART_ATTRIBUTE";

// The decoded cells of one data part, negative cells already made -1.
using PartCells = std::shared_ptr<const std::int16_t[]>;

struct CachedPart {
    std::int32_t index;
    PartCells cells;
};

bool isDefaultDomain(const char *domain) { return domain == nullptr || domain[0] == '\0'; }

class RapDataset final : public GDALPamDataset {
  public:
    RapDataset(RapRecord record, std::string path);

    static int Identify(GDALOpenInfo *openInfo);
    static GDALDataset *Open(GDALOpenInfo *openInfo);

    CPLErr GetGeoTransform(double *transform) override;
    const OGRSpatialReference *GetSpatialRef() const override;

    const RapFileInfo &info() const { return *record_; }
    std::size_t cellCount() const { return static_cast<std::size_t>(rapfCellCount(record_.get())); }
    // The cells of part `index`, decoded now or found in the cache; null
    // after a CPLError when the part cannot be loaded or decoded.
    PartCells partCells(std::int32_t index);

  private:
    PartCells decodeLocked(std::int32_t index);

    RapRecord record_;
    std::string path_;
    OGRSpatialReference srs_;
    std::mutex mutex_;              // the record (its stream, grid and file) and the cache
    std::list<CachedPart> cached_;  // the most recently used first
    std::size_t cachedBytes_ = 0;
};

class RapRasterBand final : public GDALPamRasterBand {
  public:
    RapRasterBand(RapDataset *dataset, int bandNumber);

    CPLErr IReadBlock(int blockX, int blockY, void *image) override;
    CPLErr IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void *data, int bufXSize,
                     int bufYSize, GDALDataType bufType, GSpacing pixelSpace, GSpacing lineSpace,
                     GDALRasterIOExtraArg *extraArg) override;
    double GetNoDataValue(int *success = nullptr) override;

    // The description and the metadata items of a band are made when first
    // asked for: a file of many parts opens without making them all.
    const char *GetDescription() const override;
    char **GetMetadataDomainList() override;
    char **GetMetadata(const char *domain = "") override;
    const char *GetMetadataItem(const char *name, const char *domain = "") override;

  private:
    RapDataset *rapDataset() const { return static_cast<RapDataset *>(poDS); }
    std::int32_t partIndex() const { return nBand - 1; }
    void describe() const;

    mutable std::once_flag described_;
};

// ---- dataset ----

RapDataset::RapDataset(RapRecord record, std::string path)
    : record_(std::move(record)), path_(std::move(path)) {
    nRasterXSize = record_->nx;
    nRasterYSize = record_->ny;
    eAccess = GA_ReadOnly;
    // The file names no datum: its coordinates are taken as WGS 84, longitude
    // first as the geotransform has them.
    srs_.importFromEPSG(4326);
    srs_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
}

int RapDataset::Identify(GDALOpenInfo *openInfo) {
    // The head's first bytes are never byte-reversed: one test for both orders.
    return openInfo->nHeaderBytes >= static_cast<int>(kMagicSize) && openInfo->pabyHeader != nullptr &&
           std::memcmp(openInfo->pabyHeader, kMagic, kMagicSize) == 0;
}

GDALDataset *RapDataset::Open(GDALOpenInfo *openInfo) {
    if (!Identify(openInfo)) return nullptr;
    const char *path = openInfo->pszFilename;
    if (openInfo->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "RAP files are read-only: the RAP driver cannot open %s for update.", path);
        return nullptr;
    }
    if (STARTS_WITH(path, "/vsi")) {
        CPLError(CE_Failure, CPLE_OpenFailed,
                 "The RAP driver reads files on disk only; %s is a GDAL virtual file.", path);
        return nullptr;
    }
    try {
        int result = RAPF_OK;
        RapRecord record = rapfOpenRecord(path, &result);
        if (!record) {
            CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open %s as a RAP file: %s (reader result %d).",
                     path, rapfResultText(result), result);
            return nullptr;
        }
        if (record->nx <= 0 || record->ny <= 0) {
            CPLError(CE_Failure, CPLE_OpenFailed,
                     "Cannot open %s as a raster: its grid has no cells (nx %d, ny %d).", path, record->nx,
                     record->ny);
            return nullptr;
        }
        const RapFileInfo &info = *record;
        auto dataset = std::make_unique<RapDataset>(std::move(record), path);

        dataset->SetMetadataItem(kItemPartCount, CPLSPrintf("%d", info.nDataParts));
        dataset->SetMetadataItem(kItemByteOrder, info.swapped ? "big-endian" : "little-endian");
        dataset->SetMetadataItem(kItemCompressMethod, CPLSPrintf("%u", unsigned{info.compressMethod}));
        dataset->SetMetadataItem(kItemLevelCount, CPLSPrintf("%d", info.nLevels));
        std::string levels;
        for (int i = 0; i < info.nLevels; ++i) {
            if (i > 0) levels += ',';
            levels += std::to_string(info.levels[i]);
        }
        dataset->SetMetadataItem(kItemLevels, levels.c_str());
        dataset->SetMetadataItem(kItemLevelRepCount, CPLSPrintf("%d", info.nLevelReps));

        for (int band = 1; band <= info.nDataParts; ++band)
            dataset->SetBand(band, new RapRasterBand(dataset.get(), band));

        dataset->SetDescription(path);
        dataset->TryLoadXML();
        dataset->oOvManager.Initialize(dataset.get(), path);
        return dataset.release();
    } catch (const std::bad_alloc &) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "Cannot open %s as a RAP file: out of memory.", path);
    } catch (const std::exception &e) {
        CPLError(CE_Failure, CPLE_AppDefined, "Cannot open %s as a RAP file: %s.", path, e.what());
    }
    return nullptr;
}

CPLErr RapDataset::GetGeoTransform(double *transform) {
    geometryGeoTransform(geometryGridOf(*record_), transform);
    return CE_None;
}

const OGRSpatialReference *RapDataset::GetSpatialRef() const { return &srs_; }

PartCells RapDataset::partCells(std::int32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = cached_.begin(); it != cached_.end(); ++it) {
        if (it->index == index) {
            cached_.splice(cached_.begin(), cached_, it);
            return cached_.front().cells;
        }
    }
    try {
        return decodeLocked(index);
    } catch (const std::bad_alloc &) {
        CPLError(CE_Failure, CPLE_OutOfMemory,
                 "RAP: no memory for the cells of data part %d (band %d) of %s.", index, index + 1,
                 path_.c_str());
        return nullptr;
    }
}

PartCells RapDataset::decodeLocked(std::int32_t index) {
    const int result = rapfGet(record_.get(), index);
    if (result != RAPF_OK) {
        CPLError(CE_Failure, CPLE_AppDefined,
                 "RAP: data part %d (band %d) of %s cannot be read: %s (reader result %d).", index, index + 1,
                 path_.c_str(), rapfResultText(result), result);
        return nullptr;
    }
    CPLDebug(kDriverName, "decoded data part %d of %s", index, path_.c_str());
    // Every part of a file has the same size. Room is made before the copy,
    // and the buffer of an evicted part that no reader holds any more is
    // reused: its pages are mapped already.
    const std::size_t count = cellCount();
    const std::size_t bytes = count * sizeof(std::int16_t);
    std::shared_ptr<std::int16_t[]> cells;
    while (!cached_.empty() && cachedBytes_ + bytes > kRapCacheBudgetBytes) {
        if (!cells && cached_.back().cells.use_count() == 1)
            cells = std::const_pointer_cast<std::int16_t[]>(cached_.back().cells);
        cached_.pop_back();
        cachedBytes_ -= bytes;
    }
    if (!cells) cells.reset(new std::int16_t[count]);
    std::transform(record_->grid, record_->grid + count, cells.get(),
                   [](std::int16_t cell) { return cell < 0 ? kNoDataCell : cell; });
    cached_.push_front(CachedPart{index, cells});
    cachedBytes_ += bytes;
    return cells;
}

// ---- band ----

RapRasterBand::RapRasterBand(RapDataset *dataset, int bandNumber) {
    poDS = dataset;
    nBand = bandNumber;
    eDataType = GDT_Int16;
    // One block is the whole part: the part is decoded whole in any case, and
    // a copy of many bands then reads each band's rows in as few passes as the
    // block cache allows.
    nBlockXSize = dataset->GetRasterXSize();
    nBlockYSize = dataset->GetRasterYSize();
}

CPLErr RapRasterBand::IReadBlock(int, int, void *image) {
    const PartCells cells = rapDataset()->partCells(partIndex());
    if (!cells) return CE_Failure;
    std::memcpy(image, cells.get(), rapDataset()->cellCount() * sizeof(std::int16_t));
    return CE_None;
}

CPLErr RapRasterBand::IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void *data,
                                int bufXSize, int bufYSize, GDALDataType bufType, GSpacing pixelSpace,
                                GSpacing lineSpace, GDALRasterIOExtraArg *extraArg) {
    if (rw != GF_Read) {
        CPLError(CE_Failure, CPLE_NoWriteAccess, "RAP files are read-only.");
        return CE_Failure;
    }
    // Reads at full resolution copy straight from the decoded part; others
    // (resampled, overviews) go through the block.
    if (xSize != bufXSize || ySize != bufYSize || pixelSpace > INT_MAX || pixelSpace < INT_MIN)
        return GDALPamRasterBand::IRasterIO(rw, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize, bufType,
                                            pixelSpace, lineSpace, extraArg);
    const PartCells cells = rapDataset()->partCells(partIndex());
    if (!cells) return CE_Failure;
    const std::size_t columns = static_cast<std::size_t>(nRasterXSize);
    auto *out = static_cast<GByte *>(data);
    for (int row = 0; row < ySize; ++row) {
        const std::int16_t *from =
            cells.get() + static_cast<std::size_t>(yOff + row) * columns + static_cast<std::size_t>(xOff);
        GDALCopyWords(from, GDT_Int16, static_cast<int>(sizeof(std::int16_t)), out + row * lineSpace, bufType,
                      static_cast<int>(pixelSpace), xSize);
    }
    return CE_None;
}

double RapRasterBand::GetNoDataValue(int *success) {
    if (success != nullptr) *success = TRUE;
    return kNoDataCell;
}

void RapRasterBand::describe() const {
    std::call_once(described_, [this] {
        const DataPartEntry &entry = rapDataset()->info().entries[partIndex()];
        char stamp[kIsoTimeStampChars + 4];
        std::memcpy(formatIsoTimeStamp(stamp, entry), ":00", 4);  // seconds, and the end
        // The base class's setters: these come from the file, not from the
        // user, and must not make the band's auxiliary (.aux.xml) state dirty.
        auto *self = const_cast<RapRasterBand *>(this);
        self->GDALMajorObject::SetDescription(stamp);
        self->GDALMajorObject::SetMetadataItem(kItemPartIndex, CPLSPrintf("%d", partIndex()), "");
        self->GDALMajorObject::SetMetadataItem(kItemTime, stamp, "");
        self->GDALMajorObject::SetMetadataItem(kItemPartAttribute,
                                               CPLSPrintf("%u", unsigned{entry.partAttribute}), "");
    });
}

const char *RapRasterBand::GetDescription() const {
    describe();
    return GDALPamRasterBand::GetDescription();
}

char **RapRasterBand::GetMetadataDomainList() {
    describe();
    return GDALPamRasterBand::GetMetadataDomainList();
}

char **RapRasterBand::GetMetadata(const char *domain) {
    if (isDefaultDomain(domain)) describe();
    return GDALPamRasterBand::GetMetadata(domain);
}

const char *RapRasterBand::GetMetadataItem(const char *name, const char *domain) {
    if (isDefaultDomain(domain)) describe();
    return GDALPamRasterBand::GetMetadataItem(name, domain);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GDALRegister_RAP() {
    if (!GDAL_CHECK_VERSION(kDriverName)) return;
    if (GDALGetDriverByName(kDriverName) != nullptr) return;
    auto *driver = new GDALDriver();
    driver->SetDescription(kDriverName);
    driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, "JMA RAP gridded rainfall (JMARAP)");
    driver->pfnIdentify = RapDataset::Identify;
    driver->pfnOpen = RapDataset::Open;
    GetGDALDriverManager()->RegisterDriver(driver);
}

// The plugin entry point of every GDAL plugin.
extern "C" __attribute__((visibility("default"))) void GDALRegisterMe() { GDALRegister_RAP(); }
