// Shared pieces of the fuzz targets: the layout of a fuzz input, an in-memory
// RAP file that the reader opens by path, and a check that aborts loudly.
#ifndef MIZOREL_FUZZSUPPORT_H
#define MIZOREL_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace fuzzsupport {

// A fuzz input is a 2-byte control head followed by the RAP file's bytes:
// byte 0 picks the time index; byte 1 the cells wanted by a partial decode
// (open and load target) or where the outputs go (export target).
constexpr std::size_t kControlBytes = 2;

// Time index from control byte 0: values 0 to 49 give -1 to 48 (the export's
// range and one past each end); others give indices far outside any index.
inline std::int32_t timeIndexOf(std::uint8_t control) {
    if (control < 50) return static_cast<std::int32_t>(control) - 1;
    return static_cast<std::int32_t>(static_cast<std::int8_t>(control)) * 1000003;
}

// A memory-backed file, reachable by a path, rewritten for every input.
class MemoryFile {
  public:
    MemoryFile();
    ~MemoryFile();
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    void assign(const std::uint8_t *data, std::size_t size);
    const char *path() const { return path_.c_str(); }

  private:
    int fd_;
    std::string path_;
};

// A libFuzzer dictionary: one token per line, name="\xNN..."; written aside
// and renamed, so that a running fuzzer never reads half a file. Exits the
// seed maker with status 1 when it cannot be written.
using DictionaryToken = std::pair<std::string, std::vector<std::uint8_t>>;
void writeDictionary(const std::string &path, const std::vector<DictionaryToken> &tokens);

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

}  // namespace fuzzsupport

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzzsupport::fail(#cond, __FILE__, __LINE__))

#endif
