#include "Zonal.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
    return index;
}

ZoneAccumulator::ZoneAccumulator(const ZoneIndex &index) : index_(index), sums_(index.areaCount) {}

void ZoneAccumulator::start(const double *values) {
    values_ = values;
    row_ = 0;
    column_ = 0;
    active_ = index_.ny > 0 && index_.rowStart[0] != index_.rowStart[1];
    std::fill(sums_.begin(), sums_.end(), ZoneSums{});
}

void ZoneAccumulator::segment(std::int32_t row, std::int32_t column, std::int32_t length, double value) {
    const std::size_t end = index_.rowStart[static_cast<std::size_t>(row) + 1];
    const bool missing = std::isnan(value);
    for (std::size_t s = index_.rowStart[static_cast<std::size_t>(row)]; s < end; ++s) {
        const ZoneIndex::Span &span = index_.spans[s];
        const std::int32_t lo = std::max(column, span.firstColumn) - span.firstColumn;
        const std::int32_t hi = std::min(column + length, span.firstColumn + span.columns) - span.firstColumn;
        if (lo >= hi) continue;
        const double *p = index_.prefixes.data() + span.prefix;
        const double w = p[hi] - p[lo];
        if (w <= 0) continue;
        ZoneSums &z = sums_[span.area];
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
            z.maxRow = row;
            z.maxColumn = span.firstColumn + static_cast<std::int32_t>(first - p) - 1;
        }
    }
}

void ZoneAccumulator::runs(void *context, const std::uint8_t *levelIndexes, const std::uint16_t *lengths,
                           std::size_t count) {
    auto *self = static_cast<ZoneAccumulator *>(context);
    const ZoneIndex &index = self->index_;
    const std::int32_t nx = index.nx, ny = index.ny;
    if (nx <= 0) return;
    // Where the next run begins, and whether an area touches that row:
    // most runs lie in rows no area touches and cost an addition.
    std::int32_t row = self->row_, column = self->column_;
    bool active = self->active_;
    for (std::size_t k = 0; k < count && row < ny; ++k) {
        std::int32_t length = lengths[k];
        while (length > 0 && row < ny) {
            const std::int32_t left = nx - column;
            if (length < left) {
                if (active) self->segment(row, column, length, self->values_[levelIndexes[k]]);
                column += length;
                break;
            }
            if (active) self->segment(row, column, left, self->values_[levelIndexes[k]]);
            length -= left;
            column = 0;
            ++row;
            active = row < ny && index.rowStart[static_cast<std::size_t>(row)] !=
                                     index.rowStart[static_cast<std::size_t>(row) + 1];
        }
    }
    self->row_ = row;
    self->column_ = column;
    self->active_ = active;
}

int zoneSumsOfPart(ReaderFile *file, std::int32_t index, const ZoneIndex &zones, const Quantity &quantity,
                   std::vector<ZoneSums> *sums) {
    const ReaderPart &part = readerPart(file, index);
    double values[256];
    for (int k = 0; k < 256; ++k) {
        const std::int16_t level = k < part.nLevels ? part.levels[k] : kReaderMissing;
        values[k] =
            level < 0 ? std::numeric_limits<double>::quiet_NaN() : level * quantity.scale + quantity.offset;
    }
    ZoneAccumulator accumulator(zones);
    accumulator.start(values);
    const int code = readerDecodeRuns(file, index, ZoneAccumulator::runs, &accumulator);
    if (code == 0) {
        *sums = accumulator.sums();
    } else {
        sums->clear();
    }
    return code;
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
