#include "TimeChoice.h"

#include "Input.h"
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

std::string isoText(const TimeStamp &t) {
    DataPartEntry e{};
    e.year = static_cast<std::uint16_t>(t.year);
    e.month = static_cast<std::uint8_t>(t.month);
    e.day = static_cast<std::uint8_t>(t.day);
    e.hour = static_cast<std::uint8_t>(t.hour);
    e.minute = static_cast<std::uint8_t>(t.minute);
    std::string text;
    appendIsoTime(text, e);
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

std::int32_t chooseIndex(const RapFileInfo &info, const std::string &file, const TimeChoice &time,
                         const std::string &indexText, std::int32_t limit) {
    if (time.stamp) {
        const std::uint64_t wanted = timeKey(*time.stamp);
        for (std::int32_t i = 0; i < limit; ++i)
            if (timeKey(info.entries[i]) == wanted) return i;
        std::string held;
        if (limit > 0) {
            held = " (it holds ";
            appendIsoTime(held, info.entries[0]);
            held += " to ";
            appendIsoTime(held, info.entries[limit - 1]);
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

void checkDecoded(int result, std::int32_t index, const std::string &file) {
    endDiagnosticLine(result);
    if (result != RAPF_OK)
        throw Failure{"cannot decode time index " + std::to_string(index) + " of " + file + ": " +
                      rapfResultText(result)};
}

}  // namespace tool
