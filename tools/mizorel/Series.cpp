// series: the value at points, and the mean over boxes, for every data part
// of every file, in time order. Each part's stream is walked once, as far as
// the last cell wanted, and only the cells wanted are stored; natively, runs
// of parts are worked on in parallel.
// A damaged part leaves its cells empty and a damaged file is left out, each
// noted once, in the order of the files and parts, and the exit status is 1.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Command.h"
#include "Declarations.h"
#include "Geometry.h"
#include "Input.h"
#include "Output.h"
#include "Placing.h"
#include "Report.h"
#include "SeriesTotals.h"
#include "TextFormat.h"
#include "ThreadPool.h"

namespace tool {

namespace {

// What becomes of a damaged part: the run stops (fail), its line keeps its
// time with every value missing (mask), or it has no line (skip). Without
// --damaged, parts are masked and the exit status says there was damage.
enum class DamagedParts { kMaskAndFail, kFail, kMask, kSkip };

struct SeriesArgs {
    std::vector<PointArg> points;  // --at, then the --points files
    std::vector<std::string> pointFiles;
    std::vector<BoxMeanArg> boxes;
    std::vector<std::string> meshes;  // --mesh codes, after the boxes
    bool meshCodes = false;           // a NAME mesh_code column after each point
    DatumChoice datum = DatumChoice::kAuto;
    std::string output = "-";
    std::optional<TypedTime> from, to;
    Declarations declared;
    std::string missing;  // the text of a value that is missing
    DamagedParts damaged = DamagedParts::kMaskAndFail;
    bool strict = false;
    std::vector<std::string> files;
    std::optional<TotalsRequest> totals;  // --total or --max-total
    bool outputUtc = false;               // --output-zone UTC
};

// Where one grid's cells are wanted: spans of cells in grid order (the
// points' cells and the boxes' rows), stored one after the other for each
// part (the rest of the part only validated), and where in them each point
// and each row of each box lies.
struct GridPlan {
    ReaderGrid grid;
    std::vector<ReaderCellSpan> spans;
    std::int64_t cellsWanted = 0;
    std::vector<std::int64_t> pointCells;            // offsets into the stored cells
    std::vector<std::vector<std::int64_t>> boxRows;  // each box's rows: offsets of their first cells
    std::vector<std::int32_t> boxColumns;            // each box's columns (then each --mesh code's)
    std::vector<std::string> pointCodes;             // with --mesh-codes: each point's cell's code
};

// What one file needs: a plan for each grid its parts use, and the parts
// within --from and --to.
struct FilePlan {
    std::unique_ptr<InputSource> source;
    std::vector<GridPlan> grids;
    std::vector<std::int32_t> parts;
    std::vector<std::size_t> partGrids;  // of the parts above: their grid plans
    std::vector<std::int64_t> timeKeys;  // of the parts above: seconds in the files' zone
    std::vector<std::string> times;      // of the parts above, as the lines begin
    std::vector<Quantity> quantities;    // of the parts above
    TimeZone zone;
    std::vector<TotalsPart> totals;  // of the parts above, with --total or --max-total
    std::vector<bool> timeKnown;     // of the parts above: false for a part of no time step
    // A file of tiles or of several grids: each line a time, read from the
    // steps of that time, finest grid first; grids[g] plans seam grid g.
    struct Candidate {
        std::int32_t grid, step;
    };
    bool stepped = false;
    std::vector<std::vector<Candidate>> candidates;  // of the parts above (the times)
};

// A part that could not be decoded: reported once the work is done.
struct DamagedPart {
    std::int32_t part;
    std::size_t at;  // its position in the plan's parts
    int code;
    ReaderMessages messages;
};

// A run of parts of one file, the unit of work of a worker: it writes the
// lines of its own parts only, and notes what failed.
struct Task {
    std::size_t file;
    std::size_t first, end;  // positions in the plan's parts
    std::vector<DamagedPart> damaged;
    std::string failure;  // the file could not be read again
};
constexpr std::size_t kPartsPerTask = 8;

std::string pointText(const PointArg &p) {
    return p.name + " (" + degreesText(p.lat) + "," + degreesText(p.lon) + ")";
}

// tolerant: a point outside the grid has no cell (offset -1) and a box
// that misses it no rows, for a file of several grids whose others may
// hold them.
GridPlan planGrid(const ReaderGrid &grid, const ReaderGridPlace &gridPlace, const FilePlace &place,
                  const std::string &path, const SeriesArgs &args, bool tolerant = false) {
    GridPlan plan{grid, {}, 0, {}, {}, {}, {}};
    // Every point's cell and every box row as a span, then sorted, each
    // remembering what asked for it.
    struct Wanted {
        ReaderCellSpan span;
        std::size_t item;  // a point, or a box row: points first
    };
    std::vector<Wanted> wanted;
    for (const PointArg &given : args.points) {
        const PointArg p = pointOnGrid(place, given, path);
        std::int32_t row, column;
        const bool inside = locateCell(grid, p.lat, p.lon, &row, &column);
        if (!inside && tolerant) {
            wanted.push_back({{-1, 0}, wanted.size()});
            continue;
        }
        if (!inside) {
            std::int32_t r2, c2;
            const bool swapped = locateCell(grid, p.lon, p.lat, &r2, &c2);
            throw UsageError{
                "point " + pointText(p) + " is outside the grid of " + path + " (" + gridExtentText(grid) +
                ")" +
                (swapped ? "; did you mean " + degreesText(p.lon) + "," + degreesText(p.lat) + " (LAT,LON)?"
                         : std::string())};
        }
        wanted.push_back({{std::int64_t{row} * grid.nx + column, 1}, wanted.size()});
        if (args.meshCodes) plan.pointCodes.push_back(cellMeshCode(grid, gridPlace, row, column));
    }
    std::vector<std::pair<std::size_t, std::size_t>> boxItems;  // each box's first item and rows
    std::vector<GridWindow> windows;
    for (const BoxMeanArg &b : args.boxes) {
        if (!tolerant) {
            windows.push_back(resolveBox(grid, boxOnGrid(place, b.box, path), path));
            continue;
        }
        try {
            windows.push_back(resolveBox(grid, boxOnGrid(place, b.box, path), path));
        } catch (const UsageError &) {
            windows.push_back(GridWindow{0, 0, 0, 0});  // misses this grid
        }
    }
    for (const std::string &code : args.meshes) windows.push_back(meshWindowOf(grid, gridPlace, code, path));
    for (const GridWindow &w : windows) {
        boxItems.push_back({wanted.size(), static_cast<std::size_t>(w.rowCount)});
        plan.boxColumns.push_back(w.colCount);
        for (std::int32_t r = w.rowBegin; r < w.rowBegin + w.rowCount; ++r)
            wanted.push_back({{std::int64_t{r} * grid.nx + w.colBegin, w.colCount}, wanted.size()});
    }
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const Wanted &a, const Wanted &b) { return a.span.first < b.span.first; });
    std::vector<std::int64_t> offsetOf(wanted.size());
    for (const Wanted &w : wanted) {
        if (w.span.first < 0) {
            offsetOf[w.item] = -1;
            continue;
        }
        plan.spans.push_back(w.span);
        offsetOf[w.item] = plan.cellsWanted;
        plan.cellsWanted += w.span.count;
    }
    for (std::size_t p = 0; p < args.points.size(); ++p) plan.pointCells.push_back(offsetOf[p]);
    for (const auto &[first, rows] : boxItems) {
        std::vector<std::int64_t> offsets;
        for (std::size_t r = 0; r < rows; ++r) offsets.push_back(offsetOf[first + r]);
        plan.boxRows.push_back(offsets);
    }
    return plan;
}

// A part's interval for --total and --max-total, checked: its unit, zone
// and interval must be known.
TotalsPart totalsPartOf(const InputFile &input, std::int32_t index, const FilePlan &plan,
                        const SeriesArgs &args) {
    TotalsPart part;
    part.quantity = plan.quantities.back();
    part.periodMinutes = periodOfInput(input, index, args.declared);
    std::string message;
    if (!totalCheckInput(
            input.name(),
            InputResolution{part.quantity, zoneOfInput(input, args.declared), part.periodMinutes},
            DeclarationNames{}, &message))
        throw UsageError{message};
    const std::int64_t key = plan.timeKeys.back();
    part.endMinutes = key == INT64_MAX ? INT64_MAX : (key >= 0 ? key / 60 : -((-key + 59) / 60));
    part.usable = plan.timeKeys.back() != INT64_MAX;
    return part;
}

// The plan of a file of tiles or of several grids: one line a time (valid
// time), each read from the grids that have a step then, finest first.
void planSteps(FilePlan &plan, const InputFile &input, const std::string &path, const SeriesArgs &args,
               const TimeRange &range, const FilePlace &place) {
    if (args.meshCodes || !args.meshes.empty())
        throw UsageError{"series: --mesh and --mesh-codes do not read " + path +
                         " yet: it holds tiles or several grids"};
    ReaderFile *reader = input.reader();
    plan.stepped = true;
    const std::int32_t grids = readerGridCount(reader);
    for (std::int32_t g = 0; g < grids; ++g)
        plan.grids.push_back(
            planGrid(readerGridOf(reader, g), readerGridPlaceOf(reader, g), place, path, args, true));
    for (std::size_t p = 0; p < args.points.size(); ++p) {
        bool anywhere = false;
        for (const GridPlan &g : plan.grids) anywhere = anywhere || g.pointCells[p] >= 0;
        if (!anywhere)
            throw UsageError{"point " + pointText(args.points[p]) + " is outside every grid of " + path};
    }
    for (std::size_t b = 0; b < args.boxes.size(); ++b) {
        bool anywhere = false;
        for (const GridPlan &g : plan.grids) anywhere = anywhere || !g.boxRows[b].empty();
        if (!anywhere) throw UsageError{"box " + args.boxes[b].name + " misses every grid of " + path};
    }
    std::vector<std::int64_t> keys;
    for (std::int32_t g = 0; g < grids; ++g)
        for (std::int32_t s = 0; s < readerStepCount(reader, g); ++s) {
            const std::int32_t first = readerStep(reader, g, s).firstPart;
            const ReaderTime &time = readerPart(reader, first).time;
            if ((range.from || range.to) && !range.contains(time, plan.zone)) continue;
            const TimeCount seconds = timeSecondsOf(time, plan.zone);
            const std::int64_t key = seconds.valid ? seconds.value : INT64_MAX;
            std::size_t at = 0;
            while (at < keys.size() && keys[at] != key) ++at;
            if (at == keys.size()) {
                keys.push_back(key);
                plan.parts.push_back(first);
                plan.partGrids.push_back(static_cast<std::size_t>(g));
                plan.timeKeys.push_back(key);
                plan.times.push_back(timeText(time, plan.zone));
                plan.quantities.push_back(quantityOfInput(input, first, args.declared));
                plan.timeKnown.push_back(true);
                plan.candidates.emplace_back();
                if (args.totals) plan.totals.push_back(totalsPartOf(input, first, plan, args));
            } else if (args.totals) {
                // A time's values from several grids add up as one interval.
                const std::int32_t period = periodOfInput(input, first, args.declared);
                if (period != plan.totals[at].periodMinutes)
                    throw UsageError{"series: the grids of " + path + " at " + plan.times[at] +
                                     " hold values of different intervals (" +
                                     std::to_string(plan.totals[at].periodMinutes) + " and " +
                                     std::to_string(period) + " minutes); they make no total"};
            }
            plan.candidates[at].push_back({g, s});
        }
    // Finest first: the smallest cells.
    for (auto &list : plan.candidates)
        std::stable_sort(
            list.begin(), list.end(), [&](const FilePlan::Candidate &a, const FilePlan::Candidate &b) {
                const ReaderGrid &ga = readerGridOf(reader, a.grid), &gb = readerGridOf(reader, b.grid);
                return std::int64_t{ga.dLat} * ga.dLon < std::int64_t{gb.dLat} * gb.dLon;
            });
}

FilePlan planFile(const std::string &path, const SeriesArgs &args) {
    FilePlan plan;
    plan.source = std::make_unique<InputSource>(path);
    const std::unique_ptr<InputFile> input = plan.source->open();
    const TimeZone zone = zoneOfInput(*input, args.declared);
    const TimeRange range = resolveRange(args.from, args.to, zone);
    const FilePlace place = placeOfFile(*input, args.datum);
    if (!readerPartsAreSteps(input->reader())) {
        plan.zone = zone;
        planSteps(plan, *input, path, args, range, place);
        return plan;
    }
    for (std::int32_t i = 0; i < input->partCount(); ++i) {
        const ReaderTime &time = input->part(i).time;
        if ((range.from || range.to) && !range.contains(time, zone)) continue;
        // A stamp of no calendar time sorts last.
        const TimeCount seconds = timeSecondsOf(time, zone);
        const std::int64_t key = seconds.valid ? seconds.value : INT64_MAX;
        // Each grid placed once: a note for a box clipped to it, once.
        const ReaderGrid &grid = input->grid(i);
        std::size_t g = 0;
        while (g < plan.grids.size() && !sameGrid(plan.grids[g].grid, grid)) ++g;
        if (g == plan.grids.size())
            plan.grids.push_back(planGrid(grid, readerGridPlace(input->reader(), i), place, path, args));
        plan.parts.push_back(i);
        plan.partGrids.push_back(g);
        plan.timeKeys.push_back(key);
        plan.times.push_back(timeText(time, zone));
        plan.quantities.push_back(quantityOfInput(*input, i, args.declared));
        plan.timeKnown.push_back(readerPartTimeKnown(input->reader(), i));
        if (!plan.timeKnown.back()) plan.times.back() = "time unknown";
        if (args.totals) plan.totals.push_back(totalsPartOf(*input, i, plan, args));
    }
    plan.zone = zone;
    return plan;
}

// A cell's value: raw levels as the grid CSV writes them, else scaled as
// the quantity says; a missing cell as the text for it.
void appendValue(std::string &line, std::int16_t cell, const Quantity &q, const std::string &missing) {
    if (cell < 0) {
        line += missing;
    } else if (q.unit == QuantityUnit::kRawLevel && q.scale == 1.0 && q.offset == 0.0) {
        appendCell(line, cell);
    } else {
        appendFixedDecimals(line, cell * q.scale + q.offset, decimalsOfScale(q.scale));
    }
}

void appendBoxMean(std::string &line, const std::int16_t *cells, const std::vector<std::int64_t> &rows,
                   std::int32_t columns, const Quantity &q, const std::string &missingText) {
    std::int64_t sum = 0, counted = 0, missing = 0;
    for (std::int64_t first : rows) {
        const std::int16_t *row = cells + first;
        for (std::int32_t c = 0; c < columns; ++c) {
            if (row[c] < 0) {
                ++missing;
            } else {
                sum += row[c];
                ++counted;
            }
        }
    }
    line += ',';
    if (counted == 0) {
        line += missingText;
    } else {
        const double mean = static_cast<double>(sum) / static_cast<double>(counted);
        appendFixedDecimals(line, mean * q.scale + q.offset, std::max(3, decimalsOfScale(q.scale)));
    }
    line += ',';
    appendInt(line, missing);
}

// The cells of a decoded part that --total and --max-total add up.
void keepTotalsCells(TotalsPart &part, const GridPlan &grid, const std::vector<std::int16_t> &cells) {
    for (const std::int64_t cell : grid.pointCells)
        part.points.push_back(cells[static_cast<std::size_t>(cell)]);
    for (std::size_t b = 0; b < grid.boxRows.size(); ++b) {
        std::vector<std::int16_t> box;
        for (const std::int64_t first : grid.boxRows[b]) {
            const std::int16_t *row = cells.data() + first;
            box.insert(box.end(), row, row + grid.boxColumns[b]);
        }
        part.boxes.push_back(std::move(box));
    }
}

// The lines of a file of tiles or of several grids: each time's steps
// decoded at the cells wanted (the tiles holding them), damaged tiles left
// to the others and noted; each point from the finest grid that has a value
// there, each box from the finest grid it meets.
void runSteppedTask(FilePlan &plan, InputFile &input, Task &task, std::vector<std::string> &lines,
                    const std::string &missing, std::atomic<std::int64_t> &partsDone) {
    ReaderFile *reader = input.reader();
    for (std::size_t at = task.first; at < task.end; ++at) {
        std::string &line = lines[at];
        line += plan.times[at];
        const std::vector<FilePlan::Candidate> &list = plan.candidates[at];
        std::vector<std::vector<std::int16_t>> cells(list.size());
        std::vector<bool> read(list.size(), false);
        for (std::size_t c = 0; c < list.size(); ++c) {
            const GridPlan &grid = plan.grids[static_cast<std::size_t>(list[c].grid)];
            cells[c].assign(static_cast<std::size_t>(grid.cellsWanted), kReaderMissing);
            const ReaderStep &step = readerStep(reader, list[c].grid, list[c].step);
            std::vector<std::int32_t> damaged(static_cast<std::size_t>(step.partCount));
            std::vector<int> codes(damaged.size());
            ReaderStepDamage how;
            how.mask = true;
            how.damaged = damaged.data();
            how.codes = codes.data();
            input.clearMessages();
            const int code = readerDecodeStepCells(reader, list[c].grid, list[c].step, grid.spans.data(),
                                                   grid.spans.size(), cells[c].data(), &how);
            const ReaderMessages messages = input.takeMessages();
            for (std::int32_t k = 0; k < how.damagedCount; ++k)
                task.damaged.push_back({damaged[static_cast<std::size_t>(k)], at,
                                        codes[static_cast<std::size_t>(k)],
                                        k == 0 ? messages : ReaderMessages{}});
            if (how.damagedCount == 0 && code != 0)
                task.damaged.push_back({step.firstPart, at, code, messages});
            read[c] = code == 0;
        }
        const Quantity &quantity = plan.quantities[at];
        // With --total and --max-total, the values chosen are the step's;
        // a time none of whose steps could be read is no value of a window.
        TotalsPart *totals = plan.totals.empty() ? nullptr : &plan.totals[at];
        if (totals != nullptr && std::find(read.begin(), read.end(), true) == read.end())
            totals->usable = false;
        for (std::size_t p = 0; p < plan.grids.front().pointCells.size(); ++p) {
            std::int16_t value = kReaderMissing;
            for (std::size_t c = 0; c < list.size() && value < 0; ++c) {
                const std::int64_t offset = plan.grids[static_cast<std::size_t>(list[c].grid)].pointCells[p];
                if (read[c] && offset >= 0) value = cells[c][static_cast<std::size_t>(offset)];
            }
            if (totals != nullptr) totals->points.push_back(value);
            line += ',';
            appendValue(line, value, quantity, missing);
        }
        for (std::size_t b = 0; b < plan.grids.front().boxRows.size(); ++b) {
            std::size_t chosen = list.size();
            for (std::size_t c = 0; c < list.size() && chosen == list.size(); ++c)
                if (read[c] && !plan.grids[static_cast<std::size_t>(list[c].grid)].boxRows[b].empty())
                    chosen = c;
            if (chosen == list.size()) {
                if (totals != nullptr) totals->boxes.emplace_back();
                line += ',' + missing + ',' + missing;
                continue;
            }
            const GridPlan &grid = plan.grids[static_cast<std::size_t>(list[chosen].grid)];
            if (totals != nullptr) {
                std::vector<std::int16_t> box;
                for (const std::int64_t firstCell : grid.boxRows[b]) {
                    const std::int16_t *row = cells[chosen].data() + firstCell;
                    box.insert(box.end(), row, row + grid.boxColumns[b]);
                }
                totals->boxes.push_back(std::move(box));
            }
            appendBoxMean(line, cells[chosen].data(), grid.boxRows[b], grid.boxColumns[b], quantity, missing);
        }
        line += '\n';
        ++partsDone;
    }
}

// Works through the task's parts; partsDone counts the parts finished, for
// progress. Each task writes only its own lines. A damaged part's line
// holds its time and every field missing.
void runTask(FilePlan &plan, Task &task, std::vector<std::string> &lines, const std::string &missing,
             std::atomic<std::int64_t> &partsDone) {
    std::unique_ptr<InputFile> input;
    try {
        input = plan.source->open();
    } catch (const Failure &f) {
        task.failure = f.message;
        return;
    }
    if (plan.stepped) {
        runSteppedTask(plan, *input, task, lines, missing, partsDone);
        return;
    }
    std::vector<std::int16_t> cells;
    for (std::size_t at = task.first; at < task.end; ++at) {
        const std::int32_t part = plan.parts[at];
        const GridPlan &grid = plan.grids[plan.partGrids[at]];
        std::string &line = lines[at];
        line += plan.times[at];
        cells.resize(static_cast<std::size_t>(grid.cellsWanted));
        input->clearMessages();
        // Every part decoded whole (the cells wanted kept), from the file
        // as planned: the reader checks that it is unchanged since this
        // opening, and the opening that it is the file first opened.
        const int code =
            sameGrid(input->grid(part), grid.grid)
                ? readerDecodeCells(input->reader(), part, grid.spans.data(), grid.spans.size(), cells.data())
                : READER_CHANGED;
        if (code != 0) {
            task.damaged.push_back({part, at, code, input->takeMessages()});
            if (!plan.totals.empty()) plan.totals[at].usable = false;
            const std::size_t fields =
                grid.pointCells.size() + grid.pointCodes.size() + 2 * grid.boxRows.size();
            for (std::size_t k = 0; k < fields; ++k) line += ',' + missing;
        } else {
            if (!plan.totals.empty()) keepTotalsCells(plan.totals[at], grid, cells);
            const Quantity &quantity = plan.quantities[at];
            for (std::size_t p = 0; p < grid.pointCells.size(); ++p) {
                line += ',';
                appendValue(line, cells[static_cast<std::size_t>(grid.pointCells[p])], quantity, missing);
                if (p < grid.pointCodes.size()) line += ',' + grid.pointCodes[p];
            }
            for (std::size_t b = 0; b < grid.boxRows.size(); ++b)
                appendBoxMean(line, cells.data(), grid.boxRows[b], grid.boxColumns[b], quantity, missing);
        }
        line += '\n';
        ++partsDone;
    }
}

// The first line: the columns' names, values with their unit, "p1 [mm/h]".
std::string headerLine(const SeriesArgs &args, const std::string &unit) {
    const std::string suffix = unit.empty() ? std::string() : " [" + unit + "]";
    std::string line = "time";
    for (const PointArg &p : args.points) {
        line += "," + csvField(p.name + suffix);
        if (args.meshCodes) line += "," + csvField(p.name + " mesh_code");
    }
    for (const BoxMeanArg &b : args.boxes)
        line += "," + csvField(b.name + " mean" + suffix) + "," + csvField(b.name + " missing");
    for (const std::string &code : args.meshes)
        line += "," + csvField(code + " mean" + suffix) + "," + csvField(code + " missing");
    return line + "\n";
}

// The one unit of every part selected: parts in different units make no
// column, a wrong use naming two files (the rule every front end shares).
// Scales may differ: values are scaled.
std::string seriesUnit(const std::vector<FilePlan> &plans) {
    std::vector<ResolvedUnit> units;
    for (const FilePlan &plan : plans)
        for (const Quantity &q : plan.quantities) units.push_back({plan.source->name(), q.unit});
    requireOneUnit(units);
    for (const FilePlan &plan : plans)
        if (!plan.quantities.empty()) return unitText(plan.quantities.front());
    return std::string();
}

// Files in different zones (or --output-zone UTC) are written on one clock,
// UTC; files in one zone keep it. A file of no known zone among others is
// a wrong use: its clock cannot be put beside theirs.
void chooseOutputZone(std::vector<FilePlan> &plans, const SeriesArgs &args) {
    const FilePlan *first = nullptr;
    bool differ = false;
    for (const FilePlan &plan : plans) {
        if (plan.parts.empty()) continue;
        if (first == nullptr) first = &plan;
        differ = differ || plan.zone.known != first->zone.known ||
                 plan.zone.offsetMinutes != first->zone.offsetMinutes;
    }
    if (first == nullptr || (!differ && !args.outputUtc)) return;
    for (FilePlan &plan : plans) {
        if (plan.parts.empty()) continue;
        if (!plan.zone.known)
            throw UsageError{"series: " + plan.source->name() +
                             " states no time zone, so its times cannot be written in UTC" +
                             (differ ? " beside those of the other files" : "") +
                             "; declare its zone (--zone JST@GLOB for JMA's RAP archive)"};
        for (std::size_t at = 0; at < plan.parts.size(); ++at)
            if (plan.timeKeys[at] != INT64_MAX)
                plan.times[at] = timeText(timeUtcOfSeconds(plan.timeKeys[at]), timeZoneUtc());
    }
}

// --total and --max-total: every part selected (a damaged one too, as a
// value that cannot be used), in time order; a part of no calendar time is
// no value of any window.
void writeTotals(std::vector<FilePlan> &plans, const SeriesArgs &args) {
    std::vector<TotalsPart> parts;
    for (FilePlan &plan : plans)
        for (TotalsPart &part : plan.totals)
            if (part.endMinutes != INT64_MAX) parts.push_back(std::move(part));
    std::stable_sort(parts.begin(), parts.end(),
                     [](const TotalsPart &a, const TotalsPart &b) { return a.endMinutes < b.endMinutes; });
    const TotalsOutput out = totalsText(*args.totals, parts);
    for (const std::string &n : out.notes) note(n);
    writeOutput(args.output, platformText(out.text));
}

// The lines of every file, part by part. Damage is reported afterwards in
// the order of the files and their parts, so that parallel work reads the
// same every time. Returns false when something failed.
struct Damage {
    std::size_t parts = 0;                // damaged parts
    std::vector<std::vector<bool>> left;  // of each file's parts: damaged
};

Damage runAll(std::vector<FilePlan> &plans, std::int64_t totalParts, const SeriesArgs &args,
              std::vector<std::vector<std::string>> &lines) {
    lines.assign(plans.size(), {});
    std::vector<Task> tasks;
    for (std::size_t f = 0; f < plans.size(); ++f) {
        const std::size_t parts = plans[f].parts.size();
        lines[f].resize(parts);
        for (std::size_t first = 0; first < parts; first += kPartsPerTask)
            tasks.push_back({f, first, std::min(parts, first + kPartsPerTask), {}, {}});
    }
    std::atomic<std::int64_t> partsDone{0};
    const bool progress = stderrIsTerminal();
    auto showDone = [&] {
        showProgress("series: " + std::to_string(partsDone.load()) + " of " + std::to_string(totalParts) +
                     " data parts");
    };
    // Runs of parts to as many workers as there are cores.
    runTasks(
        tasks.size(), coreCount(),
        [&](std::size_t i, std::size_t) {
            runTask(plans[tasks[i].file], tasks[i], lines[tasks[i].file], args.missing, partsDone);
        },
        progress ? std::function<void()>(showDone) : std::function<void()>());
    endProgress();
    Damage damage;
    for (const FilePlan &plan : plans) damage.left.emplace_back(plan.parts.size(), false);
    for (const Task &task : tasks) {
        if (!task.failure.empty()) throw Failure{task.failure};
        for (const DamagedPart &d : task.damaged) {
            const FilePlan &plan = plans[task.file];
            const std::string message =
                damageMessage(plan.source->name(), d.part, plan.times[d.at], d.code, d.messages);
            if (args.damaged == DamagedParts::kFail) throw Failure{message};
            note(message);
            ++damage.parts;
            damage.left[task.file][d.at] = true;
        }
    }
    return damage;
}

// What a run with damaged parts did with them, in one line.
std::string damageSummary(const SeriesArgs &args, std::size_t damaged, std::int64_t total) {
    const std::string counted = std::to_string(damaged) + " of " + std::to_string(total) + " parts";
    if (args.damaged == DamagedParts::kSkip) return "series: " + counted + " damaged, their lines left out";
    return "series: " + counted + " damaged, their lines masked (every value " +
           (args.missing.empty() ? std::string("empty") : "'" + args.missing + "'") + ")";
}

std::string selectionText(const SeriesArgs &args) {
    std::string text;
    if (args.from) text += " from " + args.from->text;
    if (args.to) text += " to " + args.to->text;
    return text;
}

int runSeries(SeriesArgs args) {
    std::vector<std::string> inputs = args.files;
    inputs.insert(inputs.end(), args.pointFiles.begin(), args.pointFiles.end());
    refuseInputAsOutput(args.output, inputs);
    for (const std::string &path : args.pointFiles) {
        const std::size_t before = args.points.size();
        if (readPointFile(path, args.points) != kExitOk) return kExitFailed;
        if (args.points.size() == before) note("series: " + path + " holds no points");
    }
    if (args.points.empty() && args.boxes.empty() && args.meshes.empty())
        throw UsageError{"series wants at least one --at, --points, --box-mean or --mesh"};

    bool ok = true;
    std::vector<FilePlan> plans;
    std::int64_t totalParts = 0;
    for (const std::string &path : args.files) {
        try {
            plans.push_back(planFile(path, args));
        } catch (const Failure &f) {
            if (args.damaged == DamagedParts::kFail) throw;
            note(f.message);
            ok = false;
            continue;
        }
        totalParts += static_cast<std::int64_t>(plans.back().parts.size());
    }
    if (plans.empty()) return kExitFailed;

    const std::string unit = seriesUnit(plans);
    chooseOutputZone(plans, args);
    if (totalParts == 0)
        note("series: no part of the files lies" +
             (args.from || args.to ? selectionText(args) : " anywhere") + "; only the heading is written");
    std::vector<std::vector<std::string>> lines;
    const Damage damage = runAll(plans, totalParts, args, lines);
    if (damage.parts > 0) {
        note(damageSummary(args, damage.parts, totalParts));
        if (args.damaged == DamagedParts::kMaskAndFail) ok = false;
    }

    if (args.totals) {
        writeTotals(plans, args);
        return ok ? kExitOk : kExitFailed;
    }
    // Every part of every file, in time order; parts of one time stay in the
    // order of the files and of their indices.
    struct Row {
        std::int64_t key;
        std::size_t file, at;
    };
    std::vector<Row> rows;
    const bool skip = args.damaged == DamagedParts::kSkip;
    for (std::size_t f = 0; f < plans.size(); ++f)
        for (std::size_t at = 0; at < plans[f].parts.size(); ++at)
            if (!(skip && damage.left[f][at]) && plans[f].timeKnown[at])
                rows.push_back({plans[f].timeKeys[at], f, at});
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.key < b.key; });

    std::string text = headerLine(args, unit);
    for (const Row &row : rows) text += lines[row.file][row.at];
    writeOutput(args.output, platformText(text));
    return ok ? kExitOk : kExitFailed;
}

// The arguments as typed, before they are checked.
struct TypedSeries {
    SeriesArgs args;
    std::vector<std::string> atTexts, boxTexts;
    std::string from, to, damaged, datum;
    DeclarationTexts declared;
    std::string total, maxTotal, dayZone = "JST", outputZone;
};

// --total or --max-total, --day-zone and --output-zone.
void totalsArgsOf(const TypedSeries &typed, SeriesArgs &args) {
    if (!typed.outputZone.empty() && typed.outputZone != "UTC")
        throw UsageError{"--output-zone '" + typed.outputZone +
                         "' is not UTC, the one zone times are converted to"};
    args.outputUtc = !typed.outputZone.empty();
    if (typed.total.empty() && typed.maxTotal.empty()) return;
    if (!typed.total.empty() && !typed.maxTotal.empty())
        throw UsageError{"--total and --max-total do not go together; give one"};
    const bool maximum = !typed.maxTotal.empty();
    const std::string &text = maximum ? typed.maxTotal : typed.total;
    TotalsRequest request;
    request.maximum = maximum;
    const char *message = nullptr;
    if (!totalParseLength(text, !maximum, &request.windowLength, &message))
        throw UsageError{std::string(maximum ? "--max-total '" : "--total '") + text + "' " + message};
    TimeZone zone;
    if (!timeZoneParse(typed.dayZone, &zone, &message))
        throw UsageError{"--day-zone '" + typed.dayZone + "' " + message};
    request.dayOffsetMinutes = zone.offsetMinutes;
    for (const PointArg &p : args.points) request.pointNames.push_back(p.name);
    for (const BoxMeanArg &b : args.boxes) request.boxNames.push_back(b.name);
    request.missing = args.missing;
    args.totals = request;
}

SeriesArgs seriesArgsOf(const TypedSeries &typed) {
    SeriesArgs args = typed.args;
    for (std::size_t i = 0; i < typed.atTexts.size(); ++i)
        args.points.push_back(parsePoint(typed.atTexts[i], "p" + std::to_string(i + 1)));
    for (std::size_t i = 0; i < typed.boxTexts.size(); ++i) {
        BoxMeanArg box{"box" + std::to_string(i + 1), {}};
        box.box = parseBox(typed.boxTexts[i], "--box-mean", true, &box.name);
        args.boxes.push_back(box);
    }
    args.from = typedTimeOf(typed.from, "--from");
    args.to = typedTimeOf(typed.to, "--to");
    args.declared = declarationsOf(typed.declared);
    args.datum = datumChoiceOf(typed.datum);
    totalsArgsOf(typed, args);
    args.strict = strictRun();
    if (typed.damaged == "fail") args.damaged = DamagedParts::kFail;
    if (typed.damaged == "mask") args.damaged = DamagedParts::kMask;
    if (typed.damaged == "skip") args.damaged = DamagedParts::kSkip;
    if (args.strict && !typed.damaged.empty() && args.damaged != DamagedParts::kFail)
        throw UsageError{"--strict stops at the first damaged part; --damaged " + typed.damaged +
                         " does not go with it"};
    if (args.strict) args.damaged = DamagedParts::kFail;
    return args;
}

CommandRun declareSeries(CLI::App &command) {
    auto typed = std::make_shared<TypedSeries>();
    SeriesArgs &args = typed->args;
    command.add_option("--at", typed->atTexts, "A point in degrees, named NAME (else p1, p2, ...)")
        ->type_name("LAT,LON[,NAME]")
        ->allow_extra_args(false);
    command
        .add_option(
            "--points", args.pointFiles,
            "Points from a CSV file of NAME,LATITUDE,LONGITUDE lines, or of the columns a heading names")
        ->type_name("POINTS.csv")
        ->allow_extra_args(false);
    command
        .add_option("--box-mean", typed->boxTexts,
                    "The mean over a box in degrees, named NAME (else box1, ...)")
        ->type_name("SOUTH,WEST,NORTH,EAST[,NAME]")
        ->allow_extra_args(false);
    command
        .add_option("--mesh", args.meshes,
                    "The cell a JIS X 0410 mesh code names (a code of the grid's level), or the mean over "
                    "the cells of a coarser code's square")
        ->type_name("CODE")
        ->allow_extra_args(false);
    command.add_flag("--mesh-codes", args.meshCodes,
                     "After each point's value, the mesh code of its cell (NAME mesh_code)");
    addDatumOption(command, typed->datum);
    command
        .add_option("--from", typed->from, "Only parts stamped in or after this time (a year to a second)")
        ->type_name("TIME");
    command.add_option("--to", typed->to, "Only parts stamped in or before this time (a year to a second)")
        ->type_name("TIME");
    addDeclarationOptions(command, typed->declared, DeclarationOptions::kUnitZoneAndPeriod);
    command
        .add_option("--missing", args.missing,
                    "The text of a missing value: a missing cell, a box of no cells, a masked part "
                    "(the default: empty)")
        ->type_name("TEXT");
    command
        .add_option("--damaged", typed->damaged,
                    "A damaged part: fail (stop), mask (its line, every value missing) or skip (no "
                    "line); without it, masked with exit status 1")
        ->check(CLI::IsMember({"fail", "mask", "skip"}))
        ->type_name("fail|mask|skip");
    command
        .add_option("--total", typed->total,
                    "Instead of a line per part, one per window of N hours (N divides 24 or is a multiple of "
                    "24), or per day: the rain of the window in mm at each point and over each box, from "
                    "the values whose intervals tile it; needs the unit, zone and interval of every file")
        ->type_name("Nh|day");
    command
        .add_option("--max-total", typed->maxTotal,
                    "Instead of a line per part, one per point and box: the greatest total of N hours "
                    "(sliding by the data's step) in mm and the end of its window")
        ->type_name("Nh");
    command
        .add_option("--day-zone", typed->dayZone,
                    "The zone of the day that --total's windows and the labels of totals follow (the "
                    "default: JST, as JMA's daily totals)")
        ->type_name("ZONE");
    command
        .add_option("--output-zone", typed->outputZone,
                    "Write every time in UTC (files in different zones always are)")
        ->check(CLI::IsMember({"UTC"}))
        ->type_name("UTC");
    command.add_option("-o,--output", args.output, "Write the CSV there ('-', the default: standard output)")
        ->type_name("OUT.csv");
    command.add_option("FILE", args.files, "The RAP or GRIB2 files")->required();
    return [typed] { return runSeries(seriesArgsOf(*typed)); };
}

}  // namespace

const Command kSeriesCommand{
    "series", "Print the values at points and means over boxes through time",
    "Usage: mizorel series [--at LAT,LON[,NAME]]... [--points POINTS.csv]...\n"
    "                      [--box-mean S,W,N,E[,NAME]]... [--mesh CODE]... [--mesh-codes]\n"
    "                      [--datum tokyo|wgs84|auto] [--from TIME] [--to TIME]\n"
    "                      [--unit UNIT[@GLOB]]... [--zone ZONE[@GLOB]]...\n"
    "                      [--period MINUTES[@GLOB]]... [--output-zone UTC]\n"
    "                      [--total Nh|day | --max-total Nh] [--day-zone ZONE]\n"
    "                      [--missing TEXT] [--damaged fail|mask|skip] [--strict]\n"
    "                      [-o OUT.csv] FILE...",
    "Writes one CSV line for every data part of every FILE, in time order: the\n"
    "time (YYYY-MM-DDThh:mm, with the zone --zone declares), then the value of\n"
    "the cell that holds each point, then for each box the mean of its\n"
    "non-negative cells and the count of its negative (missing) cells. Values\n"
    "are raw level values as the grid CSV writes them (%7.1f) by default; with\n"
    "--unit, and for GRIB2 files in the unit they state, they are scaled to the\n"
    "unit (as many decimals as its factor needs) and the headings name it:\n"
    "p1 [mm/h]. Files whose values are in different units make no series (a\n"
    "wrong use; --unit raw gives the level values of all). A missing value (a\n"
    "missing cell, a box of no cells, a masked part) is written as --missing\n"
    "TEXT, empty by default. The first line names the columns: time, the\n"
    "points, then NAME mean and NAME missing for each box. Lines end as the\n"
    "platform's text does. --from and --to keep the parts stamped within them\n"
    "(mizorel --help); when no part is kept, a note says so.\n"
    "Each point and box is placed in each file's own grid. A point on the edge\n"
    "between two cells takes the cell east and south of it; a point outside a\n"
    "file's grid, or a box that misses it, is a wrong use. A box is clipped to\n"
    "a grid with a note, as with export --bbox. Points from --at come first,\n"
    "then those of the --points files (a heading may name the columns name, lat\n"
    "and lon in any order). A file that cannot be read is left out with a note\n"
    "and exit status 1. A damaged part is noted and, with --damaged fail (or\n"
    "--strict), stops the run with nothing written; with mask its line keeps\n"
    "its time and every value missing; with skip it has no line; a last note\n"
    "counts the damaged parts. Without --damaged they are masked and the exit\n"
    "status is 1. Each part is decoded whole and only the cells needed are\n"
    "kept, files in parallel; a progress line goes to standard error when it is\n"
    "a terminal.\n"
    "Points and boxes are given on JGD2011 / WGS 84 and moved onto each file's\n"
    "datum (RAP files before 2003-06-01 lie on the Tokyo datum; --datum\n"
    "overrides) before they are placed. --mesh CODE names cells by their JIS\n"
    "X 0410 code, read on the grid's own datum: its columns are CODE mean and\n"
    "CODE missing, the cell's value (missing 0 or 1) for a code of the grid's\n"
    "level and the mean over the square's cells for a coarser code; a code that\n"
    "is malformed, finer than the grid or outside it is a wrong use.\n"
    "--mesh-codes adds NAME mesh_code after each point: its cell's code at the\n"
    "grid's level, empty for a grid on no mesh.\n"
    "Times are written in UTC when the files' zones differ, or with\n"
    "--output-zone UTC; a file of no declared zone beside others is a wrong use.\n"
    "With --total Nh (N divides 24 or is a multiple of 24) or --total day, one\n"
    "line per window instead: its end as JMA labels it (2015-07-01T24:00+09:00;\n"
    "the date for a day), windows ending on multiples of N hours from 00:00 of\n"
    "--day-zone (JST by default), then each point's total and each box's mean\n"
    "total in mm and its count of cells missing in any value of the window. A\n"
    "total adds the values whose intervals tile the window exactly, each hour\n"
    "once (of 1-hour values every 30 minutes, every other one): a value in mm\n"
    "as it is, one in mm/h times its period over 60. A window they cannot tile\n"
    "(a gap, a damaged value, values longer than the window) is left blank,\n"
    "with a note saying why, never summed in part; a cell missing in any of its\n"
    "values is missing. With --max-total Nh, one line per point and box,\n"
    "name,max_total [mm],end_time: the greatest N-hour total over the windows\n"
    "ending at every value's time (the earliest of equal ones). Totals need\n"
    "each file's unit (mm or mm/h), zone and period (GRIB2 amounts of template\n"
    "4.8 state theirs, UTC for every GRIB2 file); without them they are\n"
    "refused, naming the file and what to declare. In a GRIB2 file of tiles or\n"
    "of several grids, each time's value of a point is that of the finest grid\n"
    "with a value there (a box's, that of the finest grid it meets), and the\n"
    "totals add those; grids of one time stating different periods are a wrong\n"
    "use.",
    declareSeries};

}  // namespace tool
