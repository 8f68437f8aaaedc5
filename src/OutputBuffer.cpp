/*
 * Empties a caller-filled buffer into a sink: outputDrainBlocks passes on the full blocks and
 * outputFinish then the remainder, both through handToSink, which stops calling the sink after an
 * error.
 */
#include "OutputBuffer.h"

#include <cerrno>
#include <cstring>

int outputSinkFile(void *context, const char *data, std::size_t n) {
    auto *fp = static_cast<std::FILE *>(context);
    errno = 0;
    if (std::fwrite(data, 1, n, fp) == n) return 0;
    return errno != 0 ? errno : EIO;
}

namespace {
void handToSink(OutputBuffer &out, const char *data, std::size_t n) {
    if (out.error == 0 && n != 0) out.error = out.sink(out.sinkContext, data, n);
}
}  // namespace

void outputDrainBlocks(OutputBuffer &out) {
    std::size_t done = 0;
    while (out.used - done >= out.blockSize) {
        handToSink(out, out.data + done, out.blockSize);
        done += out.blockSize;
    }
    if (done != 0) {
        // With blockSize 100 and used 250, 200 bytes have gone out and the last 50 move to the
        // front.
        std::memmove(out.data, out.data + done, out.used - done);
        out.used -= done;
    }
}

int outputFinish(OutputBuffer &out) {
    outputDrainBlocks(out);
    handToSink(out, out.data, out.used);
    out.used = 0;
    return out.error;
}
