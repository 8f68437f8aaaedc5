#include "TimeChoice.h"

#include "Arguments.h"
#include "Input.h"
#include "Messages.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

// " (it holds T0 to Tn)": every part of the file, whatever the limit.
std::string heldText(const InputFile &input, const TimeZone &zone) {
    const std::int32_t count = input.partCount();
    if (count == 0) return "";
    return " (it holds " + timeText(input.part(0).time, zone) + " to " +
           timeText(input.part(count - 1).time, zone) + ")";
}

// "past the export limit of 48 parts (time indices 0 to 47); FILE holds 50
// parts, T0 to T49": the limit, and the file's own range.
std::string pastLimitText(const InputFile &input, std::int32_t limit, const TimeZone &zone) {
    const std::int32_t count = input.partCount();
    return "past the export limit of " + std::to_string(limit) + " parts (time indices 0 to " +
           std::to_string(limit - 1) + "); " + input.name() + " holds " + std::to_string(count) + " parts, " +
           timeText(input.part(0).time, zone) + " to " + timeText(input.part(count - 1).time, zone);
}

}  // namespace

void addTimeOption(CLI::App &command, std::string &text) {
    command
        .add_option("--time", text,
                    "The part stamped within this time, not INDEX: YYYY-MM-DDThh:mm[:ss], optionally "
                    "with Z or +hh:mm (as --zone declares)")
        ->type_name("TIME");
}

TimeChoice timeChoiceOf(const std::string &text) { return TimeChoice{typedTimeOf(text, "--time")}; }

std::int32_t chooseIndex(const InputFile &input, const TimeChoice &time, const std::string &indexText,
                         std::int32_t limit, const TimeZone &zone) {
    const std::string &file = input.name();
    const std::int32_t count = input.partCount();
    if (time.stamp) {
        const TimePeriod period = resolveTime(*time.stamp, zone);
        std::int32_t found = -1, within = 0;
        for (std::int32_t i = 0; i < count; ++i) {
            const TimeCount seconds = timeSecondsOf(input.part(i).time, zone);
            if (!seconds.valid || !timeInRange(seconds.value, &period, &period)) continue;
            if (found < 0) found = i;
            ++within;
        }
        if (within > 1)
            throw UsageError{time.stamp->option + " '" + time.stamp->text + "': " + std::to_string(within) +
                             " parts of " + file + " lie within it; give the minute"};
        if (found < 0)
            throw Failure{"no time index of " + file + " is stamped " + time.stamp->text +
                          heldText(input, zone)};
        if (found >= limit)
            throw Failure{"the part of " + file + " stamped " + time.stamp->text + " is time index " +
                          std::to_string(found) + ", " + pastLimitText(input, limit, zone)};
        return found;
    }
    const int index = parseIndex(indexText);
    if (limit == 0)
        throw Failure{"time index " + indexText + " is outside the file: " + file + " holds none"};
    if (index >= limit && index < count)
        throw Failure{"time index " + std::to_string(index) + " is " + pastLimitText(input, limit, zone)};
    if (index < 0 || index >= limit)
        throw Failure{"time index " + std::to_string(index) + " is outside 0 to " +
                      std::to_string(limit - 1)};
    return index;
}

}  // namespace tool
