// Small pieces every benchmark program uses: timing, medians, the rain
// field's grid, and (natively) a scratch directory and running the mizorel
// tool pinned to some cores.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "RainField.h"

namespace benchsupport {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of v; 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rain field's grid: the JMA 1 km grid, or with small a 256 x 336 grid
// that only shows that everything works.
inline rainfield::FieldShape fieldShape(bool small) {
    rainfield::FieldShape shape;
    if (small) {
        shape.nx = 256;
        shape.ny = 336;
    }
    return shape;
}

#ifndef _WIN32
// A new directory NAME-XXXXXX in base: its path, or empty when none can be
// made.
inline std::string makeScratchDir(const std::string &base, const std::string &name) {
    std::string pattern = base + "/" + name + "-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Runs args (args[0] a path) on the first `cores` cores (0: wherever the
// system likes) and waits for it: the seconds it took, or -1 when it did not
// exit with status 0. peakKiB, when given, receives its peak resident memory.
inline double runPinned(std::vector<std::string> args, int cores, long *peakKiB = nullptr) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (cores > 0) {
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            for (int c = 0; c < cores; ++c) CPU_SET(c, &cpus);
            sched_setaffinity(0, sizeof cpus, &cpus);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
    const double seconds = secondsSince(start);
    if (peakKiB != nullptr) *peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}
#endif

}  // namespace benchsupport
