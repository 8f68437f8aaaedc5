#include "AreasModule.h"

#include <stdlib.h>

#include <mutex>
#include <string>

#include "Report.h"
#include "ToolModule.h"

namespace tool {

namespace {

const AreasApi *load(std::string *why) {
    // GDAL brings OpenBLAS, which nothing here calls and whose threads,
    // one per core, spin as it loads, beside the workers: one is plenty
    // (unless the user says otherwise).
    setenv("OPENBLAS_NUM_THREADS", "1", 0);
    std::string tried;
    const void *table = loadToolModule(
        "mizorel_areas.so", kAreasApiSymbol,
        [](void *entry) -> const void * {
            const AreasApi *api = reinterpret_cast<AreasApiFunction>(entry)();
            return api != nullptr && api->version == kAreasApiVersion ? api : nullptr;
        },
        &tried);
    if (table != nullptr) return static_cast<const AreasApi *>(table);
    *why =
        "weights and zonal need the areas module mizorel_areas.so (GDAL, GEOS, GeographicLib), which cannot "
        "be loaded: " +
        tried;
    return nullptr;
}

}  // namespace

const AreasApi &areasApi() {
    static std::once_flag once;
    static const AreasApi *api = nullptr;
    static std::string why;
    std::call_once(once, [] { api = load(&why); });
    if (api == nullptr) throw Failure{why};
    return *api;
}

void AreaSetDeleter::operator()(AreaSet *set) const { areasApi().deleteSet(set); }

AreaSetPtr newAreaSet() { return AreaSetPtr(areasApi().newSet()); }

}  // namespace tool
