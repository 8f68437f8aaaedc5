// The allocation-failure counters behind the test seam of rapfMalloc; part of
// the test build of the core only.
#include "FaultInjection.h"

namespace fault {
namespace {
long failAt = 0;
long calls = 0;
}  // namespace

void failAllocation(long n) {
    failAt = n;
    calls = 0;
}

long allocationCalls() { return calls; }

bool allocationShouldFail() { return ++calls == failAt; }

}  // namespace fault
