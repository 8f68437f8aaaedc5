/*
 * Puts files, memory blocks and caller callbacks behind one table of function pointers, each
 * taking a context pointer that it casts back to its own state. The byteSourceFrom functions fill
 * the table; the functions at the end call through it after a null check, so a default ByteSource
 * reads nothing. byteSourceRewound may wrap a source in a second table whose functions call those
 * same functions on the inner source. Copies of a ByteSource share one context, so only one copy
 * may be closed.
 */
#include "ByteSource.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "Platform.h"

namespace {

std::size_t fileRead(void *context, void *into, std::size_t n) {
    // An item size of 1 makes fread return a byte count, so a short read reports what did arrive.
    return std::fread(into, 1, n, static_cast<std::FILE *>(context));
}
bool fileSeek(void *context, std::uint64_t offset) {
    return platformSeek(static_cast<std::FILE *>(context), static_cast<std::int64_t>(offset));
}
std::int64_t fileSize(void *context) { return platformFileSize(static_cast<std::FILE *>(context)); }
void fileClose(void *context) { std::fclose(static_cast<std::FILE *>(context)); }

// The bytes and the position within them; allocated per source.
struct MemoryBytes {
    // Borrowed: memoryClose frees this struct, not the bytes.
    const unsigned char *data;
    std::size_t size;
    std::size_t position;
};

std::size_t memoryRead(void *context, void *into, std::size_t n) {
    auto *m = static_cast<MemoryBytes *>(context);
    // A seek may have left position past size, where the unsigned subtraction would wrap to a huge
    // count.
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
std::int64_t memorySize(void *context) {
    return static_cast<std::int64_t>(static_cast<MemoryBytes *>(context)->size);
}
void memoryClose(void *context) { delete static_cast<MemoryBytes *>(context); }

// A source's first bytes, kept in front of it (byteSourceRewound). The
// inner source stands at innerPosition; a read at or past the kept bytes
// moves it to the reading position first.
constexpr std::size_t kMaxKeptBytes = 16;
struct KeptBytes {
    ByteSource inner;
    unsigned char bytes[kMaxKeptBytes];
    std::size_t count;
    std::uint64_t position;
    std::uint64_t innerPosition;
};

// With 8 bytes kept, position 6, innerPosition 8 and n = 10, two bytes come from the copy;
// position is then 8, so no seek is needed and the inner source is asked for the other 8.
std::size_t keptRead(void *context, void *into, std::size_t n) {
    auto *k = static_cast<KeptBytes *>(context);
    auto *out = static_cast<unsigned char *>(into);
    std::size_t done = 0;
    if (k->position < k->count) {
        const std::size_t left = k->count - static_cast<std::size_t>(k->position);
        done = n < left ? n : left;
        std::memcpy(out, k->bytes + k->position, done);
        k->position += done;
    }
    if (done == n) return done;
    if (k->innerPosition != k->position) {
        // Bytes already copied still count; position has moved past them, so the next read tries
        // this seek again.
        if (!byteSourceSeek(k->inner, k->position)) return done;
        k->innerPosition = k->position;
    }
    const std::size_t got = byteSourceRead(k->inner, out + done, n - done);
    k->position += got;
    k->innerPosition += got;
    return done + got;
}
bool keptSeek(void *context, std::uint64_t offset) {
    auto *k = static_cast<KeptBytes *>(context);
    // Within the kept bytes nothing moves until a read goes past them.
    if (offset >= k->count && offset != k->innerPosition) {
        // On failure position keeps its old value, as it is set only after the inner seek
        // succeeds.
        if (!byteSourceSeek(k->inner, offset)) return false;
        k->innerPosition = offset;
    }
    k->position = offset;
    return true;
}
std::int64_t keptSize(void *context) { return byteSourceSize(static_cast<KeptBytes *>(context)->inner); }
void keptClose(void *context) {
    auto *k = static_cast<KeptBytes *>(context);
    byteSourceClose(k->inner);
    delete k;
}

}  // namespace

ByteSource byteSourceRewound(ByteSource source, const void *consumed, std::size_t count) {
    if (byteSourceSeek(source, 0)) return source;
    // The reader starts at 0 while the inner source still stands at count, which presumes the
    // failed seek did not move it. More than 16 bytes would overflow the copy, so that case ends
    // like a failed allocation.
    auto *kept = count <= kMaxKeptBytes ? new (std::nothrow) KeptBytes{source, {}, count, 0, count} : nullptr;
    if (kept == nullptr) {
        byteSourceClose(source);
        return ByteSource{};
    }
    if (count != 0) std::memcpy(kept->bytes, consumed, count);
    ByteSource rewound;
    rewound.callbacks = ByteSourceCallbacks{kept, keptRead, keptSeek, keptSize, keptClose};
    // Lets checks on the stream keep working; closing still goes through keptClose to the inner
    // source.
    rewound.file = source.file;
    return rewound;
}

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

// A short read returns false, but the bytes it got are consumed and already in the buffer.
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
    // Clearing the callbacks makes a second close of this object do nothing.
    source = ByteSource{};
}
