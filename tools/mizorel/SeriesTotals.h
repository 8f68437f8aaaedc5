// series --total and --max-total: the rain of windows of time at the points
// and over the boxes, in mm, from the values whose intervals tile each
// window (Totals.h plans the windows; this writes them).
#ifndef MIZOREL_TOOL_SERIESTOTALS_H
#define MIZOREL_TOOL_SERIESTOTALS_H

#include <cstdint>
#include <string>
#include <vector>

#include "Quantity.h"
#include "Totals.h"

namespace tool {

// One part of the selection: its interval (end in UTC minutes since 1970,
// length), whether it could be read, its quantity, and the cells wanted
// (level values, negative for missing): one per point, each box's cells.
struct TotalsPart {
    std::int64_t endMinutes = 0;
    std::int32_t periodMinutes = 0;
    bool usable = true;
    Quantity quantity;
    std::vector<std::int16_t> points;
    std::vector<std::vector<std::int16_t>> boxes;
};

// What was asked: the window, fixed (--total) or sliding (--max-total), the
// day's zone, the names of the points and boxes, the text of a missing value.
struct TotalsRequest {
    TotalLength windowLength;
    bool maximum = false;
    std::int32_t dayOffsetMinutes = 9 * 60;
    std::vector<std::string> pointNames, boxNames;
    std::string missing;
};

// The CSV text (with its heading) and the notes for windows that could not
// be made, in time order.
struct TotalsOutput {
    std::string text;
    std::vector<std::string> notes;
};
TotalsOutput totalsText(const TotalsRequest &request, const std::vector<TotalsPart> &parts);

}  // namespace tool

#endif
