#include "AreasApi.h"

namespace {

const AreasApi kApi = {
    kAreasApiVersion,
    [] { return new AreaSet(); },
    [](AreaSet *set) { delete set; },
    [](AreaSet *set, const std::string &path, const std::string &field, const std::string &srs,
       std::vector<std::string> *notes,
       std::string *why) { return set->addFile(path, field, srs, notes, why); },
    [](AreaSet *set, double lat, double lon, double km, const std::string &name, std::string *why) {
        return set->addCircle(lat, lon, km, name, why);
    },
    [](AreaSet *set, const std::string &code, std::string *why) { return set->addMesh(code, why); },
    [](const AreaSet *set) { return set->size(); },
    [](const AreaSet *set, std::size_t area) -> const std::string & { return set->name(area); },
    areaWeightsOf,
    zoneIndexOf,
    zoneSumsOfPart,
    zoneStatOf,
    areaGridOf,
    areaGridSame,
    areaGeometryName,
    zoneLevelValues,
    zoneSumsAndLevelsOfPart,
    zoneTotalSums,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const AreasApi *mizorelAreasApi() { return &kApi; }
