// export --bbox: the grid CSV of a window of the grid, cut exactly as the
// same rows and columns stand in the full export, from the core's reader.
#include <cerrno>
#include <string>

#include "Commands.h"
#include "LevelListing.h"
#include "Messages.h"
#include "Platform.h"
#include "ToolText.h"

namespace tool {

namespace {

// Returns an exit status, so that a caller can pass it on as its own. The created flag picks the
// wording of the failure message.
int writeLevelListing(const RapFileInfo &info) {
    bool created = false;
    const int error = levelListingWriteFile(info.nLevels, info.levels, &created);
    if (error == 0) return kExitOk;
    return fail(std::string(created ? "cannot write " : "cannot create ") + msg::kLevelListingName + ": " +
                errorText(error));
}

std::string rangeText(const char *what, const IndexRange &range) {
    return std::string(what) + " " + std::to_string(range.first) + " to " + std::to_string(range.last);
}

}  // namespace

GridWindow resolveBox(const RapFileInfo &info, const BoxArg &box, const std::string &file) {
    const IndexRange rows = rowsWithin(info, box.box.south, box.box.north);
    const IndexRange columns = columnsWithin(info, box.box.west, box.box.east);
    // Checked before the ranges are used, so a returned window has at least one row and one
    // column.
    if (rows.empty() || columns.empty())
        throw UsageError{"the box " + box.text + " holds no cell centre of " + file + " (" +
                         gridExtentText(info) + ")"};
    if (reachesBeyondGrid(info, box.box))
        note("the box " + box.text + " reaches beyond the grid of " + file + "; clipped to " +
             rangeText("rows", rows) + " and " + rangeText("columns", columns));
    return GridWindow{rows.first, rows.count(), columns.first, columns.count()};
}

int writeWindowSlice(RapFileInfo &info, const std::string &file, int index, const GridWindow &window,
                     const std::string &out) {
    // Cells run row by row, so decoding can stop after the window's last row: rowBegin 100 and
    // rowCount 50 on 2560 columns ask for 384000 cells. The sum is widened to 64 bits before it is
    // multiplied.
    const int result = rapfGetPrefix(&info, index, std::int64_t{window.rowBegin + window.rowCount} * info.nx);
    // Must come before the failure message, which would otherwise continue the library's
    // unfinished line.
    endDiagnosticLine(result);
    if (result != RAPF_OK)
        return fail("cannot export time index " + std::to_string(index) + " of " + file + ": " +
                    rapfResultText(result));

    // Opened after decoding has succeeded, so a part that cannot be decoded leaves the output path
    // alone.
    std::FILE *fp = platformOpenForWriting(out.c_str());
    if (fp == nullptr) return fail("cannot create " + out + ": " + errorText(errno));
    // The writer's result is passed through the close, so one value covers both steps: negative
    // means out of memory, positive is an error number.
    const int error = platformCloseWritten(fp, gridCsvWriteFile(fp, info, index, window));
    if (error < 0) return fail("cannot write " + out + ": out of memory");
    if (error != 0) return fail("cannot write " + out + ": " + errorText(error));
    // Comes last: if the listing fails, the command fails although the CSV is already written.
    return writeLevelListing(info);
}

}  // namespace tool
