// Buffered output in large blocks: text is formatted into the buffer, and
// every write but the last hands the sink exactly blockSize bytes.
#ifndef MIZOREL_OUTPUTBUFFER_H
#define MIZOREL_OUTPUTBUFFER_H

#include <cstddef>
#include <cstdio>

// Writes n bytes; returns 0, or the error number of a failure.
using OutputSinkFunction = int (*)(void *context, const char *data, std::size_t n);

struct OutputBuffer {
    OutputSinkFunction sink;
    void *sinkContext;
    char *data;             // blockSize + slack bytes
    std::size_t blockSize;  // bytes handed to the sink per write
    std::size_t slack;      // the most that one reserve may ask for
    std::size_t used;
    int error;  // first error number from the sink; later output is dropped
};

// 128 KiB: large enough that the calls cost nothing, small enough that the
// block stays in the processor's cache while the system copies it out and
// the next one is formatted (measured faster than 1 MiB blocks).
constexpr std::size_t kOutputBlockSize = std::size_t{1} << 17;

// A buffer over data (blockSize + slack bytes) handing its blocks to sink.
inline OutputBuffer outputBufferMake(OutputSinkFunction sink, void *sinkContext, char *data,
                                     std::size_t blockSize, std::size_t slack) {
    return OutputBuffer{sink, sinkContext, data, blockSize, slack, 0, 0};
}

// Sink writing to a stdio stream; the context is the FILE*.
int outputSinkFile(void *context, const char *data, std::size_t n);

// Room for at least n (<= slack) bytes at the returned position.
inline char *outputReserve(OutputBuffer &out, std::size_t n);
// Marks the bytes up to end as written.
inline void outputCommit(OutputBuffer &out, char *end) {
    out.used = static_cast<std::size_t>(end - out.data);
}
// Hands the full blocks to the sink, keeping the remainder.
void outputDrainBlocks(OutputBuffer &out);
// Hands everything to the sink; returns out.error.
int outputFinish(OutputBuffer &out);

inline char *outputReserve(OutputBuffer &out, std::size_t n) {
    if (out.used + n > out.blockSize + out.slack) outputDrainBlocks(out);
    (void)n;
    return out.data + out.used;
}

#endif
