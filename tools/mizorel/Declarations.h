// What the user says of files that do not say it themselves, the same in
// every command: the unit of their values (--unit, Quantity.h) and the zone
// of their times (--zone, TimeText.h), and typed times (--time, --from,
// --to) in the one grammar of TimeText.h, resolved in each file's zone.
// Every refusal is a wrong use (exit status 2).
#ifndef MIZOREL_TOOL_DECLARATIONS_H
#define MIZOREL_TOOL_DECLARATIONS_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "Input.h"
#include "Quantity.h"
#include "TimeText.h"

namespace tool {

// --unit and --zone as typed, then as parsed.
struct DeclarationTexts {
    std::string unit, zone;
};
struct Declarations {
    std::optional<Quantity> unit;  // none: raw level values for files that state no unit
    TimeZone zone;                 // unknown unless declared
    DeclarationTexts texts;        // for messages
};

// Declares --zone on command; withUnit also --unit.
void addDeclarationOptions(CLI::App &command, DeclarationTexts &texts, bool withUnit);
Declarations declarationsOf(const DeclarationTexts &texts);

// The zone of input's times: UTC for a file that states it, else the
// declared one (maybe unknown).
TimeZone zoneOfInput(const InputFile &input, const Declarations &declared);
// The quantity of part index of input: its own (GRIB2), else the declared one.
Quantity quantityOfInput(const InputFile &input, std::int32_t index, const Declarations &declared);
// "mm/h" or "" for raw level values.
std::string unitText(const Quantity &quantity);

// A part's time as the tool writes it: ISO 8601, the zone's suffix when
// the zone is known.
std::string timeText(const ReaderTime &time, const TimeZone &zone);

// A typed time and the option that gave it, for messages.
struct TypedTime {
    std::string option, text;
    TimeText time;
};
// Parses text given to option (none when text is empty).
std::optional<TypedTime> typedTimeOf(const std::string &text, const char *option);
// The period typed names, in the frame of zone.
TimePeriod resolveTime(const TypedTime &typed, const TimeZone &zone);
// Typed times of --from and --to, resolved for one file.
struct TimeRange {
    std::optional<TimePeriod> from, to;
    bool contains(const ReaderTime &time, const TimeZone &zone) const;
};
TimeRange resolveRange(const std::optional<TypedTime> &from, const std::optional<TypedTime> &to,
                       const TimeZone &zone);

}  // namespace tool

#endif
