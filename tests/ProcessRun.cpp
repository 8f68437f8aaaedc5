/*
 * Starts programs with fork and exec and collects their output and exit status. Pipes are created
 * close-on-exec, and the child puts its ends on descriptors 0 to 2, so it inherits no others of
 * them. The parent closes its copies of the child's ends, makes the read ends non-blocking, and
 * then alternates between poll and drain. A Holder spans two calls: start keeps the child's input
 * open, and release closes it, which is the child's signal to end.
 */
#include "ProcessRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace processrun {

namespace {

// Child side: the given descriptors as standard input, output and error, then
// exec. Every other descriptor of ours is close-on-exec.
[[noreturn]] void execChild(const std::vector<std::string> &argv, const std::string &cwd, int in, int out,
                            int err) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive the exec while the
    // originals close.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the parent's exit handlers and buffered output,
    // which fork has copied into this process.
    _exit(127);
}

int exitStatus(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// Appends what the pipe holds now; false once it has no writer left.
bool drain(int fd, std::string &into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // A read of 0 means that every writer has closed, which gives false. EAGAIN means empty
        // for now, so the caller may poll again. The descriptor must be non-blocking, or the loop
        // would wait here for more data.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

}  // namespace

Output run(const std::vector<std::string> &argv, const std::string &cwd) {
    Output result;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) execChild(argv, cwd, devNull, outPipe[1], errPipe[1]);
    close(devNull);
    // As long as the parent held a write end itself, the pipe would never report its end.
    close(outPipe[1]);
    close(errPipe[1]);
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

    bool exited = pid < 0;
    int waitStatus = 0;
    bool outOpen = true, errOpen = true;
    while (!exited) {
        // With both pipes closed there is nothing left to poll for, so a blocking wait takes over.
        if (!outOpen && !errOpen) {
            exited = waitpid(pid, &waitStatus, 0) == pid;
            break;
        }
        // poll ignores an entry whose descriptor is -1, which drops a finished pipe from the set.
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        // The time limit of 100 ms lets the loop notice an exit even when another process keeps
        // the pipes open and silent.
        poll(fds, 2, 100);
        if (outOpen) outOpen = drain(outPipe[0], result.out);
        if (errOpen) errOpen = drain(errPipe[0], result.err);
        exited = waitpid(pid, &waitStatus, WNOHANG) == pid;
    }
    // What the process wrote before it ended is in the pipes now.
    drain(outPipe[0], result.out);
    drain(errPipe[0], result.err);
    close(outPipe[0]);
    close(errPipe[0]);
    if (exited) result.status = exitStatus(waitStatus);
    return result;
}

std::string Holder::start(const std::vector<std::string> &argv, const std::string &cwd) {
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) return "";
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return "";
    }
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) execChild(argv, cwd, inPipe[0], outPipe[1], devNull);
    close(devNull);
    close(inPipe[0]);
    close(outPipe[1]);
    input_ = inPipe[1];
    output_ = outPipe[0];
    if (pid_ < 0) return "";
    fcntl(output_, F_SETFL, O_NONBLOCK);

    // Its first line, within a minute (a Wine start takes about a second).
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd = {output_, POLLIN, 0};
        poll(&fd, 1, 200);
        if (!drain(output_, line)) break;
    }
    // Cuts at the first CR or LF, so "ready\r\n" returns "ready". A line that was never finished
    // counts as no answer.
    const std::size_t end = line.find_first_of("\r\n");
    return end == std::string::npos ? "" : line.substr(0, end);
}

int Holder::release() {
    // Closing the input has to come before waitpid, because the child runs until its input ends.
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    input_ = output_ = -1;
    int status = -1;
    if (pid_ > 0) {
        int waitStatus = 0;
        if (waitpid(pid_, &waitStatus, 0) == pid_) status = exitStatus(waitStatus);
    }
    // With all three members back at -1 another call does nothing and returns -1, so the
    // destructor may follow an explicit release.
    pid_ = -1;
    return status;
}

// The child gets the terminal as its standard input as well. Output is read to the end before
// waitpid, since a child blocked on a full terminal would never exit.
Output runInTerminal(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    Output result;
    if (pid < 0) return result;
    char chunk[4096];
    ssize_t n;
    // Reading ends with EIO once the child has closed the terminal.
    while ((n = read(master, chunk, sizeof chunk)) > 0) result.out.append(chunk, static_cast<std::size_t>(n));
    close(master);
    int waitStatus = 0;
    if (waitpid(pid, &waitStatus, 0) == pid) result.status = exitStatus(waitStatus);
    return result;
}

}  // namespace processrun
