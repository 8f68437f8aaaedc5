// The commands of the mizorel tool. Each returns the exit status; a wrong use
// found while running throws tool::UsageError.
#ifndef MIZOREL_COMMANDS_H
#define MIZOREL_COMMANDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Geometry.h"
#include "GridCsv.h"
#include "RapFile.h"

namespace tool {

struct ExportArgs {
    bool all = false;
    std::optional<BoxArg> bbox;
    std::vector<std::string> operands;  // FILE INDEX OUT.csv, or FILE OUTDIR with all
};

struct SeriesArgs {
    std::vector<PointArg> points;  // --at, then the --points files
    std::vector<std::string> pointFiles;
    std::vector<BoxMeanArg> boxes;
    std::string output;  // empty: standard output
    std::vector<std::string> files;
};

int runCount(const std::string &file);
int runExport(const ExportArgs &args);
int runInfo(const std::string &file, bool json);
int runPreview(const std::string &file, int index, const std::string &out);
int runSeries(SeriesArgs args);

// The rows and columns of info's grid whose cell centres lie inside the box.
// A box that misses the grid is a wrong use (UsageError); one that reaches
// beyond the grid's edge is clipped, with a note on standard error.
GridWindow resolveBox(const RapFileInfo &info, const BoxArg &box, const std::string &file);

// Writes time index `index` of the open file over `window` to out as a grid
// CSV, then the level listing, decoding the part only as far as the window
// needs. Returns the exit status, after a message when it is a failure.
int writeWindowSlice(RapFileInfo &info, const std::string &file, int index, const GridWindow &window,
                     const std::string &out);

}  // namespace tool

#endif
