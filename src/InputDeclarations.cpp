#include "InputDeclarations.h"

bool declarationAddUnit(InputDeclarations *, std::string_view, std::string *message) {
    *message = "not yet implemented";
    return false;
}
bool declarationAddZone(InputDeclarations *, std::string_view, std::string *message) {
    *message = "not yet implemented";
    return false;
}
bool declarationAddPeriod(InputDeclarations *, std::string_view, std::string *message) {
    *message = "not yet implemented";
    return false;
}
std::string_view declarationBaseName(std::string_view pathOrUrl) { return pathOrUrl; }
bool declarationGlobMatches(std::string_view glob, std::string_view name) { return glob == name; }
bool declarationUnitOfPart(const InputDeclarations &, const DeclarationNames &, std::string_view,
                           const ReaderPart &part, Quantity *quantity, std::string *) {
    *quantity = quantityOfPart(part);
    return true;
}
bool declarationZoneOfFile(const InputDeclarations &, const DeclarationNames &, std::string_view,
                           bool statesUtc, TimeZone *zone, std::string *) {
    *zone = statesUtc ? timeZoneUtc() : TimeZone{};
    return true;
}
bool declarationPeriodOfPart(const InputDeclarations &, const DeclarationNames &, std::string_view,
                             const ReaderPart &part, std::int32_t *minutes, std::string *) {
    *minutes = part.periodMinutes;
    return true;
}
bool declarationResolvePart(const InputDeclarations &declarations, const DeclarationNames &names,
                            std::string_view name, const ReaderPart &part, InputResolution *resolution,
                            std::string *message) {
    return declarationUnitOfPart(declarations, names, name, part, &resolution->quantity, message) &&
           declarationZoneOfFile(declarations, names, name, part.time.utc, &resolution->zone, message) &&
           declarationPeriodOfPart(declarations, names, name, part, &resolution->periodMinutes, message);
}
bool declarationUnitsAgree(const ResolvedUnit *, std::size_t, const DeclarationNames &, std::string *) {
    return true;
}
