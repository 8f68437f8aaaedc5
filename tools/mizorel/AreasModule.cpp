#include "AreasModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "Report.h"

namespace tool {

namespace {

std::string directoryOfTool() {
    char path[PATH_MAX];
    if (realpath("/proc/self/exe", path) == nullptr) return ".";
    std::string dir(path);
    const std::size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

const AreasApi *load(std::string *why) {
    // GDAL brings OpenBLAS, which nothing here calls and whose threads,
    // one per core, spin as it loads, beside the workers: one is plenty
    // (unless the user says otherwise).
    setenv("OPENBLAS_NUM_THREADS", "1", 0);
    const std::string dir = directoryOfTool();
    const std::string candidates[] = {dir + "/mizorel_areas.so",
                                      dir + "/../" MIZOREL_AREAS_MODULE_DIR "/mizorel_areas.so"};
    std::string tried;
    for (const std::string &path : candidates) {
        void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char *error = dlerror();
            tried += (tried.empty() ? "" : "; ") + std::string(error ? error : path.c_str());
            continue;
        }
        const auto entry = reinterpret_cast<AreasApiFunction>(dlsym(module, kAreasApiSymbol));
        const AreasApi *api = entry ? entry() : nullptr;
        if (api != nullptr && api->version == kAreasApiVersion) return api;
        tried += (tried.empty() ? "" : "; ") + path + " is of another build";
        dlclose(module);
    }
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
