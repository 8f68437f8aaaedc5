// zonal: rainfall over areas (basins, circles, mesh squares), step by step.
// Each part of each file is decoded once, as runs of equal cells, and every
// area is accumulated in that pass (Zonal.h); files in parallel, results in
// time order.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Command.h"
#include "Declarations.h"
#include "Input.h"
#include "Output.h"
#include "Report.h"
#include "TextFormat.h"
#include "ThreadPool.h"
#include "Totals.h"
#include "ZoneAreas.h"

namespace tool {

namespace {

enum class DamagedParts { kMaskAndFail, kFail, kMask, kSkip };

struct ZonalArgs {
    AreaOptions areas;
    std::string weights;  // a weights file instead of areas
    std::vector<std::string> files;
    std::string output = "-";
    Declarations declared;
    double minValid = 0;
    DamagedParts damaged = DamagedParts::kMaskAndFail;
    bool wide = false, excel = false;
    unsigned threads = 0;
    bool total = false;  // --total: one line per area and window
    TotalLength totalLength;
    std::int32_t dayOffsetMinutes = 9 * 60;
    std::string grid;  // --grid gridN: the one grid of a file of several to read
};

// One part of one file as planned.
struct PartPlan {
    std::int32_t part;
    const GridZones *zones;
    std::int64_t key;  // seconds in the file's zone, for time order
    std::string time;
    Quantity quantity;
    std::int32_t periodMinutes;
    // A file of tiles or of several grids: step `step` of grid `grid`, a
    // mosaic (part is its first sound tile); a part of no step (damaged, of
    // no readable time) has step -1. grid -1: the part alone.
    std::int32_t grid = -1, step = -1;
};

struct FilePlan {
    std::unique_ptr<InputSource> source;
    std::vector<PartPlan> parts;
};

// What a part gave: every area's sums, or the damage; dropped once written.
struct PartResult {
    std::vector<ZoneSums> sums;
    int code = 0;
    ReaderMessages messages;
    // --total: each span cell's level index and the values of the levels.
    std::vector<std::uint8_t> levels;
    std::vector<double> values;
    // A step's damaged tiles (kept or left out under mask and skip) and
    // their codes.
    ZoneStepDamage tiles;
};

// A part in time order: its file and its place in the file's plan.
struct Row {
    std::int64_t key;
    std::size_t file, at;
};

// Consecutive rows of one file, the unit of work of a worker.
struct Task {
    std::size_t file;
    std::vector<std::size_t> rows;
    std::string failure;
};
constexpr std::size_t kPartsPerTask = 4;

// The rows' results, and which are done, shared by the workers and the
// thread that writes them in order.
struct Results {
    std::vector<PartResult> parts;
    std::unique_ptr<std::atomic<bool>[]> done;
    std::atomic<bool> stop{false};  // --damaged fail has met a damaged part
    std::atomic<std::int64_t> partsDone{0};
};

bool sameGrid(const ReaderGrid &g, const ReaderGrid &planned) {
    return g.lat0 == planned.lat0 && g.lon0 == planned.lon0 && g.dLat == planned.dLat &&
           g.dLon == planned.dLon && g.nx == planned.nx && g.ny == planned.ny;
}

// A step of a file of tiles or of several grids, read as one mosaic.
void runStep(InputFile &input, const PartPlan &p, PartResult &result, ZoneDamage damage, bool keepLevels) {
    ReaderFile *reader = input.reader();
    if (p.step < 0) {
        // A part of no step: decoded only to say why it is damaged.
        result.code = readerDecodeRuns(
            reader, p.part, [](void *, const std::uint8_t *, const std::uint16_t *, std::size_t) {}, nullptr);
        if (result.code == 0) result.code = READER_CHANGED;
        return;
    }
    if (p.grid >= readerGridCount(reader) || p.step >= readerStepCount(reader, p.grid) ||
        !sameGrid(readerGridOf(reader, p.grid), p.zones->weights.grid.grid)) {
        result.code = READER_CHANGED;
        return;
    }
    if (keepLevels) {
        result.code = zoneSumsOfStep(reader, p.grid, p.step, p.zones->index, p.quantity, damage, &result.sums,
                                     &result.tiles, &result.levels, &result.values);
    } else {
        result.code = zoneSumsOfStep(reader, p.grid, p.step, p.zones->index, p.quantity, damage, &result.sums,
                                     &result.tiles);
    }
}

void runTask(std::vector<FilePlan> &plans, const std::vector<Row> &rows, Task &task, Results &results,
             bool keepLevels, ZoneDamage damage) {
    FilePlan &plan = plans[task.file];
    std::unique_ptr<InputFile> input;
    try {
        input = plan.source->open();
    } catch (const Failure &f) {
        task.failure = f.message;
        for (std::size_t r : task.rows) results.done[r].store(true, std::memory_order_release);
        results.stop = true;
        return;
    }
    for (std::size_t r : task.rows) {
        PartResult &result = results.parts[r];
        if (!results.stop) {
            const PartPlan &p = plan.parts[rows[r].at];
            input->clearMessages();
            if (p.grid >= 0) {
                runStep(*input, p, result, damage, keepLevels);
                if (result.code != 0 || !result.tiles.parts.empty()) result.messages = input->takeMessages();
            } else if (!sameGrid(input->grid(p.part), p.zones->weights.grid.grid)) {
                result.code = READER_CHANGED;
            } else if (keepLevels) {
                result.values.resize(256);
                zoneLevelValues(input->part(p.part), p.quantity, result.values.data());
                result.code = zoneSumsAndLevelsOfPart(input->reader(), p.part, p.zones->index, p.quantity,
                                                      &result.sums, &result.levels);
            } else {
                result.code =
                    zoneSumsOfPart(input->reader(), p.part, p.zones->index, p.quantity, &result.sums);
            }
            if (p.grid < 0 && result.code != 0) result.messages = input->takeMessages();
        }
        results.done[r].store(true, std::memory_order_release);
        ++results.partsDone;
    }
}

bool volumeUnit(const Quantity &q) {
    return q.unit == QuantityUnit::kMillimetres || q.unit == QuantityUnit::kMillimetresPerHour;
}

using Stat = ZoneStat;

Stat statOf(const PartPlan &p, const PartResult &r, std::size_t area, double minValid) {
    return zoneStatOf(p.zones->weights.areas[area], r.code == 0 ? &r.sums[area] : nullptr, p.quantity,
                      p.periodMinutes, minValid);
}

std::string unitOf(const std::vector<FilePlan> &plans) {
    const PartPlan *first = nullptr;
    const FilePlan *firstFile = nullptr;
    for (const FilePlan &plan : plans)
        for (const PartPlan &p : plan.parts) {
            if (!first) {
                first = &p;
                firstFile = &plan;
            }
            if (p.quantity.unit == first->quantity.unit) continue;
            auto said = [](const Quantity &x) {
                const std::string t = unitText(x);
                return t.empty() ? std::string("raw level values") : t;
            };
            throw UsageError{
                "the values of " + firstFile->source->name() + " are in " + said(first->quantity) +
                ", those of " + plan.source->name() + " in " + said(p.quantity) +
                "; areas are summed over one unit (--unit declares the unit of files that state none)"};
        }
    return first ? unitText(first->quantity) : std::string();
}

// --total: each window's statistics over every cell's own total (the sum
// of the values of the steps that tile the window, each times its weight:
// 1 for mm, its period in hours for mm/h): the area-weighted mean of the
// totals, the largest total and its cell. A window is made as soon as its
// last part is written, so that the parts' cells are kept only while their
// window is open.
class WindowTotals {
  public:
    WindowTotals(const ZonalArgs &args, const std::vector<FilePlan> &plans, const std::vector<Row> &rows)
        : args_(args), plans_(plans), rows_(rows), usable_(rows.size(), true), kept_(rows.size(), true) {
        std::vector<TotalStep> steps;
        std::vector<std::size_t> of;
        for (std::size_t r = 0; r < rows.size(); ++r)
            if (timed(r)) {
                steps.push_back(stepOf(r, true));
                of.push_back(r);
            }
        // The windows as planned before any part is read; each row closes
        // the window it is the last of.
        closes_.resize(rows.size());
        for (const TotalWindow &w : totalFixedWindows(args.totalLength, args.dayOffsetMinutes, steps)) {
            std::size_t last = rows.size();
            for (std::size_t k = 0; k < steps.size(); ++k)
                if (steps[k].endMinutes > w.startMinutes && steps[k].endMinutes <= w.endMinutes) last = of[k];
            if (last < rows.size()) closes_[last].push_back({w.startMinutes, w.endMinutes});
        }
    }

    // Row r is written (rows come in order): usable or damaged (skipped:
    // no step of any window).
    void add(std::size_t r, bool usable, PartResult &result) {
        usable_[r] = usable;
        kept_[r] = usable || args_.damaged != DamagedParts::kSkip;
        if (usable && timed(r)) stored_[r] = {std::move(result.levels), std::move(result.values)};
        for (const auto &[start, end] : closes_[r]) close(start, end);
    }

    // The lines of every area and window; the windows not made are noted.
    std::string text(const std::vector<std::string> &names) const {
        std::vector<TotalStep> steps;
        for (std::size_t r = 0; r < rows_.size(); ++r)
            if (kept_[r] && timed(r)) steps.push_back(stepOf(r, usable_[r]));
        const std::vector<TotalWindow> windows =
            totalFixedWindows(args_.totalLength, args_.dayOffsetMinutes, steps);
        for (const TotalWindow &w : windows) {
            if (!w.tiled)
                note("zonal: the window ending " + label(w.endMinutes) +
                     " is left empty: " + totalGapText(w.gap, args_.dayOffsetMinutes));
            else if (mixed_.count(w.endMinutes))
                note("zonal: the window ending " + label(w.endMinutes) +
                     " is left empty: its values lie on different grids, and a total is made cell by cell");
        }
        std::string text =
            "area,time,total [mm],max [mm],max_row,max_col,max_mesh_code,valid_fraction,volume_m3\n";
        for (std::size_t a = 0; a < names.size(); ++a) {
            const std::string name = csvQuoted(names[a]);
            for (const TotalWindow &w : windows) {
                text += name + "," + label(w.endMinutes) + ",";
                const auto made = w.tiled ? made_.find(w.endMinutes) : made_.end();
                const ZoneStat *s = made != made_.end() ? &made->second.stats[a] : nullptr;
                if (s != nullptr && !s->blank) {
                    appendFixedDecimals(text, s->mean, 3);
                    text += ',';
                    appendFixedDecimals(text, s->max, 3);
                    text += "," + std::to_string(s->maxRow) + "," + std::to_string(s->maxColumn) + "," +
                            meshCodeText(made->second.zones->weights.grid, s->maxRow, s->maxColumn) + ",";
                    appendFixedDecimals(text, s->validFraction, 6);
                    text += ',';
                    appendFixedDecimals(text, s->volumeM3, 1);
                } else {
                    text += ",,,,,,";
                }
                text += "\n";
            }
        }
        return text;
    }

  private:
    struct Cells {
        std::vector<std::uint8_t> levels;
        std::vector<double> values;
    };
    struct Made {
        const GridZones *zones;
        std::vector<ZoneStat> stats;
    };

    const PartPlan &planOf(std::size_t r) const { return plans_[rows_[r].file].parts[rows_[r].at]; }
    bool timed(std::size_t r) const { return planOf(r).key != INT64_MAX; }
    TotalStep stepOf(std::size_t r, bool usable) const {
        const std::int64_t key = planOf(r).key;
        const std::int64_t minutes = key >= 0 ? key / 60 : -((-key + 59) / 60);
        return {minutes, planOf(r).periodMinutes, usable};
    }
    std::string label(std::int64_t endMinutes) const {
        return totalEndLabel(endMinutes, args_.totalLength, args_.dayOffsetMinutes);
    }

    // Makes the window from start to end once its last row is written: its
    // steps are planned again with what the parts turned out to be (the
    // earliest kept step beside them, which fixes the windows' phase), and
    // its cells summed.
    void close(std::int64_t start, std::int64_t end) {
        std::vector<TotalStep> steps;
        std::vector<std::size_t> of;
        bool first = true;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            if (!kept_[r] || !timed(r)) continue;
            const TotalStep step = stepOf(r, usable_[r]);
            if (first || (step.endMinutes > start && step.endMinutes <= end)) {
                steps.push_back(step);
                of.push_back(r);
            }
            first = false;
            if (step.endMinutes > end) break;
        }
        for (const TotalWindow &w : totalFixedWindows(args_.totalLength, args_.dayOffsetMinutes, steps)) {
            if (w.endMinutes != end || !w.tiled) continue;
            std::vector<ZoneTotalStep> cells;
            const GridZones *zones = nullptr;
            bool sound = true;
            for (std::size_t k : w.steps) {
                const std::size_t r = of[k];
                const PartPlan &p = planOf(r);
                const auto held = stored_.find(r);
                double weight = 0;
                if (held == stored_.end() || !totalWeight(p.quantity.unit, p.periodMinutes, &weight)) {
                    sound = false;
                    break;
                }
                if (zones != nullptr && zones != p.zones) {
                    mixed_.insert(end);
                    sound = false;
                    break;
                }
                zones = p.zones;
                cells.push_back({held->second.levels.data(), held->second.values.data(), weight});
            }
            if (!sound || zones == nullptr) break;
            const std::vector<ZoneSums> sums = zoneTotalSums(zones->index, cells);
            Quantity mm;
            mm.unit = QuantityUnit::kMillimetres;
            Made made{zones, {}};
            for (std::size_t a = 0; a < sums.size(); ++a)
                made.stats.push_back(zoneStatOf(zones->weights.areas[a], &sums[a], mm, 0, args_.minValid));
            made_[end] = std::move(made);
            break;
        }
        // The window's cells are no longer needed.
        for (auto it = stored_.begin(); it != stored_.end();)
            it = stepOf(it->first, true).endMinutes <= end ? stored_.erase(it) : std::next(it);
    }

    const ZonalArgs &args_;
    const std::vector<FilePlan> &plans_;
    const std::vector<Row> &rows_;
    std::vector<bool> usable_, kept_;
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> closes_;
    std::map<std::size_t, Cells> stored_;
    std::map<std::int64_t, Made> made_;
    std::set<std::int64_t> mixed_;
};

// The steps of a file of tiles or of several grids, each a mosaic on its
// grid's weights. Where several grids hold a step of one time, --grid
// names the one to read.
void planSteps(const ZonalArgs &args, InputFile &input, const TimeZone &zone, const Datum &datum,
               WeightsBook &book, const std::string &path, FilePlan *plan) {
    ReaderFile *reader = input.reader();
    const std::int32_t grids = readerGridCount(reader);
    std::int32_t only = -1;
    if (!args.grid.empty()) {
        only = gridOfName(args.grid, grids);
        if (only < 0)
            throw UsageError{
                "--grid '" + args.grid + "': " + path +
                (grids == 1 ? " holds one grid, grid1" : " holds grid1 to " + gridName(grids - 1))};
    }
    std::vector<ZoneFileStep> steps;
    std::int32_t clashPart = -1, clashGrids[2] = {-1, -1};
    if (!zoneStepsOfFile(reader, only, &steps, &clashPart, clashGrids))
        throw UsageError{path + " holds " + gridName(clashGrids[0]) + " and " + gridName(clashGrids[1]) +
                         " at " + timeText(input.part(clashPart).time, zone) +
                         "; zonal reads each time of a file from one grid: choose it with --grid gridN "
                         "(mizorel info lists the grids)"};
    std::map<std::int32_t, const GridZones *> zonesOfGrid;
    for (const ZoneFileStep &step : steps) {
        const GridZones *&zones = zonesOfGrid[step.grid];
        if (zones == nullptr)
            zones = &book.zonesOf(
                areaGridOf(readerGridOf(reader, step.grid), &readerGridPlaceOf(reader, step.grid), datum,
                           args.areas.geometry == "mesh"),
                path);
        const std::int32_t i = step.part;
        if (step.step < 0) {
            // A part of no step (damaged, of no readable time): reported, no line.
            plan->parts.push_back({i, zones, INT64_MAX, "time unknown",
                                   quantityOfInput(input, i, args.declared),
                                   periodOfInput(input, i, args.declared), step.grid, -1});
            continue;
        }
        const ReaderPart &part = input.part(i);
        const bool timeKnown = readerPartTimeKnown(reader, i);
        const TimeCount seconds = timeSecondsOf(part.time, zone);
        if (args.total) {
            std::string message;
            if (!totalCheckInput(input.name(),
                                 InputResolution{quantityOfInput(input, i, args.declared), zone,
                                                 periodOfInput(input, i, args.declared)},
                                 DeclarationNames{}, &message))
                throw UsageError{message};
        }
        plan->parts.push_back({i, zones, timeKnown && seconds.valid ? seconds.value : INT64_MAX,
                               timeKnown ? timeText(part.time, zone) : std::string("time unknown"),
                               quantityOfInput(input, i, args.declared),
                               periodOfInput(input, i, args.declared), step.grid, step.step});
    }
}

int runZonal(const ZonalArgs &args) {
    std::vector<std::string> inputs = args.files;
    inputs.insert(inputs.end(), args.areas.files.begin(), args.areas.files.end());
    if (!args.weights.empty()) inputs.push_back(args.weights);
    refuseInputAsOutput(args.output, inputs);
    const bool anyArea =
        !args.areas.files.empty() || !args.areas.circles.empty() || !args.areas.meshes.empty();
    if (!args.weights.empty() && anyArea)
        throw UsageError{"--weights holds the areas already; it goes without --areas, --circle and --mesh"};
    AreaSetPtr areas;
    std::unique_ptr<WeightsBook> book;
    if (!args.weights.empty()) {
        book = std::make_unique<WeightsBook>(WeightsBook::read(args.weights));
    } else {
        areas = areasOf(args.areas, "zonal");
        book = std::make_unique<WeightsBook>(areas.get(), args.threads > 0 ? args.threads : coreCount());
    }

    bool ok = true;
    std::vector<FilePlan> plans;
    std::int64_t totalParts = 0;
    bool stepFiles = false;  // a file of tiles or of several grids is among the inputs
    for (const std::string &path : args.files) {
        FilePlan plan;
        try {
            plan.source = std::make_unique<InputSource>(path);
            const std::unique_ptr<InputFile> input = plan.source->open();
            const TimeZone zone = zoneOfInput(*input, args.declared);
            const Datum datum = datumOfInput(*input);
            if (!readerPartsAreSteps(input->reader())) {
                planSteps(args, *input, zone, datum, *book, path, &plan);
                stepFiles = true;
                totalParts += input->partCount();
                plans.push_back(std::move(plan));
                continue;
            }
            if (!args.grid.empty() && args.grid != gridName(0))
                throw UsageError{"--grid '" + args.grid + "': " + path + " holds one grid, grid1"};
            for (std::int32_t i = 0; i < input->partCount(); ++i) {
                const ReaderPart &part = input->part(i);
                // A part of no readable time (bytes that hold no field) is
                // counted and reported as damaged but makes no step.
                const bool timeKnown = readerPartTimeKnown(input->reader(), i);
                const TimeCount seconds = timeSecondsOf(part.time, zone);
                if (args.total) {
                    std::string message;
                    if (!totalCheckInput(input->name(),
                                         InputResolution{quantityOfInput(*input, i, args.declared), zone,
                                                         periodOfInput(*input, i, args.declared)},
                                         DeclarationNames{}, &message))
                        throw UsageError{message};
                }
                plan.parts.push_back({i, &book->zonesOf(areaGridOfPart(*input, i, datum, args.areas), path),
                                      timeKnown && seconds.valid ? seconds.value : INT64_MAX,
                                      timeKnown ? timeText(part.time, zone) : std::string("time unknown"),
                                      quantityOfInput(*input, i, args.declared),
                                      periodOfInput(*input, i, args.declared)});
            }
        } catch (const Failure &f) {
            if (args.damaged == DamagedParts::kFail) throw;
            note(f.message);
            ok = false;
            continue;
        }
        totalParts += static_cast<std::int64_t>(plan.parts.size());
        plans.push_back(std::move(plan));
    }
    if (plans.empty()) return kExitFailed;
    const std::vector<std::string> names = book->names();
    const std::string unit = unitOf(plans);

    // Every part of every file in time order; parts of one time stay in the
    // order of the files and of their indices.
    std::vector<Row> rows;
    for (std::size_t f = 0; f < plans.size(); ++f)
        for (std::size_t at = 0; at < plans[f].parts.size(); ++at)
            rows.push_back({plans[f].parts[at].key, f, at});
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.key < b.key; });
    std::vector<Task> tasks;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (tasks.empty() || tasks.back().file != rows[r].file || tasks.back().rows.size() == kPartsPerTask)
            tasks.push_back({rows[r].file, {}, {}});
        tasks.back().rows.push_back(r);
    }
    Results results;
    results.parts.resize(rows.size());
    results.done = std::make_unique<std::atomic<bool>[]>(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) results.done[r] = false;

    const std::string suffix = unit.empty() ? std::string() : " [" + unit + "]";
    bool volume = false;
    int decimals = 1;
    for (const FilePlan &plan : plans)
        for (const PartPlan &p : plan.parts) {
            volume = volume || volumeUnit(p.quantity);
            decimals = std::max(decimals, decimalsOfScale(p.quantity.scale));
        }
    // Lines go out as the parts come in, in time order, and each part's
    // sums are dropped once written: memory does not grow with the files.
    Output out(args.output);
    int writeError = 0;
    auto write = [&](const std::string &text) {
        if (writeError == 0 && !writeAll(out.file(), platformText(text))) writeError = errno ? errno : EIO;
    };
    std::string head = args.excel ? "\xEF\xBB\xBF" : "";
    if (args.total) {
        // Written once every window is known.
    } else if (args.wide) {
        head += "time";
        for (const std::string &n : names) head += "," + csvQuoted(n + " mean" + suffix);
        write(head + "\n");
    } else {
        write(head + "area,time,mean" + suffix + ",max" + suffix +
              ",max_row,max_col,max_mesh_code,valid_area_m2,valid_fraction,missing_fraction,masked_fraction" +
              (volume ? ",volume_m3" : "") + "\n");
    }
    std::unique_ptr<WindowTotals> totals;
    if (args.total) totals = std::make_unique<WindowTotals>(args, plans, rows);
    std::size_t damaged = 0, written = 0;
    std::string failure;
    auto lines = [&](std::size_t r) {
        const PartPlan &p = plans[rows[r].file].parts[rows[r].at];
        PartResult &result = results.parts[r];
        if (totals) totals->add(r, result.code == 0, result);
        // A step's damaged tiles: each reported; the step's lines keep the
        // other tiles' cells (mask: the damaged ones' masked, skip: left out).
        for (std::size_t k = 0; k < result.tiles.parts.size(); ++k) {
            const std::string message =
                damageMessage(plans[rows[r].file].source->name(), result.tiles.parts[k], p.time,
                              result.tiles.codes[k], k == 0 ? result.messages : ReaderMessages{});
            if (args.damaged == DamagedParts::kFail) {
                if (failure.empty()) failure = message;
                results.stop = true;
                return;
            }
            note(message);
            ++damaged;
        }
        if (result.code != 0 && !result.tiles.parts.empty()) {
            // Every tile damaged: the step is masked or skipped as a part.
            if (args.damaged == DamagedParts::kSkip || p.key == INT64_MAX) return;
        } else if (result.code != 0) {
            const std::string message = damageMessage(plans[rows[r].file].source->name(), p.part, p.time,
                                                      result.code, result.messages);
            if (args.damaged == DamagedParts::kFail) {
                if (failure.empty()) failure = message;
                results.stop = true;
                return;
            }
            note(message);
            ++damaged;
            if (args.damaged == DamagedParts::kSkip || p.key == INT64_MAX) return;
        }
        if (totals) return;
        std::string text;
        for (std::size_t a = 0; a < names.size(); ++a) {
            const Stat s = statOf(p, result, a, args.minValid);
            if (args.wide) {
                if (a == 0) text += p.time;
                text += ',';
                if (!s.blank) appendFixedDecimals(text, s.mean, std::max(3, decimals));
                continue;
            }
            text += csvQuoted(names[a]) + "," + p.time + ",";
            if (!s.blank) {
                appendFixedDecimals(text, s.mean, std::max(3, decimals));
                text += ',';
                appendFixedDecimals(text, s.max, decimals);
                text += "," + std::to_string(s.maxRow) + "," + std::to_string(s.maxColumn) + "," +
                        meshCodeText(p.zones->weights.grid, s.maxRow, s.maxColumn);
            } else {
                text += ",,,,";
            }
            text += ',';
            appendFixedDecimals(text, s.validM2, 1);
            for (double fraction : {s.validFraction, s.missingFraction, s.maskedFraction}) {
                text += ',';
                appendFixedDecimals(text, fraction, 6);
            }
            if (volume) {
                text += ',';
                if (s.hasVolume) appendFixedDecimals(text, s.volumeM3, 1);
            }
            text += "\n";
        }
        if (args.wide) text += "\n";
        write(text);
    };
    auto flush = [&] {
        while (written < rows.size() && results.done[written].load(std::memory_order_acquire)) {
            if (failure.empty()) lines(written);
            results.parts[written] = PartResult{};
            ++written;
        }
    };
    const bool progress = stderrIsTerminal();
    runTasks(
        tasks.size(), args.threads > 0 ? args.threads : coreCount(),
        [&](std::size_t i, std::size_t) {
            runTask(plans, rows, tasks[i], results, args.total,
                    args.damaged == DamagedParts::kFail   ? ZoneDamage::kFail
                    : args.damaged == DamagedParts::kSkip ? ZoneDamage::kSkip
                                                          : ZoneDamage::kMask);
        },
        [&] {
            flush();
            if (progress)
                showProgress("zonal: " + std::to_string(results.partsDone.load()) + " of " +
                             std::to_string(totalParts) + " data parts");
        });
    flush();
    endProgress();
    for (const Task &task : tasks)
        if (!task.failure.empty()) throw Failure{task.failure};
    if (!failure.empty()) throw Failure{failure};
    if (damaged > 0) {
        if (stepFiles)
            note("zonal: " + std::to_string(damaged) + " of " + std::to_string(totalParts) +
                 " parts damaged, " +
                 (args.damaged == DamagedParts::kSkip ? "their cells (or lines) left out"
                                                      : "their cells (or lines) masked (masked_fraction)"));
        else
            note("zonal: " + std::to_string(damaged) + " of " + std::to_string(totalParts) +
                 " parts damaged, " +
                 (args.damaged == DamagedParts::kSkip ? "their lines left out"
                                                      : "their lines masked (masked_fraction, no values)"));
        if (args.damaged == DamagedParts::kMaskAndFail) ok = false;
    }
    if (totals) write(head + totals->text(names));
    out.commit(writeError);
    return ok ? kExitOk : kExitFailed;
}

struct TypedZonal {
    ZonalArgs args;
    std::string damaged, total, dayZone = "JST";
    DeclarationTexts declared;
};

CommandRun declareZonal(CLI::App &command) {
    auto typed = std::make_shared<TypedZonal>();
    ZonalArgs &args = typed->args;
    addAreaOptions(command, args.areas);
    command.add_option("--weights", args.weights, "The areas and their weights from mizorel weights")
        ->type_name("weights.csv");
    addDeclarationOptions(command, typed->declared, DeclarationOptions::kUnitZoneAndPeriod);
    command
        .add_option(
            "--min-valid", args.minValid,
            "Blank a step's mean and maximum when less than this share of the area had a value (0 to 1)")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("F");
    command
        .add_option(
            "--damaged", typed->damaged,
            "A damaged part: fail (stop), mask (its lines keep masked_fraction, no values) or skip (no "
            "lines); without it, masked with exit status 1")
        ->check(CLI::IsMember({"fail", "mask", "skip"}))
        ->type_name("fail|mask|skip");
    command
        .add_option(
            "--total", typed->total,
            "Instead of a line per part, one per area and window of N hours (N divides 24 or is a "
            "multiple of 24) or day: the mean and the largest of the cells' totals of the steps whose "
            "intervals tile it, in mm")
        ->type_name("Nh|day");
    command
        .add_option("--day-zone", typed->dayZone,
                    "The zone of the day --total's windows follow (the default: JST, as JMA's daily totals)")
        ->type_name("ZONE");
    command
        .add_option("--grid", args.grid,
                    "The grid of a GRIB2 file of several grids to read (gridN, as mizorel info lists them); "
                    "needed where two grids hold one time")
        ->type_name("gridN");
    command.add_flag("--wide", args.wide, "One line per step, one column of means per area");
    command.add_flag("--excel", args.excel,
                     "Begin with the UTF-8 byte order mark Excel needs for Japanese names");
    command.add_option("--threads", args.threads, "Work on at most N cores (default: all)")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
    command.add_option("-o,--output", args.output, "Write the CSV there ('-', the default: standard output)")
        ->type_name("OUT.csv");
    command.add_option("FILE", args.files, "The RAP or GRIB2 files")->required();
    return [typed] {
        ZonalArgs a = typed->args;
        a.declared = declarationsOf(typed->declared);
        const bool strict = strictRun();
        if (typed->damaged == "fail" || strict) a.damaged = DamagedParts::kFail;
        if (typed->damaged == "mask") a.damaged = DamagedParts::kMask;
        if (typed->damaged == "skip") a.damaged = DamagedParts::kSkip;
        if (strict && !typed->damaged.empty() && typed->damaged != "fail")
            throw UsageError{"--strict stops at the first damaged part; --damaged " + typed->damaged +
                             " does not go with it"};
        if (!typed->total.empty()) {
            const char *message = nullptr;
            if (!totalParseLength(typed->total, true, &a.totalLength, &message))
                throw UsageError{"--total '" + typed->total + "' " + message};
            TimeZone zone;
            if (!timeZoneParse(typed->dayZone, &zone, &message))
                throw UsageError{"--day-zone '" + typed->dayZone + "' " + message};
            a.dayOffsetMinutes = zone.offsetMinutes;
            a.total = true;
            if (a.wide) throw UsageError{"--total writes long lines; --wide does not go with it"};
        }
        return runZonal(a);
    };
}

}  // namespace

const Command kZonalCommand{
    "zonal", "Print the rainfall over areas (basins, circles, mesh squares) through time",
    "Usage: mizorel zonal [--areas AREAS]... [--area-field NAME] [--areas-srs SRS]\n"
    "                     [--circle LAT,LON,RADIUS_KM[,NAME]]... [--mesh CODE]...\n"
    "                     [--weights weights.csv] [--geometry mesh|stored] [--unit UNIT]\n"
    "                     [--zone ZONE] [--period MINUTES] [--min-valid F]\n"
    "                     [--damaged fail|mask|skip] [--total Nh|day [--day-zone ZONE]]\n"
    "                     [--grid gridN]\n"
    "                     [--wide] [--excel] [--threads N] [-o OUT.csv] FILE...",
    "Writes, for every data part of every FILE in time order and every area in\n"
    "the order given, area,time,mean [U],max [U],max_row,max_col,max_mesh_code,\n"
    "valid_area_m2,valid_fraction,missing_fraction,masked_fraction, and\n"
    "volume_m3 where the unit is mm or mm/h (a rate needs its period, stated\n"
    "or declared with --period). Lines go out as the parts are read. The mean is\n"
    "weighted by each cell's weight (mizorel weights --help): the exact share\n"
    "of the cell inside the area times its area on the ellipsoid. The maximum\n"
    "is over the cells the area touches, the first in row order of equal ones.\n"
    "Fractions are of the area's whole area: with a value, missing, or in a\n"
    "damaged part that is masked; the rest lies outside the grid. A missing\n"
    "cell is never counted as 0. Weights are computed once for every distinct\n"
    "grid (cells, datum, geometry), or read from --weights, which must hold\n"
    "the inputs' grids. --wide writes one line per step and a mean column per\n"
    "area. Areas outside a grid are noted and their values left empty.\n"
    "--total writes area,time,total [mm],max [mm],max_row,max_col,\n"
    "max_mesh_code,valid_fraction,volume_m3 for each window instead. Each cell's\n"
    "total is the sum of its values whose intervals tile the window (mm/h\n"
    "times its period); total is the weighted mean of the cells' totals, max\n"
    "the largest of them and its cell, valid_fraction the share of the area\n"
    "whose cells had a value in every step (--min-valid blanks a window whose\n"
    "share is below it). A window the values do not tile is left empty with a\n"
    "note.\n"
    "A GRIB2 file of tiles gives one line per step, its mosaic: a damaged tile\n"
    "costs its cells only (masked under mask, left out under skip; fail stops).\n"
    "A file of several grids gives each step on its own grid's weights; where\n"
    "two grids hold one time, --grid names the grid to read.",
    declareZonal};

}  // namespace tool
