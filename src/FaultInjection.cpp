// The allocation-failure counters behind the test seam of rapfMalloc; part of
// the test build of the core only.
#include "FaultInjection.h"

#include <atomic>

namespace fault {
namespace {
// Atomic: readers decode on several threads in the tests too.
std::atomic<long> failAt{0};
std::atomic<long> calls{0};
}  // namespace

void failAllocation(long n) {
    failAt = n;
    calls = 0;
}

long allocationCalls() { return calls; }

bool allocationShouldFail() { return ++calls == failAt; }

}  // namespace fault
