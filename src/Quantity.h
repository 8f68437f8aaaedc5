// What a part's values measure and how a level value becomes one: the unit a
// user declares for files that store none (RAP), or the one a GRIB2 field's
// parameter names. Every front end asks here for the scale, the unit's text
// and its CF attributes, so that the tool's headings, the GDAL band and the
// xarray variable say the same thing for the same declaration.
//
// A declaration is one of
//   raw            level values as the file gives them, no unit (the default)
//   mm/h  mm h-1   a rain rate in millimetres per hour
//   mm             a rain amount in millimetres
// and a rate or an amount may be preceded by a factor and a blank: "0.1 mm/h"
// says that a level value of 190 is 19 mm/h. Case matters, as in UDUNITS.
#ifndef MIZOREL_QUANTITY_H
#define MIZOREL_QUANTITY_H

#include <cstdint>
#include <string>
#include <string_view>

#include "Reader.h"

// The units values may be given in; one row each in the table behind
// quantityUnitTexts.
enum class QuantityUnit {
    kRawLevel,            // no unit: the level values themselves
    kMillimetresPerHour,  // a rain rate: declared, or JMA's GRIB2 precipitation rate
    kMillimetres,         // a declared amount, and GRIB2's total precipitation (kg m-2 of water)
};

// The texts of a unit. Empty where there is nothing honest to say.
struct QuantityUnitTexts {
    const char *declaration;   // as a declaration names it: "raw", "mm/h", "mm"
    const char *text;          // for people (headings, legends, GDAL's unit type): "" for raw
    const char *cfUnits;       // CF `units`, a UDUNITS text: "1" (dimensionless) for raw
    const char *standardName;  // CF `standard_name`: "" for raw
    const char *longName;      // CF `long_name`
};
const QuantityUnitTexts &quantityUnitTexts(QuantityUnit unit);

// Values of a part: physical value = level value * scale + offset, in unit.
// Missing cells (kReaderMissing) stay missing, whatever the scale.
struct Quantity {
    QuantityUnit unit = QuantityUnit::kRawLevel;
    double scale = 1.0;
    double offset = 0.0;
};

// The documented default: raw level values, scale 1, no unit.
inline Quantity quantityRawLevels() { return Quantity{}; }

// Parses a declaration (the text of --unit, UNIT=, unit=). On refusal
// returns false, leaves *quantity alone and sets *message to a text that
// follows the quoted declaration ("'0.1 raw' ..."). The factor is a decimal
// number above 0 (digits, an optional point and digits), at most 15
// significant digits; its scale is the double nearest to it.
bool quantityParse(std::string_view text, Quantity *quantity, const char **message);

// The quantity a part states: a GRIB2 field's rate or amount with scale
// 10^-D; raw levels (scale 10^-D for GRIB2) for RAP parts and for a GRIB2
// parameter of unknown unit.
Quantity quantityOfPart(const ReaderPart &part);

// The quantity a front end uses for a part, given the user's declaration
// (null when none was given). A part that states its unit (GRIB2) keeps it,
// and a declaration that differs from it is refused; a part that states
// none (RAP) takes the declaration, or raw levels without one. On refusal
// returns false and sets *message.
// Superseded by InputDeclarations.h (a declaration fills only what a file
// does not state); kept until every front end resolves through it.
bool quantityForPart(const ReaderPart &part, const Quantity *declared, Quantity *quantity,
                     const char **message);

// Two quantities give the same values in the same unit.
bool quantitySame(const Quantity &a, const Quantity &b);

// CF `cell_methods` of values that cover the periodMinutes minutes ending
// at their time: "time: sum (interval: N minutes)" for amounts (mm), "time:
// mean (interval: N minutes)" for rates (mm/h); empty for raw levels (what
// they hold over the interval is not known) and without a period (0).
std::string quantityCfCellMethods(QuantityUnit unit, std::int32_t periodMinutes);

#endif
