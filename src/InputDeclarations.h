// What a user declares of the inputs, resolved for each file: the unit of
// its values (Quantity.h's grammar), the zone of its times (TimeText.h's)
// and the interval each value covers (whole minutes above 0). Every front
// end (the tool's --unit/--zone/--period, GDAL's UNIT=/ZONE=/PERIOD=, the
// backend's unit=/zone=/period=, convert's options) parses and resolves
// here, so that one declaration means the same thing everywhere.
//
// A declaration is "VALUE" or "VALUE@GLOB". Several may be given for each
// of the three. The glob is matched on the file's base name (a URL's last
// path segment, without its query): "*" any run of characters, "?" one
// character, "[abc]" "[a-z]" "[!a-z]" one of (or none of) a set; case
// matters. The rules, for each file and each of unit, zone and period:
//   - a file that states its own (GRIB2: its unit, UTC, template 4.8's
//     interval) keeps it: a declaration without a glob only fills what a
//     file does not state, and is never refused for a file that states it;
//   - a declaration with a glob that matches the file takes precedence over
//     one without; where it contradicts what the file states, the file is
//     refused, by name;
//   - the unit "raw" (level values, no unit) is an override: it applies to
//     every file it is given for (all of them without a glob), stated unit
//     or not;
//   - a decimal scale factor is part of decoding a GRIB2 field, never a
//     different unit: "mm/h" for a field of mm/h with D=1 is no
//     contradiction (a declared factor other than 1 must equal 10^-D);
//   - two declarations without a glob that differ, or two with globs that
//     match one file and differ, are refused.
// Refusals are texts that name the declaration as given, the file where one
// is concerned, and what to do; the front end writes its option's name
// before them (DeclarationNames).
#ifndef MIZOREL_INPUTDECLARATIONS_H
#define MIZOREL_INPUTDECLARATIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Quantity.h"
#include "Reader.h"
#include "TimeText.h"

// How a front end names its three declarations in messages ("--unit",
// "UNIT=", "unit="), so that a refusal says what to type.
struct DeclarationNames {
    const char *unit = "--unit";
    const char *zone = "--zone";
    const char *period = "--period";
};

// One declaration as given, parsed. glob is empty for none.
struct UnitDeclaration {
    Quantity quantity;
    std::string glob, text;
};
struct ZoneDeclaration {
    TimeZone zone;
    std::string glob, text;
};
struct PeriodDeclaration {
    std::int32_t minutes = 0;
    std::string glob, text;
};

// Every declaration given, in the order given.
struct InputDeclarations {
    std::vector<UnitDeclaration> units;
    std::vector<ZoneDeclaration> zones;
    std::vector<PeriodDeclaration> periods;
};

// Parse "VALUE" or "VALUE@GLOB" and add it. On refusal return false, leave
// *declarations alone and set *message to a text that begins with the
// quoted declaration ("'9@*.RAP' is no time zone: ..."). A period is whole
// minutes, 1 to 527040 (a leap year), digits only.
bool declarationAddUnit(InputDeclarations *declarations, std::string_view text, std::string *message);
bool declarationAddZone(InputDeclarations *declarations, std::string_view text, std::string *message);
bool declarationAddPeriod(InputDeclarations *declarations, std::string_view text, std::string *message);

// The name a glob is matched on: a path's last component (after '/' or
// '\\'), or a URL's last path segment without its query or fragment.
std::string_view declarationBaseName(std::string_view pathOrUrl);
// Whether glob matches all of name (the grammar above). A glob with an
// unclosed '[' matches nothing.
bool declarationGlobMatches(std::string_view glob, std::string_view name);

// What one file is to be read as: its values' quantity (unit and scale),
// its times' zone (maybe unknown) and its values' interval (0: unknown).
struct InputResolution {
    Quantity quantity;
    TimeZone zone;
    std::int32_t periodMinutes = 0;
};

// The three, resolved separately. name is the file's path or URL as the
// user gave it (messages name it so; the glob sees its base name). On
// refusal return false and set *message, which begins with the option's
// name (names) and names the file.
// The quantity of a part (a GRIB2 field states its own unless its
// parameter is unknown; a RAP part states none).
bool declarationUnitOfPart(const InputDeclarations &declarations, const DeclarationNames &names,
                           std::string_view name, const ReaderPart &part, Quantity *quantity,
                           std::string *message);
// The zone of a file's times: statesUtc for a file whose times say UTC
// (GRIB2, ReaderTime::utc).
bool declarationZoneOfFile(const InputDeclarations &declarations, const DeclarationNames &names,
                           std::string_view name, bool statesUtc, TimeZone *zone, std::string *message);
// The interval of a part's values (ReaderPart::periodMinutes where stated).
bool declarationPeriodOfPart(const InputDeclarations &declarations, const DeclarationNames &names,
                             std::string_view name, const ReaderPart &part, std::int32_t *minutes,
                             std::string *message);
// All three for one part of a file.
bool declarationResolvePart(const InputDeclarations &declarations, const DeclarationNames &names,
                            std::string_view name, const ReaderPart &part, InputResolution *resolution,
                            std::string *message);

// The units the inputs ended up with: one entry per file (or part), named.
struct ResolvedUnit {
    std::string_view name;
    QuantityUnit unit;
};
// Refuses units that differ (mm and mm/h, or raw and either): false, and
// *message names the first file of the first unit and the first of
// another ("a.RAP is in mm/h, b.grib2 in mm: ..."). Scales may differ.
bool declarationUnitsAgree(const ResolvedUnit *units, std::size_t count, const DeclarationNames &names,
                           std::string *message);

#endif
