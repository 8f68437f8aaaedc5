#include "Quantity.h"

#include <cstddef>

#include "Messages.h"

namespace {

// One row per QuantityUnit, in its order. The standard names are the CF
// table's liquid-water-equivalent rate and amount, whose canonical units
// (m s-1, m) the rows' UDUNITS texts convert to.
constexpr QuantityUnitTexts kUnitTexts[] = {
    {"raw", "", "1", "", "level value (the file states no unit)"},
    {"mm/h", "mm/h", "mm h-1", "lwe_precipitation_rate", "rainfall rate"},
    {"mm", "mm", "mm", "lwe_thickness_of_precipitation_amount", "rainfall amount"},
};

// Declared spellings beyond each row's own (CF's spelling of a rate).
struct Alias {
    const char *text;
    QuantityUnit unit;
};
constexpr Alias kAliases[] = {
    {"mm h-1", QuantityUnit::kMillimetresPerHour},
};

bool unitNamed(std::string_view text, QuantityUnit *unit) {
    for (std::size_t i = 0; i < sizeof kUnitTexts / sizeof kUnitTexts[0]; ++i) {
        const auto candidate = static_cast<QuantityUnit>(i);
        if (text == kUnitTexts[i].declaration) {
            *unit = candidate;
            return true;
        }
    }
    for (const Alias &alias : kAliases) {
        if (text == alias.text) {
            *unit = alias.unit;
            return true;
        }
    }
    return false;
}

// Powers of ten up to 10^22 are exact doubles, so a quotient or product of
// one and an exact integer is the double nearest to the decimal value.
constexpr int kExactPowers = 22;

double powerOfTen(int exponent) {
    double power = 1.0;
    for (int i = 0; i < exponent; ++i) power *= 10.0;
    return power;
}

// "0.1", "10", "2.5": digits with an optional point and digits; false for
// anything else, for zero and for more than 15 significant digits.
bool parseFactor(std::string_view text, double *factor) {
    constexpr int kMaxDigits = 15;
    std::int64_t mantissa = 0;
    int digits = 0, fractionDigits = 0;
    bool point = false, anyDigit = false;
    for (const char c : text) {
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        anyDigit = true;
        if (point) ++fractionDigits;
        if (mantissa == 0 && c == '0') continue;  // leading zeros are not significant
        if (++digits > kMaxDigits) return false;
        mantissa = mantissa * 10 + (c - '0');
    }
    if (!anyDigit || mantissa == 0 || fractionDigits > kExactPowers || text.back() == '.' ||
        text.front() == '.')
        return false;
    *factor = static_cast<double>(mantissa) / powerOfTen(fractionDigits);
    return true;
}

// 10^-decimalScale: exact to the nearest double within +-22.
double scaleOfDecimal(std::int32_t decimalScale) {
    if (decimalScale >= 0) {
        if (decimalScale <= kExactPowers) return 1.0 / powerOfTen(decimalScale);
        double scale = 1.0;
        for (std::int32_t i = 0; i < decimalScale; ++i) scale /= 10.0;
        return scale;
    }
    return powerOfTen(-decimalScale);
}

}  // namespace

const QuantityUnitTexts &quantityUnitTexts(QuantityUnit unit) { return kUnitTexts[static_cast<int>(unit)]; }

bool quantityParse(std::string_view text, Quantity *quantity, const char **message) {
    QuantityUnit unit = QuantityUnit::kRawLevel;
    if (unitNamed(text, &unit)) {
        *quantity = Quantity{unit, 1.0, 0.0};
        return true;
    }
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos || !unitNamed(text.substr(blank + 1), &unit)) {
        *message = msg::kNotAUnit;
        return false;
    }
    if (unit == QuantityUnit::kRawLevel) {
        *message = msg::kRawTakesNoFactor;
        return false;
    }
    double factor = 0.0;
    if (!parseFactor(text.substr(0, blank), &factor)) {
        *message = msg::kBadFactor;
        return false;
    }
    *quantity = Quantity{unit, factor, 0.0};
    return true;
}

Quantity quantityOfPart(const ReaderPart &part) {
    Quantity quantity;
    if (part.quantity == ReaderQuantity::kRawLevel) return quantity;
    quantity.scale = scaleOfDecimal(part.decimalScale);
    // WMO's table gives a precipitation rate in kg m-2 s-1, but JMA's level
    // values of rates (nowcasts, analysed intensity) are in mm/h.
    if (part.quantity == ReaderQuantity::kRainRate) quantity.unit = QuantityUnit::kMillimetresPerHour;
    if (part.quantity == ReaderQuantity::kRainAmount) quantity.unit = QuantityUnit::kMillimetres;
    return quantity;
}

bool quantityForPart(const ReaderPart &part, const Quantity *declared, Quantity *quantity,
                     const char **message) {
    if (part.quantity == ReaderQuantity::kRawLevel) {
        *quantity = declared ? *declared : quantityRawLevels();
        return true;
    }
    const Quantity own = quantityOfPart(part);
    if (declared && !quantitySame(*declared, own)) {
        *message = msg::kUnitStatedByPart;
        return false;
    }
    *quantity = own;
    return true;
}

bool quantitySame(const Quantity &a, const Quantity &b) {
    return a.unit == b.unit && !(a.scale < b.scale) && !(a.scale > b.scale) && !(a.offset < b.offset) &&
           !(a.offset > b.offset);
}

std::string quantityCfCellMethods(QuantityUnit unit, std::int32_t periodMinutes) {
    if (periodMinutes <= 0) return {};
    const char *method = nullptr;
    switch (unit) {
        case QuantityUnit::kMillimetres:
            method = "sum";
            break;
        case QuantityUnit::kMillimetresPerHour:
            method = "mean";
            break;
        case QuantityUnit::kRawLevel:
            return {};
    }
    if (method == nullptr) return {};
    return std::string("time: ") + method + " (interval: " + std::to_string(periodMinutes) + " minutes)";
}
