// Runs other programs from the tests: a process with its exit status and
// captured output (optionally on a pseudo-terminal), and a holder process
// that keeps files open until it is told to let go. The tool's tests and the
// Wine tests use these alike.
#ifndef MIZOREL_PROCESSRUN_H
#define MIZOREL_PROCESSRUN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace processrun {

struct Output {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv (argv[0] found on PATH) in directory cwd ("" for the current one)
// with standard input from /dev/null, and captures its output. Reading stops
// when the process has exited, whoever else (a Wine server) still holds its
// pipes.
Output run(const std::vector<std::string> &argv, const std::string &cwd = "");

// Runs argv with a pseudo-terminal as standard output and error; `out` then
// holds both.
Output runInTerminal(const std::vector<std::string> &argv);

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

}  // namespace processrun

#endif
