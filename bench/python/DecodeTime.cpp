// The C++ side of the Python benchmark: the time to read one time step with
// the reader alone (open the file, load and decode one data part, close), as
// a C++ program that reads steps one after another pays it.
//
//   mizorel_decode_time [--new-array] FILE PART [FILE PART]...
//
// One line per step: milliseconds. By default the cells go to the record's
// grid, whose memory the allocator hands back warm from the step before;
// with --new-array they go to new memory of each step's own (fresh pages
// from the system, huge pages where the kernel gives them, as NumPy asks),
// as an array handed to the caller must.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RapFile.h"

int main(int argc, char **argv) {
    int first = 1;
    const bool newArray = argc > 1 && std::strcmp(argv[1], "--new-array") == 0;
    if (newArray) ++first;
    if (argc - first < 2 || (argc - first) % 2 != 0) {
        std::fprintf(stderr, "usage: mizorel_decode_time [--new-array] FILE PART [FILE PART]...\n");
        return 2;
    }
    for (int i = first; i + 1 < argc; i += 2) {
        const long part = std::strtol(argv[i + 1], nullptr, 10);
        const auto start = std::chrono::steady_clock::now();
        const RapRecord record = rapfOpenRecord(argv[i]);
        if (!record) return 1;
        const std::size_t bytes =
            static_cast<std::size_t>(rapfCellCount(record.get())) * sizeof(std::int16_t);
        void *cells = nullptr;
        std::int16_t *const ownGrid = record->grid;
        if (newArray) {
            cells = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (cells == MAP_FAILED) return 1;
            madvise(cells, bytes, MADV_HUGEPAGE);  // as NumPy asks for its large arrays
            record->grid = static_cast<std::int16_t *>(cells);
        }
        const int code = rapfGet(record.get(), static_cast<std::int32_t>(part));
        record->grid = ownGrid;
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (newArray) munmap(cells, bytes);
        if (code != RAPF_OK) return 1;
        std::printf("%.3f\n", took.count());
    }
    return 0;
}
