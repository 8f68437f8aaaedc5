#include "InputDeclarations.h"

#include <charconv>

#include "Messages.h"

namespace {

constexpr std::int32_t kMaxPeriodMinutes = 366 * 24 * 60;

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Splits "VALUE@GLOB" at its first '@'. False for an empty value or glob.
bool splitDeclaration(std::string_view text, std::string_view *value, std::string_view *glob,
                      std::string *message) {
    const std::size_t at = text.find('@');
    *value = text.substr(0, at);
    *glob = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
    if (value->empty() || (at != std::string_view::npos && glob->empty())) {
        *message = quoted(text) + " " + msg::kEmptyDeclarationPart;
        return false;
    }
    return true;
}

bool sameQuantity(const Quantity &a, const Quantity &b) { return quantitySame(a, b); }
bool sameZone(const TimeZone &a, const TimeZone &b) {
    return a.known == b.known && a.offsetMinutes == b.offsetMinutes;
}

// Two declarations without a glob must agree: there is one value for every
// file that states none.
template <class Declaration, class Same>
bool addDeclaration(std::vector<Declaration> *list, Declaration declaration, Same same,
                    std::string *message) {
    if (declaration.glob.empty()) {
        for (const Declaration &other : *list) {
            if (other.glob.empty() && !same(other, declaration)) {
                *message = quoted(declaration.text) + " " + msg::kDeclarationContradicts + " " +
                           quoted(other.text) + msg::kDeclarationContradictsAfter;
                return false;
            }
        }
    }
    list->push_back(std::move(declaration));
    return true;
}

// The declaration that applies to a file of base name base: the first with
// a glob that matches it, else the first without a glob, else none. Two
// with globs that match and differ are refused.
template <class Declaration, class Same>
bool chooseDeclaration(const std::vector<Declaration> &list, std::string_view base, Same same,
                       const Declaration **chosen, const Declaration **conflict) {
    *chosen = nullptr;
    *conflict = nullptr;
    for (const Declaration &d : list) {
        if (d.glob.empty() || !declarationGlobMatches(d.glob, base)) continue;
        if (*chosen == nullptr) {
            *chosen = &d;
        } else if (!same(**chosen, d)) {
            *conflict = &d;
            return false;
        }
    }
    if (*chosen != nullptr) return true;
    for (const Declaration &d : list) {
        if (d.glob.empty()) {
            *chosen = &d;
            break;
        }
    }
    return true;
}

std::string conflictText(const char *option, std::string_view name, const std::string &a,
                         const std::string &b) {
    return std::string(option) + " " + quoted(a) + " " + msg::kDeclarationsBothMatch + " " + quoted(b) + " " +
           msg::kDeclarationsBothMatchFile + " " + std::string(name) + msg::kDeclarationsBothMatchAfter;
}

std::string contradictionText(const char *option, const std::string &declaration, std::string_view name,
                              const std::string &stated) {
    return std::string(option) + " " + quoted(declaration) + " " + msg::kDeclarationContradictsFile + " " +
           std::string(name) + " " + msg::kDeclarationStates + " (" + stated + ")" +
           msg::kDeclarationContradictsFileAfter;
}

std::string unitDescription(const Quantity &quantity) {
    if (quantity.unit == QuantityUnit::kRawLevel) return msg::kRawLevelsDescription;
    return quantityUnitTexts(quantity.unit).text;
}

// A declared unit agrees with a stated one when the units are the same and
// a declared factor, if any, is the field's own scale: the decimal scale
// factor is part of decoding.
bool unitAgrees(const Quantity &declared, const Quantity &own) {
    if (declared.unit != own.unit) return false;
    const bool unitFactor = !(declared.scale < 1.0) && !(declared.scale > 1.0);
    return unitFactor || sameQuantity(declared, own);
}

}  // namespace

bool declarationAddUnit(InputDeclarations *declarations, std::string_view text, std::string *message) {
    std::string_view value, glob;
    if (!splitDeclaration(text, &value, &glob, message)) return false;
    UnitDeclaration d;
    const char *why = nullptr;
    if (!quantityParse(value, &d.quantity, &why)) {
        *message = quoted(text) + " " + why;
        return false;
    }
    d.glob = std::string(glob);
    d.text = std::string(text);
    return addDeclaration(
        &declarations->units, std::move(d),
        [](const UnitDeclaration &a, const UnitDeclaration &b) {
            return sameQuantity(a.quantity, b.quantity);
        },
        message);
}

bool declarationAddZone(InputDeclarations *declarations, std::string_view text, std::string *message) {
    std::string_view value, glob;
    if (!splitDeclaration(text, &value, &glob, message)) return false;
    ZoneDeclaration d;
    const char *why = nullptr;
    if (!timeZoneParse(value, &d.zone, &why)) {
        *message = quoted(text) + " " + why;
        return false;
    }
    d.glob = std::string(glob);
    d.text = std::string(text);
    return addDeclaration(
        &declarations->zones, std::move(d),
        [](const ZoneDeclaration &a, const ZoneDeclaration &b) { return sameZone(a.zone, b.zone); }, message);
}

bool declarationAddPeriod(InputDeclarations *declarations, std::string_view text, std::string *message) {
    std::string_view value, glob;
    if (!splitDeclaration(text, &value, &glob, message)) return false;
    PeriodDeclaration d;
    bool digits = value.size() <= 6;
    for (const char c : value) digits = digits && c >= '0' && c <= '9';
    if (digits) std::from_chars(value.data(), value.data() + value.size(), d.minutes);
    if (!digits || d.minutes < 1 || d.minutes > kMaxPeriodMinutes) {
        *message = quoted(text) + " " + msg::kNotAPeriod;
        return false;
    }
    d.glob = std::string(glob);
    d.text = std::string(text);
    return addDeclaration(
        &declarations->periods, std::move(d),
        [](const PeriodDeclaration &a, const PeriodDeclaration &b) { return a.minutes == b.minutes; },
        message);
}

std::string_view declarationBaseName(std::string_view pathOrUrl) {
    std::string_view name = pathOrUrl;
    const std::size_t scheme = name.find("://");
    if (scheme != std::string_view::npos) {
        name = name.substr(scheme + 3);
        const std::size_t end = name.find_first_of("?#");
        if (end != std::string_view::npos) name = name.substr(0, end);
        const std::size_t slash = name.rfind('/');
        return slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    }
    const std::size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

namespace {

// A set "[...]" at glob[*at] (just past the '['): whether c is in it;
// false in *closed for a set that never closes.
bool setMatches(std::string_view glob, std::size_t *at, char c, bool *closed) {
    std::size_t i = *at;
    bool negate = false;
    if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
        negate = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    while (i < glob.size() && (first || glob[i] != ']')) {
        first = false;
        const char low = glob[i];
        if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
            if (low <= c && c <= glob[i + 2]) found = true;
            i += 3;
        } else {
            if (low == c) found = true;
            ++i;
        }
    }
    *closed = i < glob.size();
    *at = i + 1;
    return found != negate;
}

}  // namespace

bool declarationGlobMatches(std::string_view glob, std::string_view name) {
    // Backtracking over the last '*' only: linear in practice, and exact.
    std::size_t g = 0, n = 0;
    std::size_t starG = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (g < glob.size() && glob[g] == '*') {
            starG = ++g;
            starN = n;
            continue;
        }
        if (g < glob.size()) {
            if (glob[g] == '?') {
                ++g;
                ++n;
                continue;
            }
            if (glob[g] == '[') {
                std::size_t at = g + 1;
                bool closed = false;
                const bool in = setMatches(glob, &at, name[n], &closed);
                if (!closed) return false;
                if (in) {
                    g = at;
                    ++n;
                    continue;
                }
            } else if (glob[g] == name[n]) {
                ++g;
                ++n;
                continue;
            }
        }
        if (starG == std::string_view::npos) return false;
        g = starG;
        n = ++starN;
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

bool declarationUnitOfPart(const InputDeclarations &declarations, const DeclarationNames &names,
                           std::string_view name, const ReaderPart &part, Quantity *quantity,
                           std::string *message) {
    const UnitDeclaration *d = nullptr, *conflict = nullptr;
    if (!chooseDeclaration(
            declarations.units, declarationBaseName(name),
            [](const UnitDeclaration &a, const UnitDeclaration &b) {
                return sameQuantity(a.quantity, b.quantity);
            },
            &d, &conflict)) {
        *message = conflictText(names.unit, name, d->text, conflict->text);
        return false;
    }
    // Raw level values are no claim about the file: they are what it stores.
    if (d != nullptr && d->quantity.unit == QuantityUnit::kRawLevel) {
        *quantity = quantityRawLevels();
        return true;
    }
    if (part.quantity == ReaderQuantity::kRawLevel) {
        *quantity = d != nullptr ? d->quantity : quantityRawLevels();
        return true;
    }
    const Quantity own = quantityOfPart(part);
    if (d != nullptr && !d->glob.empty() && !unitAgrees(d->quantity, own)) {
        *message = contradictionText(names.unit, d->text, name, unitDescription(own));
        return false;
    }
    *quantity = own;
    return true;
}

bool declarationZoneOfFile(const InputDeclarations &declarations, const DeclarationNames &names,
                           std::string_view name, bool statesUtc, TimeZone *zone, std::string *message) {
    const ZoneDeclaration *d = nullptr, *conflict = nullptr;
    if (!chooseDeclaration(
            declarations.zones, declarationBaseName(name),
            [](const ZoneDeclaration &a, const ZoneDeclaration &b) { return sameZone(a.zone, b.zone); }, &d,
            &conflict)) {
        *message = conflictText(names.zone, name, d->text, conflict->text);
        return false;
    }
    if (!statesUtc) {
        *zone = d != nullptr ? d->zone : TimeZone{};
        return true;
    }
    if (d != nullptr && !d->glob.empty() && !sameZone(d->zone, timeZoneUtc())) {
        *message = contradictionText(names.zone, d->text, name, "UTC");
        return false;
    }
    *zone = timeZoneUtc();
    return true;
}

bool declarationPeriodOfPart(const InputDeclarations &declarations, const DeclarationNames &names,
                             std::string_view name, const ReaderPart &part, std::int32_t *minutes,
                             std::string *message) {
    const PeriodDeclaration *d = nullptr, *conflict = nullptr;
    if (!chooseDeclaration(
            declarations.periods, declarationBaseName(name),
            [](const PeriodDeclaration &a, const PeriodDeclaration &b) { return a.minutes == b.minutes; }, &d,
            &conflict)) {
        *message = conflictText(names.period, name, d->text, conflict->text);
        return false;
    }
    if (part.periodMinutes <= 0) {
        *minutes = d != nullptr ? d->minutes : 0;
        return true;
    }
    if (d != nullptr && !d->glob.empty() && d->minutes != part.periodMinutes) {
        *message =
            contradictionText(names.period, d->text, name, std::to_string(part.periodMinutes) + " minutes");
        return false;
    }
    *minutes = part.periodMinutes;
    return true;
}

bool declarationResolvePart(const InputDeclarations &declarations, const DeclarationNames &names,
                            std::string_view name, const ReaderPart &part, InputResolution *resolution,
                            std::string *message) {
    InputResolution r;
    if (!declarationUnitOfPart(declarations, names, name, part, &r.quantity, message) ||
        !declarationZoneOfFile(declarations, names, name, part.time.utc, &r.zone, message) ||
        !declarationPeriodOfPart(declarations, names, name, part, &r.periodMinutes, message))
        return false;
    *resolution = r;
    return true;
}

bool declarationUnitsAgree(const ResolvedUnit *units, std::size_t count, const DeclarationNames &names,
                           std::string *message) {
    for (std::size_t i = 1; i < count; ++i) {
        if (units[i].unit == units[0].unit) continue;
        const auto text = [](QuantityUnit unit) {
            return unit == QuantityUnit::kRawLevel ? std::string(msg::kRawLevelsDescription)
                                                   : std::string(quantityUnitTexts(unit).text);
        };
        *message = std::string(units[0].name) + " " + msg::kUnitsMixIs + " " + text(units[0].unit) + " " +
                   msg::kUnitsMixAnd + " " + std::string(units[i].name) + " " + msg::kUnitsMixIn + " " +
                   text(units[i].unit) + msg::kUnitsMixAfter + " (" + names.unit + " VALUE@GLOB)" +
                   msg::kUnitsMixEnd;
        return false;
    }
    return true;
}
