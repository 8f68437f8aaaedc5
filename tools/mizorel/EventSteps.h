// The time steps of an event: every part of the files stamped within --from
// and --to, in time order, each with what drawing it needs (its unit, its
// zone). The QGIS project and the animation both take an event this way.
#ifndef MIZOREL_TOOL_EVENTSTEPS_H
#define MIZOREL_TOOL_EVENTSTEPS_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Datum.h"
#include "Declarations.h"
#include "Input.h"
#include "RainScale.h"

namespace tool {

struct EventStep {
    std::size_t file;      // index into the files given
    std::int32_t part;     // its part index (its band in GDAL: part + 1)
    ReaderTime time;       // as stamped
    TimeZone zone;         // the file's zone (maybe unknown)
    std::int64_t seconds;  // timeSecondsOf in that zone: UTC when known
    Quantity quantity;     // what its values measure
    RainScale scale;       // how it is drawn
    ReaderGrid grid;
    Datum datum;                 // of its file (Datum.h's rule)
    std::int32_t periodMinutes;  // the interval its value covers; 0 unknown
};

struct Event {
    std::vector<std::string> files;
    std::vector<EventStep> steps;  // by time, then file order
    // The usual gap between steps (the smallest positive one), in seconds;
    // an hour when there is a single step.
    std::int64_t stepSeconds = 3600;
};

// --from and --to as typed, and the options on command.
struct EventTexts {
    std::string from, to;
};
void addEventOptions(CLI::App &command, EventTexts &texts);

// Reads the files' part tables and picks the steps. No step at all, or a
// damaged stamp, is a failure.
Event eventOf(const std::vector<std::string> &files, const Declarations &declared, const EventTexts &texts);

// "YYYY-MM-DDThh:mm:ssZ" of seconds since 1970 in UTC.
std::string utcText(std::int64_t seconds);

}  // namespace tool

#endif
