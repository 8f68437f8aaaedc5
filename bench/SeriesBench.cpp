// The series benchmark: `mizorel series` over a month of day files (48
// half-hourly parts each) on the JMA 1 km grid, reported as data parts per
// second and as a ratio to decoding every part in full on one core. Each run
// of the tool is checked against the values that the full decode gives.
//
//   mizorel_series_bench [--small] [--days=N] [--points=N] [--runs=N] [--dir=DIR] [--keep]
//                        [--results=FILE]
//
// --results=FILE also writes, with their goals, as result lines
// (BenchResults.h) for the table of scripts/bench: the rates with points over
// the whole grid, on one core and on all; the tool's peak memory over half the
// files and over all; and what validating every part whole costs the work of a
// series or a window on one core (each part loaded and its wanted cells
// decoded, in this process) against stopping after the last cell wanted. That
// "stopping early" exists here only: the stream is cut after the code of the
// last cell wanted, which the library then walks to its (new) end.
//
// It also runs `series` over the same days as JMA GRIB2 files beside the
// RAP files, in interleaved rounds, one core and all.
//
// --small uses a 256 x 336 grid and 2 days: it shows that everything works,
// and its figures mean nothing. The day files go to a new directory in DIR
// (default /tmp), removed at the end unless --keep. The tool is the one built
// with this benchmark (MIZOREL_TOOL).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchResults.h"
#include "BenchSupport.h"
#include "GribRainField.h"
#include "GribWriter.h"
#include "NumberFormat.h"
#include "RainField.h"
#include "RapFile.h"
#include "ReferenceDecoder.h"

namespace {

using benchsupport::Clock;
using benchsupport::median;
using benchsupport::secondsSince;

// Data parts per second with points over the whole grid.
constexpr double kOneCoreGoal = 3000;
constexpr double kAllCoresGoal = 25000;  // on 15 cores
constexpr unsigned kAllCoresGoalCores = 15;
// JMA GRIB2 files of the same cells against the RAP files, in parts per
// second, at least.
constexpr double kGrib2BesideRapGoal = 0.8;
// Whole-part validation against stopping early, at most.
constexpr double kValidationCostGoal = 1.10;
// Peak memory over all the files against half of them, at most.
constexpr double kMemoryGrowthGoal = 1.10;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "mizorel_series_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Options {
    bool small = false, keep = false;
    int days = 31, points = 16, runs = 3;
    std::string dir = "/tmp";
    std::string resultsPath;  // result lines for scripts/bench, when given
};

Options parseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char *name) -> const char * {
            const std::size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
        };
        if (a == "--small") {
            o.small = true;
            o.days = 2;
            o.runs = 1;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (const char *v = value("--days=")) {
            o.days = std::atoi(v);
        } else if (const char *v = value("--points=")) {
            o.points = std::atoi(v);
        } else if (const char *v = value("--runs=")) {
            o.runs = std::atoi(v);
        } else if (const char *v = value("--dir=")) {
            o.dir = v;
        } else if (const char *v = value("--results=")) {
            o.resultsPath = v;
        } else {
            fail("unknown argument " + a);
        }
    }
    if (o.days < 1 || o.points < 1 || o.runs < 1) fail("--days, --points and --runs want a positive number");
    return o;
}

// A point of the benchmark: its cell and its coordinates in degrees.
struct Point {
    int row, column;
    std::string at;  // LAT,LON for --at
};

// n points spread over rows rowFrom to rowTo (exclusive) of the grid, on a
// lattice with an offset so that they fall on irregular columns.
std::vector<Point> spreadPoints(const rapw::RapLayout &layout, int n, int rowFrom, int rowTo) {
    std::vector<Point> points;
    for (int i = 0; i < n; ++i) {
        const int row = rowFrom + static_cast<int>((rowTo - rowFrom) * (i + 0.5) / n);
        const int column = static_cast<int>(layout.nx * ((i * 0.618034) - static_cast<int>(i * 0.618034)));
        char at[64];
        std::snprintf(at, sizeof at, "%.6f,%.6f", (layout.lat0 - std::int64_t{row} * layout.dLat) / 1e6,
                      (layout.lon0 + std::int64_t{column} * layout.dLon) / 1e6);
        points.push_back({row, column, at});
    }
    return points;
}

// Decodes every part of every file in full on this thread; returns the
// seconds it took and, for checking, the cell texts of the points.
double decodeEverything(const std::vector<std::string> &files, const std::vector<Point> &points,
                        std::vector<std::string> *cellTexts) {
    const auto start = Clock::now();
    for (const std::string &file : files) {
        RapFileInfo *info = nullptr;
        if (Open_RAP_File(file.c_str(), &info) != 0) fail("cannot open " + file);
        for (std::int32_t part = 0; part < info->nDataParts; ++part) {
            if (rapfGet(info, part) != 0) fail("cannot decode " + file);
            if (cellTexts == nullptr) continue;
            for (const Point &p : points) {
                char text[kCellChars];
                formatCell(text, info->grid[std::int64_t{p.row} * info->nx + p.column]);
                cellTexts->emplace_back(text, kCellChars);
            }
        }
        Close_RAP_File(info);
    }
    return secondsSince(start);
}

// The cells of points, or of a box's rows, as the spans that series asks the
// library for, in grid order.
std::vector<RapCellSpan> pointSpans(const std::vector<Point> &points, std::int64_t nx) {
    std::vector<RapCellSpan> spans;
    for (const Point &p : points) spans.push_back({std::int64_t{p.row} * nx + p.column, 1});
    std::sort(spans.begin(), spans.end(),
              [](const RapCellSpan &a, const RapCellSpan &b) { return a.first < b.first; });
    return spans;
}

std::vector<RapCellSpan> boxSpans(std::int64_t nx, std::int64_t ny, std::int64_t side) {
    std::vector<RapCellSpan> spans;
    const std::int64_t rowBegin = (ny - side) / 2, colBegin = (nx - side) / 2;
    for (std::int64_t r = rowBegin; r < rowBegin + side; ++r) spans.push_back({r * nx + colBegin, side});
    return spans;
}

// Per part index, the stream bytes up to the end of the code that holds the
// last wanted cell: where stopping early would stop. The day files hold the
// same streams (only their times differ), so the first file's serve.
std::vector<std::int32_t> stopEarlyEnds(const std::string &file, const std::vector<RapCellSpan> &spans) {
    RapFileInfo *info = nullptr;
    if (Open_RAP_File(file.c_str(), &info) != 0) fail("cannot open " + file);
    const RapCellSpan &last = spans.back();
    const auto limit = static_cast<std::uint64_t>(last.first + last.count);
    std::vector<std::int32_t> ends;
    for (std::int32_t part = 0; part < info->nDataParts; ++part) {
        if (rapfGet_noUnComp(info, part) != 0) fail("cannot load a part of " + file);
        const rapw::ReferenceDecode r =
            rapw::decodeReference(info->compData, static_cast<std::size_t>(info->compSize),
                                  {info->levels, info->levelReps}, nullptr, 0, limit);
        ends.push_back(static_cast<std::int32_t>(r.bytesRead));
    }
    Close_RAP_File(info);
    return ends;
}

// The work of a series or a window on one core: each part of every file
// loaded and the spans' cells decoded, the whole part validated; or, with
// ends, each stream cut there first (stopping early: its verdict ignored).
double loadAndDecodeCells(const std::vector<std::string> &files, const std::vector<RapCellSpan> &spans,
                          const std::vector<std::int32_t> *ends) {
    const auto start = Clock::now();
    for (const std::string &file : files) {
        RapFileInfo *info = nullptr;
        if (Open_RAP_File(file.c_str(), &info) != 0) fail("cannot open " + file);
        info->sink = messageSinkNone();
        for (std::int32_t part = 0; part < info->nDataParts; ++part) {
            if (rapfGet_noUnComp(info, part) != 0) fail("cannot load a part of " + file);
            if (ends != nullptr) {
                info->compSize = (*ends)[static_cast<std::size_t>(part)];
                rapfUnCompCells(info, spans.data(), spans.size());
            } else if (rapfUnCompCells(info, spans.data(), spans.size()) != 0) {
                fail("cannot decode a part of " + file);
            }
        }
        Close_RAP_File(info);
    }
    return secondsSince(start);
}

// Runs the tool on the files, pinned to one core when oneCore; returns the
// seconds it took. Its CSV goes to out.
double runSeries(const std::vector<std::string> &files, const std::vector<Point> &points, bool oneCore,
                 const std::string &out, long *peakKiB = nullptr) {
    // Missing cells as the grid CSV writes them, to compare with it.
    std::vector<std::string> args{MIZOREL_TOOL, "series", "--missing", "   -1.0", "-o", out};
    for (const Point &p : points) args.insert(args.end(), {"--at", p.at});
    args.insert(args.end(), files.begin(), files.end());
    const double seconds = benchsupport::runPinned(std::move(args), oneCore ? 1 : 0, peakKiB);
    if (seconds < 0) fail("mizorel series failed");
    return seconds;
}

// The tool's values, in file order (the day files are in time order).
void checkSeries(const std::string &csv, const std::vector<std::string> &expected, std::size_t pointCount) {
    rapw::Bytes bytes = rapw::readFile(csv);
    const std::string text(bytes.begin(), bytes.end());
    // Lines end as the platform's text does: "\n" here.
    std::size_t at = text.find('\n') + 1, next = 0;
    for (; at < text.size(); at = text.find('\n', at) + 1) {
        std::size_t field = text.find(',', at);  // after the time stamp
        for (std::size_t p = 0; p < pointCount; ++p) {
            if (next >= expected.size() || text.compare(field + 1, kCellChars, expected[next]) != 0)
                fail("the series differs from the full decode at value " + std::to_string(next));
            field += 1 + kCellChars;
            ++next;
        }
    }
    if (next != expected.size())
        fail("the series has " + std::to_string(next) + " values, not " + std::to_string(expected.size()));
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parseOptions(argc, argv);
    const rainfield::FieldShape shape = benchsupport::fieldShape(o.small);
    std::fprintf(stderr, "making a day of %d x %d fields ...\n", shape.nx, shape.ny);
    rapw::RapLayout layout = rainfield::rainLayout(shape, 48);

    const std::string dir = benchsupport::makeScratchDir(o.dir, "mizorel-series-bench");
    if (dir.empty()) fail("cannot make a directory in " + o.dir);
    std::vector<std::string> files;
    std::uintmax_t bytes = 0;
    for (int d = 1; d <= o.days; ++d) {
        for (rapw::PartLayout &part : layout.parts) {
            part.month = static_cast<std::uint8_t>(7 + (d - 1) / 31);
            part.day = static_cast<std::uint8_t>(1 + (d - 1) % 31);
        }
        char name[32];
        std::snprintf(name, sizeof name, "/day%02d.rap", d);
        files.push_back(dir + name);
        const rapw::Bytes file = rapw::buildRap(layout);
        if (!rapw::writeFile(files.back(), file)) fail("cannot write " + files.back());
        bytes += file.size();
    }
    const std::size_t parts = files.size() * layout.parts.size();
    std::fprintf(stderr, "%zu day files, %.0f MB, %zu data parts\n", files.size(), bytes / 1e6, parts);

    const std::vector<Point> spread = spreadPoints(layout, o.points, 0, layout.ny);
    const std::vector<Point> north = spreadPoints(layout, o.points, 0, layout.ny / 4);

    // The reference: every part decoded in full on one core.
    std::vector<std::string> spreadCells, northCells;
    decodeEverything(files, spread, &spreadCells);  // warms the page cache too
    decodeEverything(files, north, &northCells);
    std::vector<double> full;
    for (int r = 0; r < o.runs; ++r) full.push_back(decodeEverything(files, spread, nullptr));
    const double fullSeconds = median(full);

    struct Run {
        const char *what;
        const std::vector<Point> *points;
        const std::vector<std::string> *cells;
        bool oneCore;
        double goal;  // parts/s; 0: none
    };
    const Run runs[] = {
        {"series, points over the whole grid, all cores", &spread, &spreadCells, false, kAllCoresGoal},
        {"series, points over the whole grid, one core", &spread, &spreadCells, true, kOneCoreGoal},
        {"series, points in the northern quarter, all cores", &north, &northCells, false, 0},
        {"series, points in the northern quarter, one core", &north, &northCells, true, 0},
    };
    const std::string out = dir + "/series.csv";
    const unsigned cores = std::thread::hardware_concurrency();
    std::vector<benchresults::Row> results;
    std::printf("%zu day files of 48 parts on %d x %d cells, %d points, %u cores, median of %d runs\n\n",
                files.size(), shape.nx, shape.ny, o.points, cores, o.runs);
    std::printf("| run | seconds | data parts/s | speed-up |\n|---|---:|---:|---:|\n");
    std::printf("| full decode of every part, one core | %.2f | %.0f | 1.0 |\n", fullSeconds,
                parts / fullSeconds);
    for (const Run &run : runs) {
        std::vector<double> seconds;
        for (int r = 0; r < o.runs; ++r) {
            seconds.push_back(runSeries(files, *run.points, run.oneCore, out));
            checkSeries(out, *run.cells, run.points->size());
        }
        const double s = median(seconds);
        std::printf("| %s | %.2f | %.0f | %.1f |\n", run.what, s, parts / s, fullSeconds / s);
        if (run.goal > 0)
            results.push_back(
                {benchresults::text("`series`, %d spread points over %zu days of 1 km files, %s", o.points,
                                    files.size(),
                                    run.oneCore ? "one core" : benchresults::text("%u cores", cores).c_str()),
                 benchresults::text("%.0f parts/s", parts / s),
                 run.oneCore ? benchresults::text("≥ %.0f parts/s", run.goal)
                             : benchresults::text("≥ %.0f parts/s on %u cores", run.goal, kAllCoresGoalCores),
                 parts / s >= run.goal,
                 benchresults::text(
                     "%zu parts in %.2f s, median of %d runs; full decode on one core: %.0f parts/s", parts,
                     s, o.runs, parts / fullSeconds)});
    }

    // The same days as JMA GRIB2 files (one message of 48 fields each, the
    // same cells), beside the RAP files in interleaved rounds.
    std::vector<std::string> gribFiles;
    {
        gribw::Built built = gribw::build({gribw::rainMessage(shape, 48)});
        for (int d = 1; d <= o.days; ++d) {
            built.patch(built.octetOffset(0, -1, 1, 15), static_cast<std::uint64_t>(7 + (d - 1) / 31), 1);
            built.patch(built.octetOffset(0, -1, 1, 16), static_cast<std::uint64_t>(1 + (d - 1) % 31), 1);
            char name[32];
            std::snprintf(name, sizeof name, "/day%02d.grib2", d);
            gribFiles.push_back(dir + name);
            if (!gribw::writeFile(gribFiles.back(), built.bytes)) fail("cannot write " + gribFiles.back());
        }
    }
    const std::string gribOut = dir + "/series-grib2.csv";
    std::printf(
        "\n| `series`, %d spread points, interleaved rounds | RAP parts/s | JMA GRIB2 parts/s | GRIB2 / RAP "
        "|\n|---|---:|---:|---:|\n",
        o.points);
    for (const bool oneCore : {true, false}) {
        std::vector<double> rapSeconds, gribSeconds;
        for (int r = 0; r < o.runs; ++r) {
            rapSeconds.push_back(runSeries(files, spread, oneCore, out));
            gribSeconds.push_back(runSeries(gribFiles, spread, oneCore, gribOut));
        }
        // The GRIB2 series holds a line a part, as the RAP one does.
        const rapw::Bytes rapCsv = rapw::readFile(out), gribCsv = rapw::readFile(gribOut);
        if (std::count(rapCsv.begin(), rapCsv.end(), '\n') !=
            std::count(gribCsv.begin(), gribCsv.end(), '\n'))
            fail("the GRIB2 series has not a line a part");
        const double rapRate = parts / median(rapSeconds), gribRate = parts / median(gribSeconds);
        const std::string where = oneCore ? "one core" : benchresults::text("%u cores", cores);
        std::printf("| %s | %.0f | %.0f | %.2f |\n", where.c_str(), rapRate, gribRate, gribRate / rapRate);
        results.push_back(
            {benchresults::text("`series` on JMA GRIB2 beside RAP, %s", where.c_str()),
             benchresults::text("%.2f × RAP's parts/s", gribRate / rapRate),
             benchresults::text("≥ %.1f ×", kGrib2BesideRapGoal), gribRate >= kGrib2BesideRapGoal * rapRate,
             benchresults::text("%.0f against %.0f parts/s, %zu day files of 48 parts each, medians "
                                "of %d interleaved runs",
                                gribRate, rapRate, files.size(), o.runs)});
    }

    // Peak memory of the tool over half the files and over all of them.
    const std::vector<std::string> half(files.begin(),
                                        files.begin() + static_cast<std::ptrdiff_t>((files.size() + 1) / 2));
    long halfKiB = 0, allKiB = 0;
    runSeries(half, spread, false, out, &halfKiB);
    runSeries(files, spread, false, out, &allKiB);
    checkSeries(out, spreadCells, spread.size());
    std::printf(
        "\n| `series` peak resident memory | %zu files | %zu files |\n|---|---:|---:|\n| all cores | %.1f "
        "MiB | %.1f MiB |\n",
        half.size(), files.size(), halfKiB / 1024.0, allKiB / 1024.0);
    results.push_back({"`series` peak memory, all cores: all the files vs half of them",
                       benchresults::text("%.1f MiB vs %.1f MiB", allKiB / 1024.0, halfKiB / 1024.0),
                       benchresults::text("printed; no growth (≤ %.2f ×)", kMemoryGrowthGoal),
                       allKiB <= kMemoryGrowthGoal * halfKiB,
                       benchresults::text("peak resident memory of the tool over %zu and %zu day files",
                                          files.size(), half.size())});

    // What validating every part whole costs, in this process on one core.
    struct Work {
        const char *what;
        std::vector<RapCellSpan> spans;
    };
    const Work works[] = {
        {"series, points over the whole grid", pointSpans(spread, layout.nx)},
        {"series, points in the northern quarter", pointSpans(north, layout.nx)},
        {"window, a 200 × 200 box at the grid's centre",
         boxSpans(layout.nx, layout.ny, std::min(200, std::min(layout.nx, layout.ny) / 2))},
    };
    std::printf(
        "\n| one core, load + cells of every part | whole part validated, ms per part | stopping early, ms "
        "per part | ratio |\n|---|---:|---:|---:|\n");
    for (const Work &work : works) {
        const std::vector<std::int32_t> ends = stopEarlyEnds(files.front(), work.spans);
        std::vector<double> whole, early;
        for (int r = 0; r < o.runs; ++r) {
            whole.push_back(loadAndDecodeCells(files, work.spans, nullptr));
            early.push_back(loadAndDecodeCells(files, work.spans, &ends));
        }
        const double w = median(whole) / parts, e = median(early) / parts;
        std::printf("| %s | %.3f | %.3f | %.2f |\n", work.what, w * 1e3, e * 1e3, w / e);
        results.push_back(
            {benchresults::text("whole-part validation vs stopping early: %s, one core", work.what),
             benchresults::text("%.2f ×", w / e), benchresults::text("≤ %.2f ×", kValidationCostGoal),
             w / e <= kValidationCostGoal,
             benchresults::text(
                 "%.3f ms against %.3f ms per part (load + cells, in process), median of %d runs", w * 1e3,
                 e * 1e3, o.runs)});
    }

    if (!o.resultsPath.empty() && !benchresults::write(o.resultsPath, results))
        fail("cannot write " + o.resultsPath);
    if (o.keep) {
        std::fprintf(stderr, "kept %s\n", dir.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
