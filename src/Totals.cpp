#include "Totals.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "Messages.h"
#include "NumberFormat.h"
#include "TimeText.h"

namespace {

constexpr std::int64_t kMinutesPerDay = 24 * 60;
constexpr std::int32_t kMaxHours = 366 * 24;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

char *dateText(char *out, std::int64_t days) {
    const ReaderTime t = timeUtcOfSeconds(days * kMinutesPerDay * 60);
    out = formatIntMinDigits(out, t.year, 4);
    *out++ = '-';
    out = formatIntMinDigits(out, t.month, 2);
    *out++ = '-';
    return formatIntMinDigits(out, t.day, 2);
}

// "YYYY-MM-DDThh:mm" and the zone's suffix of a local minute count; with
// hour24, a midnight is written as 24:00 of the day before.
std::string localText(std::int64_t utcMinutes, std::int32_t offsetMinutes, bool hour24) {
    const std::int64_t local = utcMinutes + offsetMinutes;
    std::int64_t days = floorDiv(local, kMinutesPerDay);
    std::int64_t ofDay = local - days * kMinutesPerDay;
    if (hour24 && ofDay == 0) {
        days -= 1;
        ofDay = kMinutesPerDay;
    }
    char text[64];
    char *out = dateText(text, days);
    *out++ = 'T';
    out = formatIntMinDigits(out, ofDay / 60, 2);
    *out++ = ':';
    out = formatIntMinDigits(out, ofDay % 60, 2);
    out = timeZoneText(out, TimeZone{true, offsetMinutes});
    return std::string(text, static_cast<std::size_t>(out - text));
}

// The steps by end time, for finding the values that end at a minute.
class StepIndex {
  public:
    explicit StepIndex(const std::vector<TotalStep> &steps) : steps_(steps) {
        byEnd_.reserve(steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i) byEnd_.emplace_back(steps[i].endMinutes, i);
        std::sort(byEnd_.begin(), byEnd_.end());
    }

    // The steps that end at t, in the order given.
    std::pair<std::size_t, std::size_t> endingAt(std::int64_t t) const {
        const auto first = std::lower_bound(byEnd_.begin(), byEnd_.end(), std::make_pair(t, std::size_t{0}));
        auto last = first;
        while (last != byEnd_.end() && last->first == t) ++last;
        return {static_cast<std::size_t>(first - byEnd_.begin()),
                static_cast<std::size_t>(last - byEnd_.begin())};
    }
    // The latest end before t, or none.
    bool latestEndBefore(std::int64_t t, std::int64_t *end) const {
        const auto at = std::lower_bound(byEnd_.begin(), byEnd_.end(), std::make_pair(t, std::size_t{0}));
        if (at == byEnd_.begin()) return false;
        *end = std::prev(at)->first;
        return true;
    }
    std::size_t index(std::size_t k) const { return byEnd_[k].second; }
    const TotalStep &step(std::size_t k) const { return steps_[byEnd_[k].second]; }

  private:
    const std::vector<TotalStep> &steps_;
    std::vector<std::pair<std::int64_t, std::size_t>> byEnd_;
};

// Tiles [start, end) from its end backwards: at each minute t, a usable
// value that ends at t and starts within the window, the longest first;
// where a choice leads to no tiling, the next. Each minute's outcome is
// remembered, so the search is linear in the values of the window.
class Tiler {
  public:
    Tiler(const StepIndex &index, std::int64_t start) : index_(index), start_(start) {}

    bool tile(std::int64_t t, std::vector<std::size_t> *chosen, TotalGap *gap) {
        chosen->clear();
        if (!reach(t)) {
            *gap = memo_[t].gap;
            return false;
        }
        while (t > start_) {
            const std::size_t k = memo_[t].choice;
            chosen->push_back(index_.index(k));
            t -= index_.step(k).periodMinutes;
        }
        return true;
    }

  private:
    struct Outcome {
        bool ok = false;
        std::size_t choice = 0;
        TotalGap gap;
    };

    const Outcome *known(std::int64_t at) const {
        static const Outcome kDone{true, 0, {}};
        if (at == start_) return &kDone;
        const auto it = memo_.find(at);
        return it == memo_.end() ? nullptr : &it->second;
    }

    // A depth-first search over minutes on a stack of its own, so that long
    // windows of short steps need no deep recursion: a frame tries its
    // candidates in turn; one whose start is not yet known pushes a frame
    // for it and is tried again once that frame has its outcome.
    bool reach(std::int64_t t) {
        struct Frame {
            std::int64_t t;
            std::vector<std::size_t> candidates;
            std::size_t next = 0;
            TotalGap firstGap;
            bool haveGap = false;
        };
        std::vector<Frame> stack;
        const auto push = [&](std::int64_t at) {
            Frame f;
            f.t = at;
            const auto [first, last] = index_.endingAt(at);
            for (std::size_t k = first; k < last; ++k) {
                const TotalStep &s = index_.step(k);
                if (s.usable && s.periodMinutes > 0 && at - s.periodMinutes >= start_)
                    f.candidates.push_back(k);
            }
            std::stable_sort(f.candidates.begin(), f.candidates.end(), [&](std::size_t a, std::size_t b) {
                return index_.step(a).periodMinutes > index_.step(b).periodMinutes;
            });
            if (f.candidates.empty()) {
                f.firstGap = gapAt(at);
                f.haveGap = true;
            }
            stack.push_back(std::move(f));
        };
        if (const Outcome *o = known(t)) return o->ok;
        push(t);
        while (!stack.empty()) {
            Frame &f = stack.back();
            if (f.next == f.candidates.size()) {
                memo_[f.t] = Outcome{false, 0, f.firstGap};
                stack.pop_back();
                continue;
            }
            const std::size_t k = f.candidates[f.next];
            const std::int64_t below = f.t - index_.step(k).periodMinutes;
            const Outcome *o = known(below);
            if (o == nullptr) {
                push(below);
            } else if (o->ok) {
                memo_[f.t] = Outcome{true, k, {}};
                stack.pop_back();
            } else {
                if (!f.haveGap) {
                    f.firstGap = o->gap;
                    f.haveGap = true;
                }
                ++f.next;
            }
        }
        return memo_[t].ok;
    }

    // Why nothing usable ends at t within the window.
    TotalGap gapAt(std::int64_t t) const {
        TotalGap gap;
        const auto [first, last] = index_.endingAt(t);
        for (std::size_t k = first; k < last; ++k) {
            const TotalStep &s = index_.step(k);
            if (!s.usable && s.periodMinutes > 0 && t - s.periodMinutes >= start_) {
                gap.kind = TotalGapKind::kUnusable;
                gap.fromMinutes = t - s.periodMinutes;
                gap.toMinutes = t;
                gap.periodMinutes = s.periodMinutes;
                return gap;
            }
        }
        for (std::size_t k = first; k < last; ++k) {
            const TotalStep &s = index_.step(k);
            if (s.periodMinutes > 0) {
                gap.kind = TotalGapKind::kTooCoarse;
                gap.fromMinutes = start_;
                gap.toMinutes = t;
                gap.periodMinutes = s.periodMinutes;
                return gap;
            }
        }
        gap.kind = TotalGapKind::kNoValue;
        gap.toMinutes = t;
        std::int64_t before = 0;
        gap.fromMinutes = index_.latestEndBefore(t, &before) && before > start_ ? before : start_;
        return gap;
    }

    const StepIndex &index_;
    std::int64_t start_;
    std::map<std::int64_t, Outcome> memo_;
};

TotalWindow planWindow(const StepIndex &index, std::int64_t start, std::int64_t end) {
    TotalWindow w;
    w.startMinutes = start;
    w.endMinutes = end;
    Tiler tiler(index, start);
    w.tiled = tiler.tile(end, &w.steps, &w.gap);
    if (!w.tiled) w.steps.clear();
    return w;
}

}  // namespace

bool totalParseLength(std::string_view text, bool allowDay, TotalLength *windowLength, const char **message) {
    if (text == "day") {
        if (!allowDay) {
            *message = msg::kDayNotSliding;
            return false;
        }
        *windowLength = TotalLength{24, true};
        return true;
    }
    std::int32_t hours = 0;
    const char *end = text.data() + text.size();
    const bool digits =
        text.size() >= 2 && text.size() <= 5 && text.back() == 'h' && text[0] >= '1' && text[0] <= '9';
    const auto parsed = digits ? std::from_chars(text.data(), end - 1, hours) : std::from_chars_result{};
    if (!digits || parsed.ptr != end - 1 || hours < 1 || hours > kMaxHours ||
        (24 % hours != 0 && hours % 24 != 0)) {
        *message = allowDay ? msg::kNotAWindow : msg::kNotASlidingWindow;
        return false;
    }
    *windowLength = TotalLength{hours, false};
    return true;
}

std::vector<TotalWindow> totalFixedWindows(const TotalLength &windowLength, std::int32_t offsetMinutes,
                                           const std::vector<TotalStep> &steps) {
    std::vector<TotalWindow> windows;
    if (steps.empty() || windowLength.hours <= 0) return windows;
    const std::int64_t length = std::int64_t{windowLength.hours} * 60;
    // The windows' grid: multiples of the length from a local midnight (for
    // windows of several days, that of the day the first value ends on, a
    // value ending at midnight closing the day before).
    std::int64_t firstEnd = steps[0].endMinutes;
    for (const TotalStep &s : steps) firstEnd = std::min(firstEnd, s.endMinutes);
    const std::int64_t anchor =
        length <= kMinutesPerDay
            ? -std::int64_t{offsetMinutes}
            : floorDiv(firstEnd - 1 + offsetMinutes, kMinutesPerDay) * kMinutesPerDay - offsetMinutes;
    // Each window that a value ends in.
    std::vector<std::int64_t> ends;
    ends.reserve(steps.size());
    for (const TotalStep &s : steps)
        ends.push_back(anchor - floorDiv(anchor - s.endMinutes, length) * length);
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    const StepIndex index(steps);
    windows.reserve(ends.size());
    for (const std::int64_t end : ends) windows.push_back(planWindow(index, end - length, end));
    return windows;
}

std::vector<TotalWindow> totalSlidingWindows(std::int32_t hours, const std::vector<TotalStep> &steps) {
    std::vector<std::int64_t> ends;
    ends.reserve(steps.size());
    for (const TotalStep &s : steps) ends.push_back(s.endMinutes);
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    const StepIndex index(steps);
    const std::int64_t length = std::int64_t{hours} * 60;
    std::vector<TotalWindow> windows;
    windows.reserve(ends.size());
    for (const std::int64_t end : ends) windows.push_back(planWindow(index, end - length, end));
    return windows;
}

bool totalWeight(QuantityUnit unit, std::int32_t periodMinutes, double *weight) {
    switch (unit) {
        case QuantityUnit::kMillimetres:
            *weight = 1.0;
            return true;
        case QuantityUnit::kMillimetresPerHour:
            if (periodMinutes <= 0) return false;
            *weight = periodMinutes / 60.0;
            return true;
        case QuantityUnit::kRawLevel:
            break;
    }
    return false;
}

bool totalCheckInput(std::string_view name, const InputResolution &resolution, const DeclarationNames &names,
                     std::string *message) {
    const std::string file(name);
    if (resolution.quantity.unit == QuantityUnit::kRawLevel) {
        *message = file + msg::kTotalNeedsUnit + names.unit + msg::kTotalNeedsUnitExample;
        return false;
    }
    if (resolution.periodMinutes <= 0) {
        *message = file + msg::kTotalNeedsPeriod + names.period + msg::kTotalNeedsPeriodExample;
        return false;
    }
    if (!resolution.zone.known) {
        *message = file + msg::kTotalNeedsZone + names.zone + msg::kTotalNeedsZoneExample;
        return false;
    }
    return true;
}

std::string totalGapText(const TotalGap &gap, std::int32_t offsetMinutes) {
    const std::string from = localText(gap.fromMinutes, offsetMinutes, false);
    const std::string to = localText(gap.toMinutes, offsetMinutes, false);
    switch (gap.kind) {
        case TotalGapKind::kNone:
            break;
        case TotalGapKind::kNoValue:
            return std::string(msg::kGapNoValue) + " " + from + " " + msg::kGapTo + " " + to;
        case TotalGapKind::kUnusable:
            return std::string(msg::kGapUnusable) + " " + from + " " + msg::kGapTo + " " + to + " " +
                   msg::kGapUnusableAfter;
        case TotalGapKind::kTooCoarse:
            return std::string(msg::kGapCoarse) + " " + to + " " + msg::kGapCoarseCover + " " +
                   std::to_string(gap.periodMinutes) + " " + msg::kGapCoarseAfter + " " + from;
    }
    return {};
}

std::string totalEndLabel(std::int64_t endMinutes, const TotalLength &windowLength,
                          std::int32_t offsetMinutes) {
    if (!windowLength.day) return localText(endMinutes, offsetMinutes, true);
    char text[32];
    const char *out = dateText(text, floorDiv(endMinutes + offsetMinutes - 1, kMinutesPerDay));
    return std::string(text, static_cast<std::size_t>(out - text));
}
