#include "MessageSink.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void writeStandardError(void *, MessageKind, const char *text, std::size_t length) {
    std::fwrite(text, 1, length, stderr);
}

}  // namespace

MessageSink messageSinkStandardError() { return MessageSink{nullptr, writeStandardError}; }

void messageWrite(const MessageSink &sink, MessageKind kind, const char *text, std::size_t length) {
    if (sink.write != nullptr && length != 0) sink.write(sink.context, kind, text, length);
}

void messageReport(const MessageSink &sink, MessageKind kind, const char *format, ...) {
    if (sink.write == nullptr) return;
    // Most messages fit here; a long path is formatted again into a block of
    // its size, and a message that cannot be had whole is written cut.
    char text[1024];
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof text) {
        va_end(again);
        sink.write(sink.context, kind, text, static_cast<std::size_t>(length));
        return;
    }
    char *whole = static_cast<char *>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (whole == nullptr) {
        va_end(again);
        sink.write(sink.context, kind, text, sizeof text - 1);
        return;
    }
    std::vsnprintf(whole, static_cast<std::size_t>(length) + 1, format, again);
    va_end(again);
    sink.write(sink.context, kind, whole, static_cast<std::size_t>(length));
    std::free(whole);
}
