// What export and export --all share: their arguments, the parts a file can
// export, and the writers of the grid CSV and the level listing, the
// library's own, so that what the tool writes is what a host gets.
#ifndef MIZOREL_TOOL_EXPORT_H
#define MIZOREL_TOOL_EXPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Datum.h"
#include "GridCsv.h"
#include "Input.h"
#include "TimeChoice.h"

namespace tool {

// Where the level listing goes: beside the output unless a path is given,
// or nowhere.
struct ListingChoice {
    std::string path;
    bool none = false;
};

struct ExportArgs {
    bool all = false;
    bool strict = false;
    std::optional<BoxArg> bbox;
    TimeChoice time;
    Declarations declared;  // --zone
    ListingChoice listing;
    bool meshFormat = false;  // --format mesh: CODE,VALUE lines instead of the grid CSV
    DatumChoice datum = DatumChoice::kAuto;
    std::string grid;  // --grid gridN: the grid of a file of tiles or of several grids
    // FILE INDEX OUT.csv, FILE OUT.csv with --time, FILE... OUTDIR with --all
    std::vector<std::string> operands;
};

// The time indices that can be exported: 0 to the smaller of the count and
// 48, less one, as Read_RAP_File exports them.
std::int32_t exportLimit(const InputFile &input);

// The window of part index that the box (moved onto the file's datum) or,
// without one, the whole grid covers; with --format mesh, a wrong use for a
// grid on no mesh.
GridWindow exportWindow(const InputFile &input, std::int32_t index, const ExportArgs &args);
// Writes part index as the format asks (the grid CSV, or mesh lines),
// returning the reader's result for a damaged part as tryWriteGridCsv.
int tryWriteExport(const std::string &out, InputFile &input, std::int32_t index, const GridWindow &window,
                   const ExportArgs &args);

// Decodes part index of input, validating all of it, and writes the grid CSV
// of window to out; a damaged part throws Failure and leaves nothing behind.
void writeGridCsv(const std::string &out, InputFile &input, std::int32_t index, const GridWindow &window);
// The same, returning the reader's result for a damaged part (its messages
// held by input) instead of throwing; a failed write still throws.
int tryWriteGridCsv(const std::string &out, InputFile &input, std::int32_t index, const GridWindow &window);
// Writes the level listing of part index to path.
void writeListing(const std::string &path, const InputFile &input, std::int32_t index);

int exportAll(const ExportArgs &args);

}  // namespace tool

#endif
