#include "SeriesTotals.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "TextFormat.h"

namespace tool {

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// What a value of a part adds to a total in mm: level value * scale +
// offset, times the part's weight (Totals.h).
struct StepRule {
    double scale = 1.0, offset = 0.0;
    int decimals = 1;
};

StepRule ruleOf(const TotalsPart &part) {
    double weight = 0.0;
    totalWeight(part.quantity.unit, part.periodMinutes, &weight);
    StepRule rule;
    rule.scale = part.quantity.scale * weight;
    rule.offset = part.quantity.offset * weight;
    rule.decimals = decimalsOfScale(rule.scale);
    return rule;
}

// One window's totals: each point's, then each box's mean total and the
// count of its cells missing in any step. NaN where missing.
struct WindowTotals {
    std::vector<double> points;
    std::vector<double> boxMeans;
    std::vector<std::int64_t> boxMissing;
    std::vector<bool> boxMade;  // false: the steps' boxes do not hold the same cells
    int decimals = 1;
};

WindowTotals windowTotals(const TotalWindow &w, const std::vector<TotalsPart> &parts,
                          const std::vector<StepRule> &rules, std::size_t pointCount, std::size_t boxCount) {
    WindowTotals t;
    t.points.assign(pointCount, 0.0);
    t.boxMeans.assign(boxCount, kMissing);
    t.boxMissing.assign(boxCount, 0);
    t.boxMade.assign(boxCount, true);
    for (const std::size_t s : w.steps) t.decimals = std::max(t.decimals, rules[s].decimals);
    for (std::size_t p = 0; p < pointCount; ++p) {
        double sum = 0.0;
        for (const std::size_t s : w.steps) {
            const std::int16_t cell = parts[s].points[p];
            sum += cell < 0 ? kMissing : cell * rules[s].scale + rules[s].offset;
        }
        t.points[p] = sum;
    }
    for (std::size_t b = 0; b < boxCount; ++b) {
        const std::size_t cells = w.steps.empty() ? 0 : parts[w.steps.front()].boxes[b].size();
        std::vector<double> sums(cells, 0.0);
        for (const std::size_t s : w.steps) {
            const std::vector<std::int16_t> &box = parts[s].boxes[b];
            if (box.size() != cells) {
                t.boxMade[b] = false;
                break;
            }
            for (std::size_t c = 0; c < cells; ++c)
                sums[c] += box[c] < 0 ? kMissing : box[c] * rules[s].scale + rules[s].offset;
        }
        if (!t.boxMade[b]) continue;
        double sum = 0.0;
        std::int64_t counted = 0;
        for (const double v : sums) {
            if (std::isnan(v)) {
                ++t.boxMissing[b];
            } else {
                sum += v;
                ++counted;
            }
        }
        if (counted > 0) t.boxMeans[b] = sum / static_cast<double>(counted);
    }
    return t;
}

void appendTotal(std::string &line, double value, int decimals, const std::string &missing) {
    line += ',';
    if (std::isnan(value)) {
        line += missing;
    } else {
        appendFixedDecimals(line, value, decimals);
    }
}

std::string windowNote(const TotalsRequest &request, const TotalWindow &w) {
    return "series: the " + std::to_string(request.windowLength.hours) + "-hour window ending " +
           totalEndLabel(w.endMinutes, TotalLength{request.windowLength.hours, false},
                         request.dayOffsetMinutes) +
           " is left blank: " + totalGapText(w.gap, request.dayOffsetMinutes);
}

std::string boxNote(const TotalsRequest &request, const TotalWindow &w, std::size_t b) {
    return "series: box " + request.boxNames[b] + " holds other cells in the grids of the window ending " +
           totalEndLabel(w.endMinutes, TotalLength{request.windowLength.hours, false},
                         request.dayOffsetMinutes) +
           "; its total is left blank";
}

}  // namespace

TotalsOutput totalsText(const TotalsRequest &request, const std::vector<TotalsPart> &parts) {
    std::vector<TotalStep> steps;
    std::vector<StepRule> rules;
    for (const TotalsPart &p : parts) {
        steps.push_back({p.endMinutes, p.periodMinutes, p.usable});
        rules.push_back(ruleOf(p));
    }
    const std::size_t pointCount = request.pointNames.size(), boxCount = request.boxNames.size();
    TotalsOutput out;
    if (!request.maximum) {
        out.text = "time";
        for (const std::string &name : request.pointNames) out.text += "," + csvField(name + " [mm]");
        for (const std::string &name : request.boxNames)
            out.text += "," + csvField(name + " mean [mm]") + "," + csvField(name + " missing");
        out.text += "\n";
        for (const TotalWindow &w :
             totalFixedWindows(request.windowLength, request.dayOffsetMinutes, steps)) {
            std::string line = totalEndLabel(w.endMinutes, request.windowLength, request.dayOffsetMinutes);
            if (!w.tiled) {
                out.notes.push_back(windowNote(request, w));
                for (std::size_t k = 0; k < pointCount + 2 * boxCount; ++k) line += "," + request.missing;
            } else {
                const WindowTotals t = windowTotals(w, parts, rules, pointCount, boxCount);
                for (const double v : t.points) appendTotal(line, v, t.decimals, request.missing);
                for (std::size_t b = 0; b < boxCount; ++b) {
                    if (!t.boxMade[b]) {
                        out.notes.push_back(boxNote(request, w, b));
                        line += "," + request.missing + "," + request.missing;
                        continue;
                    }
                    appendTotal(line, t.boxMeans[b], std::max(3, t.decimals), request.missing);
                    line += ',';
                    appendInt(line, t.boxMissing[b]);
                }
            }
            out.text += line + "\n";
        }
        return out;
    }

    // The greatest total of each point and box over the sliding windows
    // that tile, the earliest where two are equal; windows that do not tile
    // are counted in one note.
    const std::size_t items = pointCount + boxCount;
    std::vector<double> best(items, kMissing);
    std::vector<std::int64_t> bestEnd(items, 0);
    std::vector<int> decimals(items, 1);
    std::size_t untiled = 0;
    std::string firstUntiled;
    for (const TotalWindow &w : totalSlidingWindows(request.windowLength.hours, steps)) {
        if (!w.tiled) {
            if (untiled++ == 0) firstUntiled = windowNote(request, w);
            continue;
        }
        const WindowTotals t = windowTotals(w, parts, rules, pointCount, boxCount);
        for (std::size_t k = 0; k < items; ++k) {
            const double v = k < pointCount ? t.points[k] : t.boxMeans[k - pointCount];
            if (std::isnan(v) || (!std::isnan(best[k]) && !(v > best[k]))) continue;
            best[k] = v;
            bestEnd[k] = w.endMinutes;
            decimals[k] = k < pointCount ? t.decimals : std::max(3, t.decimals);
        }
    }
    if (untiled > 0) {
        out.notes.push_back(firstUntiled);
        if (untiled > 1)
            out.notes.push_back("series: " + std::to_string(untiled - 1) + " more " +
                                std::to_string(request.windowLength.hours) +
                                "-hour windows cannot be made from the values and are not counted");
    }
    out.text = "name,max_total [mm],end_time\n";
    for (std::size_t k = 0; k < items; ++k) {
        std::string line =
            csvField(k < pointCount ? request.pointNames[k] : request.boxNames[k - pointCount]);
        appendTotal(line, best[k], decimals[k], request.missing);
        line += ',';
        if (!std::isnan(best[k]))
            line += totalEndLabel(bestEnd[k], request.windowLength, request.dayOffsetMinutes);
        out.text += line + "\n";
    }
    return out;
}

}  // namespace tool
