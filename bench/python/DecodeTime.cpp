// The C++ side of the Python benchmark: the time to read one time step with
// the reader alone (open the file, load and decode one data part, close), as
// a C++ program that reads steps one after another pays it.
//
//   mizorel_decode_time FILE PART [FILE PART]...   one line per step: MILLISECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "RapFile.h"

int main(int argc, char **argv) {
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: mizorel_decode_time FILE PART [FILE PART]...\n");
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const long part = std::strtol(argv[i + 1], nullptr, 10);
        const auto start = std::chrono::steady_clock::now();
        const RapRecord record = rapfOpenRecord(argv[i]);
        if (!record || rapfGet(record.get(), static_cast<std::int32_t>(part)) != RAPF_OK) return 1;
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        std::printf("%.3f\n", took.count());
    }
    return 0;
}
