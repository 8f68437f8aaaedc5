// Running the Windows test programs under Wine from the native tests: a
// process with captured output, and a holder process that keeps files open.
#ifndef MIZOREL_WINERUN_H
#define MIZOREL_WINERUN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace winerun {

struct Output {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv (argv[0] found on PATH) in directory cwd with standard input from
// /dev/null, and captures its output. Reading stops when the process has
// exited, whoever else (a Wine server) still holds its pipes.
Output run(const std::vector<std::string> &argv, const std::string &cwd);

// A process that holds files open until its standard input closes; it prints
// one line ("ready", or why not) once the files are open.
class Holder {
  public:
    Holder() = default;
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    ~Holder() { release(); }
    // Starts argv in cwd and waits for its first line, which it returns ("" if
    // the process ended or said nothing within the time limit).
    std::string start(const std::vector<std::string> &argv, const std::string &cwd);
    // Closes its standard input and waits for it to end; its exit status.
    int release();

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// "Z:\dir\file" for the absolute Linux path /dir/file (Wine's drive Z: is /).
std::string windowsPath(const std::string &unixPath);

// Text as a Windows program writes it to a text-mode stream: "\n" as "\r\n".
std::string textMode(const std::string &text);

}  // namespace winerun

#endif
