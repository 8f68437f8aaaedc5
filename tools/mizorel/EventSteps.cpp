#include "EventSteps.h"

#include <algorithm>

#include "Report.h"
#include "TimeText.h"

namespace tool {

void addEventOptions(CLI::App &command, EventTexts &texts) {
    command.add_option("--from", texts.from, "Only steps stamped in or after this time (a year to a second)")
        ->type_name("TIME");
    command.add_option("--to", texts.to, "Only steps stamped in or before this time (a year to a second)")
        ->type_name("TIME");
}

Event eventOf(const std::vector<std::string> &files, const Declarations &declared, const EventTexts &texts) {
    const std::optional<TypedTime> from = typedTimeOf(texts.from, "--from");
    const std::optional<TypedTime> to = typedTimeOf(texts.to, "--to");
    Event event;
    event.files = files;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::unique_ptr<InputFile> input = openInput(files[f]);
        const TimeZone zone = zoneOfInput(*input, declared);
        const TimeRange range = resolveRange(from, to, zone);
        const DatumOfFile datum = datumOfFile(input->reader(), DatumChoice::kAuto, messageSinkNone());
        if (datum.refused) throw Failure{files[f] + ": " + datum.message};
        for (std::int32_t i = 0; i < input->partCount(); ++i) {
            const ReaderPart &part = input->part(i);
            const TimeCount seconds = timeSecondsOf(part.time, zone);
            if (!seconds.valid)
                throw Failure{files[f] + ": part " + std::to_string(i) + " has a damaged time stamp"};
            if (!range.contains(part.time, zone)) continue;
            const Quantity quantity = quantityOfInput(*input, i, declared);
            event.steps.push_back({f, i, part.time, zone, seconds.value, quantity,
                                   rainScaleOf(quantity, part), input->grid(i), datum.datum,
                                   periodOfInput(*input, i, declared)});
        }
    }
    if (event.steps.empty()) throw Failure{"no time step of the files lies within --from and --to"};
    std::stable_sort(event.steps.begin(), event.steps.end(),
                     [](const EventStep &a, const EventStep &b) { return a.seconds < b.seconds; });
    std::int64_t gap = 0;
    for (std::size_t i = 1; i < event.steps.size(); ++i) {
        const std::int64_t d = event.steps[i].seconds - event.steps[i - 1].seconds;
        if (d > 0 && (gap == 0 || d < gap)) gap = d;
    }
    if (gap > 0) event.stepSeconds = gap;
    return event;
}

std::string utcText(std::int64_t seconds) {
    const ReaderTime t = timeUtcOfSeconds(seconds);
    auto two = [](std::int32_t v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    std::string year4 = std::to_string(t.year);
    while (year4.size() < 4) year4.insert(year4.begin(), '0');
    return year4 + "-" + two(t.month) + "-" + two(t.day) + "T" + two(t.hour) + ":" + two(t.minute) + ":" +
           two(t.second) + "Z";
}

}  // namespace tool
