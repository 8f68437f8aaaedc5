// The weights and zonal commands where the tool is built without GDAL, GEOS
// and GeographicLib (the Windows builds): they say so.
#include "Command.h"
#include "Report.h"

namespace tool {

namespace {

constexpr char kWhy[] =
    " needs GDAL/OGR, GEOS, PROJ and GeographicLib, which this build of mizorel lacks; "
    "run it with the Linux tool (the Debian package)";

CommandRun declareWeights(CLI::App &command) {
    command.allow_extras();
    return [] { return fail(std::string("weights") + kWhy); };
}
CommandRun declareZonal(CLI::App &command) {
    command.allow_extras();
    return [] { return fail(std::string("zonal") + kWhy); };
}

}  // namespace

const Command kWeightsCommand{"weights",
                              "Write the share of each grid cell that each area covers (Linux tool only)",
                              "Usage: mizorel weights ...", "Not in this build.", declareWeights};
const Command kZonalCommand{"zonal", "Print the rainfall over areas through time (Linux tool only)",
                            "Usage: mizorel zonal ...", "Not in this build.", declareZonal};

}  // namespace tool
