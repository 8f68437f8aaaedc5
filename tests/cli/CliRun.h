// Runs the built mizorel tool as a separate process and collects what it
// leaves behind: exit status, standard output and standard error.
#ifndef MIZOREL_CLIRUN_H
#define MIZOREL_CLIRUN_H

#include <string>
#include <vector>

#include "ProcessRun.h"

namespace clitest {

using RunResult = processrun::Output;

// The native tool, in the current directory, stdin empty.
RunResult runTool(const std::vector<std::string> &args);
// The native tool with a pseudo-terminal as standard output and error;
// `out` then holds both.
RunResult runToolInTerminal(const std::vector<std::string> &args);
// mizorel.exe of the Windows build under Wine (see MIZOREL_WIN32_TOOL).
RunResult runWineTool(const std::vector<std::string> &args);

// The paths the build gives the tests.
std::string toolPath();
std::string samplePath();
std::string wineToolPath();  // "" when no Windows build was given

// Lines of text, without their "\n" or "\r\n".
std::vector<std::string> splitLines(const std::string &text);

}  // namespace clitest

#endif
