// The commands of the mizorel tool. Each returns the exit status; a wrong use
// found while running throws tool::UsageError, a failed operation
// tool::Failure.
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

// Which time index: by number, or by the time stamp of its part.
struct TimeChoice {
    std::optional<TimeStamp> stamp;
    std::string stampText;
};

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
    std::vector<std::string>
        operands;  // FILE INDEX OUT.csv, FILE OUT.csv with --time, FILE... OUTDIR with all
};

struct PreviewArgs {
    TimeChoice time;
    std::vector<std::string> operands;  // FILE INDEX OUT.png, or FILE OUT.png with --time
};

struct SeriesArgs {
    std::vector<PointArg> points;  // --at, then the --points files
    std::vector<std::string> pointFiles;
    std::vector<BoxMeanArg> boxes;
    std::string output = "-";
    std::optional<TimeStamp> from, to;
    bool strict = false;
    std::vector<std::string> files;
};

int runCount(const std::vector<std::string> &files);
int runExport(const ExportArgs &args);
int runInfo(const std::vector<std::string> &files, bool json);
int runPreview(const PreviewArgs &args);
int runSeries(SeriesArgs args);

// The time index of info that `time` (or, without a stamp, indexText) names,
// below limit; throws Failure ("time index 99 is outside 0 to 47") otherwise.
std::int32_t chooseIndex(const RapFileInfo &info, const std::string &file, const TimeChoice &time,
                         const std::string &indexText, std::int32_t limit);

// Ends the line of a diagnostic without one and throws Failure when a load
// or decode of part `index` failed.
void checkDecoded(int result, std::int32_t index, const std::string &file);

}  // namespace tool

#endif
