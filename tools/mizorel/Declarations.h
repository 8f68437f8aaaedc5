// What the user says of files that do not say it themselves, the same in
// every command: the unit of their values (--unit, Quantity.h), the zone of
// their times (--zone, TimeText.h) and the interval of their values
// (--period), each for every file or for the files a pattern matches; and
// typed times (--time, --from, --to) in the one grammar of TimeText.h,
// resolved in each file's zone.
// Every refusal is a wrong use (exit status 2).
#ifndef MIZOREL_TOOL_DECLARATIONS_H
#define MIZOREL_TOOL_DECLARATIONS_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Input.h"
#include "InputDeclarations.h"
#include "Quantity.h"
#include "TimeText.h"

namespace tool {

// --unit, --zone and --period as typed (each repeatable: VALUE or
// VALUE@GLOB), then as parsed: resolved for each input by
// InputDeclarations.h's rules, the same as in GDAL and Python.
struct DeclarationTexts {
    std::vector<std::string> unit, zone, period;
};
struct Declarations {
    InputDeclarations inputs;
    DeclarationTexts texts;  // for messages
};

// What gets which option: every command with declarations has --zone.
enum class DeclarationOptions { kZone, kUnitAndZone, kUnitZoneAndPeriod };
void addDeclarationOptions(CLI::App &command, DeclarationTexts &texts, DeclarationOptions which);
Declarations declarationsOf(const DeclarationTexts &texts);

// The zone of input's times: UTC for a file that states it, else the
// declared one (maybe unknown). A declaration with a pattern that
// contradicts the file is a wrong use naming it.
TimeZone zoneOfInput(const InputFile &input, const Declarations &declared);
// The quantity of part index of input: its own (GRIB2), else the declared
// one; the quantity of a file of no parts (as a RAP part would be read).
Quantity quantityOfInput(const InputFile &input, std::int32_t index, const Declarations &declared);
Quantity quantityOfEmptyInput(const InputFile &input, const Declarations &declared);
// The interval of part index's values in minutes: its own (GRIB2 template
// 4.8), else the declared one, else 0 (unknown).
std::int32_t periodOfInput(const InputFile &input, std::int32_t index, const Declarations &declared);
// Refuses inputs whose units differ (a wrong use naming two of them).
void requireOneUnit(const std::vector<ResolvedUnit> &units);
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
