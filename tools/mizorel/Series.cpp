// series: the value at points, and the mean over boxes, for every data part
// of every file, in time order. Each part's stream is walked once, as far as
// the last cell wanted, and only the cells wanted are stored; natively, runs
// of parts are worked on in parallel.
// A damaged part leaves its cells empty and a damaged file is left out, each
// noted once, in the order of the files and parts, and the exit status is 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#ifndef _WIN32
#include <thread>
#endif

#include "Commands.h"
#include "Files.h"
#include "ToolText.h"

namespace tool {

namespace {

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
        if (progress)
            showProgress("series: " + std::to_string(partsDone.load()) + " of " + std::to_string(totalParts) +
                         " data parts");
    };
    {
        const QuietStandardError quiet;
#ifdef _WIN32
        // The Windows builds have no threads: one run of parts after another.
        for (Task &task : tasks) {
            runTask(plans[task.file], task, lines[task.file], partsDone);
            showDone();
        }
#else
        // Runs of parts to as many workers as there are cores.
        std::atomic<std::size_t> next{0}, finished{0};
        const std::size_t workers = std::min<std::size_t>(tasks.size(), coreCount());
        std::vector<std::thread> threads;
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back([&] {
                for (std::size_t i; (i = next++) < tasks.size(); ++finished)
                    runTask(plans[tasks[i].file], tasks[i], lines[tasks[i].file], partsDone);
            });
        while (progress && finished.load() < tasks.size()) {
            showDone();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (std::thread &t : threads) t.join();
        showDone();
#endif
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

}  // namespace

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

}  // namespace tool
