// What the weights and zonal commands share: the options that give areas
// (--areas, --area-field, --areas-srs, --circle, --mesh), the frame of each
// input's grids (its datum, the geometry mode), and the weights file.
#ifndef MIZOREL_TOOL_ZONEAREAS_H
#define MIZOREL_TOOL_ZONEAREAS_H

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Areas.h"
#include "AreasModule.h"
#include "Input.h"
#include "Zonal.h"

namespace tool {

struct AreaOptions {
    std::vector<std::string> files;  // --areas
    std::string field;               // --area-field
    std::string srs;                 // --areas-srs
    std::vector<std::string> circles, meshes;
    std::string geometry = "mesh";  // --geometry mesh|stored
};
void addAreaOptions(CLI::App &command, AreaOptions &options);
// The areas the options give, notes shown; a wrong use when there are none
// or one is malformed, a failure when a file cannot be read.
AreaSetPtr areasOf(const AreaOptions &options, const std::string &command);

// The datum of an input's grids (Datum.h's rule), a warning about it noted
// once; a refusal is a failure naming the file.
Datum datumOfInput(const InputFile &input);
// The frame of part index of an input: its grid, the datum, the geometry mode.
AreaGrid areaGridOfPart(const InputFile &input, std::int32_t index, const Datum &datum,
                        const AreaOptions &options);

// "#grid,1,36005000,139006250,10000,12500,40,30,EPSG:6668,stored" after the id.
std::string gridLine(const AreaGrid &grid);

// The weights of every distinct grid of a run, computed once each (notes
// shown, prefixed with the first file on that grid), or read from a weights
// file.
struct GridZones {
    GridWeights weights;
    ZoneIndex index;
};
class WeightsBook {
  public:
    // Weights are computed on up to threads threads.
    explicit WeightsBook(const AreaSet *areas, unsigned threads = 1) : areas_(areas), threads_(threads) {}
    // Reads a weights file: its grids, areas and cells.
    static WeightsBook read(const std::string &path);
    // The zones of a grid (computed now if new); a weights file without the
    // grid is refused, naming file.
    const GridZones &zonesOf(const AreaGrid &grid, const std::string &file);
    const std::vector<std::string> &names() const { return names_; }
    const std::vector<std::unique_ptr<GridZones>> &grids() const { return grids_; }

  private:
    const AreaSet *areas_ = nullptr;
    unsigned threads_ = 1;
    std::string path_;                    // of a weights file
    std::vector<std::string> gridLines_;  // of a weights file: its grids as stated
    std::vector<std::string> names_;
    std::vector<std::unique_ptr<GridZones>> grids_;
};

// The weights file of grids, areas and cells.
std::string weightsText(const WeightsBook &book);

// A CSV field: quoted when it holds a comma, a quote or a line end.
std::string csvQuoted(const std::string &text);
// The mesh code of a cell on a grid on a mesh, at the grid's level; "" else.
std::string meshCodeText(const AreaGrid &grid, std::int32_t row, std::int32_t column);
// The shortest text that reads back as the same double.
std::string shortestText(double value);

}  // namespace tool

#endif
