#include "Totals.h"

bool totalParseSpec(std::string_view, bool, TotalSpec *, const char **message) {
    *message = "not yet implemented";
    return false;
}
std::vector<TotalWindow> totalFixedWindows(const TotalSpec &, std::int32_t, const std::vector<TotalStep> &) {
    return {};
}
std::vector<TotalWindow> totalSlidingWindows(std::int32_t, const std::vector<TotalStep> &) { return {}; }
bool totalWeight(QuantityUnit, std::int32_t, double *) { return false; }
bool totalCheckInput(std::string_view, const InputResolution &, const DeclarationNames &,
                     std::string *message) {
    *message = "not yet implemented";
    return false;
}
std::string totalGapText(const TotalGap &, std::int32_t) { return {}; }
std::string totalEndLabel(std::int64_t, const TotalSpec &, std::int32_t) { return {}; }
