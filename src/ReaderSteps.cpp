// Grids and steps of a file, and the step decodes over them: tiles decoded
// one by one through the part decodes, checked against the earlier tiles
// they overlap, and laid into the caller's cells.
#include "ReaderSteps.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "Messages.h"
#include "RapFile.h"

namespace {

// 1/16 arc-second in micro-degrees is 1e6 / 57,600 = 625 / 36.
constexpr std::int64_t kUnitNumerator = 625, kUnitDenominator = 36;

std::int64_t roundDiv(std::int64_t a, std::int64_t b) {
    // b > 0; halves away from zero.
    return a >= 0 ? (2 * a + b) / (2 * b) : -((-2 * a + b) / (2 * b));
}

}  // namespace

bool latticeUnitsOfSpacing(std::int32_t stored, std::int64_t *units) {
    if (stored <= 0) return false;
    const std::int64_t u = roundDiv(std::int64_t{stored} * kUnitDenominator, kUnitNumerator);
    if (u <= 0 || roundDiv(u * kUnitNumerator, kUnitDenominator) != stored) return false;
    *units = u;
    return true;
}

bool latticeCells(std::int64_t offset, std::int32_t stored, std::int64_t *cells) {
    if (stored <= 0) return offset == 0 && (*cells = 0, true);
    std::int64_t units = 0;
    if (latticeUnitsOfSpacing(stored, &units)) {
        const std::int64_t step = units * kUnitNumerator;  // in 1/36 micro-degrees
        const std::int64_t k = roundDiv(offset * kUnitDenominator, step);
        const std::int64_t miss = offset * kUnitDenominator - k * step;
        if (miss < -kUnitDenominator || miss > kUnitDenominator) return false;
        *cells = k;
        return true;
    }
    const std::int64_t k = roundDiv(offset, stored);
    const std::int64_t miss = offset - k * stored;
    if (miss < -1 || miss > 1) return false;
    *cells = k;
    return true;
}

namespace {

// A centre `cells` spacings from `origin`, rounded to micro-degrees.
std::int64_t latticeCentre(std::int64_t origin, std::int64_t cells, std::int32_t stored) {
    std::int64_t units = 0;
    if (latticeUnitsOfSpacing(stored, &units))
        return origin + roundDiv(cells * units * kUnitNumerator, kUnitDenominator);
    return origin + cells * stored;
}

// What parts of one step share, as bytes: the grid, the discipline, the
// surfaces, the parameter, the template, the quantity, the decimal scale,
// the reference and valid times, the forecast minutes, the interval and
// the attribute.
std::string stepKey(const StepPartFacts &f, std::int32_t grid) {
    const ReaderPart &p = *f.part;
    std::string key;
    auto add = [&key](std::int64_t v) { key.append(reinterpret_cast<const char *>(&v), sizeof v); };
    auto addTime = [&add](const ReaderTime &t) {
        for (std::int32_t v : {t.year, t.month, t.day, t.hour, t.minute, t.second}) add(v);
        add(t.utc ? 1 : 0);
    };
    add(grid);
    add(f.discipline);
    key.append(reinterpret_cast<const char *>(f.surfaces), sizeof f.surfaces);
    for (std::int64_t v :
         {std::int64_t{p.parameterCategory}, std::int64_t{p.parameterNumber}, std::int64_t{p.productTemplate},
          static_cast<std::int64_t>(p.quantity), std::int64_t{p.decimalScale},
          std::int64_t{p.forecastMinutes}, std::int64_t{p.periodMinutes}, std::int64_t{p.partAttribute}})
        add(v);
    addTime(p.reference);
    addTime(p.time);
    return key;
}

// A grid being gathered: the lattice of its first part, and the extent so
// far in cells from that part's first centre.
struct Gathering {
    ReaderGrid origin;  // the first part's grid
    std::int64_t rowMin = 0, rowEnd = 0, colMin = 0, colEnd = 0;
    std::int64_t northLat = 0, westLon = 0;  // stored centres of the first row and column
    std::int32_t first = -1;                 // the first part
};

bool onLattice(const Gathering &g, const ReaderGrid &grid, std::int64_t *row, std::int64_t *col) {
    if (grid.dLat != g.origin.dLat || grid.dLon != g.origin.dLon) return false;
    return latticeCells(std::int64_t{g.origin.lat0} - grid.lat0, grid.dLat, row) &&
           latticeCells(std::int64_t{grid.lon0} - g.origin.lon0, grid.dLon, col);
}

// Where an origin sits within a spacing of its axis (its phase), in buckets
// wide enough that two origins of one lattice lie in one bucket or in
// neighbouring ones: in 1/36 micro-degree for a spacing of whole 1/16
// arc-seconds, else in micro-degrees.
struct AxisBuckets {
    std::int64_t bucket, count;
};
AxisBuckets axisBucket(std::int64_t origin, std::int32_t stored) {
    std::int64_t units = 0;
    std::int64_t period = 0, at = 0, width = 0;
    if (latticeUnitsOfSpacing(stored, &units)) {
        period = units * kUnitNumerator;
        at = origin * kUnitDenominator;
        width = 4 * kUnitDenominator;
    } else {
        period = stored > 0 ? stored : 1;
        at = origin;
        width = 4;
    }
    const std::int64_t phase = ((at % period) + period) % period;
    const std::int64_t count = std::max<std::int64_t>(1, period / width);
    return AxisBuckets{std::min(phase / width, count - 1), count};
}

using LatticeKey = std::array<std::int64_t, 4>;  // dLat, dLon, latitude bucket, longitude bucket

}  // namespace

void readerStepsBuild(const std::vector<StepPartFacts> &facts, const std::vector<ReaderGridPlace> &places,
                      ReaderSteps &steps) {
    const std::size_t n = facts.size();
    steps = ReaderSteps{};
    steps.gridOfPart.assign(n, -1);
    steps.stepOfPart.assign(n, -1);
    steps.windowOfPart.assign(n, ReaderWindow{});
    steps.extentKnown.assign(n, false);
    std::vector<Gathering> gathered;
    std::map<LatticeKey, std::vector<std::size_t>>
        lattices;  // grids by spacing and the phases of their origins
    std::size_t lastGrid = 0;
    std::vector<std::int64_t> rowOf(n, 0), colOf(n, 0);
    auto placeable = [&](std::size_t k) {
        return facts[k].gridKnown && facts[k].grid.nx > 0 && facts[k].grid.ny > 0;
    };
    // Sound parts on the lattices they state.
    for (std::size_t k = 0; k < n; ++k) {
        if (!facts[k].sound || !placeable(k)) continue;
        const ReaderGrid &grid = facts[k].grid;
        // The grid of the part before first (tiles come in runs), then the
        // grids whose origins sit near this one's within a spacing.
        std::size_t g = gathered.size();
        if (lastGrid < gathered.size() && onLattice(gathered[lastGrid], grid, &rowOf[k], &colOf[k]))
            g = lastGrid;
        const AxisBuckets lat = axisBucket(grid.lat0, grid.dLat), lon = axisBucket(grid.lon0, grid.dLon);
        for (std::int64_t dy = -1; dy <= 1 && g == gathered.size(); ++dy)
            for (std::int64_t dx = -1; dx <= 1 && g == gathered.size(); ++dx) {
                const LatticeKey key{grid.dLat, grid.dLon, (lat.bucket + dy + lat.count) % lat.count,
                                     (lon.bucket + dx + lon.count) % lon.count};
                const auto found = lattices.find(key);
                if (found == lattices.end()) continue;
                for (std::size_t candidate : found->second)
                    if (onLattice(gathered[candidate], grid, &rowOf[k], &colOf[k])) {
                        g = candidate;
                        break;
                    }
            }
        if (g == gathered.size()) {
            lattices[LatticeKey{grid.dLat, grid.dLon, lat.bucket, lon.bucket}].push_back(g);
            Gathering fresh;
            fresh.origin = grid;
            fresh.rowEnd = grid.ny;
            fresh.colEnd = grid.nx;
            fresh.northLat = grid.lat0;
            fresh.westLon = grid.lon0;
            fresh.first = static_cast<std::int32_t>(k);
            gathered.push_back(fresh);
            rowOf[k] = colOf[k] = 0;
        }
        steps.gridOfPart[k] = static_cast<std::int32_t>(g);
        steps.extentKnown[k] = true;
        lastGrid = g;
    }
    // A part damaged at opening joins the grid of its nearest sound
    // neighbour, placed by its own grid where that lies on the lattice.
    auto nearestSound = [&](std::size_t k) -> std::int64_t {
        for (std::size_t j = k; j-- > 0;)
            if (steps.gridOfPart[j] >= 0 && facts[j].sound) return static_cast<std::int64_t>(j);
        for (std::size_t j = k + 1; j < n; ++j)
            if (steps.gridOfPart[j] >= 0 && facts[j].sound) return static_cast<std::int64_t>(j);
        return -1;
    };
    for (std::size_t k = 0; k < n; ++k) {
        if (steps.gridOfPart[k] >= 0) continue;
        const std::int64_t from = nearestSound(k);
        if (from < 0) {
            // No sound part at all: one grid, of the first part that has one.
            if (gathered.empty()) {
                Gathering fresh;
                for (std::size_t j = 0; j < n; ++j)
                    if (placeable(j) || j + 1 == n) {
                        fresh.origin = facts[j].grid;
                        break;
                    }
                fresh.rowEnd = std::max(fresh.origin.ny, 0);
                fresh.colEnd = std::max(fresh.origin.nx, 0);
                fresh.northLat = fresh.origin.lat0;
                fresh.westLon = fresh.origin.lon0;
                fresh.first = 0;
                gathered.push_back(fresh);
            }
            steps.gridOfPart[k] = 0;
        } else {
            steps.gridOfPart[k] = steps.gridOfPart[static_cast<std::size_t>(from)];
        }
        const Gathering &g = gathered[static_cast<std::size_t>(steps.gridOfPart[k])];
        steps.extentKnown[k] = placeable(k) && onLattice(g, facts[k].grid, &rowOf[k], &colOf[k]);
    }
    // Extents: the union of the parts placed.
    for (std::size_t k = 0; k < n; ++k) {
        if (!steps.extentKnown[k]) continue;
        Gathering &g = gathered[static_cast<std::size_t>(steps.gridOfPart[k])];
        const ReaderGrid &grid = facts[k].grid;
        if (rowOf[k] < g.rowMin) {
            g.rowMin = rowOf[k];
            g.northLat = grid.lat0;
        }
        if (colOf[k] < g.colMin) {
            g.colMin = colOf[k];
            g.westLon = grid.lon0;
        }
        g.rowEnd = std::max(g.rowEnd, rowOf[k] + grid.ny);
        g.colEnd = std::max(g.colEnd, colOf[k] + grid.nx);
    }
    steps.grids.resize(gathered.size());
    for (std::size_t g = 0; g < gathered.size(); ++g) {
        const Gathering &from = gathered[g];
        StepGrid &to = steps.grids[g];
        to.grid = from.origin;
        to.grid.lat0 = static_cast<std::int32_t>(from.northLat);
        to.grid.lon0 = static_cast<std::int32_t>(from.westLon);
        const std::int64_t ny = from.rowEnd - from.rowMin, nx = from.colEnd - from.colMin;
        to.grid.ny = static_cast<std::int32_t>(std::min<std::int64_t>(ny, INT32_MAX));
        to.grid.nx = static_cast<std::int32_t>(std::min<std::int64_t>(nx, INT32_MAX));
        if (from.first >= 0 && static_cast<std::size_t>(from.first) < places.size())
            to.place = places[static_cast<std::size_t>(from.first)];
        // The last point as the part that reaches the last row (column)
        // states it, else worked out on the lattice.
        if (to.place.hasLastPoint) {
            to.place.lat1 = static_cast<std::int32_t>(latticeCentre(to.grid.lat0, -(ny - 1), to.grid.dLat));
            to.place.lon1 = static_cast<std::int32_t>(latticeCentre(to.grid.lon0, nx - 1, to.grid.dLon));
            bool southStated = false, eastStated = false;
            for (std::size_t k = 0; k < n && k < places.size(); ++k) {
                if (!steps.extentKnown[k] || steps.gridOfPart[k] != static_cast<std::int32_t>(g) ||
                    !places[k].hasLastPoint)
                    continue;
                if (!southStated && rowOf[k] + facts[k].grid.ny == from.rowEnd) {
                    to.place.lat1 = places[k].lat1;
                    southStated = true;
                }
                if (!eastStated && colOf[k] + facts[k].grid.nx == from.colEnd) {
                    to.place.lon1 = places[k].lon1;
                    eastStated = true;
                }
            }
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        const Gathering &g = gathered[static_cast<std::size_t>(steps.gridOfPart[k])];
        const ReaderGrid &whole = steps.grids[static_cast<std::size_t>(steps.gridOfPart[k])].grid;
        if (steps.extentKnown[k])
            steps.windowOfPart[k] =
                ReaderWindow{static_cast<std::int32_t>(rowOf[k] - g.rowMin), facts[k].grid.ny,
                             static_cast<std::int32_t>(colOf[k] - g.colMin), facts[k].grid.nx};
        else
            steps.windowOfPart[k] = ReaderWindow{0, whole.ny, 0, whole.nx};
    }
    // Steps: parts of one key in one grid, a repeated extent beginning a new
    // step; parts of unknown time between two tiles of one step join it.
    std::map<std::string, std::int32_t> latest;                    // the latest step of each key
    std::vector<std::set<std::array<std::int32_t, 4>>> extentsOf;  // of the steps so far, every grid's
    std::vector<std::vector<std::size_t>> stepSlot(steps.grids.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (!facts[k].timeKnown) continue;
        const auto g = static_cast<std::size_t>(steps.gridOfPart[k]);
        StepGrid &grid = steps.grids[g];
        const std::string key = stepKey(facts[k], steps.gridOfPart[k]);
        const ReaderWindow &w = steps.windowOfPart[k];
        const std::array<std::int32_t, 4> extent{w.rowBegin, w.rowCount, w.colBegin, w.colCount};
        std::int32_t chosen = -1;
        const auto found = latest.find(key);
        if (found != latest.end()) {
            const std::size_t slot = stepSlot[g][static_cast<std::size_t>(found->second)];
            // A part of unknown extent stands for the whole grid: it begins a
            // new step after a field of the whole grid (or another part of
            // unknown extent), and joins tiles.
            if (extentsOf[slot].count(extent) == 0) chosen = found->second;
        }
        if (chosen < 0) {
            grid.stepParts.emplace_back();
            chosen = static_cast<std::int32_t>(grid.stepParts.size() - 1);
            stepSlot[g].push_back(extentsOf.size());
            extentsOf.emplace_back();
            latest[key] = chosen;
        }
        extentsOf[stepSlot[g][static_cast<std::size_t>(chosen)]].insert(extent);
        grid.stepParts[static_cast<std::size_t>(chosen)].push_back(static_cast<std::int32_t>(k));
        steps.stepOfPart[k] = chosen;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (facts[k].timeKnown) continue;
        std::int64_t before = -1, after = -1;
        for (std::size_t j = k; j-- > 0;)
            if (facts[j].sound) {
                before = static_cast<std::int64_t>(j);
                break;
            }
        for (std::size_t j = k + 1; j < n; ++j)
            if (facts[j].sound) {
                after = static_cast<std::int64_t>(j);
                break;
            }
        if (before < 0 || after < 0) continue;
        const auto b = static_cast<std::size_t>(before), a = static_cast<std::size_t>(after);
        if (steps.gridOfPart[b] != steps.gridOfPart[a] || steps.gridOfPart[b] != steps.gridOfPart[k] ||
            steps.stepOfPart[b] < 0 || steps.stepOfPart[b] != steps.stepOfPart[a])
            continue;
        std::vector<std::int32_t> &parts = steps.grids[static_cast<std::size_t>(steps.gridOfPart[k])]
                                               .stepParts[static_cast<std::size_t>(steps.stepOfPart[b])];
        parts.insert(std::upper_bound(parts.begin(), parts.end(), static_cast<std::int32_t>(k)),
                     static_cast<std::int32_t>(k));
        steps.stepOfPart[k] = steps.stepOfPart[b];
    }
    for (StepGrid &grid : steps.grids) {
        grid.steps.resize(grid.stepParts.size());
        for (std::size_t s = 0; s < grid.stepParts.size(); ++s) {
            const std::vector<std::int32_t> &parts = grid.stepParts[s];
            ReaderStep &step = grid.steps[s];
            step.parts = parts.data();
            step.partCount = static_cast<std::int32_t>(parts.size());
            step.firstPart = parts.front();
            for (std::int32_t p : parts)
                if (facts[static_cast<std::size_t>(p)].sound) {
                    step.firstPart = p;
                    break;
                }
        }
    }
}

// ---------------------------------------------------------------------------
// The seam's calls.

std::int32_t readerGridCount(const ReaderFile *file) {
    return static_cast<std::int32_t>(readerStepsOf(file).grids.size());
}

const ReaderGrid &readerGridOf(const ReaderFile *file, std::int32_t grid) {
    static const ReaderGrid kNoGrid;
    const ReaderSteps &steps = readerStepsOf(file);
    if (grid < 0 || static_cast<std::size_t>(grid) >= steps.grids.size()) return kNoGrid;
    return steps.grids[static_cast<std::size_t>(grid)].grid;
}

const ReaderGridPlace &readerGridPlaceOf(const ReaderFile *file, std::int32_t grid) {
    static const ReaderGridPlace kNothingStated;
    const ReaderSteps &steps = readerStepsOf(file);
    if (grid < 0 || static_cast<std::size_t>(grid) >= steps.grids.size()) return kNothingStated;
    return steps.grids[static_cast<std::size_t>(grid)].place;
}

std::int32_t readerPartGridIndex(const ReaderFile *file, std::int32_t index) {
    const ReaderSteps &steps = readerStepsOf(file);
    if (index < 0 || static_cast<std::size_t>(index) >= steps.gridOfPart.size()) return -1;
    return steps.gridOfPart[static_cast<std::size_t>(index)];
}

ReaderWindow readerPartWindow(const ReaderFile *file, std::int32_t index) {
    const ReaderSteps &steps = readerStepsOf(file);
    if (index < 0 || static_cast<std::size_t>(index) >= steps.windowOfPart.size()) return ReaderWindow{};
    return steps.windowOfPart[static_cast<std::size_t>(index)];
}

std::int32_t readerPartStepIndex(const ReaderFile *file, std::int32_t index) {
    const ReaderSteps &steps = readerStepsOf(file);
    if (index < 0 || static_cast<std::size_t>(index) >= steps.stepOfPart.size()) return -1;
    return steps.stepOfPart[static_cast<std::size_t>(index)];
}

std::int32_t readerStepCount(const ReaderFile *file, std::int32_t grid) {
    const ReaderSteps &steps = readerStepsOf(file);
    if (grid < 0 || static_cast<std::size_t>(grid) >= steps.grids.size()) return 0;
    return static_cast<std::int32_t>(steps.grids[static_cast<std::size_t>(grid)].steps.size());
}

const ReaderStep &readerStep(const ReaderFile *file, std::int32_t grid, std::int32_t step) {
    static const ReaderStep kNoStep;
    const ReaderSteps &steps = readerStepsOf(file);
    if (grid < 0 || static_cast<std::size_t>(grid) >= steps.grids.size()) return kNoStep;
    const StepGrid &g = steps.grids[static_cast<std::size_t>(grid)];
    if (step < 0 || static_cast<std::size_t>(step) >= g.steps.size()) return kNoStep;
    return g.steps[static_cast<std::size_t>(step)];
}

namespace {

constexpr char kMsgDisagree[] =
    "%s : part %d disagrees with part %d, which it overlaps: row %d, column %d of the grid holds %d in part "
    "%d and %d in part %d; part %d is damaged.\n";
constexpr char kMsgNoStep[] = "%s : no step %d of grid %d; the file holds %d grids, grid %d %d steps.\n";

struct Rect {
    std::int64_t r0, r1, c0, c1;  // rows r0 to r1 - 1, columns c0 to c1 - 1
    bool empty() const { return r0 >= r1 || c0 >= c1; }
};
Rect rectOf(const ReaderWindow &w) {
    return Rect{w.rowBegin, std::int64_t{w.rowBegin} + w.rowCount, w.colBegin,
                std::int64_t{w.colBegin} + w.colCount};
}
Rect meet(const Rect &a, const Rect &b) {
    return Rect{std::max(a.r0, b.r0), std::min(a.r1, b.r1), std::max(a.c0, b.c0), std::min(a.c1, b.c1)};
}

// What the caller asks of a step: a window, or spans of cells.
struct Target {
    std::int32_t onlyPart = -1;  // >= 0: only this tile is asked for (its check)
    const ReaderWindow *window = nullptr;
    std::int16_t *out = nullptr;
    std::ptrdiff_t rowStride = 0;
    const ReaderCellSpan *spans = nullptr;
    std::size_t spanCount = 0;
    std::int64_t nx = 0;
    std::vector<std::int64_t> spanOut;  // where each span's cells begin in out
};

// Does the tile's rectangle hold a cell the target asks for?
bool meets(const Target &t, const Rect &tile) {
    if (t.onlyPart >= 0) return false;
    if (t.window != nullptr) return !meet(tile, rectOf(*t.window)).empty();
    for (std::size_t s = 0; s < t.spanCount; ++s) {
        const ReaderCellSpan &span = t.spans[s];
        if (span.count <= 0) continue;
        const std::int64_t first = span.first, last = span.first + span.count - 1;
        const std::int64_t r0 = first / t.nx, r1 = last / t.nx;
        if (r1 < tile.r0 || r0 >= tile.r1) continue;
        if (r1 - r0 >= 2) return true;  // a whole row of the grid inside
        if (r0 == r1) {
            if (std::max(first % t.nx, tile.c0) < std::min(last % t.nx + 1, tile.c1)) return true;
            continue;
        }
        // Two rows: the end of the first, the start of the second.
        if (r0 >= tile.r0 && r0 < tile.r1 && first % t.nx < tile.c1) return true;
        if (r1 >= tile.r0 && r1 < tile.r1 && tile.c0 <= last % t.nx) return true;
    }
    return false;
}

void fillMissing(Target &t) {
    if (t.onlyPart >= 0) return;
    if (t.window != nullptr) {
        for (std::int32_t r = 0; r < t.window->rowCount; ++r)
            std::fill_n(t.out + r * t.rowStride, t.window->colCount, kReaderMissing);
        return;
    }
    std::int64_t total = 0;
    for (std::size_t s = 0; s < t.spanCount; ++s) total += t.spans[s].count;
    std::fill_n(t.out, total, kReaderMissing);
}

// The window's cells outside the rectangles (which do not overlap, each
// inside the window) made missing: row by row, the gaps between the
// rectangles that hold the row, found again only where a rectangle begins
// or ends.
void fillOutside(Target &t, std::vector<Rect> covered) {
    const Rect w = rectOf(*t.window);
    std::sort(covered.begin(), covered.end(), [](const Rect &a, const Rect &b) { return a.r0 < b.r0; });
    std::vector<Rect> active;
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;  // columns from, to
    std::size_t next = 0;
    bool changed = true;
    for (std::int64_t r = w.r0; r < w.r1; ++r) {
        const std::size_t before = active.size();
        active.erase(std::remove_if(active.begin(), active.end(), [r](const Rect &a) { return a.r1 <= r; }),
                     active.end());
        changed = changed || active.size() != before;
        for (; next < covered.size() && covered[next].r0 <= r; ++next) {
            if (covered[next].empty()) continue;
            active.push_back(covered[next]);
            changed = true;
        }
        if (changed) {
            std::sort(active.begin(), active.end(), [](const Rect &a, const Rect &b) { return a.c0 < b.c0; });
            gaps.clear();
            std::int64_t at = w.c0;
            for (const Rect &a : active) {
                if (a.c0 > at) gaps.emplace_back(at, a.c0);
                at = std::max(at, a.c1);
            }
            if (at < w.c1) gaps.emplace_back(at, w.c1);
            changed = false;
        }
        std::int16_t *row = t.out + (r - w.r0) * t.rowStride;
        for (const auto &[from, to] : gaps) std::fill(row + (from - w.c0), row + (to - w.c0), kReaderMissing);
    }
}

// A decoded tile's cells laid into the target where it holds none yet.
void lay(Target &t, const Rect &tile, const std::int16_t *cells) {
    if (t.onlyPart >= 0) return;
    const std::int64_t width = tile.c1 - tile.c0;
    if (t.window != nullptr) {
        const Rect w = rectOf(*t.window);
        const Rect m = meet(tile, w);
        for (std::int64_t r = m.r0; r < m.r1; ++r) {
            const std::int16_t *from = cells + (r - tile.r0) * width + (m.c0 - tile.c0);
            std::int16_t *to = t.out + (r - w.r0) * t.rowStride + (m.c0 - w.c0);
            for (std::int64_t c = 0; c < m.c1 - m.c0; ++c)
                if (to[c] == kReaderMissing) to[c] = from[c];
        }
        return;
    }
    for (std::size_t s = 0; s < t.spanCount; ++s) {
        const ReaderCellSpan &span = t.spans[s];
        if (span.count <= 0) continue;
        const std::int64_t first = span.first, end = span.first + span.count;
        const std::int64_t rBegin = std::max(first / t.nx, tile.r0),
                           rEnd = std::min((end - 1) / t.nx + 1, tile.r1);
        for (std::int64_t r = rBegin; r < rEnd; ++r) {
            const std::int64_t from = std::max(first, r * t.nx + tile.c0),
                               to = std::min(end, r * t.nx + tile.c1);
            for (std::int64_t cell = from; cell < to; ++cell) {
                std::int16_t &slot = t.out[t.spanOut[s] + (cell - first)];
                if (slot == kReaderMissing) slot = cells[(r - tile.r0) * width + (cell % t.nx - tile.c0)];
            }
        }
    }
}

// An earlier tile's cells where a later tile overlaps it, kept for the
// later tile's check.
struct Strip {
    std::size_t later, earlier;  // tiles of the step, by position
    Rect rect;
    std::vector<std::int16_t> cells;
};

int decodeStep(ReaderFile *file, std::int32_t gridIndex, std::int32_t stepIndex, Target &target,
               ReaderStepDamage *how, const char *operation) {
    ReaderStepDamage none;
    ReaderStepDamage &damage = how != nullptr ? *how : none;
    damage.damagedCount = 0;
    const ReaderSteps &index = readerStepsOf(file);
    const MessageSink &sink = readerSinkOf(file);
    const ReaderStep &step = readerStep(file, gridIndex, stepIndex);
    if (step.partCount == 0) {
        const std::int32_t grids = readerGridCount(file);
        messageReport(sink, MessageKind::kDiagnostic, kMsgNoStep, operation, static_cast<int>(stepIndex),
                      static_cast<int>(gridIndex), static_cast<int>(grids), static_cast<int>(gridIndex),
                      static_cast<int>(readerStepCount(file, gridIndex)));
        return READER_NO_SUCH_STEP;
    }
    const ReaderGrid &grid = readerGridOf(file, gridIndex);
    if (grid.nx <= 0 || grid.ny <= 0) {
        messageReport(sink, MessageKind::kDiagnostic, msg::kNoCells, operation, "", static_cast<int>(grid.nx),
                      static_cast<int>(grid.ny));
        return READER_NO_CELLS;
    }
    const auto count = static_cast<std::size_t>(step.partCount);
    std::vector<Rect> rects(count);
    std::vector<bool> known(count), needed(count), check(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto part = static_cast<std::size_t>(step.parts[i]);
        rects[i] = rectOf(index.windowOfPart[part]);
        known[i] = index.extentKnown[part];
        needed[i] = target.onlyPart >= 0 ? step.parts[i] == target.onlyPart : meets(target, rects[i]);
    }
    // Earlier tiles that a needed tile overlaps are decoded for its check.
    // Pairs are found by a sweep down the rows.
    std::vector<std::size_t> byRow;
    for (std::size_t i = 0; i < count; ++i)
        if (known[i]) byRow.push_back(i);
    std::sort(byRow.begin(), byRow.end(),
              [&](std::size_t a, std::size_t b) { return rects[a].r0 < rects[b].r0; });
    std::vector<std::vector<std::size_t>> laterOf(count), earlierOf(count);
    for (std::size_t x = 0; x < byRow.size(); ++x)
        for (std::size_t y = x + 1; y < byRow.size() && rects[byRow[y]].r0 < rects[byRow[x]].r1; ++y) {
            const std::size_t a = std::min(byRow[x], byRow[y]), b = std::max(byRow[x], byRow[y]);
            if (meet(rects[a], rects[b]).empty() || !needed[b]) continue;
            laterOf[a].push_back(b);
            earlierOf[b].push_back(a);
            check[a] = true;
        }
    // Tiles that overlap no other needed one are decoded straight into the
    // window; the rest of it is made missing first, once.
    std::vector<bool> direct(count, false);
    for (std::size_t i = 0; i < count; ++i)
        direct[i] =
            needed[i] && known[i] && earlierOf[i].empty() && laterOf[i].empty() && target.window != nullptr;
    if (target.window != nullptr) {
        std::vector<Rect> covered;
        for (std::size_t i = 0; i < count; ++i)
            if (direct[i]) covered.push_back(meet(rects[i], rectOf(*target.window)));
        fillOutside(target, covered);
    } else {
        fillMissing(target);
    }
    std::vector<Strip> strips;
    std::vector<std::int16_t> scratch;
    int firstCode = 0;
    std::size_t neededCount = 0, neededDamaged = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!needed[i] && !check[i]) continue;
        const std::int32_t part = step.parts[i];
        const Rect &rect = rects[i];
        int code = 0;
        if (!known[i]) {
            // Damaged before its grid could be read: its own refusal.
            std::int16_t cell = 0;
            code = readerDecodeWindow(file, part, ReaderWindow{}, &cell, 0);
            if (code == 0) code = READER_NO_CELLS;
        } else if (direct[i]) {
            const Rect w = rectOf(*target.window);
            const Rect m = meet(rect, w);
            const ReaderWindow inTile{
                static_cast<std::int32_t>(m.r0 - rect.r0), static_cast<std::int32_t>(m.r1 - m.r0),
                static_cast<std::int32_t>(m.c0 - rect.c0), static_cast<std::int32_t>(m.c1 - m.c0)};
            std::int16_t *at = target.out + (m.r0 - w.r0) * target.rowStride + (m.c0 - w.c0);
            // A whole tile decodes straight into its place: the decoder cuts
            // its runs at each row's end.
            code = readerDecodeWindow(file, part, inTile, at, target.rowStride);
            if (code != 0)
                for (std::int64_t r = 0; r < m.r1 - m.r0; ++r)
                    std::fill_n(at + r * target.rowStride, m.c1 - m.c0, kReaderMissing);
        } else {
            const std::int64_t width = rect.c1 - rect.c0, height = rect.r1 - rect.r0;
            try {
                scratch.resize(static_cast<std::size_t>(width * height));
            } catch (const std::bad_alloc &) {
                return RAPF_GET_NO_MEMORY;
            }
            code = readerDecodeWindow(
                file, part,
                ReaderWindow{0, static_cast<std::int32_t>(height), 0, static_cast<std::int32_t>(width)},
                scratch.data(), static_cast<std::ptrdiff_t>(width));
            // Checked against the earlier tiles it overlaps that decoded.
            for (std::size_t k = 0; code == 0 && k < strips.size(); ++k) {
                const Strip &s = strips[k];
                if (s.later != i) continue;
                const std::int64_t sw = s.rect.c1 - s.rect.c0;
                for (std::int64_t r = s.rect.r0; code == 0 && r < s.rect.r1; ++r)
                    for (std::int64_t c = s.rect.c0; c < s.rect.c1; ++c) {
                        const std::int16_t mine =
                            scratch[static_cast<std::size_t>((r - rect.r0) * width + (c - rect.c0))];
                        const std::int16_t theirs =
                            s.cells[static_cast<std::size_t>((r - s.rect.r0) * sw + (c - s.rect.c0))];
                        if (mine == kReaderMissing || theirs == kReaderMissing || mine == theirs) continue;
                        const int earlier = static_cast<int>(step.parts[s.earlier]);
                        messageReport(sink, MessageKind::kDiagnostic, kMsgDisagree, operation,
                                      static_cast<int>(part), earlier, static_cast<int>(r),
                                      static_cast<int>(c), static_cast<int>(theirs), earlier,
                                      static_cast<int>(mine), static_cast<int>(part), static_cast<int>(part));
                        code = READER_TILES_DISAGREE;
                        break;
                    }
            }
            // Strips of it for the later needed tiles it overlaps.
            if (code == 0)
                for (std::size_t later : laterOf[i]) {
                    Strip s;
                    s.later = later;
                    s.earlier = i;
                    s.rect = meet(rect, rects[later]);
                    const std::int64_t sw = s.rect.c1 - s.rect.c0;
                    s.cells.resize(static_cast<std::size_t>(sw * (s.rect.r1 - s.rect.r0)));
                    for (std::int64_t r = s.rect.r0; r < s.rect.r1; ++r)
                        std::copy_n(scratch.data() + (r - rect.r0) * width + (s.rect.c0 - rect.c0), sw,
                                    s.cells.data() + (r - s.rect.r0) * sw);
                    strips.push_back(std::move(s));
                }
            if (code == 0 && needed[i]) lay(target, rect, scratch.data());
        }
        // Strips this tile has used are done with.
        strips.erase(
            std::remove_if(strips.begin(), strips.end(), [&](const Strip &s) { return s.later == i; }),
            strips.end());
        if (!needed[i]) continue;
        ++neededCount;
        if (code == 0) continue;
        ++neededDamaged;
        if (damage.damaged != nullptr) damage.damaged[damage.damagedCount] = part;
        if (damage.codes != nullptr) damage.codes[damage.damagedCount] = code;
        ++damage.damagedCount;
        if (firstCode == 0) firstCode = code;
        if (!damage.mask) {
            fillMissing(target);
            return code;
        }
    }
    if (neededCount > 0 && neededDamaged == neededCount) return firstCode;
    return 0;
}

bool windowInGrid(const ReaderWindow &w, const ReaderGrid &grid) {
    return w.rowBegin >= 0 && w.rowCount >= 0 && w.colBegin >= 0 && w.colCount >= 0 &&
           std::int64_t{w.rowBegin} + w.rowCount <= grid.ny &&
           std::int64_t{w.colBegin} + w.colCount <= grid.nx;
}

int refuseWindow(const ReaderFile *file, const ReaderWindow &window, const ReaderGrid &grid,
                 const char *operation) {
    messageReport(readerSinkOf(file), MessageKind::kDiagnostic, msg::kWindowOutside, operation,
                  static_cast<int>(window.rowCount), static_cast<int>(window.rowBegin),
                  static_cast<int>(window.colCount), static_cast<int>(window.colBegin),
                  static_cast<int>(grid.nx), static_cast<int>(grid.ny));
    return READER_BAD_WINDOW;
}

}  // namespace

int readerDecodeStepWindow(ReaderFile *file, std::int32_t grid, std::int32_t step, const ReaderWindow &window,
                           std::int16_t *out, std::ptrdiff_t rowStride, ReaderStepDamage *how) {
    const char *const operation = "readerDecodeStepWindow()";
    const ReaderGrid &g = readerGridOf(file, grid);
    if (readerStep(file, grid, step).partCount > 0 && !windowInGrid(window, g))
        return refuseWindow(file, window, g, operation);
    Target target;
    target.window = &window;
    target.out = out;
    target.rowStride = rowStride;
    target.nx = g.nx;
    return decodeStep(file, grid, step, target, how, operation);
}

int readerCheckStepPart(ReaderFile *file, std::int32_t grid, std::int32_t step, std::int32_t part) {
    const ReaderStep &s = readerStep(file, grid, step);
    if (s.partCount > 0 && std::find(s.parts, s.parts + s.partCount, part) == s.parts + s.partCount) {
        messageReport(readerSinkOf(file), MessageKind::kDiagnostic, msg::kNoSuchPart, "readerCheckStepPart()",
                      static_cast<int>(part), static_cast<int>(s.partCount));
        return READER_BAD_WINDOW;
    }
    Target target;
    target.onlyPart = part;
    target.nx = readerGridOf(file, grid).nx;
    return decodeStep(file, grid, step, target, nullptr, "readerCheckStepPart()");
}

bool readerPartsAreSteps(const ReaderFile *file) {
    const ReaderSteps &steps = readerStepsOf(file);
    if (steps.grids.size() != 1) return false;
    std::size_t stepped = 0;
    for (const ReaderStep &s : steps.grids.front().steps) {
        if (s.partCount != 1) return false;
        ++stepped;
    }
    std::size_t known = 0;
    for (std::int32_t k = 0; k < readerPartCount(file); ++k) known += readerPartTimeKnown(file, k) ? 1u : 0u;
    return stepped == known;
}

int readerDecodeStepValues(ReaderFile *file, std::int32_t grid, std::int32_t step, const ReaderWindow &window,
                           const ReaderValueRule &rule, float *out, std::ptrdiff_t rowStride,
                           ReaderStepDamage *how) {
    const char *const operation = "readerDecodeStepValues()";
    const ReaderGrid &g = readerGridOf(file, grid);
    const ReaderStep &s = readerStep(file, grid, step);
    if (s.partCount > 0 && !windowInGrid(window, g)) return refuseWindow(file, window, g, operation);
    const std::int32_t decimalScale = readerPart(file, s.firstPart).decimalScale;
    const std::size_t width = static_cast<std::size_t>(window.colCount);
    const std::size_t cells = width * static_cast<std::size_t>(window.rowCount);
    Target target;
    target.window = &window;
    target.nx = g.nx;
    int code = 0;
    if (rowStride == window.colCount) {
        // Level values in the second half of the floats' memory, made values
        // forward in place.
        target.out = reinterpret_cast<std::int16_t *>(out) + cells;
        target.rowStride = window.colCount;
        code = decodeStep(file, grid, step, target, how, operation);
        readerCellValues(target.out, cells, decimalScale, rule, out);
    } else {
        std::unique_ptr<std::int16_t[]> levels(new (std::nothrow) std::int16_t[cells > 0 ? cells : 1]);
        if (!levels) return RAPF_GET_NO_MEMORY;
        target.out = levels.get();
        target.rowStride = window.colCount;
        code = decodeStep(file, grid, step, target, how, operation);
        for (std::int32_t r = 0; r < window.rowCount; ++r)
            readerCellValues(levels.get() + static_cast<std::size_t>(r) * width, width, decimalScale, rule,
                             out + r * rowStride);
    }
    return code;
}

int readerDecodeStepCells(ReaderFile *file, std::int32_t grid, std::int32_t step, const ReaderCellSpan *spans,
                          std::size_t count, std::int16_t *out, ReaderStepDamage *how) {
    const char *const operation = "readerDecodeStepCells()";
    const ReaderGrid &g = readerGridOf(file, grid);
    const std::int64_t cells = std::int64_t{g.nx} * g.ny;
    if (readerStep(file, grid, step).partCount > 0)
        for (std::size_t s = 0; s < count; ++s)
            if (spans[s].first < 0 || spans[s].count < 0 || spans[s].first + spans[s].count > cells ||
                (s > 0 && spans[s].first < spans[s - 1].first)) {
                messageReport(readerSinkOf(file), MessageKind::kDiagnostic, msg::kCellsOutside, operation,
                              static_cast<long long>(spans[s].count), static_cast<long long>(spans[s].first),
                              static_cast<long long>(cells));
                return READER_BAD_WINDOW;
            }
    Target target;
    target.out = out;
    target.spans = spans;
    target.spanCount = count;
    target.nx = g.nx;
    try {
        target.spanOut.resize(count);
    } catch (const std::bad_alloc &) {
        return RAPF_GET_NO_MEMORY;
    }
    std::int64_t at = 0;
    for (std::size_t s = 0; s < count; ++s) {
        target.spanOut[s] = at;
        at += spans[s].count;
    }
    return decodeStep(file, grid, step, target, how, operation);
}
