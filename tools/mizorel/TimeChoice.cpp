#include "TimeChoice.h"

#include "Input.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

std::string isoText(const TimeStamp &t) {
    ReaderTime time;
    time.year = t.year;
    time.month = t.month;
    time.day = t.day;
    time.hour = t.hour;
    time.minute = t.minute;
    std::string text;
    appendIsoTime(text, time);
    return text;
}

}  // namespace

void addTimeOption(CLI::App &command, std::string &text) {
    command.add_option("--time", text, "The time index whose part is stamped so, not INDEX")
        ->type_name("YYYY-MM-DDThh:mm");
}

TimeChoice timeChoiceOf(const std::string &text) {
    TimeChoice choice;
    if (!text.empty()) choice.stamp = parseTimeOption(text, "--time");
    choice.stampText = text;
    return choice;
}

std::int32_t chooseIndex(const InputFile &input, const TimeChoice &time, const std::string &indexText,
                         std::int32_t limit) {
    const std::string &file = input.name();
    if (time.stamp) {
        const std::uint64_t wanted = timeKey(*time.stamp);
        for (std::int32_t i = 0; i < limit; ++i)
            if (timeKey(input.part(i).time) == wanted) return i;
        std::string held;
        if (limit > 0) {
            held = " (it holds ";
            appendIsoTime(held, input.part(0).time);
            held += " to ";
            appendIsoTime(held, input.part(limit - 1).time);
            held += ")";
        }
        throw Failure{"no time index of " + file + " is stamped " + isoText(*time.stamp) + held};
    }
    const int index = parseIndex(indexText);
    if (limit == 0)
        throw Failure{"time index " + indexText + " is outside the file: " + file + " holds none"};
    if (index < 0 || index >= limit)
        throw Failure{"time index " + std::to_string(index) + " is outside 0 to " +
                      std::to_string(limit - 1)};
    return index;
}

}  // namespace tool
