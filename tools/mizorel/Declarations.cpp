#include "Declarations.h"

#include "Report.h"

namespace tool {

namespace {
std::string refusal(const char *option, const std::string &text, const char *message) {
    return std::string(option) + " '" + text + "' " + message;
}
}  // namespace

void addDeclarationOptions(CLI::App &command, DeclarationTexts &texts, bool withUnit) {
    if (withUnit)
        command
            .add_option("--unit", texts.unit,
                        "What a level value means: raw (the default: level values, no unit), mm/h, "
                        "mm, or a factor before mm/h or mm ('0.1 mm/h'); GRIB2 files state their own")
            ->type_name("UNIT");
    command
        .add_option("--zone", texts.zone,
                    "The files' time zone: UTC, Z, JST or +hh:mm (the default: none stated); GRIB2 "
                    "files are in UTC")
        ->type_name("ZONE");
}

Declarations declarationsOf(const DeclarationTexts &texts) {
    Declarations declared;
    declared.texts = texts;
    const char *message = nullptr;
    if (!texts.unit.empty()) {
        Quantity quantity;
        if (!quantityParse(texts.unit, &quantity, &message))
            throw UsageError{refusal("--unit", texts.unit, message)};
        declared.unit = quantity;
    }
    if (!texts.zone.empty() && !timeZoneParse(texts.zone, &declared.zone, &message))
        throw UsageError{refusal("--zone", texts.zone, message)};
    return declared;
}

TimeZone zoneOfInput(const InputFile &input, const Declarations &declared) {
    TimeZone zone;
    const char *message = nullptr;
    const bool statesUtc = input.format() == ReaderFormat::kGrib2;
    if (!timeZoneOfFile(declared.zone, statesUtc, &zone, &message))
        throw UsageError{refusal("--zone", declared.texts.zone, message) + ": " + input.name()};
    return zone;
}

Quantity quantityOfInput(const InputFile &input, std::int32_t index, const Declarations &declared) {
    // Raw level values are no claim about the file: they are what it stores.
    if (declared.unit && declared.unit->unit == QuantityUnit::kRawLevel) return quantityRawLevels();
    Quantity quantity;
    const char *message = nullptr;
    if (!quantityForPart(input.part(index), declared.unit ? &*declared.unit : nullptr, &quantity, &message))
        throw UsageError{refusal("--unit", declared.texts.unit, message) + ": " + input.name()};
    return quantity;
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
