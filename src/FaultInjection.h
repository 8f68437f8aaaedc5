// Test-only seam: makes a chosen allocation of rapfMalloc fail. rapfMalloc
// asks allocationShouldFail only where MIZOREL_FAULT_INJECTION is defined, and
// the counters (FaultInjection.cpp) are compiled only into the test build of
// the core; the shipped library has no such seam.
#ifndef MIZOREL_FAULT_INJECTION_H
#define MIZOREL_FAULT_INJECTION_H

#ifdef MIZOREL_FAULT_INJECTION
namespace fault {
// From now on, the n-th call of rapfMalloc (counting from 1) fails; 0 disarms.
void failAllocation(long n);
// Calls of rapfMalloc since the last failAllocation.
long allocationCalls();
// True when the current call must fail (called by rapfMalloc).
bool allocationShouldFail();
}  // namespace fault
#endif

#endif
