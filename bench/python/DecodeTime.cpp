// The C++ side of the Python benchmark: the time to read one time step with
// the reader alone (open the file, load and decode one data part, close),
// on a fresh record each time, as any C++ reader of one step pays it.
//
//   mizorel_decode_time FILE PART...     prints one line per part: PART MILLISECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "RapFile.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mizorel_decode_time FILE PART...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const long part = std::strtol(argv[i], nullptr, 10);
        const auto start = std::chrono::steady_clock::now();
        const RapRecord record = rapfOpenRecord(argv[1]);
        if (!record || rapfGet(record.get(), static_cast<std::int32_t>(part)) != RAPF_OK) return 1;
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        std::printf("%ld %.3f\n", part, took.count());
    }
    return 0;
}
