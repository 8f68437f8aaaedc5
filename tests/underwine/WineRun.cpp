/*
 * Puts "Z:" before a path and turns its slashes: /tmp/a becomes Z:\tmp\a.
 */
#include "WineRun.h"

namespace winerun {

std::string windowsPath(const std::string &unixPath) {
    std::string path = "Z:" + unixPath;
    for (char &c : path)
        if (c == '/') c = '\\';
    return path;
}

}  // namespace winerun
