#include "RapOpenOptions.h"

#include <cstddef>

#include "cpl_conv.h"
#include "cpl_string.h"

const char *const kRapOpenOptionList =
    "<OpenOptionList>"
    "<Option name='UNIT' type='string' description='What a level value measures where the file does not "
    "say (RAP): raw (the default: level values, no unit), mm/h or mm, maybe after a factor (0.1 mm/h); "
    "VALUE@GLOB for files whose name matches GLOB only, refused where it contradicts the file. raw "
    "overrides every file.'/>"
    "<Option name='ZONE' type='string' description='Time zone of the stamps where the file does not say "
    "(RAP): UTC, JST or +hh:mm; none by default. GRIB2 files state UTC. VALUE@GLOB as for UNIT.'/>"
    "<Option name='PERIOD' type='string' description='Minutes each value covers, ending at its time, where "
    "the file does not say (GRIB2 template 4.8 states its own): gives the bands time_start and time_end. "
    "VALUE@GLOB as for UNIT.'/>"
    "</OpenOptionList>";

namespace {

const DeclarationNames kNames{"UNIT=", "ZONE=", "PERIOD="};

}  // namespace

bool rapParseOpenOptions(CSLConstList options, RapOpenOptions *parsed, std::string *message) {
    for (CSLConstList option = options; option != nullptr && *option != nullptr; ++option) {
        char *key = nullptr;
        const char *value = CPLParseNameValue(*option, &key);
        if (key == nullptr || value == nullptr) {
            CPLFree(key);
            continue;
        }
        std::string refusal;
        bool ok = true;
        const char *name = nullptr;
        if (EQUAL(key, "UNIT")) {
            name = kNames.unit;
            ok = declarationAddUnit(&parsed->declarations, value, &refusal);
        } else if (EQUAL(key, "ZONE")) {
            name = kNames.zone;
            ok = declarationAddZone(&parsed->declarations, value, &refusal);
        } else if (EQUAL(key, "PERIOD")) {
            name = kNames.period;
            ok = declarationAddPeriod(&parsed->declarations, value, &refusal);
        }
        CPLFree(key);
        if (!ok) {
            *message = std::string(name) + refusal;
            return false;
        }
    }
    return true;
}

bool rapResolveFile(const RapOpenOptions &options, const char *path, const ReaderFile *file,
                    RapFileReading *reading, std::string *message) {
    const std::int32_t parts = readerPartCount(file);
    const bool statesUtc = parts > 0 && readerPart(file, 0).time.utc;
    if (!declarationZoneOfFile(options.declarations, kNames, path, statesUtc, &reading->zone, message))
        return false;
    reading->quantities.assign(static_cast<std::size_t>(parts), Quantity{});
    reading->periodMinutes.assign(static_cast<std::size_t>(parts), 0);
    for (std::int32_t i = 0; i < parts; ++i) {
        const ReaderPart &part = readerPart(file, i);
        const auto at = static_cast<std::size_t>(i);
        if (!declarationUnitOfPart(options.declarations, kNames, path, part, &reading->quantities[at],
                                   message) ||
            !declarationPeriodOfPart(options.declarations, kNames, path, part, &reading->periodMinutes[at],
                                     message))
            return false;
    }
    return true;
}
