#include "ByteSource.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "Platform.h"

namespace {

std::size_t fileRead(void *context, void *into, std::size_t n) {
    return std::fread(into, 1, n, static_cast<std::FILE *>(context));
}
bool fileSeek(void *context, std::uint64_t offset) {
    return platformSeek(static_cast<std::FILE *>(context), static_cast<std::int64_t>(offset));
}
std::int64_t fileSize(void *context) { return platformFileSize(static_cast<std::FILE *>(context)); }
void fileClose(void *context) { std::fclose(static_cast<std::FILE *>(context)); }

// The bytes and the position within them; allocated per source.
struct MemoryBytes {
    const unsigned char *data;
    std::size_t size;
    std::size_t position;
};

std::size_t memoryRead(void *context, void *into, std::size_t n) {
    auto *m = static_cast<MemoryBytes *>(context);
    const std::size_t left = m->position < m->size ? m->size - m->position : 0;
    const std::size_t count = n < left ? n : left;
    if (count != 0) std::memcpy(into, m->data + m->position, count);
    m->position += count;
    return count;
}
bool memorySeek(void *context, std::uint64_t offset) {
    auto *m = static_cast<MemoryBytes *>(context);
    // Past the end is allowed, as for a file: the next read gives nothing.
    if (offset > SIZE_MAX) return false;
    m->position = static_cast<std::size_t>(offset);
    return true;
}
std::int64_t memorySize(void *context) { return static_cast<std::int64_t>(static_cast<MemoryBytes *>(context)->size); }
void memoryClose(void *context) { delete static_cast<MemoryBytes *>(context); }

}  // namespace

ByteSource byteSourceFromFile(std::FILE *fp) {
    ByteSource source;
    source.callbacks = ByteSourceCallbacks{fp, fileRead, fileSeek, fileSize, fileClose};
    source.file = fp;
    return source;
}

ByteSource byteSourceFromMemory(const void *data, std::size_t size) {
    ByteSource source;
    auto *bytes = new (std::nothrow) MemoryBytes{static_cast<const unsigned char *>(data), size, 0};
    if (bytes == nullptr) return source;  // no read callback: every read fails
    source.callbacks = ByteSourceCallbacks{bytes, memoryRead, memorySeek, memorySize, memoryClose};
    return source;
}

ByteSource byteSourceFromCallbacks(const ByteSourceCallbacks &callbacks) {
    ByteSource source;
    source.callbacks = callbacks;
    return source;
}

std::size_t byteSourceRead(ByteSource &source, void *into, std::size_t n) {
    if (n == 0 || source.callbacks.read == nullptr) return 0;
    const std::size_t got = source.callbacks.read(source.callbacks.context, into, n);
    return got < n ? got : n;  // a callback that claims more is not trusted
}

bool byteSourceReadExactly(ByteSource &source, void *into, std::size_t n) {
    return n == 0 || byteSourceRead(source, into, n) == n;
}

bool byteSourceSeek(ByteSource &source, std::uint64_t offset) {
    return source.callbacks.seek != nullptr && source.callbacks.seek(source.callbacks.context, offset);
}

std::int64_t byteSourceSize(ByteSource &source) {
    if (source.callbacks.size == nullptr) return -1;
    const std::int64_t size = source.callbacks.size(source.callbacks.context);
    return size < 0 ? -1 : size;
}

void byteSourceClose(ByteSource &source) {
    if (source.callbacks.close != nullptr) source.callbacks.close(source.callbacks.context);
    source = ByteSource{};
}
