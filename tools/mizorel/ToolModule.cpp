#include "ToolModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace tool {

namespace {

std::string directoryOfTool() {
    char path[PATH_MAX];
    if (realpath("/proc/self/exe", path) == nullptr) return ".";
    std::string dir(path);
    const std::size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

}  // namespace

const void *loadToolModule(const std::string &fileName, const char *symbol,
                           const void *(*tableOf)(void *entry), std::string *tried) {
    const std::string dir = directoryOfTool();
    const std::string candidates[] = {dir + "/" + fileName, dir + "/../" MIZOREL_MODULE_DIR "/" + fileName};
    tried->clear();
    for (const std::string &path : candidates) {
        void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char *error = dlerror();
            *tried += (tried->empty() ? "" : "; ") + std::string(error ? error : path.c_str());
            continue;
        }
        void *entry = dlsym(module, symbol);
        const void *table = entry ? tableOf(entry) : nullptr;
        if (table != nullptr) return table;
        *tried += (tried->empty() ? "" : "; ") + path + " is of another build";
        dlclose(module);
    }
    return nullptr;
}

}  // namespace tool
