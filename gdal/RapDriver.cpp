// The RAP raster driver. A dataset holds one open record of the reader; each
// band is one data part, decoded by the reader on first use and kept in a
// small cache of decoded parts, so that however GDAL asks for a band's cells
// (rows, blocks, windows, resampled or overview reads) its part is decoded
// once while it stays in the cache.
//
// Threads: a dataset's reads may come from several threads at once. A band's
// reads at full resolution copy from the cache and run side by side; every
// other read goes through GDAL's own code (the bands' block cache,
// resampling, external overview datasets), which GDAL 3.6 does not guard for
// several threads on one dataset, so those reads take the dataset's read
// lock one at a time.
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
#include <unordered_map>

#include "Geometry.h"
#include "GridCsv.h"
#include "Platform.h"
#include "RapFile.h"
#include "cpl_conv.h"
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

constexpr const char *kChangedWhileOpen = "the file changed while it was opened";
constexpr const char *kChangedSinceOpen = "the file changed since it was opened";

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

// The most recently used decoded parts, found by part index, within a budget
// of bytes. Not guarded: its owner holds a lock around every call.
class PartCache {
  public:
    explicit PartCache(std::size_t partBytes) : entryBytes_(partBytes + kEntryOverheadBytes) {}

    // The cells of part `index` (now the most recently used), or null.
    PartCells find(std::int32_t index);
    // Room for one more part: evicts the least recently used parts until one
    // more fits, and returns the buffer of an evicted part that no reader
    // holds any more (its pages are mapped already), or null.
    std::shared_ptr<std::int16_t[]> makeRoom();
    void insert(std::int32_t index, PartCells cells);

  private:
    // What an entry costs besides its cells (list and map nodes, the shared
    // pointer's control block), so that many tiny parts stay within budget.
    static constexpr std::size_t kEntryOverheadBytes = 128;
    struct Entry {
        std::int32_t index;
        PartCells cells;
    };
    std::size_t entryBytes_;
    std::list<Entry> entries_;  // the most recently used first
    std::unordered_map<std::int32_t, std::list<Entry>::iterator> byIndex_;
};

PartCells PartCache::find(std::int32_t index) {
    const auto found = byIndex_.find(index);
    if (found == byIndex_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->cells;
}

std::shared_ptr<std::int16_t[]> PartCache::makeRoom() {
    std::shared_ptr<std::int16_t[]> reusable;
    while (!entries_.empty() && (entries_.size() + 1) * entryBytes_ > kRapCacheBudgetBytes) {
        Entry &last = entries_.back();
        if (!reusable && last.cells.use_count() == 1)
            reusable = std::const_pointer_cast<std::int16_t[]>(last.cells);
        byIndex_.erase(last.index);
        entries_.pop_back();
    }
    return reusable;
}

void PartCache::insert(std::int32_t index, PartCells cells) {
    entries_.push_front(Entry{index, std::move(cells)});
    byIndex_[index] = entries_.begin();
}

// What the dataset opened: the file's identity, size and modification time,
// and an absolute path to it. A read of a part checks that the open file is
// still that file unchanged and that the path still names it, so that a file
// rewritten, replaced or removed while the dataset is open gives an error
// instead of cells that do not belong to the dataset's index.
struct OpenedFile {
    std::string path;
    PlatformFileStamp stamp;

    static OpenedFile of(const char *path);
    bool unchanged(std::FILE *open) const;
};

OpenedFile OpenedFile::of(const char *path) {
    OpenedFile file;
    if (CPLIsFilenameRelative(path)) {
        char *here = CPLGetCurrentDir();
        file.path = here != nullptr ? CPLFormFilename(here, path, nullptr) : path;
        CPLFree(here);
    } else {
        file.path = path;
    }
    file.stamp = platformStampOfPath(file.path.c_str());
    return file;
}

bool OpenedFile::unchanged(std::FILE *open) const {
    if (platformFileChanged(stamp, open)) return false;
    const PlatformFileStamp named = platformStampOfPath(path.c_str());
    return named.known && named.device == stamp.device && named.inode == stamp.inode &&
           named.size == stamp.size && named.modifiedSeconds == stamp.modifiedSeconds &&
           named.modifiedNanoseconds == stamp.modifiedNanoseconds;
}

// Bytes of a band's items from the file, each "NAME=value" and its end; a
// damaged entry's time stamp may take kIsoTimeStampChars.
constexpr std::size_t kBandItemsTextBytes = std::char_traits<char>::length(kItemPartAttribute) + 1 + 5 + 1 +
                                            std::char_traits<char>::length(kItemPartIndex) + 1 + 11 + 1 +
                                            std::char_traits<char>::length(kItemTime) + 1 +
                                            kIsoTimeStampChars + 3 + 1;

bool isDefaultDomain(const char *domain) { return domain == nullptr || domain[0] == '\0'; }

class RapDataset final : public GDALPamDataset {
  public:
    RapDataset(RapRecord record, std::string path, OpenedFile opened);
    ~RapDataset() override;

    static int Identify(GDALOpenInfo *openInfo);
    static GDALDataset *Open(GDALOpenInfo *openInfo);

    CPLErr GetGeoTransform(double *transform) override;
    const OGRSpatialReference *GetSpatialRef() const override;
    CPLErr IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void *data, int bufXSize,
                     int bufYSize, GDALDataType bufType, int bandCount, int *bandMap, GSpacing pixelSpace,
                     GSpacing lineSpace, GSpacing bandSpace, GDALRasterIOExtraArg *extraArg) override;

    const RapFileInfo &info() const { return *record_; }
    std::size_t cellCount() const { return static_cast<std::size_t>(rapfCellCount(record_.get())); }
    // The cells of part `index`, decoded now or found in the cache; null
    // after a CPLError when the part cannot be loaded or decoded.
    PartCells partCells(std::int32_t index);
    // Held by every read that goes through GDAL's own code (see the top).
    std::recursive_mutex &readLock() { return readLock_; }
    // Guards the bands' metadata where the driver joins the file's items to
    // those set by the user or read from the .aux.xml file.
    std::mutex &metadataMutex() { return metadataMutex_; }
    bool hasMaskFile() { return oOvManager.HaveMaskFile() != 0; }

  private:
    PartCells decodeLocked(std::int32_t index);

    RapRecord record_;
    std::string path_;
    OpenedFile opened_;
    OGRSpatialReference srs_;
    std::recursive_mutex readLock_;
    std::mutex metadataMutex_;
    std::mutex partsMutex_;  // the record (its stream, grid and file) and the cache; taken after readLock_
    PartCache cache_;
};

class RapRasterBand final : public GDALPamRasterBand {
  public:
    RapRasterBand(RapDataset *dataset, int bandNumber);

    CPLErr IReadBlock(int blockX, int blockY, void *image) override;
    CPLErr IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void *data, int bufXSize,
                     int bufYSize, GDALDataType bufType, GSpacing pixelSpace, GSpacing lineSpace,
                     GDALRasterIOExtraArg *extraArg) override;
    double GetNoDataValue(int *success = nullptr) override;

    int GetMaskFlags() override;

    // The description and the metadata items of a band are made when first
    // asked for, in one small block: a file of many parts opens, and
    // gdalinfo lists it, without GDAL's metadata objects for every band.
    const char *GetDescription() const override;
    char **GetMetadataDomainList() override;
    char **GetMetadata(const char *domain = "") override;
    const char *GetMetadataItem(const char *name, const char *domain = "") override;

  private:
    // The band's items from the file: the "NAME=value" list that GetMetadata
    // returns and the strings it points to.
    struct FileItems {
        static constexpr std::size_t kCount = 3;
        static constexpr std::size_t kTimeItem = 2;
        char *list[kCount + 1];
        char text[kBandItemsTextBytes];
    };

    RapDataset *rapDataset() const { return static_cast<RapDataset *>(poDS); }
    std::int32_t partIndex() const { return nBand - 1; }
    const FileItems &fileItems() const;

    mutable std::once_flag described_;
    bool itemsJoined_ = false;  // the file's items copied to those set or read from .aux.xml
    mutable std::unique_ptr<FileItems> items_;
};

// ---- dataset ----

RapDataset::RapDataset(RapRecord record, std::string path, OpenedFile opened)
    : record_(std::move(record)),
      path_(std::move(path)),
      opened_(std::move(opened)),
      cache_(static_cast<std::size_t>(rapfCellCount(record_.get())) * sizeof(std::int16_t)) {
    nRasterXSize = record_->nx;
    nRasterYSize = record_->ny;
    eAccess = GA_ReadOnly;
    // The file names no datum: its coordinates are taken as WGS 84, longitude
    // first as the geotransform has them.
    srs_.importFromEPSG(4326);
    srs_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
}

RapDataset::~RapDataset() {
    // The .aux.xml file is written while the bands can still say what they
    // hold (their descriptions come from the record).
    GDALPamDataset::FlushCache(true);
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
        OpenedFile opened = OpenedFile::of(path);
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
        if (!opened.unchanged(record->fp)) {
            CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open %s as a RAP file: %s.", path,
                     kChangedWhileOpen);
            return nullptr;
        }
        const RapFileInfo &info = *record;
        auto dataset = std::make_unique<RapDataset>(std::move(record), path, std::move(opened));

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

CPLErr RapDataset::IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void *data,
                             int bufXSize, int bufYSize, GDALDataType bufType, int bandCount, int *bandMap,
                             GSpacing pixelSpace, GSpacing lineSpace, GSpacing bandSpace,
                             GDALRasterIOExtraArg *extraArg) {
    std::lock_guard<std::recursive_mutex> lock(readLock_);
    return GDALPamDataset::IRasterIO(rw, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize, bufType,
                                     bandCount, bandMap, pixelSpace, lineSpace, bandSpace, extraArg);
}

PartCells RapDataset::partCells(std::int32_t index) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    if (PartCells cells = cache_.find(index)) return cells;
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
    if (!opened_.unchanged(record_->fp)) {
        CPLError(CE_Failure, CPLE_FileIO, "RAP: data part %d (band %d) of %s cannot be read: %s.", index,
                 index + 1, path_.c_str(), kChangedSinceOpen);
        return nullptr;
    }
    const int result = rapfGet(record_.get(), index);
    if (result != RAPF_OK) {
        CPLError(CE_Failure, CPLE_AppDefined,
                 "RAP: data part %d (band %d) of %s cannot be read: %s (reader result %d).", index, index + 1,
                 path_.c_str(), rapfResultText(result), result);
        return nullptr;
    }
    CPLDebug(kDriverName, "decoded data part %d of %s", index, path_.c_str());
    // Every part of a file has the same size. Room is made before the copy.
    const std::size_t count = cellCount();
    std::shared_ptr<std::int16_t[]> cells = cache_.makeRoom();
    if (!cells) cells.reset(new std::int16_t[count]);
    std::transform(record_->grid, record_->grid + count, cells.get(),
                   [](std::int16_t cell) { return cell < 0 ? kNoDataCell : cell; });
    cache_.insert(index, cells);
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
    // (resampled, overviews) go through the block, one at a time.
    if (xSize != bufXSize || ySize != bufYSize || pixelSpace > INT_MAX || pixelSpace < INT_MIN) {
        std::lock_guard<std::recursive_mutex> lock(rapDataset()->readLock());
        return GDALPamRasterBand::IRasterIO(rw, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize, bufType,
                                            pixelSpace, lineSpace, extraArg);
    }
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

int RapRasterBand::GetMaskFlags() {
    // What GDAL's mask band would say (no mask file: the NoData value), without
    // making it for every band of a listing.
    if (poMask == nullptr && !rapDataset()->hasMaskFile()) return GMF_NODATA;
    return GDALPamRasterBand::GetMaskFlags();
}

const RapRasterBand::FileItems &RapRasterBand::fileItems() const {
    std::call_once(described_, [this] {
        const DataPartEntry &entry = rapDataset()->info().entries[partIndex()];
        char stamp[kIsoTimeStampChars + 4];
        std::memcpy(formatIsoTimeStamp(stamp, entry), ":00", 4);  // seconds, and the end
        // In the order of names, as GDAL keeps the items it is given.
        const std::string texts[FileItems::kCount] = {
            std::string(kItemPartAttribute) + '=' + std::to_string(unsigned{entry.partAttribute}),
            std::string(kItemPartIndex) + '=' + std::to_string(partIndex()),
            std::string(kItemTime) + '=' + stamp};
        auto items = std::make_unique<FileItems>();
        char *at = items->text;
        for (std::size_t i = 0; i < FileItems::kCount; ++i) {
            items->list[i] = at;
            at = std::copy(texts[i].begin(), texts[i].end(), at);
            *at++ = '\0';
        }
        items->list[FileItems::kCount] = nullptr;
        items_ = std::move(items);
    });
    return *items_;
}

const char *RapRasterBand::GetDescription() const {
    // One the user set, or the .aux.xml file holds, else the time stamp.
    const char *set = GDALPamRasterBand::GetDescription();
    if (set[0] != '\0') return set;
    return fileItems().list[FileItems::kTimeItem] + std::strlen(kItemTime) + 1;
}

char **RapRasterBand::GetMetadataDomainList() {
    char **domains = GDALPamRasterBand::GetMetadataDomainList();
    return CSLFindString(domains, "") >= 0 ? domains : CSLInsertString(domains, 0, "");
}

char **RapRasterBand::GetMetadata(const char *domain) {
    if (!isDefaultDomain(domain)) return GDALPamRasterBand::GetMetadata(domain);
    const FileItems &items = fileItems();
    std::lock_guard<std::mutex> lock(rapDataset()->metadataMutex());
    char **set = GDALPamRasterBand::GetMetadata(domain);
    if (!itemsJoined_ && CSLCount(set) == 0) return const_cast<char **>(items.list);
    if (!itemsJoined_) {
        // The base class's setter: items from the file must not make the
        // band's .aux.xml state dirty. An item of the same name set by the
        // user stays.
        for (std::size_t i = 0; i < FileItems::kCount; ++i) {
            char *name = nullptr;
            const char *value = CPLParseNameValue(items.list[i], &name);
            if (CSLFetchNameValue(set, name) == nullptr)
                GDALMajorObject::SetMetadataItem(name, value, domain);
            CPLFree(name);
        }
        itemsJoined_ = true;
    }
    return GDALPamRasterBand::GetMetadata(domain);
}

const char *RapRasterBand::GetMetadataItem(const char *name, const char *domain) {
    if (!isDefaultDomain(domain) || name == nullptr) return GDALPamRasterBand::GetMetadataItem(name, domain);
    const FileItems &items = fileItems();
    std::lock_guard<std::mutex> lock(rapDataset()->metadataMutex());
    if (const char *set = GDALPamRasterBand::GetMetadataItem(name, domain)) return set;
    return CSLFetchNameValue(const_cast<char **>(items.list), name);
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
