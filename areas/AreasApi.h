// The areas module as one table of functions, for a front end that loads it
// only when it needs it: the tool dlopens mizorel_areas.so for weights and
// zonal alone, so that its other commands never load GDAL, GEOS and their
// dependencies (OpenBLAS among them, whose threads start as it loads).
#ifndef MIZOREL_AREASAPI_H
#define MIZOREL_AREASAPI_H

#include <cstddef>
#include <string>
#include <vector>

#include "Areas.h"
#include "Zonal.h"

constexpr int kAreasApiVersion = 2;

struct AreasApi {
    int version;
    AreaSet *(*newSet)();
    void (*deleteSet)(AreaSet *set);
    bool (*addFile)(AreaSet *set, const std::string &path, const std::string &field, const std::string &srs,
                    std::vector<std::string> *notes, std::string *why);
    bool (*addCircle)(AreaSet *set, double lat, double lon, double radiusKm, const std::string &name,
                      std::string *why);
    bool (*addMesh)(AreaSet *set, const std::string &code, std::string *why);
    std::size_t (*size)(const AreaSet *set);
    const std::string &(*name)(const AreaSet *set, std::size_t area);
    bool (*weightsOf)(const AreaSet &areas, const AreaGrid &grid, GridWeights *out,
                      std::vector<std::string> *notes, std::string *why, unsigned threads);
    ZoneIndex (*indexOf)(const GridWeights &weights);
    int (*sumsOfPart)(ReaderFile *file, std::int32_t index, const ZoneIndex &zones, const Quantity &quantity,
                      std::vector<ZoneSums> *sums);
    ZoneStat (*statOf)(const AreaWeights &area, const ZoneSums *sums, const Quantity &quantity,
                       std::int32_t periodMinutes, double minValid);
    AreaGrid (*gridOf)(const ReaderGrid &grid, const ReaderGridPlace *place, const Datum &datum,
                       bool wantMesh);
    bool (*gridSame)(const AreaGrid &a, const AreaGrid &b);
    const char *(*geometryName)(AreaGeometry geometry);
    // From version 2: totals per cell (Zonal.h).
    void (*levelValues)(const ReaderPart &part, const Quantity &quantity, double *values);
    int (*sumsAndLevelsOfPart)(ReaderFile *file, std::int32_t index, const ZoneIndex &zones,
                               const Quantity &quantity, std::vector<ZoneSums> *sums,
                               std::vector<std::uint8_t> *levels);
    std::vector<ZoneSums> (*totalSums)(const ZoneIndex &zones, const std::vector<ZoneTotalStep> &steps);
};

// The module's one exported symbol.
extern "C" const AreasApi *mizorelAreasApi();
using AreasApiFunction = const AreasApi *(*)();
constexpr char kAreasApiSymbol[] = "mizorelAreasApi";

#endif
