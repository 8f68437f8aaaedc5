// Totals of rainfall over windows of time, built only from values whose
// intervals tile the window exactly: every front end (the tool's --total
// and --max-total, the Python package's total and max_total, GDAL) plans
// its windows here and sums what the plan says. No I/O: the caller gives
// the steps (each value's end time, its interval and whether it can be
// used) and gets, for each window, the steps to add or the reason it
// cannot be made.
//
// JMA's analysed rainfall is a 1-hour total every 30 minutes (from June
// 2003; one an hour before): the value at 09:30 covers 08:30-09:30, the one
// at 09:00 08:00-09:00. A window is tiled by steps whose intervals are
// disjoint and together are the window, each hour once: for hourly totals
// of 30-minute steps of 1-hour values, every other value. A window the
// steps cannot tile (a gap, a step that is masked or damaged, intervals
// longer than the window or not aligned with it) is never summed in part.
//
// Times are whole minutes since 1970-01-01T00:00 UTC; the zone of the day
// (JST for JMA's daily totals) is an offset in minutes east of UTC.
#ifndef MIZOREL_TOTALS_H
#define MIZOREL_TOTALS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "InputDeclarations.h"
#include "Quantity.h"

// A window length: N hours (N divides 24 or is a multiple of 24), or the
// day of the day's zone ("day": 00:00 to 24:00, the same windows as 24h,
// labelled by their date).
struct TotalLength {
    std::int32_t hours = 0;
    bool day = false;
};

// Parses "Nh" or "day" (allowDay false: "day" is refused, as for maxima,
// which slide). On refusal return false and set *message, a text that
// follows the quoted text ("'5h' is no window: ...").
bool totalParseLength(std::string_view text, bool allowDay, TotalLength *windowLength, const char **message);

// One value of the series, in time order or not: its interval is
// (endMinutes - periodMinutes, endMinutes]. usable is false for a masked
// or damaged part (it cannot be read, so no window it is needed for is made).
struct TotalStep {
    std::int64_t endMinutes = 0;
    std::int32_t periodMinutes = 0;
    bool usable = true;
};

// Why a window is not made.
enum class TotalGapKind {
    kNone,       // tiled
    kNoValue,    // no value covers fromMinutes to toMinutes
    kUnusable,   // the value covering fromMinutes to toMinutes is masked or damaged
    kTooCoarse,  // values end at toMinutes, but their interval (periodMinutes) reaches before the window
};
struct TotalGap {
    TotalGapKind kind = TotalGapKind::kNone;
    std::int64_t fromMinutes = 0, toMinutes = 0;
    std::int32_t periodMinutes = 0;  // kTooCoarse
};

// A window from startMinutes to endMinutes: the indexes (into the steps
// given) of the values that tile it, latest first, or the gap that stops it.
struct TotalWindow {
    std::int64_t startMinutes = 0, endMinutes = 0;
    bool tiled = false;
    std::vector<std::size_t> steps;
    TotalGap gap;
};

// The fixed windows of that length that the steps' values end in (a window from
// start to end holds the values that end after start, up to end): windows
// end at multiples of N hours from 00:00 of the day's zone (offsetMinutes
// east of UTC); for N a multiple of 24, counted from 00:00 of the day the
// earliest value ends on (a value ending at 00:00 closes the day before).
// In time order, tiled or not. No steps: no windows.
std::vector<TotalWindow> totalFixedWindows(const TotalLength &windowLength, std::int32_t offsetMinutes,
                                           const std::vector<TotalStep> &steps);

// The sliding windows of N hours that end at each distinct step's end time,
// in time order (for the greatest N-hour total, whatever its start), tiled
// or not.
std::vector<TotalWindow> totalSlidingWindows(std::int32_t hours, const std::vector<TotalStep> &steps);

// What a value of quantity's unit adds to a total in mm, per unit of value:
// 1 for mm, periodMinutes / 60 for mm/h (a mean rate over the interval).
// False for raw level values (no unit: no total).
bool totalWeight(QuantityUnit unit, std::int32_t periodMinutes, double *weight);

// Whether a file can go into totals: its unit is mm or mm/h, its period
// and zone are known. On refusal return false and set *message to a text
// that names the file and says what to declare (names: the front end's
// option names; GRIB2 files state UTC and, with template 4.8, their
// interval; RAP files state neither).
bool totalCheckInput(std::string_view name, const InputResolution &resolution, const DeclarationNames &names,
                     std::string *message);

// A window's gap in words ("no value covers 2015-07-01T09:00+09:00 to
// 10:00+09:00"), times in the day's zone.
std::string totalGapText(const TotalGap &gap, std::int32_t offsetMinutes);

// A window's end as JMA labels it, in the day's zone: "2015-07-01" for a
// day; "2015-07-01T24:00+09:00" for a window ending at midnight (the 24th
// hour of the day it closes), else "2015-07-01T09:00+09:00" ("Z" for UTC).
std::string totalEndLabel(std::int64_t endMinutes, const TotalLength &windowLength,
                          std::int32_t offsetMinutes);

#endif
