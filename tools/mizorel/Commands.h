// The commands of the mizorel tool. Each returns the exit status; a wrong use
// found while running throws tool::UsageError.
#ifndef MIZOREL_COMMANDS_H
#define MIZOREL_COMMANDS_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RapFile.h"

namespace tool {

// A box of latitudes and longitudes in degrees, as given on the command line.
struct BoxArg {
    double south, west, north, east;
};

struct ExportArgs {
    bool all = false;
    std::optional<BoxArg> bbox;
    std::vector<std::string> operands;  // FILE INDEX OUT.csv, or FILE OUTDIR with all
};

int runCount(const std::string &file);
int runExport(const ExportArgs &args);
int runInfo(const std::string &file, bool json);
int runPreview(const std::string &file, int index, const std::string &out);

// An open RAP file, released with Close_RAP_File.
struct RecordCloser {
    void operator()(RapFileInfo *info) const { Close_RAP_File(info); }
};
using Record = std::unique_ptr<RapFileInfo, RecordCloser>;

// Opens file with the core's reader; null (after its diagnostic) when refused.
Record openRecord(const std::string &file);

}  // namespace tool

#endif
