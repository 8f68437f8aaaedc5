#include "Zonal.h"

#include <algorithm>
#include <cmath>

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
    position_ = 0;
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
    const std::int64_t nx = self->index_.nx, cells = nx * self->index_.ny;
    if (nx <= 0) return;
    for (std::size_t k = 0; k < count; ++k) {
        std::int64_t left = lengths[k];
        const double value = self->values_[levelIndexes[k]];
        while (left > 0 && self->position_ < cells) {
            const std::int64_t row = self->position_ / nx, column = self->position_ % nx;
            const std::int64_t take = std::min(left, nx - column);
            if (self->index_.rowStart[static_cast<std::size_t>(row)] !=
                self->index_.rowStart[static_cast<std::size_t>(row) + 1])
                self->segment(static_cast<std::int32_t>(row), static_cast<std::int32_t>(column),
                              static_cast<std::int32_t>(take), value);
            self->position_ += take;
            left -= take;
        }
    }
}
