// Small helpers for text written into a buffer: each returns the new end.
#ifndef MIZOREL_TEXTOUT_H
#define MIZOREL_TEXTOUT_H

#include <cstring>

inline char *putText(char *out, const char *text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
}

// Output files end their lines with CR LF whatever the platform.
inline char *putLineEnd(char *out) {
    out[0] = '\r';
    out[1] = '\n';
    return out + 2;
}

#endif
