// Which part a command works on: a time index as typed, or the part stamped
// within the time --time names (TimeText.h's grammar, in the files' zone).
#ifndef MIZOREL_TOOL_TIMECHOICE_H
#define MIZOREL_TOOL_TIMECHOICE_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "Declarations.h"
#include "Input.h"

namespace tool {

struct TimeChoice {
    std::optional<TypedTime> stamp;
};

// Declares --time on command, into text.
void addTimeOption(CLI::App &command, std::string &text);
// The choice that --time's text makes (none when it is empty).
TimeChoice timeChoiceOf(const std::string &text);

// The time index of input that `time` (or, without a stamp, indexText)
// names, below limit (the export limit when it is below the part count);
// throws Failure ("time index 99 is outside 0 to 47") otherwise. A --time
// that several parts lie within is a wrong use.
std::int32_t chooseIndex(const InputFile &input, const TimeChoice &time, const std::string &indexText,
                         std::int32_t limit, const TimeZone &zone);

}  // namespace tool

#endif
