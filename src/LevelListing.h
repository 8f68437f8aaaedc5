// The level listing "SWT_Level.CSV": every level index with its value.
#ifndef MIZOREL_LEVELLISTING_H
#define MIZOREL_LEVELLISTING_H

#include <cstddef>
#include <cstdint>

// Bytes that the listing of nLevels (0 to 256) values takes at most.
constexpr std::size_t kLevelListingMaxBytes = 64 + 256 * 24;

// Formats the listing into out (kLevelListingMaxBytes); returns its length.
std::size_t levelListingFormat(char *out, std::int16_t nLevels, const std::int16_t *levels);

// Writes the listing to "SWT_Level.CSV" in the current directory, replacing
// it. Returns 0 or the error number of the failure; *created tells whether
// the file could be created at all.
int levelListingWriteFile(std::int16_t nLevels, const std::int16_t *levels, bool *created);

#endif
