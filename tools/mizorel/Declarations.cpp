#include "Declarations.h"

#include "Report.h"

namespace tool {

namespace {
std::string refusal(const char *option, const std::string &text, const char *message) {
    return std::string(option) + " '" + text + "' " + message;
}

const DeclarationNames kNames{"--unit", "--zone", "--period"};
}  // namespace

void addDeclarationOptions(CLI::App &command, DeclarationTexts &texts, DeclarationOptions which) {
    if (which != DeclarationOptions::kZone)
        command
            .add_option("--unit", texts.unit,
                        "What a level value means, for files that state no unit: raw (the default: level "
                        "values, no unit), mm/h, mm, or a factor before mm/h or mm ('0.1 mm/h'); UNIT@GLOB "
                        "for the files whose names match GLOB (repeatable); GRIB2 files state their own, "
                        "and raw overrides it")
            ->type_name("UNIT[@GLOB]")
            ->allow_extra_args(false);
    command
        .add_option("--zone", texts.zone,
                    "The time zone of files that state none: UTC, Z, JST or +hh:mm (the default: none "
                    "stated); ZONE@GLOB for the files whose names match GLOB (repeatable); GRIB2 files "
                    "are in UTC")
        ->type_name("ZONE[@GLOB]")
        ->allow_extra_args(false);
    if (which == DeclarationOptions::kUnitZoneAndPeriod)
        command
            .add_option("--period", texts.period,
                        "The minutes each value covers, ending at its time, for files that state none (60: "
                        "a value in mm is the hour's total, one in mm/h its mean rate); MINUTES@GLOB for the "
                        "files whose names match GLOB (repeatable); GRIB2 amounts (template 4.8) state "
                        "their own")
            ->type_name("MINUTES[@GLOB]")
            ->allow_extra_args(false);
}

Declarations declarationsOf(const DeclarationTexts &texts) {
    Declarations declared;
    declared.texts = texts;
    std::string message;
    for (const std::string &text : texts.unit)
        if (!declarationAddUnit(&declared.inputs, text, &message)) throw UsageError{"--unit " + message};
    for (const std::string &text : texts.zone)
        if (!declarationAddZone(&declared.inputs, text, &message)) throw UsageError{"--zone " + message};
    for (const std::string &text : texts.period)
        if (!declarationAddPeriod(&declared.inputs, text, &message)) throw UsageError{"--period " + message};
    return declared;
}

TimeZone zoneOfInput(const InputFile &input, const Declarations &declared) {
    TimeZone zone;
    std::string message;
    const bool statesUtc = input.format() == ReaderFormat::kGrib2;
    if (!declarationZoneOfFile(declared.inputs, kNames, input.name(), statesUtc, &zone, &message))
        throw UsageError{message};
    return zone;
}

Quantity quantityOfInput(const InputFile &input, std::int32_t index, const Declarations &declared) {
    Quantity quantity;
    std::string message;
    if (!declarationUnitOfPart(declared.inputs, kNames, input.name(), input.part(index), &quantity, &message))
        throw UsageError{message};
    return quantity;
}

Quantity quantityOfEmptyInput(const InputFile &input, const Declarations &declared) {
    Quantity quantity;
    std::string message;
    if (!declarationUnitOfPart(declared.inputs, kNames, input.name(), ReaderPart{}, &quantity, &message))
        throw UsageError{message};
    return quantity;
}

std::int32_t periodOfInput(const InputFile &input, std::int32_t index, const Declarations &declared) {
    std::int32_t minutes = 0;
    std::string message;
    if (!declarationPeriodOfPart(declared.inputs, kNames, input.name(), input.part(index), &minutes,
                                 &message))
        throw UsageError{message};
    return minutes;
}

void requireOneUnit(const std::vector<ResolvedUnit> &units) {
    std::string message;
    if (!declarationUnitsAgree(units.data(), units.size(), kNames, &message)) throw UsageError{message};
}

std::string unitText(const Quantity &quantity) { return quantityUnitTexts(quantity.unit).text; }

std::string timeText(const ReaderTime &time, const TimeZone &zone) {
    char text[kTimeIsoChars];
    return std::string(text, static_cast<std::size_t>(timeIsoText(text, time, zone) - text));
}

std::optional<TypedTime> typedTimeOf(const std::string &text, const char *option) {
    if (text.empty()) return std::nullopt;
    TypedTime typed{option, text, {}};
    const char *message = nullptr;
    if (!timeTextParse(text, &typed.time, &message)) throw UsageError{refusal(option, text, message)};
    return typed;
}

TimePeriod resolveTime(const TypedTime &typed, const TimeZone &zone) {
    TimePeriod period{};
    const char *message = nullptr;
    if (!timeTextResolve(typed.time, zone, &period, &message))
        throw UsageError{refusal(typed.option.c_str(), typed.text, message)};
    return period;
}

bool TimeRange::contains(const ReaderTime &time, const TimeZone &zone) const {
    const TimeCount seconds = timeSecondsOf(time, zone);
    return seconds.valid && timeInRange(seconds.value, from ? &*from : nullptr, to ? &*to : nullptr);
}

TimeRange resolveRange(const std::optional<TypedTime> &from, const std::optional<TypedTime> &to,
                       const TimeZone &zone) {
    TimeRange range;
    if (from) range.from = resolveTime(*from, zone);
    if (to) range.to = resolveTime(*to, zone);
    return range;
}

}  // namespace tool
