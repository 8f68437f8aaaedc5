// Running the Windows test programs under Wine from the native tests: the
// process runner of the tests, and the paths and text of the Windows side.
#ifndef MIZOREL_WINERUN_H
#define MIZOREL_WINERUN_H

#include <string>

#include "ProcessRun.h"

namespace winerun {

using processrun::Holder;
using processrun::Output;
using processrun::run;

// "Z:\dir\file" for the absolute Linux path /dir/file (Wine's drive Z: is /).
std::string windowsPath(const std::string &unixPath);

}  // namespace winerun

#endif
