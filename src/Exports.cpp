// The library's two exported functions.
#include <cerrno>
#include <cstring>
#include <memory>

#include "GridCsv.h"
#include "LevelListing.h"
#include "Messages.h"
#include "Mizorel.h"
#include "Platform.h"
#include "RapFile.h"

namespace {

constexpr int kMaxExportIndex = 47;
constexpr int kFailure = -1;

int errorNumberOrEio() { return errno > 0 ? errno : EIO; }

// Closes a written file; the error number of a failed flush or close, or 0.
// The flush is tested by itself: some C runtimes report success from fclose
// when its final flush fails.
int closeWritten(std::FILE *fp) {
    errno = 0;
    int error = 0;
    if (std::fflush(fp) != 0 || std::ferror(fp) != 0) error = errorNumberOrEio();
    errno = 0;
    if (std::fclose(fp) != 0 && error == 0) error = errorNumberOrEio();
    return error;
}

int reportWriteFailure(const char *path, int error) {
    std::fprintf(stderr, msg::kCannotWrite, msg::kReadRapFile, path, error);
    return error;
}

struct RecordCloser {
    void operator()(RapFileInfo *info) const { Close_RAP_File(info); }
};
using Record = std::unique_ptr<RapFileInfo, RecordCloser>;

struct BlockFreer {
    void operator()(void *block) const { rapfFree(block); }
};

// Writes the grid CSV of the loaded part; -1 when no workspace can be had,
// else 0 or the error number of a failed write.
int writeGridCsv(std::FILE *csv, const RapFileInfo &info, int timeIndex) {
    const GridWindow window = gridFullWindow(info);
    std::unique_ptr<void, BlockFreer> workspace(rapfMalloc(gridCsvWorkspaceBytes(window)));
    if (!workspace) return kFailure;
    return gridCsvWrite(info, timeIndex, window, workspace.get(), outputSinkFile, csv);
}

int writeLevelListing(std::int16_t nLevels, const std::int16_t *levels) {
    char text[kLevelListingMaxBytes];
    const std::size_t length = levelListingFormat(text, nLevels, levels);
    std::FILE *fp = platformOpenForWriting(msg::kLevelListingName);
    if (fp == nullptr) {
        const int error = errorNumberOrEio();
        std::fprintf(stderr, msg::kCannotCreate, msg::kReadRapFile, msg::kLevelListingName, error);
        return error;
    }
    errno = 0;
    int error = std::fwrite(text, 1, length, fp) == length ? 0 : errorNumberOrEio();
    const int closeError = closeWritten(fp);
    if (error == 0) error = closeError;
    if (error != 0) reportWriteFailure(msg::kLevelListingName, error);
    return error;
}

}  // namespace

extern "C" MIZOREL_API int MIZOREL_CALL Get_TimeIndex_Count(const char *path) {
    char pathCopy[kPathBufferSize];
    if (!rapfCopyPath(pathCopy, path)) return kFailure;
    RapFileInfo *opened = nullptr;
    if (Open_RAP_File(pathCopy, &opened) != RAPF_OK) return kFailure;
    const int count = opened->nDataParts;
    Close_RAP_File(opened);
    return count;
}

extern "C" MIZOREL_API int MIZOREL_CALL Read_RAP_File(const char * /*callerText*/, const char *rapPath,
                                                      const char *csvPath, int timeIndex) {
    if (timeIndex < 0 || timeIndex > kMaxExportIndex) return kFailure;
    char rapCopy[kPathBufferSize];
    char csvCopy[kPathBufferSize];
    if (!rapfCopyPath(rapCopy, rapPath) || !rapfCopyPath(csvCopy, csvPath)) return kFailure;
    // Creating the grid CSV would empty the RAP file before it is read.
    if (platformSameFile(rapCopy, csvCopy)) {
        std::fprintf(stderr, msg::kSameFile, msg::kReadRapFile, csvCopy);
        return kFailure;
    }

    std::FILE *csv = platformOpenForWriting(csvCopy);
    if (csv == nullptr) return errorNumberOrEio();

    RapFileInfo *opened = nullptr;
    if (Open_RAP_File(rapCopy, &opened) != RAPF_OK) {
        std::fclose(csv);
        return kFailure;
    }
    Record record(opened);
    if (rapfGet(record.get(), timeIndex) != RAPF_OK) {
        record.reset();
        std::fclose(csv);
        return kFailure;
    }

    int result = writeGridCsv(csv, *record, timeIndex);
    const int closeError = closeWritten(csv);
    if (result == 0 && closeError != 0) result = closeError;
    if (result > 0) reportWriteFailure(csvCopy, result);

    std::int16_t levels[kMaxLevels];
    const std::int16_t nLevels = record->nLevels;
    std::memcpy(levels, record->levels, sizeof levels);
    record.reset();
    if (result != 0) return result;

    return writeLevelListing(nLevels, levels);
}
