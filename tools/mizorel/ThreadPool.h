// The tool's one way of working on several cores: numbered tasks handed to a
// few worker threads, with a progress callback while they run. The Windows
// builds work without threads: every task in order on the calling thread.
#ifndef MIZOREL_TOOL_THREADPOOL_H
#define MIZOREL_TOOL_THREADPOOL_H

#include <cstddef>
#include <functional>

namespace tool {

// The cores this process may run on (at least 1; 1 in the Windows builds),
// at most the cap --threads set.
unsigned coreCount();
// --threads N: no pool works on more than n cores (0: no cap).
void setThreadCap(unsigned n);

// Runs work(task, worker) once for every task below taskCount, on at most
// maxWorkers workers (numbered from 0, so that a worker can keep state of its
// own, such as an open file), and returns once all are done. Tasks are taken
// in order. progress, when set, runs on the calling thread now and then while
// the tasks run, and once after them.
void runTasks(std::size_t taskCount, std::size_t maxWorkers,
              const std::function<void(std::size_t task, std::size_t worker)> &work,
              const std::function<void()> &progress = {});

}  // namespace tool

#endif
