// The modules the tool loads only when a command needs them (the areas
// module, the place module): NAME.so beside the tool, as in the build, else
// in the installed LIBDIR/mizorel.
#ifndef MIZOREL_TOOL_TOOLMODULE_H
#define MIZOREL_TOOL_TOOLMODULE_H

#include <string>

namespace tool {

// The table of functions that tableOf makes of the module's entry symbol
// (calling it, checking the table's version; nullptr when the module is of
// another build); else nullptr, with tried saying, place by place, why each
// could not be had. A module loaded is never unloaded.
const void *loadToolModule(const std::string &fileName, const char *symbol,
                           const void *(*tableOf)(void *entry), std::string *tried);

}  // namespace tool

#endif
