// The library's two exported functions.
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
    bool created = false;
    const int error = levelListingWriteFile(nLevels, levels, &created);
    if (error == 0) return 0;
    if (!created) {
        std::fprintf(stderr, msg::kCannotCreate, msg::kReadRapFile, msg::kLevelListingName, error);
        return error;
    }
    return reportWriteFailure(msg::kLevelListingName, error);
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
    if (csv == nullptr) return platformErrorNumber();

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
    const int closeError = platformCloseWritten(csv);
    if (result == 0 && closeError != 0) result = closeError;
    if (result > 0) reportWriteFailure(csvCopy, result);

    std::int16_t levels[kMaxLevels];
    const std::int16_t nLevels = record->nLevels;
    std::memcpy(levels, record->levels, sizeof levels);
    record.reset();
    if (result != 0) return result;

    return writeLevelListing(nLevels, levels);
}
