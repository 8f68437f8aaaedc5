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

constexpr int kFailure = -1;

int reportWriteFailure(const char *path, int error) {
    std::fprintf(stderr, msg::kCannotWrite, msg::kReadRapFile, path, error);
    return error;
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
    const RapRecord record = rapfOpenRecord(pathCopy);
    return record ? record->nDataParts : kFailure;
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

    RapRecord record = rapfOpenRecord(rapCopy);
    if (!record || rapfGet(record.get(), timeIndex) != RAPF_OK) {
        record.reset();
        std::fclose(csv);
        return kFailure;
    }

    const int result =
        platformCloseWritten(csv, gridCsvWriteFile(csv, *record, timeIndex, gridFullWindow(*record)));
    if (result > 0) reportWriteFailure(csvCopy, result);

    std::int16_t levels[kMaxLevels];
    const std::int16_t nLevels = record->nLevels;
    std::memcpy(levels, record->levels, sizeof levels);
    record.reset();
    if (result != 0) return result;

    return writeLevelListing(nLevels, levels);
}
