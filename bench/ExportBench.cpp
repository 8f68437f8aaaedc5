// The export benchmark: one slice and one day of a realistic rain field on the
// JMA 1 km grid, measured end to end against the limit (the same bytes written
// with one write call), and part by part: decoder, CSV formatting, counting,
// a whole day, peak memory. Prints a Markdown table of the results.
//
//   mizorel_bench [--small] [--dir=DIR] [--runs=N] [--pairs=N] [--keep]
//                 [--make-only] [--wine-prefix=DIR --windows=EXE[,EXE...]]
//                 [--results=FILE] [Google Benchmark flags]
//
// --windows runs each Windows benchmark program (mizorel_winbench.exe of the
// win32 and win64 presets, beside its Mizorel.dll) under Wine in the prefix
// given, on the same slice, right after the native pairs; its row joins the
// table.
//
// --results=FILE also writes the end-to-end ratio of each build, with its
// goal, as result lines (BenchResults.h) for the table of scripts/bench.
//
// --small uses a 256 x 336 grid and single runs: it shows that everything
// works, in seconds, and its figures mean nothing. Files go to a new
// directory in DIR (default /dev/shm), removed at the end unless --keep;
// --make-only writes the RAP files, prints their paths and stops.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchCollector.h"
#include "BenchResults.h"
#include "BenchSupport.h"
#include "GridCsv.h"
#include "Mizorel.h"
#include "RainField.h"
#include "RapFile.h"

namespace {

using benchsupport::Clock;
using benchsupport::median;
using benchsupport::secondsSince;

// End to end against the limit, at most: natively and for both widths of
// Mizorel.dll under Wine.
constexpr double kEndToEndGoal = 1.05;

// Ends the process with status 1, so callers carry no error path of their own; [[noreturn]] lets a
// check stand alone in a function that must return a value.
[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "mizorel_bench: %s\n", what.c_str());
    std::exit(1);
}

// Writes all bytes with as few write calls as the kernel allows (one, for
// anything below 2 GiB): the limit of any writer of these bytes.
void writeWhole(const std::string &path, const std::vector<char> &bytes) {
    // O_TRUNC empties the file of the round before, so a timed call on an existing path also
    // includes dropping its old contents.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("cannot create " + path);
    std::size_t done = 0;
    // One write may take fewer bytes than asked, so the loop goes on from done. An empty vector
    // makes no write call and leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A return of 0 counts as failure too; otherwise the loop could repeat forever without
        // progress.
        if (n <= 0) fail("cannot write " + path);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Copies the bytes into a vector of char, the type of Workload::csv, so that the two can be
// compared directly and handed to writeWhole.
std::vector<char> readWhole(const std::string &path) {
    const rapw::Bytes b = rapw::readFile(path);
    return std::vector<char>(b.begin(), b.end());
}

// Finds the line of /proc/self/status that starts with field, colon included, and reads the number
// after it: "VmRSS:  5120 kB" gives 5120, as strtol skips the blanks and stops at the unit.
// Returns -1 when the file cannot be opened or no line matches.
long statusKilobytes(const char *field) {
    std::FILE *fp = std::fopen("/proc/self/status", "r");
    if (!fp) return -1;
    char line[256];
    long kb = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, fp))
        if (std::strncmp(line, field, n) == 0) kb = std::strtol(line + n, nullptr, 10);
    std::fclose(fp);
    return kb;
}

// The child of the peak-memory measure: one export in a fresh process, then
// the high-water mark of its resident memory beyond what it held before.
int childPeak(const char *rap, const char *csv) {
    // Has to be read before the export. The high-water mark can wait until afterwards, because it
    // does not fall when the export frees its memory.
    const long before = statusKilobytes("VmRSS:");
    const int result = Read_RAP_File("", rap, csv, 0);
    const long peak = statusKilobytes("VmHWM:");
    // The three numbers are the whole protocol with measurePeak, which reads them in this order. A
    // failed export travels as the first number, since the exit status is 0 either way.
    std::printf("%d %ld %ld\n", result, before, peak);
    return 0;
}

// Both figures are in bytes, while the child reports kilobytes.
struct PeakSample {
    double deltaBytes;  // VmHWM during the export minus VmRSS before it
    double hwmBytes;    // VmHWM, what the process held before included
};

// Takes one sample by running this same program again with --child-peak, which main hands to
// childPeak, and reading its line through a pipe. The exec matters: a mere fork would start with
// the parent's memory, workload included, and its resident set would blur the figure.
PeakSample measurePeak(const std::string &rap, const std::string &csv) {
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) fail("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    // In the child the pipe becomes standard output, so childPeak's printf lands in it. _exit is
    // reached only when the exec fails, and it leaves the stdio buffers copied from the parent
    // unflushed, so nothing is printed twice.
    if (pid == 0) {
        ::dup2(pipeFd[1], 1);
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        ::execl("/proc/self/exe", "mizorel_bench", "--child-peak", rap.c_str(), csv.c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    // Zero-filled and read up to one byte short of its size, so sscanf below finds a terminated
    // string. The loop ends at end of file, which can come only because the parent has closed its
    // own copy of the write end.
    char text[128] = {};
    std::size_t got = 0;
    ssize_t n;
    while (got < sizeof text - 1 && (n = ::read(pipeFd[0], text + got, sizeof text - 1 - got)) > 0)
        got += static_cast<std::size_t>(n);
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The checks below run in order: exit status, three numbers parsed, export result 0, and a
    // starting size that could be read (statusKilobytes gives -1 otherwise).
    int result = -99;
    long beforeKb = -1, peakKb = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text, "%d %ld %ld", &result, &beforeKb, &peakKb) != 3 || result != 0 || beforeKb < 0)
        fail("the peak-memory child failed");
    // From kilobytes to bytes: 6000 before and 250000 at the peak give 244000 * 1024 = 249856000
    // bytes beyond the start.
    return {(peakKb - beforeKb) * 1024.0, peakKb * 1024.0};
}

// Defaults of a full run. parseOptions changes them, and --small lowers runs and pairs as well as
// the grid.
struct Options {
    bool small = false;
    // Empty means that makeWorkload chooses: /dev/shm where it is a directory, else the system's
    // temporary directory.
    std::string dir;
    int runs = 5;
    int pairs = 15;
    bool keep = false;      // leave the directory and its files behind
    bool makeOnly = false;  // make the workload and stop (for profilers)
    std::string winePrefix;
    std::vector<std::string> windowsPrograms;
    std::string resultsPath;  // result lines for scripts/bench, when given
};

// The end-to-end figures of one build: medians of paired calls.
struct PairFigures {
    std::string build;
    double goal = 0;
    // For a Windows program, set only once a complete result line has been parsed; a run without
    // one ends in fail.
    bool ran = false;
    int pairs = 0;
    double readSeconds = 0, limitSeconds = 0;
    // For the native build, the median, least and greatest of the ratios taken pair by pair. The
    // median here need not equal readSeconds / limitSeconds, which divides two separate medians.
    double ratio = 0, ratioMin = 0, ratioMax = 0;
};

// Makes text one word for the shell that popen starts. Within single quotes the shell takes
// everything literally except the quote itself, which is closed, escaped and reopened: it's
// becomes 'it'\''s'. An empty text becomes '' and so stays an argument.
std::string shellQuoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a Windows benchmark program under Wine on the slice; its last line
// of output carries the figures.
PairFigures runWindowsProgram(const std::string &program, const Options &opt, const std::string &dir,
                              const std::string &slice, const std::string &expectedCsv) {
    PairFigures f;
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEPREFIX", opt.winePrefix.c_str(), 1);
    // popen passes this to a shell, hence the quoting of each path. The environment set above is
    // inherited by that shell and by Wine.
    const std::string command = "wine " + shellQuoted(program) + " --rap=" + shellQuoted(slice) +
                                " --expect=" + shellQuoted(expectedCsv) + " --dir=" + shellQuoted(dir) +
                                " --pairs=" + std::to_string(opt.pairs);
    std::FILE *out = ::popen(command.c_str(), "r");
    if (out == nullptr) fail("cannot run " + command);
    char line[512];
    int bits = 0;
    // Reads the output to its end and ignores lines that do not yield all seven values, so
    // messages before the result do no harm.
    while (std::fgets(line, sizeof line, out)) {
        double readMs = 0, limitMs = 0;
        if (std::sscanf(
                line,
                "result bits %d pairs %d read_ms %lf limit_ms %lf ratio %lf ratio_min %lf ratio_max %lf",
                &bits, &f.pairs, &readMs, &limitMs, &f.ratio, &f.ratioMin, &f.ratioMax) == 7) {
            f.ran = true;
            // The program reports milliseconds; PairFigures holds seconds for every build, so that
            // the table treats them alike.
            f.readSeconds = readMs / 1e3;
            f.limitSeconds = limitMs / 1e3;
        }
    }
    // Both are needed: a status of 0 from the command, and a result line that was understood.
    if (::pclose(out) != 0 || !f.ran) fail("the Windows benchmark failed: " + command);
    f.build = std::to_string(bits) + "-bit `Mizorel.dll` under Wine, one Windows process";
    f.goal = kEndToEndGoal;
    return f;
}

// The first field of /proc/loadavg is the average over one minute. The width of 63 leaves room for
// the terminator, and "?" stands in when the file cannot be read.
std::string loadAverage() {
    std::FILE *fp = std::fopen("/proc/loadavg", "r");
    char text[64] = "?";
    if (fp != nullptr) {
        if (std::fscanf(fp, "%63s", text) != 1) std::strcpy(text, "?");
        std::fclose(fp);
    }
    return text;
}

// What the measurements work on. The registered benchmarks hold a reference to it, so it has to
// outlive RunSpecifiedBenchmarks; main keeps it as a local until the end.
struct Workload {
    rainfield::FieldShape shape;
    std::string dir;
    std::string slicePath, dayPath;
    // Indexed like the day's parts. Entry 0 also describes the slice, which is the day's first
    // part.
    std::vector<rainfield::StreamStats> stats;  // of each part of the day
    // The first export's bytes. They are what the limit writes and what main compares a later
    // export with.
    std::vector<char> csv;                      // the slice's grid CSV
    std::int64_t cells = 0;
    std::size_t dayCsvBytes = 0;
};

// Encodes the day's parts on every core: the workload is not what is measured.
rapw::RapLayout buildDay(const rainfield::FieldShape &shape, std::vector<rainfield::StreamStats> *stats) {
    constexpr int kParts = 48;
    rapw::RapLayout layout = rainfield::rainLayout(shape, 0);
    // Sized before the threads start, as is stats, so neither vector moves while the workers write
    // to their own elements.
    layout.parts.resize(kParts);
    stats->assign(kParts, {});
    // Between 1 and 8 workers; hardware_concurrency may return 0 when the count is unknown, and
    // one worker is used then.
    const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            // Worker w takes every workers-th part from w on: with 8 workers, worker 3 encodes
            // parts 3, 11, 19, 27, 35 and 43. No index is shared, so no lock is needed.
            for (int i = static_cast<int>(w); i < kParts; i += static_cast<int>(workers)) {
                rapw::PartLayout &part = layout.parts[static_cast<std::size_t>(i)];
                // Two parts an hour: part 0 is 00:00, part 1 is 00:30 and part 47 is 23:30.
                part.hour = static_cast<std::uint8_t>(i / 2);
                part.minute = static_cast<std::uint8_t>(30 * (i % 2));
                part.attribute = 1;
                // The statistics on the next line are taken from the encoded stream, so this has
                // to come first.
                part.stream = rainfield::encodeRainField(rainfield::rainField(shape, i));
                (*stats)[static_cast<std::size_t>(i)] = rainfield::streamStats(part.stream, layout.levelReps);
            }
        });
    // The threads refer to the local layout and to the caller's stats, so all must have finished
    // before the function returns.
    for (auto &t : threads) t.join();
    return layout;
}

// Prepares everything the measurements share, in a fixed order: the scratch directory, the change
// into it, the two RAP files, and last a first export whose CSV is read back. Any failure ends the
// program.
Workload makeWorkload(const Options &opt) {
    Workload w;
    w.shape = benchsupport::fieldShape(opt.small);
    std::string base = opt.dir;
    if (base.empty())
        base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                         : std::filesystem::temp_directory_path().string();
    w.dir = benchsupport::makeScratchDir(base, "mizorel-bench");
    if (w.dir.empty()) fail("cannot make a directory in " + base);
    // The level listing goes to the current directory.
    if (::chdir(w.dir.c_str()) != 0) fail("cannot enter " + w.dir);

    const auto start = Clock::now();
    rapw::RapLayout day = buildDay(w.shape, &w.stats);
    // The slice is the day cut down to its first part, so time index 0 holds the same field in
    // both files and stats[0] fits both.
    rapw::RapLayout slice = day;
    slice.parts.resize(1);
    w.slicePath = w.dir + "/slice.rap";
    w.dayPath = w.dir + "/day.rap";
    if (!rapw::writeFile(w.slicePath, rapw::buildRap(slice)) ||
        !rapw::writeFile(w.dayPath, rapw::buildRap(day)))
        fail("cannot write the workload files");
    // Widened before multiplying, so the product is computed in 64 bits.
    w.cells = static_cast<std::int64_t>(w.shape.nx) * w.shape.ny;

    // The reference CSV comes from the library itself: the check in main shows that later calls
    // repeat this one. The file stays in place, as the Windows programs get its path as --expect.
    const std::string csv = w.dir + "/slice.csv";
    if (Read_RAP_File("", w.slicePath.c_str(), csv.c_str(), 0) != 0)
        fail("Read_RAP_File failed on the slice");
    w.csv = readWhole(csv);
    // Goes to standard error, because standard output is kept for the table or, with --make-only,
    // for the two paths.
    std::fprintf(stderr, "workload made in %.1f s in %s\n", secondsSince(start), w.dir.c_str());
    return w;
}

// Both sides of the end-to-end ratio, timed one right after the other.
double timeReadRapFile(const Workload &w, const std::string &csv) {
    const auto start = Clock::now();
    const int result = Read_RAP_File("", w.slicePath.c_str(), csv.c_str(), 0);
    // The clock is read before the result is checked, so the check stays out of the time.
    const double t = secondsSince(start);
    if (result != 0) fail("Read_RAP_File failed");
    return t;
}

// The time covers creating or truncating the file, writing and closing it, not just the write
// call. The bytes are already in memory, so no reading or formatting is included.
double timeLimit(const Workload &w, const std::string &path) {
    const auto start = Clock::now();
    writeWhole(path, w.csv);
    return secondsSince(start);
}

// Opens a RAP file and loads one part for the length of a scope. Decoding is left to the
// benchmarks, which call rapfUnComp or rapfUnCompCellsOver themselves.
struct Record {
    RapFileInfo *info = nullptr;
    Record(const std::string &path, int part) {
        // fail does not return, so a Record that exists has its part loaded.
        if (Open_RAP_File(path.c_str(), &info) != RAPF_OK || rapfGet_noUnComp(info, part) != RAPF_OK)
            fail("cannot load part " + std::to_string(part) + " of " + path);
    }
    ~Record() { Close_RAP_File(info); }
    // Copying is ruled out because two Records with one info would both close it.
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
};

// A sink for gridCsvWrite that drops the text and returns 0 for each piece, so that formatting is
// timed without any file.
int nullSink(void *, const char *, std::size_t) { return 0; }

// Registers the benchmarks without running them; RunSpecifiedBenchmarks calls the lambdas later.
// The names are keys: printTable looks the figures up by the same strings, and a name changed on
// one side only reads as zeros there.
void registerBenchmarks(const Workload &w, const Options &opt) {
    // Applies the common settings. manualTime is for a benchmark that reports its own time for
    // each iteration; once is for one whose single iteration is already long.
    auto configure = [&opt](benchmark::internal::Benchmark *b, bool manualTime = false, bool once = false,
                            benchmark::TimeUnit unit = benchmark::kMillisecond) {
        b->Unit(unit);
        if (manualTime)
            b->UseManualTime();
        else
            b->UseRealTime();
        // With repetitions only the aggregates are reported, of which the Collector keeps the
        // median. With a single run there are none, and the Collector takes the run itself.
        if (opt.runs > 1) b->Repetitions(opt.runs)->ReportAggregatesOnly(true);
        if (once)
            b->Iterations(1);
        else if (opt.small)
            b->MinTime(0.01);
    };
    const double csvBytes = static_cast<double>(w.csv.size());

    configure(benchmark::RegisterBenchmark("decode/warm", [&w](benchmark::State &state) {
        Record r(w.slicePath, 0);
        // One decode ahead of the loop proves that the part decodes and keeps the cost of a first
        // call out of the warm figure.
        if (rapfUnComp(r.info) != RAPF_OK) fail("decode failed");
        for (auto _ : state) benchmark::DoNotOptimize(rapfUnComp(r.info));
        // Counting cells as items makes Google Benchmark's rate cells per second.
        state.SetItemsProcessed(state.iterations() * w.cells);
    }));
    configure(benchmark::RegisterBenchmark("decode/fresh_record",
                                           [&w](benchmark::State &state) {
                                               for (auto _ : state) {
                                                   // A new record whose pages are new to the process, as on a
                                                   // first call.
                                                   malloc_trim(0);
                                                   // Built afresh in each iteration but before the
                                                   // clock starts, so opening and loading are not
                                                   // counted. It is closed at the end of the iteration,
                                                   // which lets the next malloc_trim hand the freed
                                                   // memory back.
                                                   Record r(w.slicePath, 0);
                                                   const auto start = Clock::now();
                                                   benchmark::DoNotOptimize(rapfUnComp(r.info));
                                                   // Takes effect through UseManualTime, which the true
                                                   // passed to configure below selects.
                                                   state.SetIterationTime(secondsSince(start));
                                               }
                                               state.SetItemsProcessed(state.iterations() * w.cells);
                                           }),
              true);
    // One cell at the stream's start: the rest of the stream is counted, as
    // after the last cell that a point or a window wants; by the fastest path
    // and by each path this processor has.
    const std::pair<const char *, RapSkipPath> skipPaths[] = {{"count/bytes", RapSkipPath::kBytes},
                                                              {"count/sse2", RapSkipPath::kSse2},
                                                              {"count/avx2", RapSkipPath::kAvx2},
                                                              {"count/avx512", RapSkipPath::kAvx512}};
    for (const auto &[name, path] : skipPaths) {
        // A path this processor lacks is not registered; its figure stays zero and printTable
        // leaves out its row.
        if (!rapfSkipPathAvailable(path)) continue;
        // path = path makes a copy for the lambda, which runs after skipPaths has gone out of
        // scope. The explicit form is needed because C++17 does not let a structured binding be
        // captured by its bare name.
        configure(benchmark::RegisterBenchmark(name, [&w, path = path](benchmark::State &state) {
            Record r(w.slicePath, 0);
            const RapCellSpan first{0, 1};
            // Run once with its result checked, since the timed loop ignores the result.
            if (rapfUnCompCellsOver(r.info, &first, 1, path) != RAPF_OK) fail("count failed");
            for (auto _ : state) benchmark::DoNotOptimize(rapfUnCompCellsOver(r.info, &first, 1, path));
            // The rate is in bytes of the compressed stream, not in cells, as the work is to walk
            // the rest of the stream.
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * r.info->compSize);
        }));
    }
    configure(benchmark::RegisterBenchmark("csv_format/null_sink", [&w, csvBytes](benchmark::State &state) {
        Record r(w.slicePath, 0);
        if (rapfUnComp(r.info) != RAPF_OK) fail("decode failed");
        const GridWindow window = gridFullWindow(*r.info);
        // Allocated once, outside the loop, so the timed part holds neither the decoding nor this
        // allocation.
        std::vector<char> workspace(gridCsvWorkspaceBytes(window));
        for (auto _ : state)
            benchmark::DoNotOptimize(gridCsvWrite(*r.info, 0, window, workspace.data(), nullSink, nullptr));
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csvBytes));
    }));
    configure(benchmark::RegisterBenchmark("Read_RAP_File/slice", [&w, csvBytes](benchmark::State &state) {
        // Each iteration overwrites the same file, under a name apart from those of the paired
        // measure in main.
        const std::string csv = w.dir + "/gb_read.csv";
        for (auto _ : state)
            if (Read_RAP_File("", w.slicePath.c_str(), csv.c_str(), 0) != 0) fail("Read_RAP_File failed");
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csvBytes));
    }));
    configure(benchmark::RegisterBenchmark("limit/one_write", [&w, csvBytes](benchmark::State &state) {
        const std::string csv = w.dir + "/gb_limit.csv";
        for (auto _ : state) writeWhole(csv, w.csv);
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csvBytes));
    }));
    // Includes opening the file; the fopen_fclose/day benchmark below gives the share to subtract.
    configure(benchmark::RegisterBenchmark("Get_TimeIndex_Count/day",
                                           [&w](benchmark::State &state) {
                                               for (auto _ : state)
                                                   if (Get_TimeIndex_Count(w.dayPath.c_str()) != 48)
                                                       fail("Get_TimeIndex_Count failed");
                                           }),
              false, false, benchmark::kMicrosecond);
    configure(benchmark::RegisterBenchmark("fopen_fclose/day",
                                           [&w](benchmark::State &state) {
                                               for (auto _ : state) {
                                                   std::FILE *fp = std::fopen(w.dayPath.c_str(), "rb");
                                                   if (!fp) fail("cannot open the day file");
                                                   std::fclose(fp);
                                               }
                                           }),
              false, false, benchmark::kMicrosecond);
    configure(benchmark::RegisterBenchmark(
                  "Read_RAP_File/day_48_calls",
                  [&w](benchmark::State &state) {
                      for (auto _ : state)
                          for (int i = 0; i < 48; ++i) {
                              // One file for each time index, left in the directory because
                              // printTable adds up their sizes. The table must therefore be
                              // printed before the directory is removed.
                              const std::string csv = w.dir + "/day_" + std::to_string(i) + ".csv";
                              if (Read_RAP_File("", w.dayPath.c_str(), csv.c_str(), i) != 0)
                                  fail("Read_RAP_File failed");
                          }
                  }),
              false, true);
}

// For one or two doubles: a format with a single conversion ignores the extra b, as printf does
// with surplus arguments. Longer texts are cut at 127 characters.
std::string fmt(const char *format, double a, double b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Brings the three sources together: the paired figures in builds, the Google Benchmark figures in
// c, and the memory samples. It expects the native build first in builds and the files of the day
// benchmark still on the disk.
void printTable(const Workload &w, const Options &opt, const benchcollector::Collector &c,
                const std::vector<PairFigures> &builds, const std::vector<PeakSample> &peaks,
                const std::string &loadBefore) {
    const rainfield::StreamStats &s = w.stats[0];
    std::uint64_t dayStream = 0;
    for (const auto &st : w.stats) dayStream += st.bytes;
    // Rates and file sizes are in decimal megabytes, memory in MiB.
    const double mb = 1e6, mib = 1024.0 * 1024.0;
    const double csvMb = w.csv.size() / mb;

    std::printf("\n## Mizorel benchmark%s\n\n", opt.small ? " (small grid: the figures mean nothing)" : "");
    std::printf(
        "Slice: %d x %d cells, %.1f %% wet, %zu levels, %zu repetition entries; stream %.2f MB of %llu codes "
        "(pattern %llu, direct %llu, run %llu, escape %llu), %.1f cells per code, %.1f cells per run of "
        "equal cells; grid CSV %.1f MB. Day: 48 parts, streams %.1f MB. Output in %s.\n\n",
        w.shape.nx, w.shape.ny, 100.0 * s.wetCells / s.cells, rainfield::rainLevels().size(),
        rainfield::rainLevelReps().size(), s.bytes / mb, static_cast<unsigned long long>(s.codes),
        static_cast<unsigned long long>(s.patternCodes), static_cast<unsigned long long>(s.directCodes),
        static_cast<unsigned long long>(s.runCodes), static_cast<unsigned long long>(s.escapeCodes),
        static_cast<double>(s.cells) / s.codes, static_cast<double>(s.cells) / s.valueRuns, csvMb,
        dayStream / mb, opt.dir.empty() ? "/dev/shm" : opt.dir.c_str());

    const PairFigures &native = builds.front();
    const double readMedian = native.readSeconds, limitMedian = native.limitSeconds;
    const auto &decodeWarm = c.at("decode/warm");
    const auto &decodeFresh = c.at("decode/fresh_record");
    const auto &format = c.at("csv_format/null_sink");
    const auto &count = c.at("Get_TimeIndex_Count/day");
    const auto &open = c.at("fopen_fclose/day");
    const auto &day = c.at("Read_RAP_File/day_48_calls");
    // Bytes per second of the plain write, used below to estimate how long the same write of a
    // whole day would take.
    const double limitRate = w.csv.size() / limitMedian;
    // The day's CSV files hold about 48 slices' worth of bytes.
    std::uintmax_t dayBytes = 0;
    for (int i = 0; i < 48; ++i) {
        // With an error_code a missing file is passed over instead of throwing.
        std::error_code ec;
        const auto n = std::filesystem::file_size(w.dir + "/day_" + std::to_string(i) + ".csv", ec);
        if (!ec) dayBytes += n;
    }
    const double peak = median([&] {
        std::vector<double> v;
        for (const auto &p : peaks) v.push_back(p.deltaBytes);
        return v;
    }());
    const double hwm = median([&] {
        std::vector<double> v;
        for (const auto &p : peaks) v.push_back(p.hwmBytes);
        return v;
    }());
    // On the small grid of 256 x 336 = 86016 cells this is 172032 bytes, plus the slice's stream,
    // plus 8388608.
    const double budget = 2.0 * w.cells + s.bytes + 8 * mib;
    // Counting 30 µs against 5 µs for opening and closing leaves 25 µs. The verdict asks for less
    // than 1e-4 s, that is 100 µs.
    const double beyondOpen = count.seconds - open.seconds;

    auto verdict = [](bool ok) { return ok ? "yes" : "**no**"; };
    std::printf("| measure | result | target | met |\n|---|---|---|---|\n");
    std::printf("| `Read_RAP_File`, one slice, end to end | %s | | |\n",
                fmt("%.1f ms (%.0f MB/s of CSV)", readMedian * 1e3, w.csv.size() / readMedian / mb).c_str());
    std::printf("| the limit: the same bytes with one write call | %s | | |\n",
                fmt("%.1f ms (%.0f MB/s)", limitMedian * 1e3, limitRate / mb).c_str());
    // The verdict uses the unrounded ratio: 1.052 is printed as 1.05 and still misses a goal of
    // 1.05, while exactly 1.05 meets it.
    for (const PairFigures &b : builds)
        std::printf(
            "| %s: end to end / the limit (median of %d paired ratios) | **%.2f** (%.2f to %.2f; %.1f ms "
            "against %.1f ms) | ≤ %.2f | %s |\n",
            b.build.c_str(), b.pairs, b.ratio, b.ratioMin, b.ratioMax, b.readSeconds * 1e3,
            b.limitSeconds * 1e3, b.goal, verdict(b.ratio <= b.goal));
    std::printf(
        "| decoder, warm | %s | ≥ 1e9 cells/s | %s |\n",
        fmt("%.2f ms, %.2fe9 cells/s", decodeWarm.seconds * 1e3, w.cells / decodeWarm.seconds / 1e9).c_str(),
        verdict(w.cells / decodeWarm.seconds >= 1e9));
    std::printf("| decoder, first call on a fresh record | %s | | |\n",
                fmt("%.2f ms, %.2fe9 cells/s", decodeFresh.seconds * 1e3, w.cells / decodeFresh.seconds / 1e9)
                    .c_str());
    for (const char *path : {"bytes", "sse2", "avx2", "avx512"}) {
        // Hides the outer count, which holds the figure of Get_TimeIndex_Count, within this loop
        // only; the row after the loop uses the outer one again.
        const auto &count = c.at(std::string("count/") + path);
        if (count.seconds > 0)
            std::printf(
                "| the rest of a stream counted, after the last cell wanted (%s) | %s | | |\n", path,
                fmt("%.3f ms, %.1f GB/s of stream", count.seconds * 1e3, s.bytes / count.seconds / 1e9)
                    .c_str());
    }
    std::printf("| CSV formatting alone (null sink) | %s | | |\n",
                fmt("%.1f ms, %.2f GB/s", format.seconds * 1e3, w.csv.size() / format.seconds / 1e9).c_str());
    std::printf(
        "| `Get_TimeIndex_Count`, day file | %s | well under 1 ms beyond opening | %s |\n",
        fmt("%.1f µs (fopen + fclose alone: %.1f µs)", count.seconds * 1e6, open.seconds * 1e6).c_str(),
        verdict(beyondOpen < 1e-4));
    // The factor divides the day's time by what its bytes would take at the limit's rate: 3 GB at
    // 3 GB/s is 1 s, so a day of 1.2 s shows 1.20. Without day files it shows 0 instead of
    // dividing by zero.
    std::printf("| whole day, 48 `Read_RAP_File` calls | %s | | |\n",
                fmt("%.2f s (%.2f × 48 one-write limits)", day.seconds,
                    dayBytes > 0 ? day.seconds / (dayBytes / limitRate) : 0)
                    .c_str());
    std::printf("| peak memory of an export (median of %zu processes) | %s | ≤ %.1f MiB | %s |\n",
                peaks.size(),
                fmt("%.1f MiB beyond the process before it (%.1f MiB in all)", peak / mib, hwm / mib).c_str(),
                budget / mib, verdict(peak <= budget));
    std::printf(
        "\nThe memory target is 2 bytes per cell + the stream + 8 MiB. Times are medians of %d runs "
        "(Google Benchmark repetitions), written to tmpfs. The limit of a Windows build is one fwrite of the "
        "same bytes in the same Windows process. Load average (1 minute) %s at the start, %s at the end.\n",
        opt.runs, loadBefore.c_str(), loadAverage().c_str());
}

// The end-to-end ratio of each build against its goal.
void writeResults(const std::string &path, const std::vector<PairFigures> &builds) {
    std::vector<benchresults::Row> rows;
    // The braces fill Row by position: measure, result, goal, met, detail. The ratio has three
    // decimals here, so a narrow miss that the table rounds away can be seen.
    for (const PairFigures &b : builds)
        rows.push_back(
            {b.build + ": end to end / the limit", benchresults::text("%.3f ×", b.ratio),
             benchresults::text("≤ %.2f ×", b.goal), b.ratio <= b.goal,
             benchresults::text("median of %d paired ratios, %.2f to %.2f; %.1f ms against %.1f ms", b.pairs,
                                b.ratioMin, b.ratioMax, b.readSeconds * 1e3, b.limitSeconds * 1e3)});
    if (!benchresults::write(path, rows)) fail("cannot write " + path);
}

// Takes out the options this program knows and closes the gaps in argv, so that Google Benchmark
// sees just the rest: --small --benchmark_filter=x leaves argc at 2 with the filter in argv[1].
Options parseOptions(int &argc, char **argv) {
    Options opt;
    // Starts at 1 to keep the program name. It never overtakes i, so no argument is overwritten
    // before it has been read.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--small") {
            opt.small = true;
            // Options apply from left to right: --small --runs=4 makes 4 runs, but --runs=4
            // --small makes one.
            opt.runs = 1;
            opt.pairs = 3;
        } else if (a == "--keep") {
            opt.keep = true;
        } else if (a == "--make-only") {
            opt.makeOnly = opt.keep = true;
        } else if (a.rfind("--dir=", 0) == 0) {
            opt.dir = a.substr(6);
        } else if (a.rfind("--runs=", 0) == 0) {
            // atoi gives 0 for text that is no number, and the maximum turns that and negative
            // values into 1.
            opt.runs = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.rfind("--pairs=", 0) == 0) {
            // At least one pair, because main dereferences the least and greatest element of the
            // ratios.
            opt.pairs = std::max(1, std::atoi(a.c_str() + 8));
        } else if (a.rfind("--results=", 0) == 0) {
            opt.resultsPath = a.substr(10);
        } else if (a.rfind("--wine-prefix=", 0) == 0) {
            opt.winePrefix = a.substr(14);
        } else if (a.rfind("--windows=", 0) == 0) {
            std::string list = a.substr(10);
            for (std::size_t start = 0; start <= list.size();) {
                // Without a further comma find returns npos, which the minimum turns into the
                // list's end. For "a.exe,b.exe" the cuts are at 5 and 11; start then becomes 12,
                // past the size of 11, and the loop ends. Empty entries are skipped.
                const std::size_t comma = std::min(list.find(',', start), list.size());
                if (comma > start) opt.windowsPrograms.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else {
            // Everything else is kept for Google Benchmark; main stops if that does not know it
            // either.
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return opt;
}

}  // namespace

int main(int argc, char **argv) {
    // Has to come first: the child started by measurePeak must do nothing but its export, with no
    // option parsing or workload to add to its memory.
    if (argc == 4 && std::strcmp(argv[1], "--child-peak") == 0) return childPeak(argv[2], argv[3]);
    Options opt = parseOptions(argc, argv);
    // Runs after parseOptions, which has removed this program's own options; otherwise they would
    // be reported as unrecognized below.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!opt.windowsPrograms.empty() && opt.winePrefix.empty()) fail("--windows needs --wine-prefix");
    // Done before makeWorkload changes the current directory, after which a relative path would
    // point elsewhere.
    for (std::string &program : opt.windowsPrograms) program = std::filesystem::absolute(program).string();
    // Taken before the workload is built, so that the encoding threads do not raise the figure
    // given for the start.
    const std::string loadBefore = loadAverage();

    Workload w = makeWorkload(opt);
    if (opt.makeOnly) {
        std::printf("%s\n%s\n", w.slicePath.c_str(), w.dayPath.c_str());
        return 0;
    }

    // End to end against the limit, in pairs, alternating which goes first.
    const std::string readCsv = w.dir + "/pair_read.csv", limitCsv = w.dir + "/pair_limit.csv";
    // One round of each that is not recorded: it creates both files, so every recorded round
    // overwrites an existing one.
    timeReadRapFile(w, readCsv);
    timeLimit(w, limitCsv);
    std::vector<double> ratios, reads, limits;
    for (int i = 0; i < opt.pairs; ++i) {
        double r, l;
        if (i % 2 == 0) {
            r = timeReadRapFile(w, readCsv);
            l = timeLimit(w, limitCsv);
        } else {
            l = timeLimit(w, limitCsv);
            r = timeReadRapFile(w, readCsv);
        }
        // Dividing within the pair lets a slowdown that hits both calls cancel out: 21 ms against
        // 20 ms and 42 ms against 40 ms both give 1.05.
        ratios.push_back(r / l);
        reads.push_back(r);
        limits.push_back(l);
    }
    // Checks the file left by the last pair, outside any timing.
    if (readWhole(readCsv) != w.csv) fail("Read_RAP_File wrote other bytes on a later call");
    // The native build takes the first place, which printTable relies on; the Windows builds are
    // appended after it.
    std::vector<PairFigures> builds(1);
    builds[0].build = "native `libMizorel.so`, against one write call";
    builds[0].goal = kEndToEndGoal;
    builds[0].ran = true;
    builds[0].pairs = opt.pairs;
    builds[0].readSeconds = median(reads);
    builds[0].limitSeconds = median(limits);
    builds[0].ratio = median(ratios);
    builds[0].ratioMin = *std::min_element(ratios.begin(), ratios.end());
    builds[0].ratioMax = *std::max_element(ratios.begin(), ratios.end());
    // The Windows builds on the same slice, while the machine is as busy as
    // it was for the native pairs; each checks its CSV against the native one.
    const std::string sliceCsv = w.dir + "/slice.csv";
    for (const std::string &program : opt.windowsPrograms)
        builds.push_back(runWindowsProgram(program, opt, w.dir, w.slicePath, sliceCsv));

    std::vector<PeakSample> peaks;
    // A small run takes a single sample, even when --runs asks for more.
    for (int i = 0; i < (opt.small ? 1 : opt.runs); ++i)
        peaks.push_back(measurePeak(w.slicePath, w.dir + "/peak.csv"));

    // Google Benchmark's own lines go to standard error; the table alone to
    // standard output.
    benchcollector::Collector collector;
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    // Registered after the paired and memory measures, so nothing of Google Benchmark's runs
    // overlaps with them.
    registerBenchmarks(w, opt);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    printTable(w, opt, collector, builds, peaks, loadBefore);
    if (!opt.resultsPath.empty()) writeResults(opt.resultsPath, builds);

    // With an error_code a failed removal is ignored instead of throwing once the results are out.
    std::error_code ec;
    if (!opt.keep) std::filesystem::remove_all(w.dir, ec);
    return 0;
}
