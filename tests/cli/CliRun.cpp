/*
 * Builds command lines for the tool and passes them to the process runner, directly, in a terminal
 * or under Wine. The tool and sample paths are fixed at compile time through macros.
 */
#include "CliRun.h"

#include <cstdlib>

namespace clitest {

namespace {

std::vector<std::string> withTool(const std::string &tool, const std::vector<std::string> &args) {
    std::vector<std::string> command{tool};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

}  // namespace

std::string toolPath() { return MIZOREL_TOOL; }
std::string samplePath() { return MIZOREL_SAMPLE; }
std::string wineToolPath() { return MIZOREL_WIN32_TOOL; }

RunResult runTool(const std::vector<std::string> &args) {
    return processrun::run(withTool(toolPath(), args));
}

RunResult runWineTool(const std::vector<std::string> &args) {
    // Both variables are set in the test process itself before the run and stay set afterwards.
    // "-all" turns off Wine's debug messages, which would otherwise mix with the tool's standard
    // error.
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEPREFIX", MIZOREL_CLI_WINEPREFIX, 1);
    std::vector<std::string> command{"wine", wineToolPath()};
    command.insert(command.end(), args.begin(), args.end());
    return processrun::run(command);
}

RunResult runToolInTerminal(const std::vector<std::string> &args) {
    return processrun::runInTerminal(withTool(toolPath(), args));
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final newline adds no empty line, but blank lines inside are kept: "a\r\n\nb\n" gives "a",
    // "" and "b".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace clitest
