// The hook behind the test seam of Read_RAP_File; part of the test build of
// the core only.
#include "ReadSeam.h"

namespace fault {
namespace {
RapOpenedHook rapOpenedHook = nullptr;
}  // namespace

void onRapOpened(RapOpenedHook hook) { rapOpenedHook = hook; }

void rapOpened(const char *rapPath) {
    if (rapOpenedHook != nullptr) rapOpenedHook(rapPath);
}

}  // namespace fault
