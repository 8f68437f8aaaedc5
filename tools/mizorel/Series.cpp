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

// What one file needs: the cells of the points and the windows of the boxes
// in its own geometry, and the parts within --from and --to.
struct FilePlan {
    std::string path;
    std::vector<std::int64_t> pointCells;  // row * nx + column
    std::vector<GridWindow> boxes;
    std::vector<RapCellSpan> cellsWanted;  // the points' cells and the boxes' rows, in grid order
    std::vector<std::int32_t> parts;
    std::vector<std::uint64_t> timeKeys;  // of the parts above
    std::int32_t nDataParts = 0;
};

// A part that could not be decoded: reported once the work is done.
struct DamagedPart {
    std::int32_t part;
    int code;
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

FilePlan planFile(const std::string &path, const SeriesArgs &args) {
    FilePlan plan;
    plan.path = path;
    RapRecord record = openInput(path);
    const RapFileInfo &info = *record;
    for (const PointArg &p : args.points) {
        std::int32_t row, column;
        if (!locateCell(info, p.lat, p.lon, &row, &column)) {
            std::int32_t r2, c2;
            const bool swapped = locateCell(info, p.lon, p.lat, &r2, &c2);
            throw UsageError{
                "point " + pointText(p) + " is outside the grid of " + path + " (" + gridExtentText(info) +
                ")" +
                (swapped ? "; did you mean " + degreesText(p.lon) + "," + degreesText(p.lat) + " (LAT,LON)?"
                         : std::string())};
        }
        const std::int64_t cell = std::int64_t{row} * info.nx + column;
        plan.pointCells.push_back(cell);
        plan.cellsWanted.push_back({cell, 1});
    }
    for (const BoxMeanArg &b : args.boxes) {
        const GridWindow window = resolveBox(info, b.box, path);
        plan.boxes.push_back(window);
        for (std::int32_t r = window.rowBegin; r < window.rowBegin + window.rowCount; ++r)
            plan.cellsWanted.push_back({std::int64_t{r} * info.nx + window.colBegin, window.colCount});
    }
    std::sort(plan.cellsWanted.begin(), plan.cellsWanted.end(),
              [](const RapCellSpan &a, const RapCellSpan &b) { return a.first < b.first; });
    const std::uint64_t from = args.from ? timeKey(*args.from) : 0;
    const std::uint64_t to = args.to ? timeKey(*args.to) : UINT64_MAX;
    plan.nDataParts = info.nDataParts;
    for (std::int32_t i = 0; i < info.nDataParts; ++i) {
        const std::uint64_t key = timeKey(info.entries[i]);
        if (key < from || key > to) continue;
        plan.parts.push_back(i);
        plan.timeKeys.push_back(key);
    }
    return plan;
}

void appendBoxMean(std::string &line, const RapFileInfo &info, const GridWindow &w) {
    std::int64_t sum = 0, counted = 0, missing = 0;
    for (std::int32_t r = w.rowBegin; r < w.rowBegin + w.rowCount; ++r) {
        const std::int16_t *cells = info.grid + std::int64_t{r} * info.nx + w.colBegin;
        for (std::int32_t c = 0; c < w.colCount; ++c) {
            if (cells[c] < 0) {
                ++missing;
            } else {
                sum += cells[c];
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
void runTask(const FilePlan &plan, Task &task, std::vector<std::string> &lines,
             std::atomic<std::int64_t> &partsDone) {
    int code = RAPF_OK;
    RapRecord record = rapfOpenRecord(plan.path.c_str(), &code);
    if (!record) {
        task.failure = "cannot read " + plan.path + " again: " + rapfResultText(code);
        return;
    }
    RapFileInfo &info = *record;
    if (info.nDataParts != plan.nDataParts) {
        task.failure = plan.path + " changed while it was read";
        return;
    }
    for (std::size_t at = task.first; at < task.end; ++at) {
        const std::int32_t part = plan.parts[at];
        std::string &line = lines[at];
        appendIsoTime(line, info.entries[part]);
        code = rapfGetCells(&info, part, plan.cellsWanted.data(), plan.cellsWanted.size());
        if (code != RAPF_OK) {
            task.damaged.push_back({part, code});
            line += std::string(plan.pointCells.size(), ',');
            for (std::size_t b = 0; b < plan.boxes.size(); ++b) line += ",,";
        } else {
            for (std::int64_t cell : plan.pointCells) {
                line += ',';
                appendCell(line, info.grid[cell]);
            }
            for (const GridWindow &w : plan.boxes) appendBoxMean(line, info, w);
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

// Shows the library's diagnostic of a damaged part again, now in order, and
// returns the tool's line about it.
std::string damageMessage(const FilePlan &plan, const DamagedPart &d) {
    if (RapRecord record = rapfOpenRecord(plan.path.c_str()))
        endDiagnosticLine(
            rapfGetCells(record.get(), d.part, plan.cellsWanted.data(), plan.cellsWanted.size()));
    return "cannot decode time index " + std::to_string(d.part) + " of " + plan.path + ": " +
           rapfResultText(d.code);
}

// The lines of every file, part by part. The library's diagnostics are held
// back meanwhile; damage is reported afterwards in the order of the files
// and their parts, so that parallel work reads the same every time. Returns
// false when something failed.
bool runAll(const std::vector<FilePlan> &plans, std::int64_t totalParts, bool strict,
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
    {
        const QuietStandardError quiet;
        // Runs of parts to as many workers as there are cores.
        runTasks(
            tasks.size(), coreCount(),
            [&](std::size_t i, std::size_t) {
                runTask(plans[tasks[i].file], tasks[i], lines[tasks[i].file], partsDone);
            },
            progress ? std::function<void()>(showDone) : std::function<void()>());
    }
    endProgress();
    bool ok = true;
    for (const Task &task : tasks) {
        if (!task.failure.empty()) throw Failure{task.failure};
        for (const DamagedPart &d : task.damaged) {
            const std::string message = damageMessage(plans[task.file], d);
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
    command.add_option("FILE", args.files, "The RAP files")->required();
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
