// series: the value at points, and the mean over boxes, for every data part
// of every file, in time order. Each part's stream is walked once, as far as
// the last cell wanted, and only the cells wanted are stored; natively, files
// are worked on in parallel.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <thread>
#endif

#include "Commands.h"
#include "Platform.h"
#include "ToolText.h"

namespace tool {

namespace {

// What one file needs: the cells of the points and the windows of the boxes
// in its own geometry, and the time stamps of its parts.
struct FilePlan {
    std::string path;
    std::vector<std::int64_t> pointCells;  // row * nx + column
    std::vector<GridWindow> boxes;
    std::vector<RapCellSpan> cellsWanted;  // the points' cells and the boxes' rows, in grid order
    std::vector<std::uint64_t> timeKeys;
};

// A run of parts of one file, the unit of work of a worker: it writes the
// lines of its own parts only, or the failure that ended it.
struct Task {
    std::size_t file;
    std::int32_t partBegin, partEnd;
    std::string failure;
};
constexpr std::int32_t kPartsPerTask = 8;

std::uint64_t timeKey(const DataPartEntry &e) {
    return std::uint64_t{e.year} << 32 | std::uint64_t{e.month} << 24 | std::uint64_t{e.day} << 16 |
           std::uint64_t{e.hour} << 8 | e.minute;
}

std::string pointText(const PointArg &p) {
    return p.name + " (" + degreesText(p.lat) + "," + degreesText(p.lon) + ")";
}

FilePlan planFile(const std::string &path, const SeriesArgs &args, int *status) {
    FilePlan plan;
    plan.path = path;
    RapRecord record = rapfOpenRecord(path.c_str());
    if (!record) {
        *status = fail("cannot read " + path);
        return plan;
    }
    const RapFileInfo &info = *record;
    for (const PointArg &p : args.points) {
        std::int32_t row, column;
        if (!locateCell(info, p.lat, p.lon, &row, &column))
            throw UsageError{"point " + pointText(p) + " is outside the grid of " + path + " (" +
                             gridExtentText(info) + ")"};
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
    for (std::int32_t i = 0; i < info.nDataParts; ++i) plan.timeKeys.push_back(timeKey(info.entries[i]));
    *status = kExitOk;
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

// Works through parts partBegin to partEnd of a file; partsDone counts the
// parts finished, for progress. Each task writes only its own lines.
void runTask(const FilePlan &plan, Task &task, std::vector<std::string> &lines,
             std::atomic<std::int64_t> &partsDone) {
    auto failed = [&](const std::string &what) { task.failure = what; };
    RapRecord record = rapfOpenRecord(plan.path.c_str());
    if (!record) return failed("cannot read " + plan.path);
    RapFileInfo &info = *record;
    if (static_cast<std::size_t>(info.nDataParts) != plan.timeKeys.size())
        return failed(plan.path + " changed while it was read");
    for (std::int32_t part = task.partBegin; part < task.partEnd; ++part) {
        const int code = rapfGetCells(&info, part, plan.cellsWanted.data(), plan.cellsWanted.size());
        endDiagnosticLine(code);
        if (code != RAPF_OK)
            return failed("cannot decode time index " + std::to_string(part) + " of " + plan.path + ": " +
                          rapfResultText(code));
        std::string &line = lines[static_cast<std::size_t>(part)];
        appendTimeStamp(line, info.entries[part]);
        for (std::int64_t cell : plan.pointCells) {
            line += ',';
            appendCell(line, info.grid[cell]);
        }
        for (const GridWindow &w : plan.boxes) appendBoxMean(line, info, w);
        line += "\r\n";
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
    return line + "\r\n";
}

// The lines of every file, part by part; the first failure, if any, in
// *failure.
std::vector<std::vector<std::string>> runAll(const std::vector<FilePlan> &plans, std::int64_t totalParts,
                                             std::string *failure) {
    std::vector<std::vector<std::string>> lines(plans.size());
    std::vector<Task> tasks;
    for (std::size_t f = 0; f < plans.size(); ++f) {
        const auto parts = static_cast<std::int32_t>(plans[f].timeKeys.size());
        lines[f].resize(static_cast<std::size_t>(parts));
        for (std::int32_t begin = 0; begin < parts; begin += kPartsPerTask)
            tasks.push_back({f, begin, std::min(parts, begin + kPartsPerTask), {}});
    }
    std::atomic<std::int64_t> partsDone{0};
    const bool progress = stderrIsTerminal();
    auto showDone = [&] {
        if (progress)
            showProgress("series: " + std::to_string(partsDone.load()) + " of " + std::to_string(totalParts) +
                         " data parts");
    };
#ifdef _WIN32
    // The Windows builds have no threads: one run of parts after another.
    for (Task &task : tasks) {
        runTask(plans[task.file], task, lines[task.file], partsDone);
        showDone();
    }
#else
    // Runs of parts to as many workers as there are cores.
    std::atomic<std::size_t> next{0}, finished{0};
    const std::size_t workers =
        std::min<std::size_t>(tasks.size(), std::max(1u, std::thread::hardware_concurrency()));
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
    endProgress();
    for (const Task &task : tasks)
        if (!task.failure.empty()) {
            *failure = task.failure;
            break;
        }
    return lines;
}

}  // namespace

int runSeries(SeriesArgs args) {
    for (const std::string &path : args.pointFiles)
        if (readPointFile(path, args.points) != kExitOk) return kExitFailed;
    if (args.points.empty() && args.boxes.empty())
        throw UsageError{"series wants at least one --at, --points or --box-mean"};

    std::vector<FilePlan> plans;
    std::int64_t totalParts = 0;
    for (const std::string &path : args.files) {
        int status = kExitOk;
        plans.push_back(planFile(path, args, &status));
        if (status != kExitOk) return status;
        totalParts += static_cast<std::int64_t>(plans.back().timeKeys.size());
    }

    std::string failure;
    const std::vector<std::vector<std::string>> lines = runAll(plans, totalParts, &failure);
    if (!failure.empty()) return fail(failure);

    // Every part of every file, in time order; parts of one time stay in the
    // order of the files and of their indices.
    struct Row {
        std::uint64_t key;
        std::size_t file, part;
    };
    std::vector<Row> rows;
    for (std::size_t f = 0; f < plans.size(); ++f)
        for (std::size_t p = 0; p < plans[f].timeKeys.size(); ++p)
            rows.push_back({plans[f].timeKeys[p], f, p});
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.key < b.key; });

    std::string text = headerLine(args);
    for (const Row &row : rows) text += lines[row.file][row.part];

    if (args.output.empty()) {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);  // the lines end in CR LF already
#endif
        if (!writeAll(stdout, text) || std::fflush(stdout) != 0)
            return fail("cannot write to standard output");
        return kExitOk;
    }
    std::FILE *fp = platformOpenForWriting(args.output.c_str());
    if (fp == nullptr) return fail("cannot create " + args.output + ": " + errorText(errno));
    errno = 0;
    const int error = platformCloseWritten(fp, writeAll(fp, text) ? 0 : platformErrorNumber());
    if (error != 0) return fail("cannot write " + args.output + ": " + errorText(error));
    return kExitOk;
}

}  // namespace tool
