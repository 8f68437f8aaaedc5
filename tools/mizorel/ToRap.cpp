// torap: fields of one grid (from GRIB2 files, or RAP files) into one RAP
// file, so that a host bound to the library's Read_RAP_File reads today's
// data unchanged. The RAP file's level table holds 0xFFFF (missing) at index
// 0 and then every level value (GRIB2's representative values) the fields
// use, in the order first met; each field's cells keep their values, so the
// RAP file's grid CSV is the field's, byte for byte.
#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "Geometry.h"
#include "Input.h"
#include "Output.h"
#include "RapFile.h"
#include "RapWriter.h"
#include "Report.h"

namespace tool {

namespace {

constexpr std::size_t kMaxRapLevels = kMaxLevels;  // the RAP reader's limit
constexpr std::int16_t kRapMissingLevel = -1;      // stored as 0xFFFF

struct ToRapArgs {
    std::vector<std::string> inputs;
    std::string output;
};

std::string gridText(const ReaderGrid &g) {
    return std::to_string(g.nx) + " x " + std::to_string(g.ny) + " cells from " + std::to_string(g.lat0) +
           "," + std::to_string(g.lon0) + " by " + std::to_string(g.dLat) + "," + std::to_string(g.dLon) +
           " micro-degrees";
}

// The RAP level table being built, and the cells of the field being decoded
// as indexes into it.
struct Conversion {
    std::vector<std::int16_t> levels{kRapMissingLevel};
    std::vector<std::uint8_t> toRapIndex;  // the field's level index -> the table's
    std::vector<std::uint8_t> cells;
};

void collectRuns(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
                 std::size_t count) {
    Conversion &c = *static_cast<Conversion *>(context);
    for (std::size_t k = 0; k < count; ++k)
        c.cells.insert(c.cells.end(), lengths[k], c.toRapIndex[levelIndexes[k]]);
}

// The table's index of each of the part's level values (a missing one at 0),
// the table grown by those it lacks; false when it would pass 256 entries.
bool mapLevels(const ReaderPart &part, Conversion &c) {
    c.toRapIndex.assign(kMaxRapLevels, 0);
    for (std::int32_t k = 0; k < part.nLevels && k < static_cast<std::int32_t>(kMaxRapLevels); ++k) {
        const std::int16_t value = part.levels[k];
        if (value < 0) continue;  // missing: index 0
        auto at = std::find(c.levels.begin() + 1, c.levels.end(), value);
        if (at == c.levels.end()) {
            if (c.levels.size() == kMaxRapLevels) return false;
            at = c.levels.insert(c.levels.end(), value);
        }
        c.toRapIndex[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(at - c.levels.begin());
    }
    return true;
}

int runToRap(const ToRapArgs &args) {
    if (args.output.empty()) throw UsageError{"torap wants -o OUT.RAP"};
    refuseInputAsOutput(args.output, args.inputs);
    rapw::RapLayout layout;
    Conversion conversion;
    bool haveGrid = false;
    ReaderGrid grid;
    std::int32_t decimalScale = 0;
    for (const std::string &name : args.inputs) {
        const std::unique_ptr<InputFile> input = openInput(name);
        for (std::int32_t i = 0; i < input->partCount(); ++i) {
            const ReaderPart &part = input->part(i);
            const ReaderGrid &g = input->grid(i);
            const std::string which = name + ": part " + std::to_string(i) + " (" + partTimeText(part) + ")";
            if (!haveGrid) {
                grid = g;
                decimalScale = part.decimalScale;
                haveGrid = true;
                if (g.nx <= 0 || g.ny <= 0 || g.nx > std::numeric_limits<std::int16_t>::max() ||
                    g.ny > std::numeric_limits<std::int16_t>::max())
                    throw Failure{which + ": a grid of " + std::to_string(g.nx) + " x " +
                                  std::to_string(g.ny) + " cells does not fit a RAP file"};
            } else if (!sameGrid(g, grid)) {
                throw Failure{which + " lies on another grid (" + gridText(g) + ", not " + gridText(grid) +
                              "); a RAP file holds one"};
            } else if (part.decimalScale != decimalScale) {
                throw Failure{which + " has values in 10^-" + std::to_string(part.decimalScale) +
                              ", the fields before it in 10^-" + std::to_string(decimalScale) +
                              "; a RAP file has one level table"};
            }
            const ReaderTime &t = part.time;
            if (t.year < 0 || t.year > 65535 || t.second != 0)
                throw Failure{which + ": a RAP file stamps whole minutes of years 0 to 65535"};
            if (!mapLevels(part, conversion))
                throw Failure{which + ": the fields use more than 255 level values; a RAP file holds 255"};
            conversion.cells.clear();
            conversion.cells.reserve(static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny));
            input->clearMessages();
            input->checkDecoded(i, readerDecodeRuns(input->reader(), i, collectRuns, &conversion));
            rapw::PartLayout out;
            out.year = static_cast<std::uint16_t>(t.year);
            out.month = static_cast<std::uint8_t>(t.month);
            out.day = static_cast<std::uint8_t>(t.day);
            out.hour = static_cast<std::uint8_t>(t.hour);
            out.minute = static_cast<std::uint8_t>(t.minute);
            out.attribute = part.partAttribute;
            out.stream = rapw::encodeLevelIndexes(conversion.cells, {});
            layout.parts.push_back(std::move(out));
        }
    }
    if (layout.parts.empty()) throw Failure{"no field to write: the inputs hold none"};
    layout.lat0 = grid.lat0;
    layout.lon0 = grid.lon0;
    layout.dLat = grid.dLat;
    layout.dLon = grid.dLon;
    layout.nx = static_cast<std::int16_t>(grid.nx);
    layout.ny = static_cast<std::int16_t>(grid.ny);
    layout.levels = conversion.levels;
    const rapw::Bytes bytes = rapw::buildRap(layout);
    writeOutput(args.output, std::string(bytes.begin(), bytes.end()));
    return kExitOk;
}

CommandRun declareToRap(CLI::App &command) {
    auto args = std::make_shared<ToRapArgs>();
    command.add_option("-o,--output", args->output, "The RAP file to write")
        ->type_name("OUT.RAP")
        ->required();
    command.add_option("IN", args->inputs, "GRIB2 (or RAP) files whose fields share one grid")->required();
    return [args] { return runToRap(*args); };
}

}  // namespace

const Command kToRapCommand{"torap", "Write the fields of GRIB2 files as one RAP file",
                            "Usage: mizorel torap IN... -o OUT.RAP",
                            "Writes every field of every IN, in order, as the data parts of one RAP\n"
                            "file, so that a host reading RAP files with the library reads them: the\n"
                            "grid, each field's time (as the file states it; GRIB2 times are UTC,\n"
                            "written without a zone as RAP stamps are), and its cells as level values\n"
                            "(GRIB2's representative values; missing cells at level index 0, stored\n"
                            "0xFFFF). The fields must share one grid and one decimal scale and use at\n"
                            "most 255 level values among them. A damaged field stops the conversion\n"
                            "and nothing is written; OUT.RAP is written beside its destination and\n"
                            "renamed into place, and is never one of the inputs.",
                            declareToRap};

}  // namespace tool
