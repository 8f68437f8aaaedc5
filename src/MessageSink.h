// Where a reader's diagnostics go. The library never prints: each message is
// handed to the sink its caller gives. The exports give one that writes the
// text unchanged to standard error; the tool, the GDAL driver and the Python
// package give their own.
#ifndef MIZOREL_MESSAGESINK_H
#define MIZOREL_MESSAGESINK_H

#include <cstddef>

enum class MessageKind {
    kDiagnostic,  // one message, usually one line; Shift_JIS where the format's own text is Japanese
    kStreamDump,  // a piece of the byte dump of a damaged stream ("%x " per byte), before its diagnostic
};

// write receives length bytes of text (not NUL-terminated). A null write
// discards every message.
struct MessageSink {
    void *context = nullptr;
    void (*write)(void *context, MessageKind kind, const char *text, std::size_t length) = nullptr;
};

// Writes every message, dump included, unchanged to standard error.
MessageSink messageSinkStandardError();
// Discards every message.
inline MessageSink messageSinkNone() { return MessageSink{}; }

// Formats (printf conversions, locale-free for %s, %d, %lld, %x) and hands the
// text to the sink as one message.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void messageReport(const MessageSink &sink, MessageKind kind, const char *format, ...);
// Hands length bytes as they are.
void messageWrite(const MessageSink &sink, MessageKind kind, const char *text, std::size_t length);

#endif
