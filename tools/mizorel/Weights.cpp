// weights: the share of each cell of each grid that each area covers, once,
// for zonal --weights to read back (and for people to look at).
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "Output.h"
#include "Report.h"
#include "TextFormat.h"
#include "ThreadPool.h"
#include "ZoneAreas.h"

namespace tool {

namespace {

struct WeightsArgs {
    AreaOptions areas;
    std::vector<std::string> grids;
    std::string output = "-";
    unsigned threads = 0;
};

int runWeights(const WeightsArgs &args) {
    std::vector<std::string> inputs = args.grids;
    inputs.insert(inputs.end(), args.areas.files.begin(), args.areas.files.end());
    refuseInputAsOutput(args.output, inputs);
    const AreaSetPtr areas = areasOf(args.areas, "weights");
    WeightsBook book(areas.get(), args.threads > 0 ? args.threads : coreCount());
    for (const std::string &path : args.grids) {
        const std::unique_ptr<InputFile> input = openInput(path);
        const Datum datum = datumOfInput(*input);
        if (readerPartsAreSteps(input->reader())) {
            for (std::int32_t i = 0; i < input->partCount(); ++i)
                book.zonesOf(areaGridOfPart(*input, i, datum, args.areas), path);
        } else {
            // A file of tiles or of several grids: each grid's mosaic, as zonal reads it.
            for (std::int32_t g = 0; g < readerGridCount(input->reader()); ++g)
                book.zonesOf(
                    areaGridOf(readerGridOf(input->reader(), g), &readerGridPlaceOf(input->reader(), g),
                               datum, args.areas.geometry == "mesh"),
                    path);
        }
        if (input->partCount() == 0) throw Failure{path + " holds no data part, so no grid to weigh"};
    }
    writeOutput(args.output, platformText(weightsText(book)));
    return kExitOk;
}

CommandRun declareWeights(CLI::App &command) {
    auto args = std::make_shared<WeightsArgs>();
    addAreaOptions(command, args->areas);
    command.add_option("--grid", args->grids, "The RAP or GRIB2 files whose grids to weigh")
        ->required()
        ->type_name("FILE")
        ->allow_extra_args(true);
    command.add_option("--threads", args->threads, "Work on at most N cores (default: all)")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
    command
        .add_option("-o,--output", args->output,
                    "Write the weights there ('-', the default: standard output)")
        ->type_name("OUT.csv");
    return [args] { return runWeights(*args); };
}

}  // namespace

const Command kWeightsCommand{
    "weights", "Write the share of each grid cell that each area covers",
    "Usage: mizorel weights [--areas AREAS]... [--area-field NAME] [--areas-srs SRS]\n"
    "                       [--circle LAT,LON,RADIUS_KM[,NAME]]... [--mesh CODE]...\n"
    "                       [--geometry mesh|stored] [--threads N] --grid FILE...\n"
    "                       [-o weights.csv]",
    "Writes, for every distinct grid of the FILEs (its cells, its datum and\n"
    "geometry mode), the weight of each cell each area covers: the exact share\n"
    "of the cell inside the area times the cell's area on the ellipsoid of the\n"
    "grid's datum, in m2. Areas are moved onto each grid's datum (PROJ); mesh\n"
    "squares lie on it. Lines beginning '#grid,' state each grid (lat0, lon0,\n"
    "dLat, dLon in micro-degrees as stored, nx, ny, datum, geometry), lines\n"
    "'#area_total,' each area's whole area on each grid's ellipsoid, then\n"
    "area,grid,row,column,mesh_code,fraction,area_m2 lines, the cells of each\n"
    "area in row order. zonal --weights reads the file back. Numbers are the\n"
    "shortest text that reads back as the same double.",
    declareWeights};

}  // namespace tool
