#include "LevelListing.h"

#include <cerrno>
#include <cstring>

#include "Messages.h"
#include "NumberFormat.h"
#include "Platform.h"
#include "TextOut.h"

std::size_t levelListingFormat(char *out, std::int16_t nLevels, const std::int16_t *levels) {
    char *p = putText(out, msg::kLevelListingCount);
    p = putLineEnd(formatInt(p, nLevels));
    p = putLineEnd(putText(p, msg::kLevelListingHeading));
    for (int j = 0; j < nLevels; ++j) {
        *p++ = ' ';
        p = formatInt(p, j);
        p = putText(p, " , ");
        p = putLineEnd(formatInt(p, levels[j]));
    }
    return static_cast<std::size_t>(p - out);
}

int levelListingWriteFile(std::int16_t nLevels, const std::int16_t *levels, bool *created) {
    char text[kLevelListingMaxBytes];
    const std::size_t length = levelListingFormat(text, nLevels, levels);
    std::FILE *fp = platformOpenForWriting(msg::kLevelListingName);
    *created = fp != nullptr;
    if (fp == nullptr) return platformErrorNumber();
    errno = 0;
    const int error = std::fwrite(text, 1, length, fp) == length ? 0 : platformErrorNumber();
    return platformCloseWritten(fp, error);
}
