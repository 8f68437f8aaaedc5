// series: the value at points, and the mean over boxes, for every data part
// of every file, in time order. Each part's stream is walked once, as far as
// the last cell wanted, and only the cells wanted are stored; natively, runs
// of parts are worked on in parallel.
// A damaged part leaves its cells empty and a damaged file is left out, each
// noted once, in the order of the files and parts, and the exit status is 1.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Command.h"
#include "Geometry.h"
#include "Input.h"
#include "Output.h"
#include "Report.h"
#include "TextFormat.h"
#include "ThreadPool.h"

namespace tool {

namespace {

struct SeriesArgs {
    std::vector<PointArg> points;  // --at, then the --points files
    std::vector<std::string> pointFiles;
    std::vector<BoxMeanArg> boxes;
    std::string output = "-";
    std::optional<TimeStamp> from, to;
    bool strict = false;
    std::vector<std::string> files;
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
    std::vector<std::int32_t> boxColumns;            // each box's columns
};

// What one file needs: a plan for each grid its parts use, and the parts
// within --from and --to.
struct FilePlan {
    std::unique_ptr<InputSource> source;
    std::vector<GridPlan> grids;
    std::vector<std::int32_t> parts;
    std::vector<std::size_t> partGrids;   // of the parts above: their grid plans
    std::vector<std::uint64_t> timeKeys;  // of the parts above
    std::vector<std::string> times;       // of the parts above, as the lines begin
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

GridPlan planGrid(const ReaderGrid &grid, const std::string &path, const SeriesArgs &args) {
    GridPlan plan{grid, {}, 0, {}, {}, {}};
    // Every point's cell and every box row as a span, then sorted, each
    // remembering what asked for it.
    struct Wanted {
        ReaderCellSpan span;
        std::size_t item;  // a point, or a box row: points first
    };
    std::vector<Wanted> wanted;
    for (const PointArg &p : args.points) {
        std::int32_t row, column;
        if (!locateCell(grid, p.lat, p.lon, &row, &column)) {
            std::int32_t r2, c2;
            const bool swapped = locateCell(grid, p.lon, p.lat, &r2, &c2);
            throw UsageError{
                "point " + pointText(p) + " is outside the grid of " + path + " (" + gridExtentText(grid) +
                ")" +
                (swapped ? "; did you mean " + degreesText(p.lon) + "," + degreesText(p.lat) + " (LAT,LON)?"
                         : std::string())};
        }
        wanted.push_back({{std::int64_t{row} * grid.nx + column, 1}, wanted.size()});
    }
    std::vector<std::pair<std::size_t, std::size_t>> boxItems;  // each box's first item and rows
    for (const BoxMeanArg &b : args.boxes) {
        const GridWindow w = resolveBox(grid, b.box, path);
        boxItems.push_back({wanted.size(), static_cast<std::size_t>(w.rowCount)});
        plan.boxColumns.push_back(w.colCount);
        for (std::int32_t r = w.rowBegin; r < w.rowBegin + w.rowCount; ++r)
            wanted.push_back({{std::int64_t{r} * grid.nx + w.colBegin, w.colCount}, wanted.size()});
    }
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const Wanted &a, const Wanted &b) { return a.span.first < b.span.first; });
    std::vector<std::int64_t> offsetOf(wanted.size());
    for (const Wanted &w : wanted) {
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

FilePlan planFile(const std::string &path, const SeriesArgs &args) {
    FilePlan plan;
    plan.source = std::make_unique<InputSource>(path);
    const std::unique_ptr<InputFile> input = plan.source->open();
    const std::uint64_t from = args.from ? timeKey(*args.from) : 0;
    const std::uint64_t to = args.to ? timeKey(*args.to) : UINT64_MAX;
    for (std::int32_t i = 0; i < input->partCount(); ++i) {
        const std::uint64_t key = timeKey(input->part(i).time);
        if (key < from || key > to) continue;
        // Each grid placed once: a note for a box clipped to it, once.
        const ReaderGrid &grid = input->grid(i);
        std::size_t g = 0;
        while (g < plan.grids.size() && !sameGrid(plan.grids[g].grid, grid)) ++g;
        if (g == plan.grids.size()) plan.grids.push_back(planGrid(grid, path, args));
        plan.parts.push_back(i);
        plan.partGrids.push_back(g);
        plan.timeKeys.push_back(key);
        plan.times.push_back(partTimeText(input->part(i)));
    }
    return plan;
}

void appendBoxMean(std::string &line, const std::int16_t *cells, const std::vector<std::int64_t> &rows,
                   std::int32_t columns) {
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
    if (counted > 0) appendFixed3(line, static_cast<double>(sum) / static_cast<double>(counted));
    line += ',';
    appendInt(line, missing);
}

// Works through the task's parts; partsDone counts the parts finished, for
// progress. Each task writes only its own lines. A damaged part's line
// holds its time and empty fields.
void runTask(FilePlan &plan, Task &task, std::vector<std::string> &lines,
             std::atomic<std::int64_t> &partsDone) {
    std::unique_ptr<InputFile> input;
    try {
        input = plan.source->open();
    } catch (const Failure &f) {
        task.failure = f.message;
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
            line += std::string(grid.pointCells.size(), ',');
            for (std::size_t b = 0; b < grid.boxRows.size(); ++b) line += ",,";
        } else {
            for (std::int64_t cell : grid.pointCells) {
                line += ',';
                appendCell(line, cells[static_cast<std::size_t>(cell)]);
            }
            for (std::size_t b = 0; b < grid.boxRows.size(); ++b)
                appendBoxMean(line, cells.data(), grid.boxRows[b], grid.boxColumns[b]);
        }
        line += '\n';
        ++partsDone;
    }
}

// A CSV field: quoted when it holds a comma, a quote or a line end.
std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string headerLine(const SeriesArgs &args) {
    std::string line = "time";
    for (const PointArg &p : args.points) line += "," + csvField(p.name);
    for (const BoxMeanArg &b : args.boxes)
        line += "," + csvField(b.name + " mean") + "," + csvField(b.name + " missing");
    return line + "\n";
}

// The lines of every file, part by part. Damage is reported afterwards in
// the order of the files and their parts, so that parallel work reads the
// same every time. Returns false when something failed.
bool runAll(std::vector<FilePlan> &plans, std::int64_t totalParts, bool strict,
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
            runTask(plans[tasks[i].file], tasks[i], lines[tasks[i].file], partsDone);
        },
        progress ? std::function<void()>(showDone) : std::function<void()>());
    endProgress();
    bool ok = true;
    for (const Task &task : tasks) {
        if (!task.failure.empty()) throw Failure{task.failure};
        for (const DamagedPart &d : task.damaged) {
            const FilePlan &plan = plans[task.file];
            const std::string message =
                damageMessage(plan.source->name(), d.part, plan.times[d.at], d.code, d.messages);
            if (strict) throw Failure{message};
            note(message);
            ok = false;
        }
    }
    return ok;
}

int runSeries(SeriesArgs args) {
    std::vector<std::string> inputs = args.files;
    inputs.insert(inputs.end(), args.pointFiles.begin(), args.pointFiles.end());
    refuseInputAsOutput(args.output, inputs);
    for (const std::string &path : args.pointFiles)
        if (readPointFile(path, args.points) != kExitOk) return kExitFailed;
    if (args.points.empty() && args.boxes.empty())
        throw UsageError{"series wants at least one --at, --points or --box-mean"};

    bool ok = true;
    std::vector<FilePlan> plans;
    std::int64_t totalParts = 0;
    for (const std::string &path : args.files) {
        try {
            plans.push_back(planFile(path, args));
        } catch (const Failure &f) {
            if (args.strict) throw;
            note(f.message);
            ok = false;
            continue;
        }
        totalParts += static_cast<std::int64_t>(plans.back().parts.size());
    }
    if (plans.empty()) return kExitFailed;

    std::vector<std::vector<std::string>> lines;
    if (!runAll(plans, totalParts, args.strict, lines)) ok = false;

    // Every part of every file, in time order; parts of one time stay in the
    // order of the files and of their indices.
    struct Row {
        std::uint64_t key;
        std::size_t file, at;
    };
    std::vector<Row> rows;
    for (std::size_t f = 0; f < plans.size(); ++f)
        for (std::size_t at = 0; at < plans[f].parts.size(); ++at)
            rows.push_back({plans[f].timeKeys[at], f, at});
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.key < b.key; });

    std::string text = headerLine(args);
    for (const Row &row : rows) text += lines[row.file][row.at];
    writeOutput(args.output, platformText(text));
    return ok ? kExitOk : kExitFailed;
}

// The arguments as typed, before they are checked.
struct TypedSeries {
    SeriesArgs args;
    std::vector<std::string> atTexts, boxTexts;
    std::string from, to;
};

SeriesArgs seriesArgsOf(const TypedSeries &typed) {
    SeriesArgs args = typed.args;
    for (std::size_t i = 0; i < typed.atTexts.size(); ++i)
        args.points.push_back(parsePoint(typed.atTexts[i], "p" + std::to_string(i + 1)));
    for (std::size_t i = 0; i < typed.boxTexts.size(); ++i) {
        BoxMeanArg box{"box" + std::to_string(i + 1), {}};
        box.box = parseBox(typed.boxTexts[i], "--box-mean", true, &box.name);
        args.boxes.push_back(box);
    }
    if (!typed.from.empty()) args.from = parseTimeOption(typed.from, "--from");
    if (!typed.to.empty()) args.to = parseTimeOption(typed.to, "--to");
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
    command.add_option("--from", typed->from, "Only parts stamped at or after this")
        ->type_name("YYYY-MM-DDThh:mm");
    command.add_option("--to", typed->to, "Only parts stamped at or before this")
        ->type_name("YYYY-MM-DDThh:mm");
    command.add_flag("--strict", args.strict, "Stop at the first damaged file or part");
    command.add_option("-o,--output", args.output, "Write the CSV there ('-', the default: standard output)")
        ->type_name("OUT.csv");
    command.add_option("FILE", args.files, "The RAP or GRIB2 files")->required();
    return [typed] { return runSeries(seriesArgsOf(*typed)); };
}

}  // namespace

const Command kSeriesCommand{
    "series", "Print the values at points and means over boxes through time",
    "Usage: mizorel series [--at LAT,LON[,NAME]]... [--points POINTS.csv]...\n"
    "                      [--box-mean S,W,N,E[,NAME]]... [--from STAMP] [--to STAMP]\n"
    "                      [--strict] [-o OUT.csv] FILE...",
    "Writes one CSV line for every data part of every FILE, in time order: the\n"
    "time stamp (YYYY-MM-DDThh:mm, no time zone), then the value of the cell\n"
    "that holds each point, as the grid CSV writes it (negative cells -1.0),\n"
    "then for each box the mean of its non-negative cells (empty when it has\n"
    "none) and the count of its negative (missing) cells. The first line names\n"
    "the columns: time, the points, then NAME mean and NAME missing for each\n"
    "box. Lines end as the platform's text does. --from and --to keep the parts\n"
    "stamped within them, both included.\n"
    "Each point and box is placed in each file's own grid. A point on the edge\n"
    "between two cells takes the cell east and south of it; a point outside a\n"
    "file's grid, or a box that misses it, is a wrong use. A box is clipped to\n"
    "a grid with a note, as with export --bbox. Points from --at come first,\n"
    "then those of the --points files (a heading may name the columns name, lat\n"
    "and lon in any order). A damaged part leaves its fields empty and a file\n"
    "that cannot be read is left out, each noted once, and the exit status is\n"
    "1; --strict stops at the first. Each part is decoded only as far as the\n"
    "last cell needed, files in parallel; a progress line goes to standard\n"
    "error when it is a terminal.",
    declareSeries};

}  // namespace tool
