#include "CliRun.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RapWriter.h"

namespace clitest {

namespace {

std::vector<char *> argvOf(std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

int statusOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAndRemove(const std::string &path) {
    rapw::Bytes bytes = rapw::readFile(path);
    std::remove(path.c_str());
    return std::string(bytes.begin(), bytes.end());
}

// Runs command with standard output and error into files of their own, so
// that no pipe can fill up.
RunResult runCaptured(std::vector<std::string> command) {
    char outName[] = "/tmp/mizorel-cli-out-XXXXXX";
    char errName[] = "/tmp/mizorel-cli-err-XXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    std::vector<char *> argv = argvOf(command);
    const pid_t pid = fork();
    if (pid == 0) {
        const int nullFd = open("/dev/null", O_RDONLY);
        dup2(nullFd, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(outFd);
    close(errFd);
    RunResult result{statusOf(pid), {}, {}};
    result.out = readAndRemove(outName);
    result.err = readAndRemove(errName);
    return result;
}

std::vector<std::string> withTool(const std::string &tool, const std::vector<std::string> &args) {
    std::vector<std::string> command{tool};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

}  // namespace

std::string toolPath() { return MIZOREL_TOOL; }
std::string samplePath() { return MIZOREL_SAMPLE; }
std::string wineToolPath() { return MIZOREL_WIN32_TOOL; }

RunResult runTool(const std::vector<std::string> &args) { return runCaptured(withTool(toolPath(), args)); }

RunResult runWineTool(const std::vector<std::string> &args) {
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEPREFIX", MIZOREL_CLI_WINEPREFIX, 1);
    std::vector<std::string> command{"wine", wineToolPath()};
    command.insert(command.end(), args.begin(), args.end());
    return runCaptured(command);
}

RunResult runToolInTerminal(const std::vector<std::string> &args) {
    std::vector<std::string> command = withTool(toolPath(), args);
    std::vector<char *> argv = argvOf(command);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunResult result{-1, {}, {}};
    if (pid < 0) return result;
    char chunk[4096];
    ssize_t n;
    // Reading ends with EIO once the child has closed the terminal.
    while ((n = read(master, chunk, sizeof chunk)) > 0) result.out.append(chunk, static_cast<std::size_t>(n));
    close(master);
    result.status = statusOf(pid);
    return result;
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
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
