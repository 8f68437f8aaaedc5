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
#include "GridCsv.h"
#include "RapFile.h"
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
    ListingChoice listing;
    // FILE INDEX OUT.csv, FILE OUT.csv with --time, FILE... OUTDIR with --all
    std::vector<std::string> operands;
};

// The time indices that can be exported: 0 to the smaller of the count and
// 48, less one, as Read_RAP_File exports them.
std::int32_t exportLimit(const RapFileInfo &info);

// Loads part index and decodes it as far as window needs: down to the
// window's last row. The result of rapfGetPrefix.
int loadWindow(RapFileInfo &info, std::int32_t index, const GridWindow &window);

// Writes the grid CSV of the decoded part index over window to out.
void writeGridCsv(const std::string &out, const RapFileInfo &info, std::int32_t index,
                  const GridWindow &window);
// Writes the level listing of info to path.
void writeListing(const std::string &path, const RapFileInfo &info);

int exportAll(const ExportArgs &args);

}  // namespace tool

#endif
