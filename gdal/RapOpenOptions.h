// The RAP driver's open options: what the user declares of a file (UNIT=,
// ZONE=, PERIOD=, each "VALUE" or "VALUE@GLOB" and each maybe given more
// than once), resolved for the file opened by the library's one home of
// declarations (InputDeclarations.h).
#ifndef MIZOREL_GDAL_RAPOPENOPTIONS_H
#define MIZOREL_GDAL_RAPOPENOPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "InputDeclarations.h"
#include "Quantity.h"
#include "Reader.h"
#include "TimeText.h"
#include "cpl_port.h"

// The driver's GDAL_DMD_OPENOPTIONLIST.
extern const char *const kRapOpenOptionList;

// The options as parsed.
struct RapOpenOptions {
    InputDeclarations declarations;
};

// Parses every UNIT=, ZONE= and PERIOD= of the open options (names in any
// case, as GDAL compares them). On refusal returns false and sets *message
// to a text that begins with the option ("UNIT='furlong' is no unit ...").
bool rapParseOpenOptions(CSLConstList options, RapOpenOptions *parsed, std::string *message);

// What the file opened is read as: the zone of its times, and each part's
// quantity and interval (minutes, 0 unknown).
struct RapFileReading {
    TimeZone zone;
    std::vector<Quantity> quantities;
    std::vector<std::int32_t> periodMinutes;
};

// The declarations resolved for the file at path (its base name is what a
// glob matches). On refusal returns false and sets *message, which begins
// with the option and names the file.
bool rapResolveFile(const RapOpenOptions &options, const char *path, const ReaderFile *file,
                    RapFileReading *reading, std::string *message);

#endif
