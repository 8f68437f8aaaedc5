#include "LevelListing.h"

#include <cstring>

#include "Messages.h"
#include "NumberFormat.h"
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
