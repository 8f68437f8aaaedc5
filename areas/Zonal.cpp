#include "Zonal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

ZoneIndex zoneIndexOf(const GridWeights &weights) {
    ZoneIndex index;
    index.nx = weights.grid.grid.nx;
    index.ny = std::max(0, weights.grid.grid.ny);
    index.areaCount = weights.areas.size();
    // Each area's cells are in row order: one span for each of its rows.
    std::vector<std::vector<ZoneIndex::Span>> rows(static_cast<std::size_t>(index.ny));
    for (std::size_t a = 0; a < weights.areas.size(); ++a) {
        const std::vector<AreaCell> &cells = weights.areas[a].cells;
        for (std::size_t k = 0; k < cells.size();) {
            std::size_t end = k;
            while (end < cells.size() && cells[end].row == cells[k].row) ++end;
            const std::int32_t first = cells[k].column, last = cells[end - 1].column;
            ZoneIndex::Span span{static_cast<std::uint32_t>(a), first, last - first + 1,
                                 index.prefixes.size()};
            std::vector<double> row(static_cast<std::size_t>(span.columns), 0.0);
            for (std::size_t c = k; c < end; ++c)
                row[static_cast<std::size_t>(cells[c].column - first)] = cells[c].weightM2;
            double sum = 0;
            index.prefixes.push_back(0);
            for (double w : row) index.prefixes.push_back(sum += w);
            rows[static_cast<std::size_t>(cells[k].row)].push_back(span);
            k = end;
        }
    }
    index.rowStart.push_back(0);
    for (const auto &row : rows) {
        index.spans.insert(index.spans.end(), row.begin(), row.end());
        index.rowStart.push_back(index.spans.size());
    }
    // Each row's spans merged where they overlap or touch.
    for (std::size_t r = 0; r + 1 < index.rowStart.size(); ++r) {
        std::vector<std::uint32_t> order;
        for (std::size_t s = index.rowStart[r]; s < index.rowStart[r + 1]; ++s)
            order.push_back(static_cast<std::uint32_t>(s));
        std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
            return index.spans[x].firstColumn < index.spans[y].firstColumn;
        });
        const std::int64_t rowCell = static_cast<std::int64_t>(r) * index.nx;
        for (std::uint32_t s : order) {
            const ZoneIndex::Span &span = index.spans[s];
            const std::int64_t begin = rowCell + span.firstColumn, end = begin + span.columns;
            if (index.intervals.empty() || index.intervals.back().row != static_cast<std::int32_t>(r) ||
                begin > index.intervals.back().end) {
                index.intervals.push_back({begin, end, static_cast<std::int32_t>(r),
                                           static_cast<std::uint32_t>(index.intervalSpans.size()), 0});
            }
            ZoneIndex::Interval &interval = index.intervals.back();
            interval.end = std::max(interval.end, end);
            index.intervalSpans.push_back(s);
            ++interval.spanCount;
        }
    }
    return index;
}

ZoneAccumulator::ZoneAccumulator(const ZoneIndex &index) : index_(index), sums_(index.areaCount) {}

void ZoneAccumulator::start(const double *values) {
    values_ = values;
    cell_ = 0;
    interval_ = 0;
    std::fill(sums_.begin(), sums_.end(), ZoneSums{});
    if (levels_ != nullptr) levels_->assign(index_.prefixes.size(), 0);
}

// Cells begin to end of one level, within interval, on each of its spans.
void ZoneAccumulator::lay(const ZoneIndex::Interval &interval, std::int64_t begin, std::int64_t end,
                          std::uint8_t level) {
    const double value = values_[level];
    const bool missing = std::isnan(value);
    const std::int64_t rowCell = static_cast<std::int64_t>(interval.row) * index_.nx;
    const auto column = static_cast<std::int32_t>(begin - rowCell);
    const auto stop = static_cast<std::int32_t>(end - rowCell);
    const std::uint32_t *s = index_.intervalSpans.data() + interval.firstSpan;
    for (const std::uint32_t *last = s + interval.spanCount; s != last; ++s) {
        const ZoneIndex::Span &span = index_.spans[*s];
        const std::int32_t lo = std::max(column, span.firstColumn) - span.firstColumn;
        const std::int32_t hi = std::min(stop, span.firstColumn + span.columns) - span.firstColumn;
        if (lo >= hi) continue;
        if (levels_ != nullptr)
            std::fill(levels_->begin() + static_cast<std::ptrdiff_t>(span.prefix) + lo,
                      levels_->begin() + static_cast<std::ptrdiff_t>(span.prefix) + hi, level);
        const double *p = index_.prefixes.data() + span.prefix;
        const double w = p[hi] - p[lo];
        if (w <= 0) continue;
        ZoneSums &z = sums_[span.area];
        if (level == masked_) {
            z.maskedM2 += w;
            continue;
        }
        if (missing) {
            z.missingM2 += w;
            continue;
        }
        z.validM2 += w;
        z.weightedSum += w * value;
        if (!z.hasMax || value > z.max) {
            // The first cell of the segment with a weight: the first sum above p[lo].
            const double *first = std::upper_bound(p + lo + 1, p + hi + 1, p[lo]);
            z.hasMax = true;
            z.max = value;
            z.maxRow = interval.row;
            z.maxColumn = span.firstColumn + static_cast<std::int32_t>(first - p) - 1;
        }
    }
}

void ZoneAccumulator::runs(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
                           std::size_t count) {
    auto *self = static_cast<ZoneAccumulator *>(context);
    const std::vector<ZoneIndex::Interval> &intervals = self->index_.intervals;
    const std::size_t n = intervals.size();
    std::int64_t cell = self->cell_;
    std::size_t at = self->interval_;
    // Most runs end before the next cell an area covers: an addition and a
    // comparison each.
    std::int64_t next = at < n ? intervals[at].begin : INT64_MAX;
    // A batch that ends before it is passed whole: its lengths add up in a
    // few vector instructions.
    std::uint32_t batch = 0;
    for (std::size_t k = 0; k < count; ++k) batch += lengths[k];
    if (cell + batch <= next) {
        self->cell_ = cell + batch;
        return;
    }
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t end = cell + lengths[k];
        if (end > next) {
            while (at < n && intervals[at].begin < end) {
                const ZoneIndex::Interval &interval = intervals[at];
                const std::int64_t from = std::max(cell, interval.begin), to = std::min(end, interval.end);
                if (from < to) self->lay(interval, from, to, levelIndexes[k]);
                if (interval.end > end) break;
                ++at;
            }
            next = at < n ? intervals[at].begin : INT64_MAX;
        }
        cell = end;
    }
    self->cell_ = cell;
    self->interval_ = at;
}

void zoneLevelValues(const ReaderPart &part, const Quantity &quantity, double *values) {
    for (int k = 0; k < 256; ++k) {
        const std::int16_t level = k < part.nLevels ? part.levels[k] : kReaderMissing;
        values[k] =
            level < 0 ? std::numeric_limits<double>::quiet_NaN() : level * quantity.scale + quantity.offset;
    }
}

int zoneSumsAndLevelsOfPart(ReaderFile *file, std::int32_t index, const ZoneIndex &zones,
                            const Quantity &quantity, std::vector<ZoneSums> *sums,
                            std::vector<std::uint8_t> *levels) {
    double values[256];
    zoneLevelValues(readerPart(file, index), quantity, values);
    ZoneAccumulator accumulator(zones);
    accumulator.keepLevels(levels);
    accumulator.start(values);
    const int code = readerDecodeRuns(file, index, ZoneAccumulator::runs, &accumulator);
    if (code == 0) {
        *sums = accumulator.sums();
    } else {
        sums->clear();
        if (levels != nullptr) levels->clear();
    }
    return code;
}

std::vector<ZoneSums> zoneTotalSums(const ZoneIndex &zones, const std::vector<ZoneTotalStep> &steps) {
    std::vector<ZoneSums> sums(zones.areaCount);
    // Spans in row order; a row holds one span of an area at most.
    for (std::size_t r = 0; r + 1 < zones.rowStart.size(); ++r)
        for (std::size_t s = zones.rowStart[r]; s < zones.rowStart[r + 1]; ++s) {
            const ZoneIndex::Span &span = zones.spans[s];
            ZoneSums &z = sums[span.area];
            const double *p = zones.prefixes.data() + span.prefix;
            for (std::int32_t c = 0; c < span.columns; ++c) {
                const double w = p[c + 1] - p[c];
                if (!(w > 0)) continue;
                const std::size_t at = span.prefix + static_cast<std::size_t>(c);
                double total = 0;
                for (const ZoneTotalStep &step : steps) total += step.weight * step.values[step.levels[at]];
                if (std::isnan(total)) {
                    z.missingM2 += w;
                    continue;
                }
                z.validM2 += w;
                z.weightedSum += w * total;
                if (!z.hasMax || total > z.max) {
                    z.hasMax = true;
                    z.max = total;
                    z.maxRow = static_cast<std::int32_t>(r);
                    z.maxColumn = span.firstColumn + c;
                }
            }
        }
    return sums;
}

int zoneSumsOfPart(ReaderFile *file, std::int32_t index, const ZoneIndex &zones, const Quantity &quantity,
                   std::vector<ZoneSums> *sums) {
    return zoneSumsAndLevelsOfPart(file, index, zones, quantity, sums, nullptr);
}

ZoneStat zoneStatOf(const AreaWeights &area, const ZoneSums *sums, const Quantity &quantity,
                    std::int32_t periodMinutes, double minValid) {
    ZoneStat s;
    if (!(area.totalM2 > 0)) return s;
    if (sums == nullptr) {
        s.maskedFraction = area.insideM2 / area.totalM2;
        return s;
    }
    s.validM2 = sums->validM2;
    s.validFraction = sums->validM2 / area.totalM2;
    s.missingFraction = sums->missingM2 / area.totalM2;
    if (sums->maskedM2 > 0) s.maskedFraction = sums->maskedM2 / area.totalM2;
    if (!(sums->validM2 > 0) || s.validFraction < minValid) return s;
    s.blank = false;
    s.mean = sums->weightedSum / sums->validM2;
    s.max = sums->max;
    s.maxRow = sums->maxRow;
    s.maxColumn = sums->maxColumn;
    // mm over m2 is a thousandth of m3; a rate over its period.
    if (quantity.unit == QuantityUnit::kMillimetres) {
        s.hasVolume = true;
        s.volumeM3 = sums->weightedSum / 1000;
    } else if (quantity.unit == QuantityUnit::kMillimetresPerHour && periodMinutes > 0) {
        s.hasVolume = true;
        s.volumeM3 = sums->weightedSum / 1000 * periodMinutes / 60.0;
    }
    return s;
}

namespace {

// The cells of window that damaged tiles cover and no sound tile does.
std::vector<bool> maskedCells(ReaderFile *file, const ReaderStep &step, const ReaderWindow &window,
                              const ZoneStepDamage &damaged) {
    std::vector<bool> masked(
        static_cast<std::size_t>(window.rowCount) * static_cast<std::size_t>(window.colCount), false);
    auto mark = [&](std::int32_t part, bool value) {
        const ReaderWindow w = readerPartWindow(file, part);
        const std::int32_t r0 = std::max(w.rowBegin, window.rowBegin);
        const std::int32_t r1 = std::min(w.rowBegin + w.rowCount, window.rowBegin + window.rowCount);
        const std::int32_t c0 = std::max(w.colBegin, window.colBegin);
        const std::int32_t c1 = std::min(w.colBegin + w.colCount, window.colBegin + window.colCount);
        for (std::int32_t r = r0; r < r1; ++r)
            for (std::int32_t c = c0; c < c1; ++c)
                masked[static_cast<std::size_t>(r - window.rowBegin) *
                           static_cast<std::size_t>(window.colCount) +
                       static_cast<std::size_t>(c - window.colBegin)] = value;
    };
    auto isDamaged = [&](std::int32_t part) {
        return std::find(damaged.parts.begin(), damaged.parts.end(), part) != damaged.parts.end();
    };
    for (std::int32_t k = 0; k < step.partCount; ++k)
        if (isDamaged(step.parts[k])) mark(step.parts[k], true);
    for (std::int32_t k = 0; k < step.partCount; ++k)
        if (!isDamaged(step.parts[k])) mark(step.parts[k], false);
    return masked;
}

}  // namespace

int zoneSumsOfStep(ReaderFile *file, std::int32_t grid, std::int32_t step, const ZoneIndex &zones,
                   const Quantity &quantity, ZoneDamage damage, std::vector<ZoneSums> *sums,
                   ZoneStepDamage *damaged, std::vector<std::uint8_t> *levels, std::vector<double> *values) {
    damaged->parts.clear();
    damaged->codes.clear();
    sums->clear();
    if (levels != nullptr) levels->clear();
    const ReaderStep &s = readerStep(file, grid, step);
    // The smallest window that holds every area's cells.
    ReaderWindow window;
    if (!zones.intervals.empty()) {
        std::int32_t c0 = zones.nx, c1 = 0;
        for (const ZoneIndex::Span &span : zones.spans) {
            c0 = std::min(c0, span.firstColumn);
            c1 = std::max(c1, span.firstColumn + span.columns);
        }
        window.rowBegin = zones.intervals.front().row;
        window.rowCount = zones.intervals.back().row + 1 - window.rowBegin;
        window.colBegin = c0;
        window.colCount = c1 - c0;
    }
    std::vector<std::int16_t> cells(static_cast<std::size_t>(window.rowCount) *
                                    static_cast<std::size_t>(window.colCount));
    const auto room = static_cast<std::size_t>(std::max(0, s.partCount));
    std::vector<std::int32_t> damagedParts(room);
    std::vector<int> codes(room);
    ReaderStepDamage how;
    how.mask = damage != ZoneDamage::kFail;
    how.damaged = damagedParts.data();
    how.codes = codes.data();
    int code = 0;
    if (window.rowCount > 0 && window.colCount > 0)
        code = readerDecodeStepWindow(file, grid, step, window, cells.data(), window.colCount, &how);
    const auto found = static_cast<std::size_t>(std::min<std::int32_t>(how.damagedCount, s.partCount));
    damaged->parts.assign(damagedParts.begin(), damagedParts.begin() + static_cast<std::ptrdiff_t>(found));
    damaged->codes.assign(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(found));
    if (code != 0) return code;

    std::vector<bool> masked;
    if (damage == ZoneDamage::kMask && !damaged->parts.empty())
        masked = maskedCells(file, s, window, *damaged);
    // The level values the mosaic holds, each given an index of its own; the
    // first index stands for missing cells (and cells outside the window),
    // the last for masked ones.
    std::vector<double> table(256, std::numeric_limits<double>::quiet_NaN());
    std::vector<std::int16_t> seen;  // seen[k - 1]: the level value of index k
    constexpr int kMaskedIndex = 255;
    std::vector<std::uint8_t> indexOf(65536, 0);
    std::vector<bool> has(65536, false);
    for (std::int16_t v : cells) {
        if (v == kReaderMissing) continue;
        const auto u = static_cast<std::uint16_t>(v);
        if (has[u]) continue;
        if (seen.size() + 1 >= static_cast<std::size_t>(kMaskedIndex)) return kZoneTooManyLevels;
        has[u] = true;
        seen.push_back(v);
        indexOf[u] = static_cast<std::uint8_t>(seen.size());
        table[seen.size()] =
            v < 0 ? std::numeric_limits<double>::quiet_NaN() : v * quantity.scale + quantity.offset;
    }
    ZoneAccumulator accumulator(zones);
    accumulator.keepLevels(levels);
    accumulator.maskLevel(masked.empty() ? -1 : kMaskedIndex);
    accumulator.start(table.data());
    std::vector<std::uint8_t> runLevels;
    std::vector<std::uint16_t> runLengths;
    constexpr std::size_t kBatch = 4096;
    auto flush = [&] {
        if (runLevels.empty()) return;
        ZoneAccumulator::runs(&accumulator, runLevels.data(), runLengths.data(), runLevels.size());
        runLevels.clear();
        runLengths.clear();
    };
    auto put = [&](std::uint8_t level, std::int64_t length) {
        while (length > 0) {
            if (!runLevels.empty() && runLevels.back() == level && runLengths.back() < 65535) {
                const std::int64_t more = std::min<std::int64_t>(length, 65535 - runLengths.back());
                runLengths.back() = static_cast<std::uint16_t>(runLengths.back() + more);
                length -= more;
                continue;
            }
            if (runLevels.size() == kBatch) flush();
            const std::int64_t part = std::min<std::int64_t>(length, 65535);
            runLevels.push_back(level);
            runLengths.push_back(static_cast<std::uint16_t>(part));
            length -= part;
        }
    };
    const std::int64_t nx = zones.nx;
    std::int64_t at = 0;  // the next cell of the grid, row * nx + column
    for (std::int32_t r = 0; r < window.rowCount; ++r) {
        const std::int64_t rowCell = (window.rowBegin + r) * nx + window.colBegin;
        put(0, rowCell - at);
        const std::size_t base = static_cast<std::size_t>(r) * static_cast<std::size_t>(window.colCount);
        for (std::int32_t c = 0; c < window.colCount; ++c) {
            const std::size_t k = base + static_cast<std::size_t>(c);
            const std::int16_t v = cells[k];
            const std::uint8_t level = !masked.empty() && masked[k] ? static_cast<std::uint8_t>(kMaskedIndex)
                                       : v == kReaderMissing        ? std::uint8_t{0}
                                                                    : indexOf[static_cast<std::uint16_t>(v)];
            put(level, 1);
        }
        at = rowCell + window.colCount;
    }
    flush();
    *sums = accumulator.sums();
    if (sums->empty()) sums->resize(zones.areaCount);
    if (values != nullptr) *values = table;
    return 0;
}

bool zoneStepsOfFile(const ReaderFile *file, std::int32_t onlyGrid, std::vector<ZoneFileStep> *steps,
                     std::int32_t *clashPart, std::int32_t clashGrids[2]) {
    steps->clear();
    using Key =
        std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, bool>;
    std::map<Key, std::int32_t> gridAt;  // a known time and the first grid that holds it
    for (std::int32_t g = 0; g < readerGridCount(file); ++g) {
        if (onlyGrid >= 0 && g != onlyGrid) continue;
        for (std::int32_t s = 0; s < readerStepCount(file, g); ++s) {
            const std::int32_t i = readerStep(file, g, s).firstPart;
            if (readerPartTimeKnown(file, i)) {
                const ReaderTime &t = readerPart(file, i).time;
                const auto [at, fresh] =
                    gridAt.emplace(Key{t.year, t.month, t.day, t.hour, t.minute, t.second, t.utc}, g);
                if (!fresh && at->second != g) {
                    *clashPart = i;
                    clashGrids[0] = at->second;
                    clashGrids[1] = g;
                    return false;
                }
            }
            steps->push_back({g, s, i});
        }
        for (std::int32_t i = 0; i < readerPartCount(file); ++i)
            if (readerPartGridIndex(file, i) == g && readerPartStepIndex(file, i) < 0)
                steps->push_back({g, -1, i});
    }
    return true;
}
