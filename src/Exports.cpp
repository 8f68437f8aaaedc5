// The library's two exported functions.
#include <cstring>
#include <initializer_list>
#include <memory>

#include "GridCsv.h"
#include "LevelListing.h"
#include "Messages.h"
#include "Mizorel.h"
#include "Platform.h"
#include "RapFile.h"
#include "ReadRapFile.h"
#include "ReadSeam.h"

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

int exportGridCsv(const char *rapPath, const char *csvPath, int timeIndex, bool wholeGridFirst);

}  // namespace

extern "C" MIZOREL_API int MIZOREL_CALL Get_TimeIndex_Count(const char *path) {
    const PlatformNoSigpipe noSigpipe;
    char pathCopy[kPathBufferSize];
    if (!rapfCopyPath(pathCopy, path)) return kFailure;
    const RapRecord record = rapfOpenRecord(pathCopy);
    return record ? record->nDataParts : kFailure;
}

extern "C" MIZOREL_API int MIZOREL_CALL Read_RAP_File(const char * /*callerText*/, const char *rapPath,
                                                      const char *csvPath, int timeIndex) {
    return exportGridCsv(rapPath, csvPath, timeIndex, false);
}

#ifdef MIZOREL_FAULT_INJECTION
int readRapFileWith(const char *rapPath, const char *csvPath, int timeIndex, ExportDecode decode) {
    return exportGridCsv(rapPath, csvPath, timeIndex, decode == ExportDecode::kWholeGrid);
}
#endif

namespace {

// Read_RAP_File; wholeGridFirst (test builds only) decodes into the grid
// before formatting it.
int exportGridCsv(const char *rapPath, const char *csvPath, int timeIndex, bool wholeGridFirst) {
#ifndef MIZOREL_FAULT_INJECTION
    (void)wholeGridFirst;
#endif
    if (timeIndex < 0 || timeIndex > kMaxExportIndex) return kFailure;
    char rapCopy[kPathBufferSize];
    char csvCopy[kPathBufferSize];
    if (!rapfCopyPath(rapCopy, rapPath) || !rapfCopyPath(csvCopy, csvPath)) return kFailure;
    const PlatformNoSigpipe noSigpipe;
    // Creating the grid CSV would empty the RAP file before it is read, and
    // the listing would replace it afterwards.
    for (const char *output : {static_cast<const char *>(csvCopy), msg::kLevelListingName}) {
        if (platformSameFile(rapCopy, output)) {
            std::fprintf(stderr, msg::kSameFile, msg::kReadRapFile, output);
            return kFailure;
        }
    }

    std::FILE *csv = platformOpenForWriting(csvCopy);
    if (csv == nullptr) return platformErrorNumber();

    const PlatformFileStamp rapAtOpen = platformStampOfPath(rapCopy);
    RapRecord record = rapfOpenRecord(rapCopy);
#ifdef MIZOREL_FAULT_INJECTION
    if (record) fault::rapOpened(rapCopy);
#endif
    // The slice is decoded straight into the text of its rows, so that no
    // cell of the grid's memory is touched. A failure shows only once the
    // stream has been read to its end: its result and diagnostic come first,
    // as from a decode before writing, and the grid CSV is left empty.
    int decoded = record ? rapfGet_noUnComp(record.get(), timeIndex) : kFailure;
    RapBlock<void> workspace;
    GridCsvWriter writer{};
    if (decoded == RAPF_OK) {
        const bool hasCells = record->nx > 0 && record->ny > 0;
        const GridWindow window = gridFullWindow(*record);
        // Reported only where the grid CSV is due, as when allocated after the decode.
        if (hasCells) workspace.reset(rapfMallocQuiet(gridCsvWorkspaceBytes(window)));
        if (workspace)
            writer = gridCsvBegin(*record, timeIndex, window, workspace.get(), outputSinkFile, csv);
#ifdef MIZOREL_FAULT_INJECTION
        if (wholeGridFirst) {
            decoded = rapfUnComp(record.get());
            if (decoded == RAPF_OK && workspace) gridCsvWriteRows(writer, 0, record->ny, record->grid);
        } else
#endif
        {
            decoded = gridCsvDecodeAndWrite(record.get(), workspace ? &writer : nullptr);
        }
    }
    bool refused = decoded != RAPF_OK;
    // A file rewritten in place meanwhile would give a head of one file over
    // the cells of another.
    if (!refused && platformFileChanged(rapAtOpen, record->fp)) {
        std::fprintf(stderr, msg::kChangedWhileRead, msg::kReadRapFile, rapCopy);
        refused = true;
    }
    // Both dimensions negative: the stream may describe their product of
    // cells, but there is no row or column to write them in.
    if (!refused && (record->nx <= 0 || record->ny <= 0)) {
        std::fprintf(stderr, msg::kNoGrid, msg::kReadRapFile, rapCopy, record->nx, record->ny);
        refused = true;
    }
    if (refused) {
        const bool mayHaveWritten = workspace != nullptr;
        workspace.reset();
        record.reset();
        if (mayHaveWritten)
            platformCloseWrittenOrEmpty(csv, kFailure, csvCopy);
        else
            std::fclose(csv);
        return kFailure;
    }

    int written = kFailure;
    if (workspace) {
        written = gridCsvFinish(writer);
        workspace.reset();
    } else {
        rapfReportNoMemory(gridCsvWorkspaceBytes(gridFullWindow(*record)));
    }
    // A grid CSV that could not be written whole is left empty: a partial one
    // under a head that promises every row would read as data.
    const int result = platformCloseWrittenOrEmpty(csv, written, csvCopy);
    if (result > 0) reportWriteFailure(csvCopy, result);

    std::int16_t levels[kMaxLevels];
    const std::int16_t nLevels = record->nLevels;
    std::memcpy(levels, record->levels, sizeof levels);
    record.reset();
    if (result != 0) return result;

    return writeLevelListing(nLevels, levels);
}

}  // namespace
