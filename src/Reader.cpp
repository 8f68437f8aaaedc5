// The reader seam over the RAP reader; GRIB2 files are recognised by their
// first bytes and get their own reader behind the same calls.
#include "Reader.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "Geometry.h"
#include "Grib2File.h"
#include "Messages.h"
#include "Platform.h"
#include "RapFile.h"
#include "ReaderSteps.h"

// What opening a file found, shared by the file and its siblings
// (readerOpenSibling) and read-only once it is opened; released with the
// last of them.
struct ReaderIndex {
    std::atomic<int> holders{1};
    ReaderFormat format = ReaderFormat::kRap;
    // The first RAP record: its head, tables and index entries serve every
    // sibling's record. Its own stream and state go with the file that
    // opened it; its block stays while a sibling does.
    RapFileInfo *rap = nullptr;
    ReaderGrid grid;
    ReaderRapHead rapHead;
    ReaderPart *parts = nullptr;  // RAP: one per data part (rapfMalloc)
    std::int64_t size = -1;       // of the source opened, -1 where unknown
    // Opened by path: the file as stamped then, which each decode checks.
    bool stamped = false;
    PlatformFileStamp stamp{};
    char name[kPathBufferSize] = {};  // the path, or kUnnamedSource
    ReaderSteps steps;                // grids and steps, built at opening
};

struct ReaderFile {
    ReaderIndex *index = nullptr;  // one holder of it
    RapFileInfo *rap = nullptr;    // the RAP record decoded with (index->rap for the first file, else owned)
    Grib2File *grib = nullptr;     // owned, for a GRIB2 file (its fields shared with siblings)
    std::FILE *fp = nullptr;       // the stream a path was opened as (owned by the record above)
    MessageSink sink;
};

namespace {

// Bytes that tell the formats apart.
constexpr char kRapMagic[] = "JMARAP";
constexpr char kGribMagic[] = "GRIB";
constexpr std::size_t kSniffBytes = 6;

void releaseIndex(ReaderIndex *index) {
    if (index == nullptr || --index->holders > 0) return;
    Close_RAP_File(index->rap);
    rapfFree(index->parts);
    delete index;
}

void releaseFile(ReaderFile *file) {
    if (file == nullptr) return;
    if (file->index != nullptr && file->rap != nullptr && file->rap == file->index->rap) {
        // Siblings may still read its head and index: the source and the
        // stream go now, the block with the last holder.
        byteSourceClose(file->rap->source);
        file->rap->fp = nullptr;
        rapfFree(file->rap->compData);
        file->rap->compData = nullptr;
    } else {
        Close_RAP_File(file->rap);
    }
    grib2Close(file->grib);
    releaseIndex(file->index);
    delete file;
}

struct FileReleaser {
    void operator()(ReaderFile *file) const { releaseFile(file); }
};
using FileOwner = std::unique_ptr<ReaderFile, FileReleaser>;

// The seam's record over an opened RAP record (taken over here).
int describeRap(ReaderFile &file, RapFileInfo *info) {
    ReaderIndex &index = *file.index;
    file.rap = info;
    index.rap = info;
    index.format = ReaderFormat::kRap;
    index.grid = geometryGridOf(*info);
    index.rapHead.headBytes = info->head;
    index.rapHead.bigEndian = info->swapped != 0;
    index.rapHead.compressMethod = info->compressMethod;
    index.rapHead.nLevels = info->nLevels;
    index.rapHead.levels = info->levels;
    index.rapHead.nLevelReps = info->nLevelReps;
    index.rapHead.levelReps = info->levelReps;
    const auto count = static_cast<std::size_t>(info->nDataParts);
    index.parts = static_cast<ReaderPart *>(rapfMalloc(count * sizeof(ReaderPart), file.sink));
    if (index.parts == nullptr) return RAPF_OPEN_NO_MEMORY_INDEX;
    for (std::size_t i = 0; i < count; ++i) {
        const DataPartEntry &entry = info->entries[i];
        ReaderPart *part = new (index.parts + i) ReaderPart();
        part->time = geometryTimeOf(entry);
        part->reference = part->time;
        part->partAttribute = entry.partAttribute;
        part->nLevels = info->nLevels;
        part->levels = info->levels;
    }
    return RAPF_OK;
}

// A file record with an index of its own (indexHolder null) or a holder of
// indexHolder's; null (source closed, reported) when memory runs out.
FileOwner newFile(ByteSource &source, const MessageSink &sink, ReaderIndex *indexHolder) {
    FileOwner file(new (std::nothrow) ReaderFile);
    if (file) {
        file->sink = sink;
        if (indexHolder != nullptr) {
            ++indexHolder->holders;
            file->index = indexHolder;
        } else {
            file->index = new (std::nothrow) ReaderIndex;
        }
    }
    if (!file || file->index == nullptr) {
        byteSourceClose(source);
        rapfReportNoMemory(file ? sizeof(ReaderIndex) : sizeof(ReaderFile), sink);
        return nullptr;
    }
    return file;
}

// The grids and steps of an opened file.
int describeSteps(ReaderFile &file) {
    const std::int32_t count = readerPartCount(&file);
    try {
        std::vector<StepPartFacts> facts(static_cast<std::size_t>(count));
        std::vector<ReaderGridPlace> places(static_cast<std::size_t>(count));
        for (std::int32_t k = 0; k < count; ++k) {
            StepPartFacts &f = facts[static_cast<std::size_t>(k)];
            f.part = &readerPart(&file, k);
            places[static_cast<std::size_t>(k)] = readerGridPlace(&file, k);
            if (file.grib != nullptr) {
                const Grib2PartFacts &g = grib2PartFacts(file.grib, k);
                f.sound = grib2PartDamage(file.grib, k) == GRIB2_OK;
                f.timeKnown = grib2PartTimeKnown(file.grib, k);
                f.gridKnown = g.gridKnown;
                f.grid = g.grid;
                f.discipline = g.discipline;
                std::memcpy(f.surfaces, g.surfaces, sizeof f.surfaces);
            } else {
                f.grid = file.index->grid;
            }
        }
        readerStepsBuild(facts, places, file.index->steps);
        if (file.index->steps.grids.empty()) {
            file.index->steps.grids.emplace_back();
            file.index->steps.grids.back().grid = file.index->grid;
        }
    } catch (const std::bad_alloc &) {
        rapfReportNoMemory(sizeof(ReaderSteps), file.sink);
        return RAPF_OPEN_NO_MEMORY_INDEX;
    }
    return RAPF_OK;
}

int openNamed(ByteSource source, const MessageSink &sink, const char *name, ReaderFile **result) {
    *result = nullptr;
    FileOwner file = newFile(source, sink, nullptr);
    if (!file) return RAPF_OPEN_NO_MEMORY_RECORD;
    ReaderIndex &index = *file->index;
    if (!rapfCopyPath(index.name, name))
        std::memcpy(index.name, msg::kUnnamedSource, sizeof msg::kUnnamedSource);
    index.size = byteSourceSize(source);

    unsigned char start[kSniffBytes] = {};
    const std::size_t got = byteSourceRead(source, start, kSniffBytes);
    if (got >= 4 && std::memcmp(start, kGribMagic, 4) == 0) {
        index.format = ReaderFormat::kGrib2;
        file->fp = source.file;
        const int code = grib2Open(byteSourceRewound(source, start, got), file->sink, &file->grib);
        if (code == GRIB2_NOT_GRIB2) {
            messageReport(sink, MessageKind::kDiagnostic, msg::kGribNotEdition2, msg::kReaderOpen,
                          index.name);
            return READER_NOT_RECOGNISED;
        }
        if (code != GRIB2_OK) return code;
        if (const int described = describeSteps(*file)) return described;
        *result = file.release();
        return RAPF_OK;
    }
    if (got < kSniffBytes || std::memcmp(start, kRapMagic, kSniffBytes) != 0) {
        byteSourceClose(source);
        messageReport(sink, MessageKind::kDiagnostic, msg::kNotRecognised, msg::kReaderOpen, index.name);
        return READER_NOT_RECOGNISED;
    }

    RapFileInfo *info = nullptr;
    const int code = rapfOpenSource(byteSourceRewound(source, start, got), file->sink, &info, index.name);
    if (code != RAPF_OK) return code;
    file->fp = info->fp;
    const int described = describeRap(*file, info);
    if (described != RAPF_OK) return described;
    if (const int steps = describeSteps(*file)) return steps;
    *result = file.release();
    return RAPF_OK;
}

// The part index and the grid allow a decode: 0, or the seam's refusal.
int checkDecodable(const ReaderFile &file, std::int32_t index, const char *operation) {
    if (index < 0 || index >= readerPartCount(&file)) {
        messageReport(file.sink, MessageKind::kDiagnostic, msg::kNoSuchPart, operation,
                      static_cast<int>(index), static_cast<int>(readerPartCount(&file)));
        return READER_BAD_WINDOW;
    }
    // A GRIB2 field found damaged at opening is refused with its own
    // reason, whatever window or cells are asked of it.
    if (file.grib != nullptr) {
        if (const int damage = grib2PartDamage(file.grib, index)) {
            std::int16_t none = 0;
            grib2DecodeWindow(file.grib, index, ReaderWindow{}, &none, 0);
            return damage;
        }
    }
    const ReaderGrid &grid = readerGrid(&file, index);
    if (grid.nx <= 0 || grid.ny <= 0) {
        messageReport(file.sink, MessageKind::kDiagnostic, msg::kNoCells, operation, file.index->name,
                      static_cast<int>(grid.nx), static_cast<int>(grid.ny));
        return READER_NO_CELLS;
    }
    return RAPF_OK;
}

int refuseIfChanged(const ReaderFile &file, const char *operation) {
    const ReaderIndex &index = *file.index;
    if (!index.stamped || file.fp == nullptr || !platformFileChanged(index.stamp, file.fp)) return RAPF_OK;
    messageReport(file.sink, MessageKind::kDiagnostic, msg::kChangedSinceOpened, operation, index.name);
    return READER_CHANGED;
}

// Loads the part's stream, from the file as it was opened: checked before
// the load (a file cut meanwhile is reported as changed, not as damaged) and
// after it (a write during the read).
int loadPart(ReaderFile &file, std::int32_t index, const char *operation) {
    int code = refuseIfChanged(file, operation);
    if (code == RAPF_OK) code = rapfGet_noUnComp(file.rap, index);
    if (code == RAPF_OK) code = refuseIfChanged(file, operation);
    return code;
}

bool windowInside(const ReaderWindow &w, const ReaderGrid &grid) {
    return w.rowBegin >= 0 && w.rowCount >= 0 && w.colBegin >= 0 && w.colCount >= 0 &&
           std::int64_t{w.rowBegin} + w.rowCount <= grid.ny &&
           std::int64_t{w.colBegin} + w.colCount <= grid.nx;
}

}  // namespace

int readerOpen(ByteSource source, const MessageSink &sink, ReaderFile **file) {
    return openNamed(source, sink, nullptr, file);
}

int readerOpenPath(const char *path, const MessageSink &sink, ReaderFile **file) {
    *file = nullptr;
    // The stamp before the open: a file replaced between the two is caught
    // at the first decode.
    const bool usable = path != nullptr && std::strlen(path) < kPathBufferSize;
    const PlatformFileStamp stamp = usable ? platformStampOfPath(path) : PlatformFileStamp{};
    std::FILE *fp = usable ? platformOpenForReading(path) : nullptr;
    if (fp == nullptr) {
        messageReport(sink, MessageKind::kDiagnostic, msg::kCanNotOpen, msg::kReaderOpenPath,
                      path != nullptr ? path : "");
        return RAPF_OPEN_CANNOT_OPEN;
    }
    const int code = openNamed(byteSourceFromFile(fp), sink, path, file);
    if (code == RAPF_OK) {
        (*file)->index->stamped = true;
        (*file)->index->stamp = stamp;
    }
    return code;
}

int readerOpenSibling(const ReaderFile *file, ByteSource source, const MessageSink &sink,
                      ReaderFile **sibling) {
    *sibling = nullptr;
    FileOwner opened = newFile(source, sink, file->index);
    if (!opened) return RAPF_OPEN_NO_MEMORY_RECORD;
    const ReaderIndex &index = *opened->index;
    const std::int64_t size = byteSourceSize(source);
    if (index.size >= 0 && size >= 0 && size != index.size) {
        byteSourceClose(source);
        messageReport(sink, MessageKind::kDiagnostic, msg::kChangedSinceOpened, msg::kReaderOpenSibling,
                      index.name);
        return READER_CHANGED;
    }
    opened->fp = source.file;
    int code;
    if (file->grib != nullptr)
        code = grib2OpenSibling(file->grib, source, opened->sink, &opened->grib);
    else
        code = rapfOpenSibling(index.rap, source, opened->sink, &opened->rap);
    if (code != RAPF_OK) return code;
    code = refuseIfChanged(*opened, msg::kReaderOpenSibling);
    if (code != RAPF_OK) return code;
    *sibling = opened.release();
    return RAPF_OK;
}

int readerOpenSiblingPath(const ReaderFile *file, const MessageSink &sink, ReaderFile **sibling) {
    *sibling = nullptr;
    const ReaderIndex &index = *file->index;
    std::FILE *fp = index.stamped ? platformOpenForReading(index.name) : nullptr;
    if (fp == nullptr) {
        messageReport(sink, MessageKind::kDiagnostic, msg::kCanNotOpen, msg::kReaderOpenSibling, index.name);
        return RAPF_OPEN_CANNOT_OPEN;
    }
    return readerOpenSibling(file, byteSourceFromFile(fp), sink, sibling);
}

void readerClose(ReaderFile *file) { releaseFile(file); }

const ReaderSteps &readerStepsOf(const ReaderFile *file) { return file->index->steps; }
const MessageSink &readerSinkOf(const ReaderFile *file) { return file->sink; }

ReaderFormat readerFormat(const ReaderFile *file) { return file->index->format; }

std::int32_t readerPartCount(const ReaderFile *file) {
    return file->grib != nullptr ? grib2PartCount(file->grib) : file->index->rap->nDataParts;
}

const ReaderPart &readerPart(const ReaderFile *file, std::int32_t index) {
    static const ReaderPart kNoPart;
    if (index < 0 || index >= readerPartCount(file)) return kNoPart;
    return file->grib != nullptr ? grib2Part(file->grib, index) : file->index->parts[index];
}

bool readerPartTimeKnown(const ReaderFile *file, std::int32_t index) {
    if (index < 0 || index >= readerPartCount(file)) return false;
    return file->grib == nullptr || grib2PartTimeKnown(file->grib, index);
}

const ReaderRapHead *readerRapHead(const ReaderFile *file) {
    return file->index->format == ReaderFormat::kRap ? &file->index->rapHead : nullptr;
}

const ReaderGrid &readerGrid(const ReaderFile *file, std::int32_t index) {
    static const ReaderGrid kNoGrid;
    if (file->grib == nullptr) return file->index->grid;
    return index >= 0 && index < readerPartCount(file) ? grib2Grid(file->grib, index) : kNoGrid;
}

const ReaderGridPlace &readerGridPlace(const ReaderFile *file, std::int32_t index) {
    static const ReaderGridPlace kNothingStated;
    if (file->grib == nullptr) return kNothingStated;
    return index >= 0 && index < readerPartCount(file) ? grib2GridPlace(file->grib, index) : kNothingStated;
}

namespace {

// Windows of at least this fraction of the grid's cells are expanded whole.
constexpr std::int64_t kExpandWholeFraction = 8;

// The window's cells of a decoded grid into out, every negative level as
// kReaderMissing (the larger of the two, which compilers vectorise).
void copyWindow(const std::int16_t *cells, std::int64_t nx, const ReaderWindow &window, std::int16_t *out,
                std::ptrdiff_t rowStride) {
    for (std::int32_t r = 0; r < window.rowCount; ++r) {
        const std::int16_t *from = cells + (window.rowBegin + r) * nx + window.colBegin;
        std::int16_t *to = out + r * rowStride;
        for (std::int32_t c = 0; c < window.colCount; ++c) to[c] = std::max(from[c], kReaderMissing);
    }
}

}  // namespace

int readerDecodeWindow(ReaderFile *file, std::int32_t index, const ReaderWindow &window, std::int16_t *out,
                       std::ptrdiff_t rowStride) {
    const char *const operation = msg::kReaderDecodeWindow;
    int code = checkDecodable(*file, index, operation);
    if (code != RAPF_OK) return code;
    const ReaderGrid &grid = readerGrid(file, index);
    if (!windowInside(window, grid)) {
        messageReport(file->sink, MessageKind::kDiagnostic, msg::kWindowOutside, operation,
                      static_cast<int>(window.rowCount), static_cast<int>(window.rowBegin),
                      static_cast<int>(window.colCount), static_cast<int>(window.colBegin),
                      static_cast<int>(grid.nx), static_cast<int>(grid.ny));
        return READER_BAD_WINDOW;
    }
    if (file->grib != nullptr) {
        code = refuseIfChanged(*file, operation);
        if (code == RAPF_OK) code = grib2DecodeWindow(file->grib, index, window, out, rowStride);
        if (code == RAPF_OK) code = refuseIfChanged(*file, operation);
        return code;
    }
    code = loadPart(*file, index, operation);
    if (code != RAPF_OK) return code;

    // A window of much of the grid is expanded whole, which stores cells far
    // faster than the walk that picks out a few; any other takes the walk.
    RapFileInfo *info = file->rap;
    const std::int64_t nx = grid.nx;
    const std::int64_t windowCells = std::int64_t{window.rowCount} * window.colCount;
    // The whole grid into rows laid end to end is decoded in place: no copy.
    // A refusal leaves every cell missing: no cell of a damaged part remains.
    if (windowCells == std::int64_t{grid.nx} * grid.ny && rowStride == nx) {
        code = rapfUnCompInto(info, out);
        if (code != RAPF_OK) std::fill_n(out, windowCells, kReaderMissing);
        return code;
    }
    if (windowCells * kExpandWholeFraction >= std::int64_t{grid.nx} * grid.ny) {
        code = rapfUnComp(info);
        if (code != RAPF_OK) return code;
        copyWindow(info->grid, nx, window, out, rowStride);
        return RAPF_OK;
    }
    const bool fullWidth = window.colCount == grid.nx;
    const std::size_t spanCount = window.rowCount == 0 ? 0
                                  : fullWidth          ? 1
                                                       : static_cast<std::size_t>(window.rowCount);
    RapBlock<RapCellSpan> spans(
        static_cast<RapCellSpan *>(rapfMalloc(spanCount * sizeof(RapCellSpan), file->sink)));
    if (!spans) return RAPF_GET_NO_MEMORY;
    if (fullWidth && spanCount == 1) {
        spans.get()[0] = RapCellSpan{window.rowBegin * nx, window.rowCount * nx};
    } else {
        for (std::size_t r = 0; r < spanCount; ++r)
            spans.get()[r] = RapCellSpan{
                (window.rowBegin + static_cast<std::int64_t>(r)) * nx + window.colBegin, window.colCount};
    }
    code = rapfUnCompCells(info, spans.get(), spanCount);
    if (code != RAPF_OK) return code;
    copyWindow(info->grid, nx, window, out, rowStride);
    return RAPF_OK;
}

int readerDecodeGridValues(ReaderFile *file, std::int32_t index, const ReaderValueRule &rule, float *out) {
    const char *const operation = msg::kReaderDecodeGridValues;
    int code = checkDecodable(*file, index, operation);
    const ReaderGrid &grid = readerGrid(file, index);
    const std::int64_t cells = std::int64_t{grid.nx} * grid.ny;
    if (code != RAPF_OK) {
        // A field found damaged at opening: refused, every value NaN.
        if (code != READER_BAD_WINDOW && code != READER_NO_CELLS)
            std::fill_n(out, cells, std::numeric_limits<float>::quiet_NaN());
        return code;
    }
    const std::int32_t decimalScale = readerPart(file, index).decimalScale;
    if (file->grib != nullptr) {
        // Level values decoded into the second half of the floats' memory,
        // then made values forward in place.
        auto *levels = reinterpret_cast<std::int16_t *>(out) + cells;
        const ReaderWindow whole{0, grid.ny, 0, grid.nx};
        code = refuseIfChanged(*file, operation);
        if (code == RAPF_OK) code = grib2DecodeWindow(file->grib, index, whole, levels, grid.nx);
        if (code == RAPF_OK) code = refuseIfChanged(*file, operation);
        if (code == RAPF_OK)
            readerCellValues(levels, static_cast<std::size_t>(cells), decimalScale, rule, out);
    } else {
        code = loadPart(*file, index, operation);
        if (code == RAPF_OK) {
            // Each level index's value, missing levels as kReaderMissing's:
            // the decoder stores values, not levels.
            RapFileInfo *info = file->rap;
            float values[kMaxLevels];
            for (int k = 0; k < kMaxLevels; ++k)
                values[k] = readerCellValue(std::max(info->levels[k], kReaderMissing), decimalScale, rule);
            code = rapfUnCompValuesInto(info, values, out);
        }
    }
    if (code != RAPF_OK) std::fill_n(out, cells, std::numeric_limits<float>::quiet_NaN());
    return code;
}

int readerDecodeCells(ReaderFile *file, std::int32_t index, const ReaderCellSpan *spans, std::size_t count,
                      std::int16_t *out) {
    const char *const operation = msg::kReaderDecodeCells;
    int code = checkDecodable(*file, index, operation);
    if (code != RAPF_OK) return code;
    const ReaderGrid &grid = readerGrid(file, index);
    const std::int64_t cells = std::int64_t{grid.nx} * grid.ny;
    for (std::size_t s = 0; s < count; ++s)
        if (spans[s].first < 0 || spans[s].count < 0 || spans[s].first + spans[s].count > cells ||
            (s > 0 && spans[s].first < spans[s - 1].first)) {
            messageReport(file->sink, MessageKind::kDiagnostic, msg::kCellsOutside, operation,
                          static_cast<long long>(spans[s].count), static_cast<long long>(spans[s].first),
                          static_cast<long long>(cells));
            return READER_BAD_WINDOW;
        }
    if (file->grib != nullptr) {
        code = refuseIfChanged(*file, operation);
        if (code == RAPF_OK) code = grib2DecodeCells(file->grib, index, spans, count, out);
        if (code == RAPF_OK) code = refuseIfChanged(*file, operation);
        return code;
    }
    code = loadPart(*file, index, operation);
    if (code != RAPF_OK) return code;
    static_assert(sizeof(ReaderCellSpan) == sizeof(RapCellSpan), "one span layout");
    RapBlock<RapCellSpan> rapSpans(
        static_cast<RapCellSpan *>(rapfMalloc(count * sizeof(RapCellSpan), file->sink)));
    if (!rapSpans && count > 0) return RAPF_GET_NO_MEMORY;
    for (std::size_t s = 0; s < count; ++s) rapSpans.get()[s] = RapCellSpan{spans[s].first, spans[s].count};
    RapFileInfo *info = file->rap;
    code = rapfUnCompCells(info, rapSpans.get(), count);
    if (code != RAPF_OK) return code;
    for (std::size_t s = 0; s < count; ++s) {
        const std::int16_t *from = info->grid + spans[s].first;
        for (std::int64_t c = 0; c < spans[s].count; ++c) *out++ = from[c] < 0 ? kReaderMissing : from[c];
    }
    return RAPF_OK;
}

int readerDecodeRuns(ReaderFile *file, std::int32_t index, ReaderRunsFunction runs, void *context) {
    const char *const operation = msg::kReaderDecodeRuns;
    int code = checkDecodable(*file, index, operation);
    if (code != RAPF_OK) return code;
    if (file->grib != nullptr) {
        // Checked again once the runs are read: a write meanwhile voids them.
        code = refuseIfChanged(*file, operation);
        if (code == RAPF_OK) code = grib2DecodeRuns(file->grib, index, runs, context);
        if (code == RAPF_OK) code = refuseIfChanged(*file, operation);
        return code;
    }
    code = loadPart(*file, index, operation);
    if (code != RAPF_OK) return code;
    return rapfUnCompRuns(file->rap, runs, context);
}

namespace {

// Picks the cells where the sampled rows and columns cross out of a part's
// runs, in grid order.
struct SamplePicker {
    const std::int32_t *rows;
    std::size_t rowCount;
    const std::int32_t *columns;
    std::size_t columnCount;
    std::int64_t nx;
    const std::int16_t *levels;
    std::int32_t nLevels;
    std::int16_t *out;
    std::int64_t at = 0;  // the grid cell the next run begins at
    std::size_t row = 0;  // the sample stored next: rows[row], columns[column]
    std::size_t column = 0;
    std::int64_t next = 0;  // its grid cell; INT64_MAX once all are stored
    std::int64_t stored = 0;
};

void pickSamples(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
                 std::size_t n) {
    SamplePicker &p = *static_cast<SamplePicker *>(context);
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t end = p.at + lengths[k];
        p.at = end;
        if (end <= p.next) continue;
        const std::int32_t level = levelIndexes[k];
        const std::int16_t value =
            level < p.nLevels && p.levels[level] >= 0 ? p.levels[level] : kReaderMissing;
        while (p.next < end) {
            p.out[p.stored++] = value;
            if (++p.column == p.columnCount) {
                p.column = 0;
                if (++p.row == p.rowCount) {
                    p.next = INT64_MAX;
                    break;
                }
            }
            p.next = p.rows[p.row] * p.nx + p.columns[p.column];
        }
    }
}

// The index of the first of values[0..count) that is outside [0, limit) or
// not above the one before it; count when none is.
std::size_t firstUnsorted(const std::int32_t *values, std::size_t count, std::int32_t limit) {
    for (std::size_t k = 0; k < count; ++k)
        if (values[k] < 0 || values[k] >= limit || (k > 0 && values[k] <= values[k - 1])) return k;
    return count;
}

}  // namespace

int readerDecodeSampled(ReaderFile *file, std::int32_t index, const std::int32_t *rows, std::size_t rowCount,
                        const std::int32_t *columns, std::size_t columnCount, std::int16_t *out) {
    const char *const operation = msg::kReaderDecodeSampled;
    int code = checkDecodable(*file, index, operation);
    if (code != RAPF_OK) return code;
    const ReaderGrid &grid = readerGrid(file, index);
    const std::int64_t cells = std::int64_t{grid.nx} * grid.ny;
    const std::size_t badRow = firstUnsorted(rows, rowCount, grid.ny);
    const std::size_t badColumn = firstUnsorted(columns, columnCount, grid.nx);
    if (badRow < rowCount || badColumn < columnCount) {
        const std::int64_t row = badRow < rowCount ? rows[badRow] : (rowCount > 0 ? rows[0] : 0);
        const std::int64_t column =
            badColumn < columnCount ? columns[badColumn] : (columnCount > 0 ? columns[0] : 0);
        messageReport(file->sink, MessageKind::kDiagnostic, msg::kCellsOutside, operation, 1LL,
                      static_cast<long long>(row * grid.nx + column), static_cast<long long>(cells));
        return READER_BAD_WINDOW;
    }
    const ReaderPart &part = readerPart(file, index);
    SamplePicker picker{rows, rowCount, columns, columnCount, grid.nx, part.levels, part.nLevels, out};
    picker.next = rowCount > 0 && columnCount > 0 ? std::int64_t{rows[0]} * grid.nx + columns[0] : INT64_MAX;
    if (file->grib != nullptr) {
        code = refuseIfChanged(*file, operation);
        if (code == RAPF_OK) code = grib2DecodeRuns(file->grib, index, pickSamples, &picker);
        if (code == RAPF_OK) code = refuseIfChanged(*file, operation);
        return code;
    }
    code = loadPart(*file, index, operation);
    if (code != RAPF_OK) return code;
    // A RAP code may name any entry of the level table, as the full decode takes it.
    picker.nLevels = kMaxLevels;
    picker.levels = file->rap->levels;
    return rapfUnCompRuns(file->rap, pickSamples, &picker);
}

std::int64_t readerMaxCells() {
    const char *text = std::getenv("MIZOREL_MAX_CELLS");
    std::int64_t value = 0;
    if (text != nullptr) {
        const char *end = text + std::strlen(text);
        const auto parsed = std::from_chars(text, end, value);
        if (parsed.ec == std::errc() && parsed.ptr == end && value > 0) return value;
    }
    return kReaderDefaultMaxCells;
}

const char *readerResultText(int code) {
    switch (code) {
        case READER_NOT_RECOGNISED:
            return "the file is neither a RAP file nor a GRIB2 file";
        case READER_CHANGED:
            return "the file changed since it was opened";
        case READER_BAD_WINDOW:
            return "no such part, or a window outside the grid";
        case READER_NO_CELLS:
            return "the part's grid has no rows or no columns";
        case READER_TILES_DISAGREE:
            return "the tile's values disagree with an earlier tile it overlaps";
        case READER_NO_SUCH_STEP:
            return "no such grid or step";
        case READER_BEYOND_GRID_CSV:
            return "a grid of more than 32,767 rows or columns, or a time, that the grid CSV cannot hold";
        default:
            return grib2ResultIsKnown(code) ? grib2ResultText(code) : rapfResultText(code);
    }
}
