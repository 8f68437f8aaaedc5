/*
 * Gives the fuzz targets a RAP file held in memory and the seed makers their dictionary file. The
 * constructor makes the descriptor and its path once; assign then replaces the bytes behind that
 * same path, which stays valid until the destructor closes the descriptor. A failure to create,
 * fill or write ends the process.
 */
#include "FuzzSupport.h"

#include <sys/mman.h>
#include <unistd.h>

namespace fuzzsupport {

MemoryFile::MemoryFile() : fd_(memfd_create("mizorel-fuzz-rap", 0)) {
    if (fd_ < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { close(fd_); }

void MemoryFile::assign(const std::uint8_t *data, std::size_t size) {
    // Truncating first drops the tail of a longer earlier input: 10 bytes after 100 leave a
    // 10-byte file.
    if (ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
}

void writeDictionary(const std::string &path, const std::vector<DictionaryToken> &tokens) {
    const std::string temporary = path + ".new";
    std::FILE *fp = std::fopen(temporary.c_str(), "w");
    if (fp == nullptr) {
        std::perror(temporary.c_str());
        std::exit(1);
    }
    for (const auto &[name, bytes] : tokens) {
        std::fprintf(fp, "%s=\"", name.c_str());
        for (std::uint8_t c : bytes) std::fprintf(fp, "\\x%02X", c);
        std::fprintf(fp, "\"\n");
    }
    if (std::fclose(fp) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

}  // namespace fuzzsupport
