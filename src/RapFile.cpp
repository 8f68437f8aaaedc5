#include "RapFile.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "FaultInjection.h"
#include "Messages.h"
#include "Platform.h"

void rapfSwap(std::size_t count, void *first, std::size_t width) {
    auto *item = static_cast<unsigned char *>(first);
    for (std::size_t i = 0; i < count; ++i, item += width) {
        for (std::size_t lo = 0, hi = width - 1; lo < hi; ++lo, --hi) {
            unsigned char b = item[lo];
            item[lo] = item[hi];
            item[hi] = b;
        }
    }
}

void *rapfMallocQuiet(std::size_t bytes) {
#ifdef MIZOREL_FAULT_INJECTION
    if (fault::allocationShouldFail()) return nullptr;
#endif
    // A request of 0 bytes succeeds even where malloc(0) yields no block.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void rapfReportNoMemory(std::size_t bytes, const MessageSink &sink) {
    messageReport(sink, MessageKind::kDiagnostic, msg::kCantMalloc, msg::kMallocSource,
                  static_cast<int>(static_cast<std::uint32_t>(bytes)));
}

void rapfReportNoMemory(std::size_t bytes) { rapfReportNoMemory(bytes, messageSinkStandardError()); }

void *rapfMalloc(std::size_t bytes, const MessageSink &sink) {
    void *block = rapfMallocQuiet(bytes);
    if (block == nullptr) rapfReportNoMemory(bytes, sink);
    return block;
}

void *rapfMalloc(std::size_t bytes) { return rapfMalloc(bytes, messageSinkStandardError()); }

void rapfFree(void *block) { std::free(block); }

bool rapfCopyPath(char *buffer, const char *path) {
    if (path == nullptr) return false;
    std::size_t length = std::strlen(path);
    // A truncated copy would name another file, so an over-long path is refused.
    if (length >= kPathBufferSize) return false;
    std::memcpy(buffer, path, length + 1);
    return true;
}

namespace {

using Block = RapBlock<unsigned char>;

// Closes the source unless released: a refused open lets go of it.
struct SourceHolder {
    ByteSource source;
    ~SourceHolder() { byteSourceClose(source); }
    ByteSource release() {
        ByteSource kept = source;
        source = ByteSource{};
        return kept;
    }
};

std::int16_t loadInt16(const unsigned char *p, int swapped) {
    std::int16_t v;
    std::memcpy(&v, p, 2);
    if (swapped) rapfSwap(1, &v, 2);
    return v;
}

std::int32_t loadInt32(const unsigned char *p, int swapped) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    if (swapped) rapfSwap(1, &v, 4);
    return v;
}

int refuseTruncated(const MessageSink &sink, const char *name, const char *piece) {
    messageReport(sink, MessageKind::kDiagnostic, msg::kTruncatedHead, msg::kOpenRapFile, name, piece);
    return RAPF_OPEN_TRUNCATED;
}

}  // namespace

int Open_RAP_File(const char *path, RapFileInfo **result) {
    *result = nullptr;
    std::FILE *fp = platformOpenForReading(path);
    const MessageSink sink = messageSinkStandardError();
    if (fp == nullptr) {
        messageReport(sink, MessageKind::kDiagnostic, msg::kCanNotOpen, msg::kOpenRapFile, path);
        return RAPF_OPEN_CANNOT_OPEN;
    }
    return rapfOpenSource(byteSourceFromFile(fp), sink, result, path);
}

int rapfOpenSource(ByteSource source, const MessageSink &sink, RapFileInfo **result, const char *name) {
    *result = nullptr;
    SourceHolder held{source};
    ByteSource &in = held.source;
    if (name == nullptr) name = msg::kUnnamedSource;
    auto readExactly = [&](void *into, std::size_t n) { return byteSourceReadExactly(in, into, n); };
    auto report = [&](const char *format, auto... args) {
        messageReport(sink, MessageKind::kDiagnostic, format, args...);
    };

    // Bytes the file does not supply stay zero, so a short file never matches.
    char head[kHeadSize] = {};
    std::size_t headRead = byteSourceRead(in, head, kHeadSize);
    if (std::memcmp(head, "JMARAP", 6) != 0) {
        report(msg::kBadHead, msg::kOpenRapFile, head);
        return RAPF_OPEN_BAD_MAGIC;
    }
    if (headRead != kHeadSize) return refuseTruncated(sink, name, "head");

    std::uint32_t count;
    if (!readExactly(&count, 4)) return refuseTruncated(sink, name, "data part count");
    int swapped = 0;
    if (count > kMaxDataParts) {
        swapped = 1;
        rapfSwap(1, &count, 4);
        if (count > kMaxDataParts) {
            report(msg::kBadDataParts, msg::kOpenRapFile, static_cast<int>(count));
            return RAPF_OPEN_BAD_COUNT;
        }
    }

    const std::size_t indexBytes = kDataPartEntrySize * count;
    Block index(static_cast<unsigned char *>(rapfMalloc(indexBytes, sink)));
    if (!index) return RAPF_OPEN_NO_MEMORY_INDEX;
    if (!readExactly(index.get(), indexBytes)) return refuseTruncated(sink, name, "index");
    auto *entries = reinterpret_cast<DataPartEntry *>(index.get());
    if (swapped) {
        for (std::uint32_t i = 0; i < count; ++i) {
            rapfSwap(1, &entries[i].year, 2);
            rapfSwap(1, &entries[i].partAttribute, 2);
            rapfSwap(1, &entries[i].partOffset, 4);
        }
    }

    unsigned char gridInfo[kGridInfoSize];
    if (!readExactly(gridInfo, kGridInfoSize)) return refuseTruncated(sink, name, "grid description");
    const std::int32_t lat0 = loadInt32(gridInfo + 4, swapped);
    const std::int32_t lon0 = loadInt32(gridInfo + 8, swapped);
    const std::int32_t dLon = loadInt32(gridInfo + 12, swapped);
    const std::int32_t dLat = loadInt32(gridInfo + 16, swapped);
    const std::int16_t nx = loadInt16(gridInfo + 20, swapped);
    const std::int16_t ny = loadInt16(gridInfo + 22, swapped);

    unsigned char word[2];
    if (!readExactly(word, 2)) return refuseTruncated(sink, name, "compression method");
    const auto compressMethod = static_cast<std::uint16_t>(loadInt16(word, swapped));
    if (compressMethod != 1) {
        report(msg::kBadCompressMethod, msg::kOpenRapFile);
        return RAPF_OPEN_BAD_COMPRESS_METHOD;
    }

    if (!readExactly(word, 2)) return refuseTruncated(sink, name, "level count");
    const std::int16_t nLevels = loadInt16(word, swapped);
    if (nLevels < 0 || nLevels > kMaxLevels) {
        report(msg::kBadLevels, msg::kOpenRapFile, static_cast<int>(nLevels));
        return RAPF_OPEN_BAD_LEVELS;
    }
    // Slots past the file's counts hold 0.
    std::int16_t levels[kMaxLevels] = {};
    if (!readExactly(levels, 2 * static_cast<std::size_t>(nLevels)))
        return refuseTruncated(sink, name, "level table");
    if (swapped) rapfSwap(static_cast<std::size_t>(nLevels), levels, 2);

    if (!readExactly(word, 2)) return refuseTruncated(sink, name, "repetition count");
    const std::int16_t nLevelReps = loadInt16(word, swapped);
    if (nLevelReps < 0 || nLevelReps > kMaxLevelReps) {
        report(msg::kBadLevelReps, msg::kOpenRapFile, static_cast<int>(nLevelReps));
        return RAPF_OPEN_BAD_LEVEL_REPS;
    }
    std::uint8_t levelReps[kMaxLevelReps][2] = {};
    if (!readExactly(levelReps, 2 * static_cast<std::size_t>(nLevelReps)))
        return refuseTruncated(sink, name, "repetition table");

    // Record, index copy, grid and spare bytes in one block. Sizes are computed
    // in 64 bits; a size this platform cannot address is an allocation failure.
    const std::int64_t cells = static_cast<std::int64_t>(nx) * ny;
    const std::uint64_t blockBytes = sizeof(RapFileInfo) + static_cast<std::uint64_t>(indexBytes) +
                                     (cells > 0 ? 2 * static_cast<std::uint64_t>(cells) : 0) +
                                     kRecordSpareBytes;
    void *block = nullptr;
    if (blockBytes <= std::numeric_limits<std::size_t>::max())
        block = rapfMalloc(static_cast<std::size_t>(blockBytes), sink);
    else
        rapfReportNoMemory(static_cast<std::size_t>(blockBytes),
                           sink);  // the size's low 32 bits, as any other
    if (block == nullptr) return RAPF_OPEN_NO_MEMORY_RECORD;

    auto *info = new (block) RapFileInfo();  // all zero
    std::memcpy(info->head, head, kHeadSize);
    info->nDataParts = static_cast<std::int32_t>(count);
    info->entries =
        reinterpret_cast<DataPartEntry *>(static_cast<unsigned char *>(block) + sizeof(RapFileInfo));
    if (indexBytes != 0) std::memcpy(info->entries, entries, indexBytes);
    info->lat0 = lat0;
    info->lon0 = lon0;
    info->dLon = dLon;
    info->dLat = dLat;
    info->nx = nx;
    info->ny = ny;
    info->compressMethod = compressMethod;
    info->nLevels = nLevels;
    std::memcpy(info->levels, levels, sizeof levels);
    info->nLevelReps = nLevelReps;
    std::memcpy(info->levelReps, levelReps, sizeof levelReps);
    info->compData = nullptr;
    info->grid =
        reinterpret_cast<std::int16_t *>(reinterpret_cast<unsigned char *>(info->entries) + indexBytes);
    info->source = held.release();
    info->fp = info->source.file;
    info->sink = sink;
    info->swapped = swapped;
    *result = info;
    return RAPF_OK;
}

int rapfOpenSibling(const RapFileInfo *from, ByteSource source, const MessageSink &sink,
                    RapFileInfo **result) {
    *result = nullptr;
    SourceHolder held{source};
    // The record and its grid in one block, as rapfOpenSource lays them out,
    // without the index.
    const std::int64_t cells = rapfCellCount(from);
    const std::uint64_t blockBytes =
        sizeof(RapFileInfo) + 2 * static_cast<std::uint64_t>(cells) + kRecordSpareBytes;
    void *block = nullptr;
    if (blockBytes <= std::numeric_limits<std::size_t>::max())
        block = rapfMalloc(static_cast<std::size_t>(blockBytes), sink);
    else
        rapfReportNoMemory(static_cast<std::size_t>(blockBytes), sink);
    if (block == nullptr) return RAPF_OPEN_NO_MEMORY_RECORD;
    auto *info = new (block) RapFileInfo();  // all zero
    std::memcpy(info->head, from->head, kHeadSize);
    info->nDataParts = from->nDataParts;
    info->entries = from->entries;
    info->lat0 = from->lat0;
    info->lon0 = from->lon0;
    info->dLon = from->dLon;
    info->dLat = from->dLat;
    info->nx = from->nx;
    info->ny = from->ny;
    info->compressMethod = from->compressMethod;
    info->nLevels = from->nLevels;
    std::memcpy(info->levels, from->levels, sizeof info->levels);
    info->nLevelReps = from->nLevelReps;
    std::memcpy(info->levelReps, from->levelReps, sizeof info->levelReps);
    info->compData = nullptr;
    info->grid = reinterpret_cast<std::int16_t *>(static_cast<unsigned char *>(block) + sizeof(RapFileInfo));
    info->source = held.release();
    info->fp = info->source.file;
    info->sink = sink;
    info->swapped = from->swapped;
    *result = info;
    return RAPF_OK;
}

int Close_RAP_File(RapFileInfo *info) {
    if (info == nullptr) return 0;
    byteSourceClose(info->source);
    rapfFree(info->compData);
    rapfFree(info);
    return 0;
}

int rapfGet_noUnComp(RapFileInfo *info, std::int32_t index) {
    const MessageSink &sink = info->sink;
    // A negative index names no entry either.
    if (index < 0 || index >= info->nDataParts) {
        messageReport(sink, MessageKind::kDiagnostic, msg::kBadIndex, msg::kGetNoUnComp,
                      static_cast<int>(index), static_cast<int>(info->nDataParts));
        return RAPF_GET_BAD_INDEX;
    }
    ByteSource &in = info->source;
    const DataPartEntry &entry = info->entries[index];
    const std::int64_t offset = static_cast<std::uint32_t>(entry.partOffset);
    // Where the size cannot be had (-1), the reads tell whether the part is there.
    const std::int64_t fileSize = byteSourceSize(in);
    const bool sizeKnown = fileSize >= 0;
    auto refuseMissing = [&](std::int64_t needed) {
        if (sizeKnown)
            messageReport(sink, MessageKind::kDiagnostic, msg::kMissingPart, msg::kGetNoUnComp,
                          static_cast<int>(index), static_cast<long long>(needed),
                          static_cast<long long>(offset), static_cast<long long>(fileSize));
        else
            messageReport(sink, MessageKind::kDiagnostic, msg::kMissingPartUnknownSize, msg::kGetNoUnComp,
                          static_cast<int>(index), static_cast<long long>(needed),
                          static_cast<long long>(offset));
        return RAPF_GET_MISSING_PART;
    };

    unsigned char sizeBytes[4];
    if ((sizeKnown && offset + 4 > fileSize) || !byteSourceSeek(in, static_cast<std::uint64_t>(offset)) ||
        !byteSourceReadExactly(in, sizeBytes, 4))
        return refuseMissing(4);
    info->compSize = loadInt32(sizeBytes, info->swapped);
    if (info->compSize < 1 || info->compSize > kMaxCompSize) {
        messageReport(sink, MessageKind::kDiagnostic, msg::kBadCompSize, static_cast<int>(info->compSize));
        return RAPF_GET_BAD_SIZE;
    }
    // Refused before the allocation, so a damaged size costs no memory.
    if (sizeKnown && offset + 4 + info->compSize > fileSize)
        return refuseMissing(4 + std::int64_t{info->compSize});

    rapfFree(info->compData);
    info->compData = static_cast<std::uint8_t *>(rapfMalloc(static_cast<std::size_t>(info->compSize), sink));
    if (info->compData == nullptr) return RAPF_GET_NO_MEMORY;
    if (!byteSourceReadExactly(in, info->compData, static_cast<std::size_t>(info->compSize)))
        return refuseMissing(4 + std::int64_t{info->compSize});

    // The tail is never used: where the file ends among its 12 bytes, the
    // missing bytes are taken as zero.
    unsigned char tail[12] = {};
    (void)byteSourceRead(in, tail, sizeof tail);
    std::memcpy(info->tailBytes, tail, 8);
    info->tailValue = loadInt32(tail + 8, info->swapped);
    return RAPF_OK;
}

int rapfGet(RapFileInfo *info, std::int32_t index) {
    int code = rapfGet_noUnComp(info, index);
    if (code != RAPF_OK) return code;
    return rapfUnComp(info);
}

int rapfGetPrefix(RapFileInfo *info, std::int32_t index, std::int64_t cellsNeeded) {
    int code = rapfGet_noUnComp(info, index);
    if (code != RAPF_OK) return code;
    return rapfUnCompPrefix(info, cellsNeeded);
}

int rapfGetCells(RapFileInfo *info, std::int32_t index, const RapCellSpan *spans, std::size_t count) {
    int code = rapfGet_noUnComp(info, index);
    if (code != RAPF_OK) return code;
    return rapfUnCompCells(info, spans, count);
}

namespace {
const char kUnknownResultText[] = "unknown result";
}  // namespace

RapRecord rapfOpenRecord(const char *path, int *result) {
    RapFileInfo *opened = nullptr;
    const int code = Open_RAP_File(path, &opened);
    if (result != nullptr) *result = code;
    return RapRecord(code == RAPF_OK ? opened : nullptr);
}

const char *rapfResultText(int code) {
    switch (code) {
        case RAPF_OK:
            return "success";
        case RAPF_OPEN_CANNOT_OPEN:
            return "the file cannot be opened";
        case RAPF_OPEN_BAD_MAGIC:
            return "the file does not begin with JMARAP";
        case RAPF_OPEN_BAD_COUNT:
            return "the data part count is impossible";
        case RAPF_OPEN_NO_MEMORY_INDEX:
            return "no memory for the index";
        case RAPF_OPEN_BAD_COMPRESS_METHOD:
            return "the compression method is not 1";
        case RAPF_OPEN_BAD_LEVELS:
            return "the level count is outside 0 to 256";
        case RAPF_OPEN_BAD_LEVEL_REPS:
            return "the repetition count is outside 0 to 128";
        case RAPF_OPEN_NO_MEMORY_RECORD:
            return "no memory for the record and its grid";
        case RAPF_OPEN_TRUNCATED:
            return "the file ends inside its head or tables";
        case RAPF_GET_BAD_INDEX:
            return "the file holds no such data part";
        case RAPF_GET_BAD_SIZE:
            return "the data part's compressed size is impossible";
        case RAPF_GET_NO_MEMORY:
            return "no memory for the data part's stream";
        case RAPF_GET_MISSING_PART:
            return "the file ends inside the data part";
        case RAPF_UNCOMP_INVALID_CODE:
            return "the data part's stream holds an invalid code";
        case RAPF_UNCOMP_WRONG_SIZE:
            return "the data part's stream does not fill the grid";
        default:
            return kUnknownResultText;
    }
}

bool rapfResultIsKnown(int code) { return rapfResultText(code) != kUnknownResultText; }
