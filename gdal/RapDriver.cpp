// The RAP raster driver: RAP files, and JMA's GRIB2 files of run-length
// packed levels, opened read-only through the reader seam (Reader.h) over a
// GDAL virtual file, so that any path GDAL can read (/vsizip/, /vsigzip/,
// /vsis3/, /vsicurl/, ...) opens as a file on disk does. Each band is one
// part (time step). A part read whole is decoded once into a small cache of
// decoded parts, so that however GDAL then asks for the band's cells (rows,
// blocks, swaths, resampled or overview reads) the part is not decoded again
// while it stays there. A window of a part not in that cache is decoded
// alone (the reader validates the whole part in any case) and kept among the
// decoded windows, within a budget of their own, so that a point or a box
// through every band costs one pass over each part and no part-sized
// copies, and the same window asked again (a map panned back) costs a copy;
// the part is decoded whole once the windows asked of it add up to a
// quarter of it. A zoomed-out read by nearest neighbour takes its samples
// from one pass over the part that stores them only, cell for cell as GDAL
// would sample its blocks; other resampling is GDAL's, over windows read as
// above. Cells kept, whole or as windows, were read from the file as it was
// opened; every read that decodes first checks that it is unchanged.
//
// What the file does not state comes from the open options, resolved by the
// library's rules (RapOpenOptions.h): the unit, zone and interval of each
// part, the datum of the file's era or GRIB2 earth (its spatial reference)
// and the exact JIS X 0410 mesh its stored geometry rounds (its
// geotransform).
//
// Threads: a dataset's reads may come from several threads at once. A band's
// reads at full resolution and its nearest-neighbour samples decode or copy
// under the dataset's part lock and run side by side otherwise; every other
// read goes through GDAL's own code
// (the bands' block cache, resampling, external overview datasets), which
// GDAL 3.6 does not guard for several threads on one dataset, so those reads
// take the dataset's read lock one at a time.
#include "RapDriver.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "Datum.h"
#include "Geometry.h"
#include "Grib2File.h"
#include "GridSteps.h"
#include "Mesh.h"
#include "NumberFormat.h"
#include "Place.h"
#include "Quantity.h"
#include "RapFile.h"
#include "RapOpenOptions.h"
#include "RapPam.h"
#include "Reader.h"
#include "TimeText.h"
#include "Vocabulary.h"
#include "cpl_conv.h"
#include "cpl_error.h"
#include "cpl_string.h"
#include "cpl_vsi.h"
#include "gdal_pam.h"
#include "gdal_priv.h"
#include "ogr_spatialref.h"

namespace {

constexpr const char *kDriverName = "RAP";
constexpr const char *kRapMagic = "JMARAP";
constexpr std::size_t kRapMagicSize = 6;
constexpr const char *kGribMagic = "GRIB";
constexpr std::size_t kGribMagicSize = 4;
// How far Identify reads into a GRIB file to find its first field's packing
// (GDAL hands it the first 1 KiB; a long local section may push it further).
constexpr int kGribIdentifyMaxBytes = 1 << 20;

constexpr const char *kChangedWhileOpen = "the file changed while it was opened";
constexpr const char *kChangedSinceOpen = "the file changed since it was opened";
constexpr const char *kOtherGrid = "the field lies on another grid than the dataset's first field";

// The items that say what the head and the parts hold are named as in
// Vocabulary.h, the same for both formats; the time axis below keeps the
// names GDAL's netCDF writer looks for.

// The time axis as GDAL's netCDF writer takes it from its source: one
// variable over a dimension "time" instead of a variable per band.
constexpr const char *kItemDimExtra = "NETCDF_DIM_EXTRA";
constexpr const char *kItemTimeDef = "NETCDF_DIM_time_DEF";
constexpr const char *kItemTimeValues = "NETCDF_DIM_time_VALUES";
constexpr const char *kItemTimeUnits = "time#units";
constexpr const char *kItemTimeStandardName = "time#standard_name";
constexpr const char *kItemTimeAxis = "time#axis";
constexpr const char *kItemBandTime = "NETCDF_DIM_time";
constexpr int kNetcdfIntType = 4;  // NC_INT: minutes fit in 32 bits to the year 6053
constexpr const char *kItemTimeComment = "time#comment";
// With an interval, CF's cell_methods of the values, which GDAL's netCDF
// writer makes an attribute of the data variable.
constexpr const char *kItemCellMethods = "cell_methods";

bool isDefaultDomain(const char *domain) { return domain == nullptr || domain[0] == '\0'; }

const char *formatName(ReaderFormat format) { return format == ReaderFormat::kGrib2 ? "GRIB2" : "RAP"; }

// ---- the file under the reader ----

// A GDAL virtual file as the reader's byte source; its size as VSIStatL gave
// it at open, else found once by seeking to its end.
struct VirtualFile {
    VSILFILE *fp;
    std::int64_t size;
};

ByteSource virtualFileSource(VSILFILE *fp, std::int64_t knownSize) {
    ByteSourceCallbacks callbacks;
    callbacks.context = new VirtualFile{fp, knownSize};
    callbacks.read = [](void *context, void *into, std::size_t n) -> std::size_t {
        return VSIFReadL(into, 1, n, static_cast<VirtualFile *>(context)->fp);
    };
    callbacks.seek = [](void *context, std::uint64_t offset) {
        return VSIFSeekL(static_cast<VirtualFile *>(context)->fp, offset, SEEK_SET) == 0;
    };
    callbacks.size = [](void *context) -> std::int64_t {
        auto *file = static_cast<VirtualFile *>(context);
        if (file->size >= 0) return file->size;
        const vsi_l_offset at = VSIFTellL(file->fp);
        if (VSIFSeekL(file->fp, 0, SEEK_END) != 0) return -1;
        const vsi_l_offset end = VSIFTellL(file->fp);
        if (VSIFSeekL(file->fp, at, SEEK_SET) != 0) return -1;
        if (end > static_cast<vsi_l_offset>(std::numeric_limits<std::int64_t>::max())) return -1;
        file->size = static_cast<std::int64_t>(end);
        return file->size;
    };
    callbacks.close = [](void *context) {
        auto *file = static_cast<VirtualFile *>(context);
        VSIFCloseL(file->fp);
        delete file;
    };
    return byteSourceFromCallbacks(callbacks);
}

// What the dataset opened, as VSIStatL says it: size, modification time and,
// where the file system has them, device and inode. A read of a part checks
// that the path still names that file unchanged, so that a file rewritten,
// replaced or removed while the dataset is open gives an error instead of
// cells that do not belong to the dataset's index. Where the file system
// tells nothing (VSIStatL fails at open), nothing is checked.
struct FileStamp {
    bool known = false;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    std::uint64_t device = 0, inode = 0;

    bool same(const FileStamp &other) const {
        return known == other.known && size == other.size && modifiedSeconds == other.modifiedSeconds &&
               modifiedNanoseconds == other.modifiedNanoseconds && device == other.device &&
               inode == other.inode;
    }
};

FileStamp stampOf(const std::string &path) {
    FileStamp stamp;
    VSIStatBufL st;
    if (VSIStatExL(path.c_str(), &st, VSI_STAT_EXISTS_FLAG | VSI_STAT_SIZE_FLAG) != 0) return stamp;
    stamp.known = true;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modifiedSeconds = static_cast<std::int64_t>(st.st_mtime);
#if defined(__linux__)
    stamp.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
#endif
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    return stamp;
}

// The path a later check stats: a relative path on disk made absolute, so
// that a change of directory does not name another file. A /vsigzip/ file
// is stamped by its compressed file: GDAL's stat of the content gives
// another modification time once the content is open.
std::string stampPathOf(const char *path) {
    constexpr const char *kGzipPrefix = "/vsigzip/";
    if (STARTS_WITH(path, kGzipPrefix)) path += std::strlen(kGzipPrefix);
    if (STARTS_WITH(path, "/vsi") || !CPLIsFilenameRelative(path)) return path;
    char *here = CPLGetCurrentDir();
    std::string absolute = here != nullptr ? CPLFormFilename(here, path, nullptr) : path;
    CPLFree(here);
    return absolute;
}

// The reader's own diagnostics (the format's standard-error texts, some in
// Shift_JIS) and stream dumps go to CPLDebug; the driver raises the one
// CPLError line of a failure itself, in words and with the result code.
MessageSink debugSink() {
    MessageSink sink;
    sink.write = [](void *, MessageKind kind, const char *text, std::size_t length) {
        const int shown = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
        CPLDebug(kDriverName, "%s%.*s",
                 kind == MessageKind::kStreamDump ? "stream dump: " : "reader: ", shown, text);
    };
    return sink;
}

struct ReaderCloser {
    void operator()(ReaderFile *file) const { readerClose(file); }
};
using ReaderOwner = std::unique_ptr<ReaderFile, ReaderCloser>;

// ---- decoded parts ----

// The decoded cells of one part, level values with -1 for missing cells.
using PartCells = std::shared_ptr<const std::int16_t[]>;

// The most recently used decoded parts, found by part index, within a budget
// of bytes. Not guarded: its owner holds a lock around every call.
class PartCache {
  public:
    PartCache(std::size_t partBytes, std::size_t budgetBytes)
        : entryBytes_(partBytes + kEntryOverheadBytes), budgetBytes_(budgetBytes) {}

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
    std::size_t budgetBytes_;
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
    while (!entries_.empty() && (entries_.size() + 1) * entryBytes_ > budgetBytes_) {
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

// The cache's budget: GDAL's own cache size (GDAL_CACHEMAX) where it is
// larger than the driver's floor, so that a tiled write over every band,
// which visits each band once per row of tiles, finds its parts decoded.
std::size_t partCacheBudget() {
    const GIntBig gdalCache = GDALGetCacheMax64();
    const auto gdalBytes = gdalCache > 0 ? static_cast<std::uint64_t>(gdalCache) : 0;
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(kRapCacheBudgetBytes, std::min<std::uint64_t>(gdalBytes, SIZE_MAX)));
}

// ---- decoded windows ----

bool windowHolds(const ReaderWindow &outer, const ReaderWindow &inner) {
    return inner.rowBegin >= outer.rowBegin && inner.colBegin >= outer.colBegin &&
           std::int64_t{inner.rowBegin} + inner.rowCount <= std::int64_t{outer.rowBegin} + outer.rowCount &&
           std::int64_t{inner.colBegin} + inner.colCount <= std::int64_t{outer.colBegin} + outer.colCount;
}

std::size_t windowCellCount(const ReaderWindow &window) {
    return static_cast<std::size_t>(window.rowCount) * static_cast<std::size_t>(window.colCount);
}

// Windows of parts decoded alone (a box panned over, a point through every
// band), the most recently used first, within a budget of bytes, so that the
// same window asked again is copied instead of decoded: its part was
// validated whole when the window was decoded. Not guarded: its owner holds
// a lock around every call.
class WindowCache {
  public:
    explicit WindowCache(std::size_t budgetBytes) : budgetBytes_(budgetBytes) {}

    // Copies window of part index into out (rowStride cells a row) from a
    // kept window that holds it; false where none does.
    bool copy(std::int32_t index, const ReaderWindow &window, std::int16_t *out, std::size_t rowStride);
    // Keeps the cells of window of part index (rowStride cells a row) unless
    // they would take more than a quarter of the budget; evicts the least
    // recently used windows until they fit, and the part's oldest window
    // where it has kMaxPerPart (many points of one part stay quick to look
    // through).
    void insert(std::int32_t index, const ReaderWindow &window, const std::int16_t *cells,
                std::size_t rowStride);
    // Forgets the windows of part index (now kept whole elsewhere).
    void drop(std::int32_t index);

  private:
    static constexpr std::size_t kEntryOverheadBytes = 128;
    static constexpr std::size_t kLargestShare = 4;  // the largest window kept: budget / this
    static constexpr std::size_t kMaxPerPart = 64;
    struct Entry {
        std::int32_t index;
        ReaderWindow window;
        std::unique_ptr<std::int16_t[]> cells;
        std::size_t bytes;
    };
    using Place = std::list<Entry>::iterator;
    void erase(Place place);

    std::size_t budgetBytes_;
    std::size_t usedBytes_ = 0;
    std::list<Entry> entries_;  // the most recently used first
    std::unordered_map<std::int32_t, std::vector<Place>> byPart_;
};

bool WindowCache::copy(std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                       std::size_t rowStride) {
    const auto found = byPart_.find(index);
    if (found == byPart_.end()) return false;
    for (const Place place : found->second) {
        const ReaderWindow &kept = place->window;
        if (!windowHolds(kept, window)) continue;
        const auto keptColumns = static_cast<std::size_t>(kept.colCount);
        const std::int16_t *from = place->cells.get() +
                                   static_cast<std::size_t>(window.rowBegin - kept.rowBegin) * keptColumns +
                                   static_cast<std::size_t>(window.colBegin - kept.colBegin);
        for (std::int32_t row = 0; row < window.rowCount; ++row)
            std::copy_n(from + static_cast<std::size_t>(row) * keptColumns, window.colCount,
                        out + static_cast<std::size_t>(row) * rowStride);
        entries_.splice(entries_.begin(), entries_, place);
        return true;
    }
    return false;
}

void WindowCache::insert(std::int32_t index, const ReaderWindow &window, const std::int16_t *cells,
                         std::size_t rowStride) {
    const std::size_t count = windowCellCount(window);
    const std::size_t bytes = count * sizeof(std::int16_t) + kEntryOverheadBytes;
    if (bytes > budgetBytes_ / kLargestShare) return;
    while (!entries_.empty() && usedBytes_ + bytes > budgetBytes_) erase(std::prev(entries_.end()));
    if (const auto found = byPart_.find(index); found != byPart_.end() && found->second.size() >= kMaxPerPart)
        erase(found->second.front());
    std::unique_ptr<std::int16_t[]> kept(new std::int16_t[count]);
    for (std::int32_t row = 0; row < window.rowCount; ++row)
        std::copy_n(cells + static_cast<std::size_t>(row) * rowStride, window.colCount,
                    kept.get() + static_cast<std::size_t>(row) * static_cast<std::size_t>(window.colCount));
    entries_.push_front(Entry{index, window, std::move(kept), bytes});
    byPart_[index].push_back(entries_.begin());
    usedBytes_ += bytes;
}

void WindowCache::drop(std::int32_t index) {
    const auto found = byPart_.find(index);
    if (found == byPart_.end()) return;
    const std::vector<Place> places = found->second;
    for (const Place place : places) erase(place);
}

void WindowCache::erase(Place place) {
    const auto found = byPart_.find(place->index);
    std::vector<Place> &places = found->second;
    places.erase(std::find(places.begin(), places.end(), place));
    if (places.empty()) byPart_.erase(found);
    usedBytes_ -= place->bytes;
    entries_.erase(place);
}

// The windows' budget: a quarter of the decoded parts'.
std::size_t windowCacheBudget() { return partCacheBudget() / 4; }

// A part is decoded whole, into the cache of decoded parts, once the windows
// decoded alone of it add up to this share of its cells (1 / this): below
// it, each new window costs one walk over the part and stores its own cells
// only, which for a box panned over is far less than the part's.
constexpr std::int64_t kWholeShare = 4;

// ---- band items ----

// A band's items from the file, made when first asked for, in one block: a
// file of many parts opens, and gdalinfo lists it, without GDAL's metadata
// objects for every band.
struct FileItems {
    static constexpr std::size_t kMaxCount = 24;
    std::array<char *, kMaxCount + 1> list{};  // "NAME=value", then null
    std::unique_ptr<char[]> text;
    const char *description = "";
};

// Items in the order of their names, as GDAL keeps the items it is given.
std::unique_ptr<FileItems> makeItems(std::vector<std::pair<std::string, std::string>> items,
                                     const char *descriptionItem) {
    std::sort(items.begin(), items.end());
    std::size_t bytes = 0;
    for (const auto &item : items) bytes += item.first.size() + 1 + item.second.size() + 1;
    auto made = std::make_unique<FileItems>();
    made->text.reset(new char[bytes]);
    char *at = made->text.get();
    for (std::size_t i = 0; i < items.size() && i < FileItems::kMaxCount; ++i) {
        made->list[i] = at;
        at = std::copy(items[i].first.begin(), items[i].first.end(), at);
        *at++ = '=';
        char *value = at;
        at = std::copy(items[i].second.begin(), items[i].second.end(), at);
        *at++ = '\0';
        if (items[i].first == descriptionItem) made->description = value;
    }
    return made;
}

std::string isoTime(const ReaderTime &time, const TimeZone &zone) {
    char text[kTimeIsoChars + 1];
    *timeIsoText(text, time, zone) = '\0';
    return text;
}

// Micro-degrees as degrees with their six decimals, exactly.
std::string degreesText(std::int32_t microDegrees) {
    char text[kMaxNumberChars];
    *formatFixed6(text, geometryDegrees(microDegrees)) = '\0';
    return text;
}

// A level table as its values, comma-separated.
std::string levelsText(std::int32_t count, const std::int16_t *levels) {
    std::string text;
    for (std::int32_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += std::to_string(levels[i]);
    }
    return text;
}

// ---- grids and their steps ----

// The grids of a file, as the reader groups its parts: a RAP file and a
// GRIB2 file of one lattice have one; fields on different lattices (250 m
// and 1 km of one nowcast) make one grid each. A grid's band is one of its
// steps: the field of one time, or the tiles of one time as one mosaic.
// A part of the grid in no step (bytes that are no field, of unknown time,
// between steps) is a band of its own too, whose read fails with the
// reader's reason, so that the damage is seen where it lies.
using BandStep = GridStep;

std::int32_t gridCountOf(const ReaderFile *file) { return readerGridCount(file); }

ReaderGrid gridOf(const ReaderFile *file, std::int32_t grid) { return gridExtentOf(file, grid); }

std::vector<BandStep> stepsOf(const ReaderFile *file, std::int32_t g) { return gridStepsOf(file, g); }

// The first part of grid g in the file, or -1.
std::int32_t firstPartOf(const ReaderFile *file, std::int32_t g) {
    for (std::int32_t p = 0; p < readerPartCount(file); ++p)
        if (readerPartGridIndex(file, p) == g) return p;
    return -1;
}

// Decodes window of a step into out (rowStride cells a row): the one field
// of the whole grid, or the tiles that meet the window; *damagedTile the
// part of the first damaged tile, if any.
int decodeStepWindow(ReaderFile *file, std::int32_t grid, const BandStep &step, const ReaderWindow &window,
                     std::int16_t *out, std::ptrdiff_t rowStride, std::int32_t *damagedTile) {
    if (!step.tiled || step.step < 0) return readerDecodeWindow(file, step.firstPart, window, out, rowStride);
    const ReaderStep &tiles = readerStep(file, grid, step.step);
    std::vector<std::int32_t> damaged(static_cast<std::size_t>(tiles.partCount));
    std::vector<int> codes(damaged.size());
    ReaderStepDamage how;
    how.damaged = damaged.data();
    how.codes = codes.data();
    const int result = readerDecodeStepWindow(file, grid, step.step, window, out, rowStride, &how);
    if (result != 0 && how.damagedCount > 0) *damagedTile = damaged[0];
    return result;
}

// The cells of a tiled grid's blocks: a tile of the 250 m nowcast.
constexpr int kTiledBlockSize = 160;

// ---- subdatasets ----

// A grid of a file of several, as GDAL names a subdataset: RAP:"PATH":gridN
// (N from 1); the quotes may be left out where the path holds no colon.
constexpr const char *kSubdatasetPrefix = "RAP:";
constexpr const char *kGridWord = "grid";

std::string gridName(std::int32_t grid) { return kGridWord + std::to_string(grid + 1); }

std::string subdatasetName(const std::string &path, std::int32_t grid) {
    return std::string(kSubdatasetPrefix) + '"' + path + "\":" + gridName(grid);
}

// The path and grid (from 0) of a subdataset's name; false for a name that
// is none.
bool parseSubdatasetName(const char *name, std::string *path, std::int32_t *grid) {
    if (!STARTS_WITH_CI(name, kSubdatasetPrefix)) return false;
    std::string rest = name + std::strlen(kSubdatasetPrefix);
    std::string selector;
    if (!rest.empty() && rest[0] == '"') {
        const std::size_t close = rest.find('"', 1);
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        *path = rest.substr(1, close - 1);
        selector = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        *path = rest.substr(0, colon);
        selector = rest.substr(colon + 1);
    }
    const std::size_t word = std::strlen(kGridWord);
    if (path->empty() || selector.size() <= word || !EQUALN(selector.c_str(), kGridWord, word)) return false;
    std::int32_t number = 0;
    for (std::size_t k = word; k < selector.size(); ++k) {
        if (selector[k] < '0' || selector[k] > '9' || number > 100000) return false;
        number = number * 10 + (selector[k] - '0');
    }
    if (number < 1) return false;
    *grid = number - 1;
    return true;
}

class RapDataset final : public GDALPamDataset {
  public:
    RapDataset(ReaderOwner reader, std::int32_t grid, std::string path, std::string stampPath,
               FileStamp stamp, TimeZone zone, RapFilePlace place);
    ~RapDataset() override;

    static int Identify(GDALOpenInfo *openInfo);
    static GDALDataset *Open(GDALOpenInfo *openInfo);

    CPLErr GetGeoTransform(double *transform) override;
    const OGRSpatialReference *GetSpatialRef() const override;
    CPLErr IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void *data, int bufXSize,
                     int bufYSize, GDALDataType bufType, int bandCount, int *bandMap, GSpacing pixelSpace,
                     GSpacing lineSpace, GSpacing bandSpace, GDALRasterIOExtraArg *extraArg) override;

    ReaderFormat format() const { return format_; }
    // The step band b (from 1) reads, of the dataset's grid.
    const BandStep &bandStep(int band) const { return steps_[static_cast<std::size_t>(band - 1)]; }
    bool tiled() const { return tiled_; }
    std::int32_t tileCount(const BandStep &step) const {
        return readerStep(reader_.get(), gridIndex_, step.step).partCount;
    }
    // The band that reads the step whose first part is index.
    int bandOf(std::int32_t index) const { return static_cast<int>(stepOfPart_.at(index)) + 1; }
    // A block of a tiled grid's band: the window of the step whose first
    // part is index, decoded from the tiles that meet it. False after a
    // CPLError.
    bool tiledBlockCells(std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                         std::size_t rowStride);
    const ReaderPart &part(std::int32_t index) const { return readerPart(reader_.get(), index); }
    std::size_t cellCount() const {
        return static_cast<std::size_t>(nRasterXSize) * static_cast<std::size_t>(nRasterYSize);
    }
    // The zone of the file's times (maybe none).
    const TimeZone &zone() const { return zone_; }
    // The times of the parts as minutes since 1970 (UTC where the zone is
    // known, else of the file's clock), when every part has one (else no
    // time axis).
    bool hasTimeAxis() const { return !minutes_.empty(); }
    std::int64_t minutes(std::int32_t index) const { return minutes_[static_cast<std::size_t>(index)]; }

    // The cells of the whole part `index`, decoded now or found in the
    // cache; null after a CPLError when the part cannot be read.
    PartCells partCells(std::int32_t index);
    // The cells of a window of part `index`: *whole set to the part's cells
    // where it is decoded whole (found in the cache, or decoded whole now,
    // once the windows asked of it add up to kWholeShare of it), else stored
    // into out (rowStride cells a row) from a kept window that holds it or
    // from a decode of the window alone, which is kept. False after a
    // CPLError.
    bool windowCells(std::int32_t index, const ReaderWindow &window, std::int16_t *out, std::size_t rowStride,
                     PartCells *whole);
    // The cells where rows cross columns (each ascending, no repeats) of
    // part `index`: *whole set to the part's cells where the cache has it,
    // else stored into out (rows.size() x columns.size() cells) from one
    // walk over the part that stores them only. False after a CPLError.
    bool sampledCells(std::int32_t index, const std::vector<std::int32_t> &rows,
                      const std::vector<std::int32_t> &columns, std::int16_t *out, PartCells *whole);
    // Held by every read that goes through GDAL's own code (see the top).
    std::recursive_mutex &readLock() { return readLock_; }
    // Guards the bands' metadata where the driver joins the file's items to
    // those set by the user or read from the .aux.xml file.
    std::mutex &metadataMutex() { return metadataMutex_; }
    bool hasMaskFile() { return oOvManager.HaveMaskFile() != 0; }
    // The .aux.xml file keeps what the user sets, never what the file says
    // (RapPam.h). Called once the bands are made, before TryLoadXML.
    void rememberDerived(CSLConstList openOptions);
    CPLXMLNode *SerializeToXML(const char *vrtPath) override;
    CPLErr XMLInit(CPLXMLNode *tree, const char *vrtPath) override;

  private:
    friend class RapRasterBand;
    // Decodes a window of part index into out, after the checks a decode
    // needs; false after a CPLError. partsMutex_ held.
    bool decodeLocked(std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                      std::size_t rowStride);
    PartCells decodeWholeLocked(std::int32_t index);
    // Before a decode: the file unchanged, the part on the dataset's grid.
    // After one: its result and the file still unchanged. False after a
    // CPLError.
    bool checkReadable(std::int32_t index);
    bool checkDecoded(std::int32_t index, int result);
    const char *partWord() const { return format_ == ReaderFormat::kGrib2 ? "field" : "data part"; }
    void describeFile();
    void describePlace();
    void describeTimeAxis();
    void describeSubdatasets();
    // Reads window of band b's step into out; partsMutex_ held.
    int decodeBandWindow(std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                         std::size_t rowStride);
    static GDALDataset *openFile(GDALOpenInfo *openInfo, std::int32_t grid, const char *name);

    ReaderOwner reader_;
    std::int32_t gridIndex_ = -1;  // the grid its bands read; -1: a file of several grids, none chosen
    std::vector<BandStep> steps_;
    std::unordered_map<std::int32_t, std::size_t> stepOfPart_;  // first part -> index into steps_
    bool tiled_ = false;
    std::int32_t damagedTile_ = -1;  // the tile the last decode found damaged, or -1; partsMutex_ held
    ReaderFormat format_;
    ReaderGrid grid_;
    std::string path_;
    std::string stampPath_;
    FileStamp stamp_;
    TimeZone zone_;
    RapFilePlace place_;
    std::vector<std::int64_t> minutes_;
    OGRSpatialReference srs_;
    std::recursive_mutex readLock_;
    std::mutex metadataMutex_;
    std::mutex partsMutex_;  // the reader and the cache; taken after readLock_
    PartCache cache_;
    std::vector<bool> windowedOnce_;  // parts whose window was decoded alone once
    WindowCache windows_{windowCacheBudget()};
    // The cells of the windows decoded alone of each part, and the parts
    // decoded whole for their windows (both sized when first used).
    std::vector<std::int64_t> windowCellsAsked_;
    std::vector<bool> wholeForWindows_;
    RapDerivedItems derived_;
    RapPamRecord record_;
};

class RapRasterBand final : public GDALPamRasterBand {
  public:
    RapRasterBand(RapDataset *dataset, int bandNumber, const Quantity &quantity, std::int32_t periodMinutes);

    CPLErr IReadBlock(int blockX, int blockY, void *image) override;
    CPLErr IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void *data, int bufXSize,
                     int bufYSize, GDALDataType bufType, GSpacing pixelSpace, GSpacing lineSpace,
                     GDALRasterIOExtraArg *extraArg) override;
    // A tiled grid's block: the tiles of the step that meet it.
    CPLErr readTiledBlock(int blockX, int blockY, void *image);
    // A window of a tiled grid's step at full resolution, into GDAL's buffer.
    CPLErr readTiledWindow(int xOff, int yOff, int xSize, int ySize, GByte *out, GDALDataType bufType,
                           int pixelSpace, GSpacing lineSpace);
    double GetNoDataValue(int *success = nullptr) override;
    const char *GetUnitType() override;
    double GetScale(int *success = nullptr) override;
    double GetOffset(int *success = nullptr) override;
    GDALColorInterp GetColorInterpretation() override;

    int GetMaskFlags() override;

    const char *GetDescription() const override;
    char **GetMetadataDomainList() override;
    char **GetMetadata(const char *domain = "") override;
    const char *GetMetadataItem(const char *name, const char *domain = "") override;
    // The names of the items the band derives from the file, and its description.
    RapDerivedBand derivedItems() const;

  private:
    RapDataset *rapDataset() const { return static_cast<RapDataset *>(poDS); }
    std::int32_t partIndex() const { return rapDataset()->bandStep(nBand).firstPart; }
    const FileItems &fileItems() const;
    // A resampled read GDAL would sample by nearest neighbour from its
    // blocks (no overview to take it from): sampled here from the decoded
    // part or rows instead, cell for cell as GDAL samples.
    bool samplesNearest(int xSize, int ySize, int bufXSize, int bufYSize, GSpacing pixelSpace,
                        const GDALRasterIOExtraArg *extraArg);
    CPLErr readNearest(int xOff, int yOff, int xSize, int ySize, GByte *out, int bufXSize, int bufYSize,
                       GDALDataType bufType, int pixelSpace, GSpacing lineSpace,
                       const GDALRasterIOExtraArg *extraArg);
    // Level values (-1 missing) of `count` cells to the band's type, into
    // GDAL's buffer.
    void copyCells(const std::int16_t *from, int count, GByte *to, GDALDataType bufType,
                   int pixelSpace) const;

    mutable std::once_flag described_;
    bool itemsJoined_ = false;  // the file's items copied to those set or read from .aux.xml
    mutable std::unique_ptr<FileItems> items_;
    // What the cells measure. RAP: the level values themselves, scaled by
    // GDAL's scale and offset; GRIB2: the physical values already.
    Quantity quantity_;
    // The minutes each value covers, ending at the part's time; 0 unknown.
    std::int32_t periodMinutes_ = 0;
    // GRIB2: a level value v stands for v * 10^-D (readerCellValue).
    std::int32_t decimalScale_ = 0;
};

// ---- dataset ----

RapDataset::RapDataset(ReaderOwner reader, std::int32_t grid, std::string path, std::string stampPath,
                       FileStamp stamp, TimeZone zone, RapFilePlace place)
    : reader_(std::move(reader)),
      gridIndex_(grid),
      steps_(grid >= 0 ? stepsOf(reader_.get(), grid) : std::vector<BandStep>()),
      format_(readerFormat(reader_.get())),
      grid_(gridOf(reader_.get(), std::max(grid, 0))),
      path_(std::move(path)),
      stampPath_(std::move(stampPath)),
      stamp_(stamp),
      zone_(zone),
      place_(std::move(place)),
      cache_(static_cast<std::size_t>(grid_.nx) * static_cast<std::size_t>(grid_.ny) * sizeof(std::int16_t),
             partCacheBudget()),
      windowedOnce_(static_cast<std::size_t>(readerPartCount(reader_.get())), false) {
    // A file of several grids with none chosen has no band; its size is
    // GDAL's HDF drivers' for such a dataset.
    constexpr int kNoGridSize = 512;
    nRasterXSize = grid >= 0 ? grid_.nx : kNoGridSize;
    nRasterYSize = grid >= 0 ? grid_.ny : kNoGridSize;
    eAccess = GA_ReadOnly;
    for (std::size_t k = 0; k < steps_.size(); ++k) {
        stepOfPart_[steps_[k].firstPart] = k;
        tiled_ = tiled_ || steps_[k].tiled;
    }
    // The datum of the file's era or earth (Datum.h), longitude first as the
    // geotransform has it. A datum of its own comes as PROJ writes it.
    if (place_.datum.epsg != 0) {
        srs_.importFromEPSG(place_.datum.epsg);
    } else {
        std::string why;
        const std::string wkt = placeCrsWkt(place_.datum, PlaceWktForm::kWkt2, &why);
        if (wkt.empty() || srs_.importFromWkt(wkt.c_str()) != OGRERR_NONE)
            CPLError(CE_Warning, CPLE_AppDefined, "RAP: %s: no spatial reference for its earth: %s",
                     path_.c_str(), why.empty() ? "PROJ does not take its WKT" : why.c_str());
    }
    srs_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
}

RapDataset::~RapDataset() {
    // The .aux.xml file is written while the bands can still say what they
    // hold (their descriptions come from the reader).
    GDALPamDataset::FlushCache(true);
}

int RapDataset::Identify(GDALOpenInfo *openInfo) {
    // A grid of a file of several, by its subdataset name.
    if (STARTS_WITH_CI(openInfo->pszFilename, kSubdatasetPrefix)) return TRUE;
    if (openInfo->pabyHeader == nullptr) return FALSE;
    // A RAP head's first bytes are never byte-reversed: one test for both orders.
    if (openInfo->nHeaderBytes >= static_cast<int>(kRapMagicSize) &&
        std::memcmp(openInfo->pabyHeader, kRapMagic, kRapMagicSize) == 0)
        return TRUE;
    if (openInfo->nHeaderBytes < static_cast<int>(kGribMagicSize) ||
        std::memcmp(openInfo->pabyHeader, kGribMagic, kGribMagicSize) != 0)
        return FALSE;
    // GDAL probes a plugin before its own GRIB driver: only the GRIB files
    // this reader takes are claimed, the others are left to that driver.
    Grib2IdentifyResult identity;
    for (;;) {
        identity = grib2Identify(openInfo->pabyHeader, static_cast<std::size_t>(openInfo->nHeaderBytes));
        if (identity.identity != Grib2Identity::kUndecided) break;
        const int had = openInfo->nHeaderBytes;
        if (had >= kGribIdentifyMaxBytes ||
            !openInfo->TryToIngest(std::min(had * 4, kGribIdentifyMaxBytes)) || openInfo->nHeaderBytes <= had)
            return FALSE;
    }
    return identity.identity == Grib2Identity::kReadable;
}

GDALDataset *RapDataset::Open(GDALOpenInfo *openInfo) {
    if (!STARTS_WITH_CI(openInfo->pszFilename, kSubdatasetPrefix)) return openFile(openInfo, -1, nullptr);
    std::string path;
    std::int32_t grid = 0;
    if (!parseSubdatasetName(openInfo->pszFilename, &path, &grid)) {
        CPLError(CE_Failure, CPLE_OpenFailed,
                 "Cannot open %s: a grid of a file is named RAP:\"PATH\":gridN, N from 1 (as gdalinfo lists "
                 "the file's subdatasets).",
                 openInfo->pszFilename);
        return nullptr;
    }
    GDALOpenInfo file(path.c_str(), openInfo->eAccess == GA_Update ? GA_Update : GA_ReadOnly);
    file.papszOpenOptions = openInfo->papszOpenOptions;
    if (file.pabyHeader == nullptr || !Identify(&file) || STARTS_WITH_CI(path.c_str(), kSubdatasetPrefix)) {
        CPLError(CE_Failure, CPLE_OpenFailed,
                 "Cannot open %s: %s is no RAP or JMA GRIB2 file this driver reads.", openInfo->pszFilename,
                 path.c_str());
        file.papszOpenOptions = nullptr;
        return nullptr;
    }
    GDALDataset *opened = openFile(&file, grid, openInfo->pszFilename);
    file.papszOpenOptions = nullptr;
    return opened;
}

// Opens the file of openInfo: grid `grid` (from 0), or with -1 the file's
// one grid, or for a file of several a dataset of no bands that lists them
// as subdatasets. name: the subdataset's name, or null.
GDALDataset *RapDataset::openFile(GDALOpenInfo *openInfo, std::int32_t grid, const char *name) {
    if (!Identify(openInfo)) return nullptr;
    const char *path = openInfo->pszFilename;
    const char *kind = std::memcmp(openInfo->pabyHeader, kGribMagic, kGribMagicSize) == 0 ? "GRIB2" : "RAP";
    if (openInfo->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "%s files are read-only: the RAP driver cannot open %s for update.", kind, path);
        return nullptr;
    }
    try {
        // What the user declares for what the file does not state.
        RapOpenOptions options;
        std::string refusal;
        if (!rapParseOpenOptions(openInfo->papszOpenOptions, &options, &refusal)) {
            CPLError(CE_Failure, CPLE_IllegalArg, "Cannot open %s: %s", path, refusal.c_str());
            return nullptr;
        }
        // The stamp before the open: a file replaced between the two is
        // caught by the check after the head is read.
        std::string stampPath = stampPathOf(path);
        const FileStamp stamp = stampOf(stampPath);
        VSILFILE *fp = openInfo->fpL;
        openInfo->fpL = nullptr;
        if (fp == nullptr) fp = VSIFOpenL(path, "rb");
        if (fp == nullptr || VSIFSeekL(fp, 0, SEEK_SET) != 0) {
            if (fp != nullptr) VSIFCloseL(fp);
            CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open %s as a %s file: it cannot be read.", path,
                     kind);
            return nullptr;
        }
        // The size of the bytes read, which for /vsigzip/ is not the stamped file's.
        const FileStamp content = stampPath == path ? stamp : stampOf(path);
        const auto knownSize = content.known && content.size <= static_cast<std::uint64_t>(INT64_MAX)
                                   ? static_cast<std::int64_t>(content.size)
                                   : std::int64_t{-1};
        ReaderFile *opened = nullptr;
        const int result = readerOpen(virtualFileSource(fp, knownSize), debugSink(), &opened);
        ReaderOwner reader(opened);
        if (!reader) {
            CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open %s as a %s file: %s (reader result %d).", path,
                     kind, readerResultText(result), result);
            return nullptr;
        }
        const std::int32_t grids = gridCountOf(reader.get());
        if (grid >= grids) {
            CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open %s: %s has %d grid%s (%s%s).", name, path,
                     grids, grids == 1 ? "" : "s", gridName(0).c_str(),
                     grids == 1 ? "" : (" to " + gridName(grids - 1)).c_str());
            return nullptr;
        }
        if (grid < 0 && grids == 1) grid = 0;
        const ReaderGrid cells = gridOf(reader.get(), std::max(grid, 0));
        if (cells.nx <= 0 || cells.ny <= 0) {
            // A GRIB2 grid of no cells is one whose every field is damaged:
            // the first one's reason says why.
            const std::int32_t field = firstPartOf(reader.get(), std::max(grid, 0));
            const int why = readerFormat(reader.get()) == ReaderFormat::kGrib2 && field >= 0
                                ? readerDecodeCells(reader.get(), field, nullptr, 0, nullptr)
                                : 0;
            if (why != 0)
                CPLError(
                    CE_Failure, CPLE_OpenFailed,
                    "Cannot open %s as a raster: field %d of its grid cannot be read: %s (reader result %d).",
                    path, field, readerResultText(why), why);
            else
                CPLError(CE_Failure, CPLE_OpenFailed,
                         "Cannot open %s as a raster: its grid has no cells (nx %d, ny %d).", path, cells.nx,
                         cells.ny);
            return nullptr;
        }
        if (!stamp.same(stampOf(stampPath))) {
            CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open %s as a %s file: %s.", path, kind,
                     kChangedWhileOpen);
            return nullptr;
        }
        RapFileReading reading;
        if (!rapResolveFile(options, path, reader.get(), &reading, &refusal)) {
            CPLError(CE_Failure, CPLE_IllegalArg, "Cannot open %s: %s", path, refusal.c_str());
            return nullptr;
        }
        RapFilePlace place;
        if (!rapPlaceOfFile(options, reader.get(), std::max(grid, 0), &place, &refusal)) {
            CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open %s: %s.", path, refusal.c_str());
            return nullptr;
        }
        if (!place.warning.empty())
            CPLError(CE_Warning, CPLE_AppDefined, "RAP: %s: %s", path, place.warning.c_str());
        auto dataset = std::make_unique<RapDataset>(std::move(reader), grid, path, std::move(stampPath),
                                                    stamp, reading.zone, std::move(place));
        dataset->describeFile();
        if (grid < 0) {
            // Several grids, none chosen: the grids are listed, as GDAL's
            // netCDF and HDF drivers list theirs, and the dataset has no band.
            dataset->describeSubdatasets();
            dataset->SetDescription(path);
            dataset->nPamFlags &= ~GPF_DIRTY;
            return dataset.release();
        }
        if (grids > 1) {
            dataset->SetMetadataItem(vocab::kGridCount, CPLSPrintf("%d", grids));
            dataset->SetMetadataItem(vocab::kGrid, gridName(grid).c_str());
        }
        dataset->describePlace();
        dataset->describeTimeAxis();

        const int bands = static_cast<int>(dataset->steps_.size());
        for (int band = 1; band <= bands; ++band) {
            const auto at = static_cast<std::size_t>(dataset->bandStep(band).firstPart);
            dataset->SetBand(band, new RapRasterBand(dataset.get(), band, reading.quantities[at],
                                                     reading.periodMinutes[at]));
        }

        if (name != nullptr) {
            // The .aux.xml file of the file keeps each grid's own.
            dataset->SetPhysicalFilename(path);
            dataset->SetSubdatasetName(gridName(grid).c_str());
        }
        dataset->SetDescription(name != nullptr ? name : path);
        dataset->rememberDerived(openInfo->papszOpenOptions);
        dataset->TryLoadXML();
        dataset->oOvManager.Initialize(dataset.get(), path);
        return dataset.release();
    } catch (const std::bad_alloc &) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "Cannot open %s as a %s file: out of memory.", path, kind);
    } catch (const std::exception &e) {
        CPLError(CE_Failure, CPLE_AppDefined, "Cannot open %s as a %s file: %s.", path, kind, e.what());
    }
    return nullptr;
}

void RapDataset::describeFile() {
    SetMetadataItem(vocab::kFormat, formatName(format_));
    SetMetadataItem(vocab::kPartCount, CPLSPrintf("%d", readerPartCount(reader_.get())));
    // A file of several grids with none chosen: each grid says its own.
    if (gridIndex_ >= 0) {
        SetMetadataItem(vocab::kNx, CPLSPrintf("%d", grid_.nx));
        SetMetadataItem(vocab::kNy, CPLSPrintf("%d", grid_.ny));
        SetMetadataItem(vocab::kLat0, degreesText(grid_.lat0).c_str());
        SetMetadataItem(vocab::kLon0, degreesText(grid_.lon0).c_str());
        SetMetadataItem(vocab::kDLat, degreesText(grid_.dLat).c_str());
        SetMetadataItem(vocab::kDLon, degreesText(grid_.dLon).c_str());
    }
    if (zone_.known) {
        char zone[kTimeZoneChars + 1];
        *timeZoneText(zone, zone_) = '\0';
        SetMetadataItem(vocab::kTimeZone, zone);
    }
    // GRIB2 fields each have their level table: it is a band's item there.
    if (const ReaderRapHead *head = readerRapHead(reader_.get())) {
        SetMetadataItem(vocab::kByteOrder, head->bigEndian ? "big-endian" : "little-endian");
        SetMetadataItem(vocab::kCompressMethod, CPLSPrintf("%u", unsigned{head->compressMethod}));
        SetMetadataItem(vocab::kLevelCount, CPLSPrintf("%d", head->nLevels));
        SetMetadataItem(vocab::kLevels, levelsText(head->nLevels, head->levels).c_str());
        SetMetadataItem(vocab::kLevelRepCount, CPLSPrintf("%d", head->nLevelReps));
    }
}

void RapDataset::describePlace() {
    SetMetadataItem(vocab::kGeometry, place_.mesh.onMesh ? "mesh" : "stored");
    if (place_.mesh.onMesh) SetMetadataItem(vocab::kMeshLevel, meshLevelName(place_.mesh.level));
    SetMetadataItem(vocab::kDatum, datumName(place_.datum.kind));
    if (place_.datum.epsg != 0) SetMetadataItem(vocab::kCrsEpsg, CPLSPrintf("%d", place_.datum.epsg));
    // What only a GRIB2 grid states, in a domain of its own.
    if (format_ != ReaderFormat::kGrib2) return;
    const ReaderGridPlace &stated = readerGridPlaceOf(reader_.get(), gridIndex_);
    if (stated.earth.stated)
        SetMetadataItem("earth_shape", CPLSPrintf("%u", unsigned{stated.earth.shape}), "GRIB2");
    if (stated.hasLastPoint) {
        SetMetadataItem("last_lat", degreesText(stated.lat1).c_str(), "GRIB2");
        SetMetadataItem("last_lon", degreesText(stated.lon1).c_str(), "GRIB2");
    }
}

void RapDataset::describeTimeAxis() {
    const auto parts = static_cast<std::int32_t>(steps_.size());
    if (parts == 0) return;
    std::vector<std::int64_t> minutes(static_cast<std::size_t>(parts));
    for (std::int32_t i = 0; i < parts; ++i) {
        const TimeCount m = timeMinutesOf(part(steps_[static_cast<std::size_t>(i)].firstPart).time, zone_);
        if (!m.valid || m.value < INT32_MIN || m.value > INT32_MAX) return;  // no axis for a damaged stamp
        minutes[static_cast<std::size_t>(i)] = m.value;
    }
    std::string values = "{";
    for (std::size_t i = 0; i < minutes.size(); ++i) {
        if (i > 0) values += ',';
        values += std::to_string(minutes[i]);
    }
    values += '}';
    SetMetadataItem(kItemDimExtra, "{time}");
    SetMetadataItem(kItemTimeDef, CPLSPrintf("{%d,%d}", static_cast<int>(parts), kNetcdfIntType));
    SetMetadataItem(kItemTimeValues, values.c_str());
    SetMetadataItem(kItemTimeUnits, timeCfUnits(zone_));
    SetMetadataItem(kItemTimeStandardName, "time");
    SetMetadataItem(kItemTimeAxis, "T");
    if (!zone_.known) SetMetadataItem(kItemTimeComment, kTimeZoneUnstatedComment);
    minutes_ = std::move(minutes);
}

void RapDataset::describeSubdatasets() {
    const std::int32_t grids = gridCountOf(reader_.get());
    SetMetadataItem(vocab::kGridCount, CPLSPrintf("%d", grids));
    const char *type = format_ == ReaderFormat::kGrib2 ? "32-bit floating-point" : "16-bit integer";
    for (std::int32_t g = 0; g < grids; ++g) {
        const ReaderGrid grid = gridOf(reader_.get(), g);
        const std::vector<BandStep> steps = stepsOf(reader_.get(), g);
        std::string description = "[" + std::to_string(steps.size()) + "x" + std::to_string(grid.ny) + "x" +
                                  std::to_string(grid.nx) + "] " + gridName(g) + ": cells of " +
                                  degreesText(grid.dLat) + " x " + degreesText(grid.dLon) + " degrees from " +
                                  degreesText(grid.lat0) + " N, " + degreesText(grid.lon0) + " E (" + type +
                                  ")";
        SetMetadataItem(CPLSPrintf("SUBDATASET_%d_NAME", g + 1), subdatasetName(path_, g).c_str(),
                        "SUBDATASETS");
        SetMetadataItem(CPLSPrintf("SUBDATASET_%d_DESC", g + 1), description.c_str(), "SUBDATASETS");
    }
}

CPLErr RapDataset::GetGeoTransform(double *transform) {
    if (gridIndex_ < 0) return GDALPamDataset::GetGeoTransform(transform);  // no grid chosen
    if (place_.mesh.onMesh)
        meshGeoTransform(place_.mesh, transform);
    else
        geometryGeoTransform(grid_, transform);
    return CE_None;
}

const OGRSpatialReference *RapDataset::GetSpatialRef() const { return gridIndex_ < 0 ? nullptr : &srs_; }

CPLErr RapDataset::IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void *data,
                             int bufXSize, int bufYSize, GDALDataType bufType, int bandCount, int *bandMap,
                             GSpacing pixelSpace, GSpacing lineSpace, GSpacing bandSpace,
                             GDALRasterIOExtraArg *extraArg) {
    std::lock_guard<std::recursive_mutex> lock(readLock_);
    return GDALPamDataset::IRasterIO(rw, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize, bufType,
                                     bandCount, bandMap, pixelSpace, lineSpace, bandSpace, extraArg);
}

void RapDataset::rememberDerived(CSLConstList openOptions) {
    derived_.dataset.clear();
    for (CSLConstList item = GDALMajorObject::GetMetadata(); item != nullptr && *item != nullptr; ++item) {
        char *name = nullptr;
        CPLParseNameValue(*item, &name);
        if (name != nullptr) derived_.dataset.insert(name);
        CPLFree(name);
    }
    derived_.bands.clear();
    for (int band = 1; band <= nBands; ++band)
        derived_.bands.push_back(static_cast<RapRasterBand *>(GetRasterBand(band))->derivedItems());
    record_ = rapPamRecordOf(stamp_.known, stamp_.size, stamp_.modifiedSeconds, stamp_.modifiedNanoseconds,
                             openOptions);
    // The items set while the file was described are no change to save.
    nPamFlags &= ~GPF_DIRTY;
}

CPLXMLNode *RapDataset::SerializeToXML(const char *vrtPath) {
    CPLXMLNode *tree = GDALPamDataset::SerializeToXML(vrtPath);
    rapPamBeforeWrite(tree, derived_, record_);
    return tree;
}

CPLErr RapDataset::XMLInit(CPLXMLNode *tree, const char *vrtPath) {
    rapPamBeforeRead(tree, derived_, record_);
    return GDALPamDataset::XMLInit(tree, vrtPath);
}

int RapDataset::decodeBandWindow(std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                                 std::size_t rowStride) {
    const BandStep &step = steps_[stepOfPart_.at(index)];
    damagedTile_ = -1;
    return decodeStepWindow(reader_.get(), gridIndex_, step, window, out,
                            static_cast<std::ptrdiff_t>(rowStride), &damagedTile_);
}

bool RapDataset::checkReadable(std::int32_t index) {
    const char *kind = formatName(format_);
    if (stamp_.known && !stamp_.same(stampOf(stampPath_))) {
        CPLError(CE_Failure, CPLE_FileIO, "%s: %s %d (band %d) of %s cannot be read: %s.", kind, partWord(),
                 index, bandOf(index), path_.c_str(), kChangedSinceOpen);
        return false;
    }
    const ReaderGrid &grid = readerGrid(reader_.get(), index);
    if (!steps_[stepOfPart_.at(index)].tiled &&
        (grid.nx != grid_.nx || grid.ny != grid_.ny || grid.lat0 != grid_.lat0 || grid.lon0 != grid_.lon0 ||
         grid.dLat != grid_.dLat || grid.dLon != grid_.dLon)) {
        CPLError(CE_Failure, CPLE_AppDefined, "%s: %s %d (band %d) of %s cannot be read: %s.", kind,
                 partWord(), index, bandOf(index), path_.c_str(), kOtherGrid);
        return false;
    }
    return true;
}

bool RapDataset::checkDecoded(std::int32_t index, int result) {
    const char *kind = formatName(format_);
    // A write to the file during the decode voids what it gave.
    if (result == 0 && stamp_.known && !stamp_.same(stampOf(stampPath_))) {
        CPLError(CE_Failure, CPLE_FileIO, "%s: %s %d (band %d) of %s cannot be read: %s.", kind, partWord(),
                 index, bandOf(index), path_.c_str(), kChangedSinceOpen);
        return false;
    }
    if (result != 0) {
        // A mosaic's damage is its tile's: the field named is that tile.
        const std::int32_t named = damagedTile_ >= 0 ? damagedTile_ : index;
        CPLError(CE_Failure, CPLE_AppDefined,
                 "%s: %s %d (band %d) of %s cannot be read: %s (reader result %d).", kind, partWord(), named,
                 bandOf(index), path_.c_str(), readerResultText(result), result);
        return false;
    }
    return true;
}

bool RapDataset::decodeLocked(std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                              std::size_t rowStride) {
    if (!checkReadable(index)) return false;
    const int result = decodeBandWindow(index, window, out, rowStride);
    if (!checkDecoded(index, result)) return false;
    CPLDebug(kDriverName, "decoded data part %d of %s (%d x %d cells from row %d, column %d)", index,
             path_.c_str(), window.colCount, window.rowCount, window.rowBegin, window.colBegin);
    return true;
}

PartCells RapDataset::decodeWholeLocked(std::int32_t index) {
    if (!checkReadable(index)) return nullptr;
    // Room is made before the decode; an evicted part's buffer is reused.
    std::shared_ptr<std::int16_t[]> cells = cache_.makeRoom();
    if (!cells) cells.reset(new std::int16_t[cellCount()]);
    const ReaderWindow whole{0, grid_.ny, 0, grid_.nx};
    const int result = decodeBandWindow(index, whole, cells.get(), static_cast<std::size_t>(grid_.nx));
    if (!checkDecoded(index, result)) return nullptr;
    CPLDebug(kDriverName, "decoded data part %d of %s (whole)", index, path_.c_str());
    cache_.insert(index, cells);
    return cells;
}

PartCells RapDataset::partCells(std::int32_t index) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    if (PartCells cells = cache_.find(index)) return cells;
    try {
        return decodeWholeLocked(index);
    } catch (const std::bad_alloc &) {
        CPLError(CE_Failure, CPLE_OutOfMemory,
                 "RAP: no memory for the cells of data part %d (band %d) of %s.", index, bandOf(index),
                 path_.c_str());
        return nullptr;
    }
}

bool RapDataset::tiledBlockCells(std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                                 std::size_t rowStride) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    return decodeLocked(index, window, out, rowStride);
}

bool RapDataset::windowCells(std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                             std::size_t rowStride, PartCells *whole) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    if (PartCells cells = cache_.find(index)) {
        *whole = std::move(cells);
        return true;
    }
    if (windows_.copy(index, window, out, rowStride)) return true;
    try {
        // The first window of a part is decoded alone, as are later ones
        // until the windows asked of it add up to a large share of it.
        const auto at = static_cast<std::size_t>(index);
        if (windowCellsAsked_.empty())
            windowCellsAsked_.assign(static_cast<std::size_t>(readerPartCount(reader_.get())), 0);
        std::int64_t &asked = windowCellsAsked_[at];
        asked += static_cast<std::int64_t>(windowCellCount(window));
        // A part decoded whole for its windows before, and evicted since by
        // other parts (a tiled copy of many bands, a small cache), is not
        // decoded whole again: the next part would evict it as well.
        if (wholeForWindows_.empty())
            wholeForWindows_.assign(static_cast<std::size_t>(readerPartCount(reader_.get())), false);
        if (windowedOnce_[at] && !wholeForWindows_[at] &&
            asked * kWholeShare >= static_cast<std::int64_t>(cellCount())) {
            PartCells cells = decodeWholeLocked(index);
            if (!cells) return false;
            wholeForWindows_[at] = true;
            windows_.drop(index);
            *whole = std::move(cells);
            return true;
        }
        windowedOnce_[at] = true;
        if (!decodeLocked(index, window, out, rowStride)) return false;
        windows_.insert(index, window, out, rowStride);
    } catch (const std::bad_alloc &) {
        CPLError(CE_Failure, CPLE_OutOfMemory,
                 "RAP: no memory for the cells of data part %d (band %d) of %s.", index, bandOf(index),
                 path_.c_str());
        return false;
    }
    return true;
}

bool RapDataset::sampledCells(std::int32_t index, const std::vector<std::int32_t> &rows,
                              const std::vector<std::int32_t> &columns, std::int16_t *out, PartCells *whole) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    if (PartCells cells = cache_.find(index)) {
        *whole = std::move(cells);
        return true;
    }
    if (!checkReadable(index)) return false;
    const int result = readerDecodeSampled(reader_.get(), index, rows.data(), rows.size(), columns.data(),
                                           columns.size(), out);
    if (!checkDecoded(index, result)) return false;
    CPLDebug(kDriverName, "decoded data part %d of %s (%zu sampled rows of %zu sampled columns)", index,
             path_.c_str(), rows.size(), columns.size());
    return true;
}

// ---- band ----

RapRasterBand::RapRasterBand(RapDataset *dataset, int bandNumber, const Quantity &quantity,
                             std::int32_t periodMinutes)
    : quantity_(quantity), periodMinutes_(periodMinutes) {
    poDS = dataset;
    nBand = bandNumber;
    const bool grib = dataset->format() == ReaderFormat::kGrib2;
    eDataType = grib ? GDT_Float32 : GDT_Int16;
    if (grib) decimalScale_ = dataset->part(partIndex()).decimalScale;
    // One block is the whole part: a part read whole is decoded whole in any
    // case, and a copy of many bands then reads each band's rows in as few
    // passes as the block cache allows.
    nBlockXSize = dataset->GetRasterXSize();
    nBlockYSize = dataset->GetRasterYSize();
    // A tiled grid's step is too big to decode whole for a window of it:
    // its blocks are tiles, aligned to the mosaic's origin, each decoding
    // only the tiles that meet it.
    if (dataset->tiled()) {
        nBlockXSize = std::min(kTiledBlockSize, nBlockXSize);
        nBlockYSize = std::min(kTiledBlockSize, nBlockYSize);
    }
}

void RapRasterBand::copyCells(const std::int16_t *from, int count, GByte *to, GDALDataType bufType,
                              int pixelSpace) const {
    if (eDataType == GDT_Int16) {
        GDALCopyWords(from, GDT_Int16, static_cast<int>(sizeof(std::int16_t)), to, bufType, pixelSpace,
                      count);
        return;
    }
    // Physical values: level value times 10^-D; NaN for a missing cell.
    constexpr int kChunk = 1024;
    float values[kChunk];
    for (int done = 0; done < count; done += kChunk) {
        const int n = std::min(kChunk, count - done);
        readerCellValues(from + done, static_cast<std::size_t>(n), decimalScale_, ReaderValueRule{}, values);
        GDALCopyWords(values, GDT_Float32, static_cast<int>(sizeof(float)),
                      to + static_cast<std::ptrdiff_t>(done) * pixelSpace, bufType, pixelSpace, n);
    }
}

CPLErr RapRasterBand::IReadBlock(int blockX, int blockY, void *image) {
    if (rapDataset()->tiled()) return readTiledBlock(blockX, blockY, image);
    const PartCells cells = rapDataset()->partCells(partIndex());
    if (!cells) return CE_Failure;
    const std::size_t count = rapDataset()->cellCount();
    copyCells(cells.get(), static_cast<int>(count), static_cast<GByte *>(image), eDataType,
              GDALGetDataTypeSizeBytes(eDataType));
    return CE_None;
}

CPLErr RapRasterBand::IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void *data,
                                int bufXSize, int bufYSize, GDALDataType bufType, GSpacing pixelSpace,
                                GSpacing lineSpace, GDALRasterIOExtraArg *extraArg) {
    if (rw != GF_Read) {
        CPLError(CE_Failure, CPLE_NoWriteAccess, "%s files are read-only.",
                 formatName(rapDataset()->format()));
        return CE_Failure;
    }
    // A tiled grid's reads at full resolution decode the tiles that meet
    // the window, in strips of a tile's rows; others go through its blocks
    // (see the constructor).
    if (rapDataset()->tiled() && xSize == bufXSize && ySize == bufYSize && pixelSpace <= INT_MAX &&
        pixelSpace >= INT_MIN)
        return readTiledWindow(xOff, yOff, xSize, ySize, static_cast<GByte *>(data), bufType,
                               static_cast<int>(pixelSpace), lineSpace);
    if (rapDataset()->tiled()) {
        std::lock_guard<std::recursive_mutex> lock(rapDataset()->readLock());
        return GDALPamRasterBand::IRasterIO(rw, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize, bufType,
                                            pixelSpace, lineSpace, extraArg);
    }
    // Reads at full resolution copy straight from the decoded part or window,
    // nearest-neighbour samples from the decoded part or samples; others
    // (other resampling, overviews) go through GDAL's code, one at a time.
    if (samplesNearest(xSize, ySize, bufXSize, bufYSize, pixelSpace, extraArg))
        return readNearest(xOff, yOff, xSize, ySize, static_cast<GByte *>(data), bufXSize, bufYSize, bufType,
                           static_cast<int>(pixelSpace), lineSpace, extraArg);
    if (xSize != bufXSize || ySize != bufYSize || pixelSpace > INT_MAX || pixelSpace < INT_MIN) {
        std::lock_guard<std::recursive_mutex> lock(rapDataset()->readLock());
        return GDALPamRasterBand::IRasterIO(rw, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize, bufType,
                                            pixelSpace, lineSpace, extraArg);
    }
    auto *out = static_cast<GByte *>(data);
    const auto columns = static_cast<std::size_t>(nRasterXSize);
    PartCells cells;
    const bool whole = xOff == 0 && yOff == 0 && xSize == nRasterXSize && ySize == nRasterYSize;
    if (whole) {
        cells = rapDataset()->partCells(partIndex());
        if (!cells) return CE_Failure;
    } else {
        std::unique_ptr<std::int16_t[]> window(new (
            std::nothrow) std::int16_t[static_cast<std::size_t>(xSize) * static_cast<std::size_t>(ySize)]);
        if (!window) {
            CPLError(CE_Failure, CPLE_OutOfMemory, "RAP: no memory for a window of band %d.", nBand);
            return CE_Failure;
        }
        if (!rapDataset()->windowCells(partIndex(), ReaderWindow{yOff, ySize, xOff, xSize}, window.get(),
                                       static_cast<std::size_t>(xSize), &cells))
            return CE_Failure;
        if (!cells) {
            for (int row = 0; row < ySize; ++row)
                copyCells(window.get() + static_cast<std::size_t>(row) * static_cast<std::size_t>(xSize),
                          xSize, out + row * lineSpace, bufType, static_cast<int>(pixelSpace));
            return CE_None;
        }
    }
    for (int row = 0; row < ySize; ++row) {
        const std::int16_t *from =
            cells.get() + static_cast<std::size_t>(yOff + row) * columns + static_cast<std::size_t>(xOff);
        copyCells(from, xSize, out + row * lineSpace, bufType, static_cast<int>(pixelSpace));
    }
    return CE_None;
}

CPLErr RapRasterBand::readTiledBlock(int blockX, int blockY, void *image) {
    const int x0 = blockX * nBlockXSize, y0 = blockY * nBlockYSize;
    const ReaderWindow window{y0, std::min(nBlockYSize, nRasterYSize - y0), x0,
                              std::min(nBlockXSize, nRasterXSize - x0)};
    const auto blockCells = static_cast<std::size_t>(nBlockXSize) * static_cast<std::size_t>(nBlockYSize);
    std::unique_ptr<std::int16_t[]> cells(new (std::nothrow) std::int16_t[blockCells]);
    if (!cells) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "RAP: no memory for a block of band %d.", nBand);
        return CE_Failure;
    }
    // Cells beyond the grid's edge, in a block that overhangs it, are missing.
    std::fill(cells.get(), cells.get() + blockCells, kReaderMissing);
    if (!rapDataset()->tiledBlockCells(partIndex(), window, cells.get(),
                                       static_cast<std::size_t>(nBlockXSize)))
        return CE_Failure;
    copyCells(cells.get(), static_cast<int>(blockCells), static_cast<GByte *>(image), eDataType,
              GDALGetDataTypeSizeBytes(eDataType));
    return CE_None;
}

CPLErr RapRasterBand::readTiledWindow(int xOff, int yOff, int xSize, int ySize, GByte *out,
                                      GDALDataType bufType, int pixelSpace, GSpacing lineSpace) {
    // Strips end on the tiles' rows (multiples of a block from the origin),
    // so that a tile is decoded once for the window.
    const int stripRows = std::min(nBlockYSize, ySize);
    std::unique_ptr<std::int16_t[]> cells(new (
        std::nothrow) std::int16_t[static_cast<std::size_t>(xSize) * static_cast<std::size_t>(stripRows)]);
    if (!cells) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "RAP: no memory for a window of band %d.", nBand);
        return CE_Failure;
    }
    for (int y = yOff; y < yOff + ySize;) {
        const int end = std::min(yOff + ySize, (y / nBlockYSize + 1) * nBlockYSize);
        const ReaderWindow strip{y, end - y, xOff, xSize};
        if (!rapDataset()->tiledBlockCells(partIndex(), strip, cells.get(), static_cast<std::size_t>(xSize)))
            return CE_Failure;
        for (int row = 0; row < end - y; ++row)
            copyCells(cells.get() + static_cast<std::size_t>(row) * static_cast<std::size_t>(xSize), xSize,
                      out + (y - yOff + row) * lineSpace, bufType, pixelSpace);
        y = end;
    }
    return CE_None;
}

bool RapRasterBand::samplesNearest(int xSize, int ySize, int bufXSize, int bufYSize, GSpacing pixelSpace,
                                   const GDALRasterIOExtraArg *extraArg) {
    if (xSize == bufXSize && ySize == bufYSize) return false;
    if (pixelSpace > INT_MAX || pixelSpace < INT_MIN) return false;
    if (extraArg != nullptr && extraArg->eResampleAlg != GRIORA_NearestNeighbour) return false;
    // Overviews (an .ovr file) and GDAL_NO_COSTLY_OVERVIEW stay GDAL's.
    if (GetOverviewCount() > 0 || CPLTestBool(CPLGetConfigOption("GDAL_NO_COSTLY_OVERVIEW", "NO")))
        return false;
    return true;
}

CPLErr RapRasterBand::readNearest(int xOff, int yOff, int xSize, int ySize, GByte *out, int bufXSize,
                                  int bufYSize, GDALDataType bufType, int pixelSpace, GSpacing lineSpace,
                                  const GDALRasterIOExtraArg *extraArg) {
    // The cell each buffer cell takes, as GDAL's nearest-neighbour read picks
    // it: the one under the buffer cell's centre, nudged by 1e-10 cells, in
    // the window given in fractional cells where the caller gives one; a
    // whole step across is taken in whole cells from the first, a fractional
    // one by adding the step cell after cell.
    double left = xOff, top = yOff, width = xSize, height = ySize;
    const bool fractional = extraArg != nullptr && extraArg->bFloatingPointWindowValidity;
    if (fractional) {
        left = extraArg->dfXOff;
        top = extraArg->dfYOff;
        width = extraArg->dfXSize;
        height = extraArg->dfYSize;
    }
    const bool wholeCells = !fractional || (left == xOff && top == yOff && width == xSize && height == ySize);
    constexpr double kNudge = 1e-10;
    const double stepX = width / bufXSize, stepY = height / bufYSize;
    const auto lastColumn = static_cast<double>(nRasterXSize - 1),
               lastRow = static_cast<double>(nRasterYSize - 1);
    const auto bufColumns = static_cast<std::size_t>(bufXSize), bufRows = static_cast<std::size_t>(bufYSize);
    std::vector<std::int32_t> columns(bufColumns);
    const double firstX = 0.5 * stepX + left + kNudge;
    if (wholeCells && static_cast<int>(stepX) == stepX) {
        const auto first = static_cast<std::int64_t>(firstX), step = static_cast<std::int64_t>(stepX);
        for (std::size_t k = 0; k < bufColumns; ++k)
            columns[k] = static_cast<std::int32_t>(first + static_cast<std::int64_t>(k) * step);
        if (bufColumns > 1)
            columns[bufColumns - 1] = static_cast<std::int32_t>(std::min<std::int64_t>(
                first + static_cast<std::int64_t>(bufColumns - 1) * step, nRasterXSize - 1));
    } else {
        double x = firstX;
        for (std::size_t k = 0; k < bufColumns; ++k, x += stepX)
            columns[k] = static_cast<std::int32_t>(std::min(std::max(0.0, x), lastColumn));
    }
    std::vector<std::int32_t> rowOf(bufRows), rows;  // each buffer row's source row; the rows, once each
    for (std::size_t j = 0; j < bufRows; ++j) {
        const double y = (static_cast<double>(j) + 0.5) * stepY + top + kNudge;
        rowOf[j] = static_cast<std::int32_t>(std::min(std::max(0.0, y), lastRow));
        if (rows.empty() || rows.back() != rowOf[j]) rows.push_back(rowOf[j]);
    }
    // The columns once each, and each buffer column's place among them.
    std::vector<std::int32_t> sampledColumns, placeOf(bufColumns);
    for (std::size_t k = 0; k < bufColumns; ++k) {
        if (sampledColumns.empty() || sampledColumns.back() != columns[k])
            sampledColumns.push_back(columns[k]);
        placeOf[k] = static_cast<std::int32_t>(sampledColumns.size() - 1);
    }

    PartCells whole;
    std::vector<std::int16_t> sampled;
    const std::size_t sampledCount = rows.size() * sampledColumns.size();
    try {
        // Samples that make a large share of the part: the part is decoded
        // whole and kept, as a read at full resolution would.
        if (static_cast<std::int64_t>(sampledCount) * kWholeShare >=
            static_cast<std::int64_t>(rapDataset()->cellCount())) {
            whole = rapDataset()->partCells(partIndex());
            if (!whole) return CE_Failure;
        } else {
            sampled.resize(sampledCount);
            if (!rapDataset()->sampledCells(partIndex(), rows, sampledColumns, sampled.data(), &whole))
                return CE_Failure;
        }
        std::vector<std::int16_t> line(bufColumns);
        std::size_t at = 0;  // rowOf[j]'s place in rows
        for (std::size_t j = 0; j < bufRows; ++j) {
            while (rows[at] != rowOf[j]) ++at;
            if (whole) {
                const std::int16_t *from =
                    whole.get() + static_cast<std::size_t>(rowOf[j]) * static_cast<std::size_t>(nRasterXSize);
                for (std::size_t k = 0; k < bufColumns; ++k) line[k] = from[columns[k]];
            } else {
                const std::int16_t *from = sampled.data() + at * sampledColumns.size();
                for (std::size_t k = 0; k < bufColumns; ++k) line[k] = from[placeOf[k]];
            }
            copyCells(line.data(), bufXSize, out + static_cast<GPtrDiff_t>(j) * lineSpace, bufType,
                      pixelSpace);
            if (extraArg != nullptr && extraArg->pfnProgress != nullptr &&
                !extraArg->pfnProgress(static_cast<double>(j + 1) / static_cast<double>(bufRows), "",
                                       extraArg->pProgressData))
                return CE_Failure;
        }
    } catch (const std::bad_alloc &) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "RAP: no memory for a resampled read of band %d.", nBand);
        return CE_Failure;
    }
    return CE_None;
}

double RapRasterBand::GetNoDataValue(int *success) {
    if (success != nullptr) *success = TRUE;
    return eDataType == GDT_Int16 ? double{kReaderMissing} : std::numeric_limits<double>::quiet_NaN();
}

const char *RapRasterBand::GetUnitType() {
    const char *set = GDALPamRasterBand::GetUnitType();
    if (set != nullptr && set[0] != '\0') return set;
    return quantityUnitTexts(quantity_.unit).text;
}

double RapRasterBand::GetScale(int *success) {
    if (success != nullptr) *success = TRUE;
    return eDataType == GDT_Int16 ? quantity_.scale : 1.0;
}

double RapRasterBand::GetOffset(int *success) {
    if (success != nullptr) *success = TRUE;
    return eDataType == GDT_Int16 ? quantity_.offset : 0.0;
}

GDALColorInterp RapRasterBand::GetColorInterpretation() {
    // Bands are time steps, not colours: the first is drawn as one grey band
    // by default (QGIS draws three undefined bands as red, green and blue).
    const GDALColorInterp set = GDALPamRasterBand::GetColorInterpretation();
    if (set != GCI_Undefined) return set;
    return nBand == 1 ? GCI_GrayIndex : GCI_Undefined;
}

int RapRasterBand::GetMaskFlags() {
    // What GDAL's mask band would say (no mask file: the NoData value), without
    // making it for every band of a listing.
    if (poMask == nullptr && !rapDataset()->hasMaskFile()) return GMF_NODATA;
    return GDALPamRasterBand::GetMaskFlags();
}

const FileItems &RapRasterBand::fileItems() const {
    std::call_once(described_, [this] {
        const RapDataset &dataset = *rapDataset();
        const std::int32_t index = partIndex();
        const ReaderPart &part = dataset.part(index);
        std::vector<std::pair<std::string, std::string>> items;
        if (dataset.hasTimeAxis())
            items.emplace_back(kItemBandTime, std::to_string(dataset.minutes(nBand - 1)));
        items.emplace_back(vocab::kPartIndex, std::to_string(index));
        items.emplace_back(vocab::kTime, isoTime(part.time, dataset.zone()));
        // A stamp that names no minute has no interval to show.
        if (periodMinutes_ > 0 && timeMinutesOf(part.time, TimeZone{}).valid) {
            const ReaderTime start = timeShiftedBy(part.time, -std::int64_t{periodMinutes_});
            items.emplace_back(vocab::kTimeStart, isoTime(start, dataset.zone()));
            items.emplace_back(vocab::kTimeEnd, isoTime(part.time, dataset.zone()));
            if (std::string methods = quantityCfCellMethods(quantity_.unit, periodMinutes_); !methods.empty())
                items.emplace_back(kItemCellMethods, std::move(methods));
        }
        if (const char *unit = quantityUnitTexts(quantity_.unit).text; unit != nullptr && unit[0] != '\0')
            items.emplace_back(vocab::kUnit, unit);
        if (dataset.format() == ReaderFormat::kRap) {
            items.emplace_back(vocab::kPartAttribute, std::to_string(unsigned{part.partAttribute}));
        } else {
            items.emplace_back(vocab::kReferenceTime, isoTime(part.reference, dataset.zone()));
            items.emplace_back(vocab::kForecastMinutes, std::to_string(part.forecastMinutes));
            items.emplace_back(vocab::kProductTemplate, std::to_string(unsigned{part.productTemplate}));
            items.emplace_back(vocab::kParameterCategory, std::to_string(unsigned{part.parameterCategory}));
            items.emplace_back(vocab::kParameterNumber, std::to_string(unsigned{part.parameterNumber}));
            items.emplace_back(vocab::kDecimalScale, std::to_string(part.decimalScale));
            items.emplace_back(vocab::kLevelCount, std::to_string(part.nLevels));
            items.emplace_back(vocab::kLevels, levelsText(part.nLevels, part.levels));
            if (const BandStep &step = dataset.bandStep(nBand); step.tiled && step.step >= 0)
                items.emplace_back(vocab::kTileCount, std::to_string(dataset.tileCount(step)));
        }
        const char *descriptionItem = vocab::kTime;
        items_ = makeItems(std::move(items), descriptionItem);
    });
    return *items_;
}

RapDerivedBand RapRasterBand::derivedItems() const {
    RapDerivedBand derived;
    const FileItems &items = fileItems();
    for (char *const *item = items.list.data(); *item != nullptr; ++item) {
        char *name = nullptr;
        CPLParseNameValue(*item, &name);
        if (name != nullptr) derived.items.insert(name);
        CPLFree(name);
    }
    derived.description = items.description;
    return derived;
}

const char *RapRasterBand::GetDescription() const {
    // One the user set, or the .aux.xml file holds, else the part's time.
    const char *set = GDALPamRasterBand::GetDescription();
    if (set[0] != '\0') return set;
    return fileItems().description;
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
    if (!itemsJoined_ && CSLCount(set) == 0) return const_cast<char **>(items.list.data());
    if (!itemsJoined_) {
        // The base class's setter: items from the file must not make the
        // band's .aux.xml state dirty. An item of the same name set by the
        // user stays.
        for (char *const *item = items.list.data(); *item != nullptr; ++item) {
            char *name = nullptr;
            const char *value = CPLParseNameValue(*item, &name);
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
    return CSLFetchNameValue(const_cast<char **>(items.list.data()), name);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GDALRegister_RAP() {
    if (!GDAL_CHECK_VERSION(kDriverName)) return;
    if (GDALGetDriverByName(kDriverName) != nullptr) return;
    auto *driver = new GDALDriver();
    driver->SetDescription(kDriverName);
    driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, kRapLongName);
    driver->SetMetadataItem(GDAL_DMD_EXTENSIONS, "rap RAP");
    driver->SetMetadataItem(GDAL_DMD_HELPTOPIC, kRapHelpTopic);
    driver->SetMetadataItem(GDAL_DMD_OPENOPTIONLIST, kRapOpenOptionList);
    driver->SetMetadataItem(GDAL_DMD_SUBDATASETS, "YES");
    driver->pfnIdentify = RapDataset::Identify;
    driver->pfnOpen = RapDataset::Open;
    GetGDALDriverManager()->RegisterDriver(driver);
}

// The plugin entry point of every GDAL plugin.
extern "C" __attribute__((visibility("default"))) void GDALRegisterMe() { GDALRegister_RAP(); }
