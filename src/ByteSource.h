// Where a reader's bytes come from: a file opened by path, a block of
// memory, or a caller's read and seek callbacks (a GDAL virtual file, a
// Python file object). Readers only read forward from where they last
// sought, so a source need not be random-access beyond seek.
#ifndef MIZOREL_BYTESOURCE_H
#define MIZOREL_BYTESOURCE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A caller's source. read copies up to n bytes from the current position
// into `into` and returns how many it copied: fewer than n only at the end
// of the bytes or on a read error. seek moves the position to offset bytes
// from the start (false on failure). size gives the total size in bytes, or
// -1 where it cannot be had. close, when not null, runs once when the
// reader lets go of the source, and releases context.
struct ByteSourceCallbacks {
    void *context = nullptr;
    std::size_t (*read)(void *context, void *into, std::size_t n) = nullptr;
    bool (*seek)(void *context, std::uint64_t offset) = nullptr;
    std::int64_t (*size)(void *context) = nullptr;
    void (*close)(void *context) = nullptr;
};

// A source owned by one reader. For a path, `file` is the stream it was
// opened as (the record's sharing lock, identity and change checks work on
// it); for memory and callbacks it is null.
struct ByteSource {
    ByteSourceCallbacks callbacks;
    std::FILE *file = nullptr;
};

// A source over an open stdio stream, which the source then owns (closed
// with the source).
ByteSource byteSourceFromFile(std::FILE *fp);
// A source over size bytes at data, which the caller keeps alive and
// unchanged as long as the source is used. Nothing is copied.
ByteSource byteSourceFromMemory(const void *data, std::size_t size);
// A source over the caller's callbacks (read and seek must not be null).
ByteSource byteSourceFromCallbacks(const ByteSourceCallbacks &callbacks);

// The source back at its start after count bytes were read from it into
// `consumed` (a format sniffed by its first bytes): seeks it to 0 where it
// can, else serves a copy of those bytes in front of it, so a source that
// cannot seek back still reads from its start once. The result owns the
// source; when even the copy cannot be had, the source is closed and the
// result reads nothing.
ByteSource byteSourceRewound(ByteSource source, const void *consumed, std::size_t count);

// Reads exactly n bytes from the current position: false when the source
// ends or fails first.
bool byteSourceReadExactly(ByteSource &source, void *into, std::size_t n);
// Reads up to n bytes; returns how many.
std::size_t byteSourceRead(ByteSource &source, void *into, std::size_t n);
bool byteSourceSeek(ByteSource &source, std::uint64_t offset);
// The total size in bytes, or -1.
std::int64_t byteSourceSize(ByteSource &source);
// Runs the close callback (once) and forgets the source.
void byteSourceClose(ByteSource &source);

#endif
