#include "ThreadPool.h"

#include <algorithm>

#ifndef _WIN32
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace tool {

namespace {

unsigned threadCap = 0;

unsigned allowedCores() {
#ifdef _WIN32
    return 1;
#else
#ifdef __linux__
    // The cores it is allowed, not all the machine's (taskset, containers).
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cpus));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
#endif
}

}  // namespace

void setThreadCap(unsigned n) { threadCap = n; }

unsigned coreCount() {
    const unsigned cores = allowedCores();
    return threadCap > 0 ? std::min(cores, threadCap) : cores;
}

void runTasks(std::size_t taskCount, std::size_t maxWorkers,
              const std::function<void(std::size_t, std::size_t)> &work,
              const std::function<void()> &progress) {
#ifdef _WIN32
    (void)maxWorkers;
    for (std::size_t task = 0; task < taskCount; ++task) {
        work(task, 0);
        if (progress) progress();
    }
    if (taskCount == 0 && progress) progress();
#else
    const std::size_t workers = std::max<std::size_t>(1, std::min(taskCount, maxWorkers));
    std::atomic<std::size_t> next{0};
    std::size_t running = workers;
    std::mutex mutex;
    std::condition_variable allDone;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (std::size_t task; (task = next++) < taskCount;) work(task, w);
            const std::lock_guard<std::mutex> lock(mutex);
            if (--running == 0) allDone.notify_all();
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            if (!progress) {
                allDone.wait(lock);
                continue;
            }
            lock.unlock();
            progress();
            lock.lock();
            allDone.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; });
        }
    }
    for (std::thread &t : threads) t.join();
    if (progress) progress();
#endif
}

}  // namespace tool
