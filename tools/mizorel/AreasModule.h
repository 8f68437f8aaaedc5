// The areas module (areas/AreasApi.h), loaded the first time weights or
// zonal needs it: mizorel_areas.so beside the tool, else in the installed
// LIBDIR/mizorel. The tool's other commands never load GDAL and GEOS.
#ifndef MIZOREL_TOOL_AREASMODULE_H
#define MIZOREL_TOOL_AREASMODULE_H

#include <memory>

#include "AreasApi.h"

namespace tool {

// The module's functions; throws Failure saying where it was looked for.
const AreasApi &areasApi();

struct AreaSetDeleter {
    void operator()(AreaSet *set) const;
};
using AreaSetPtr = std::unique_ptr<AreaSet, AreaSetDeleter>;
AreaSetPtr newAreaSet();

}  // namespace tool

#endif
