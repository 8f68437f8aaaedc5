// The export --all benchmark: a day file of 48 half-hourly parts on the JMA
// 1 km grid exported whole, by 48 sequential calls of the library's
// Read_RAP_File against `mizorel export --all` on all cores and on two. Each
// tool run's grid CSVs are checked against the library's, byte for byte
// (by hash, so that only one set of 3 GB is on the disk at a time).
//
//   mizorel_export_all_bench [--small] [--runs=N] [--dir=DIR] [--keep] [--results=FILE]
//
// --results=FILE also writes the speed-ups with their goals as result lines
// (BenchResults.h) for the table of scripts/bench.
//
// --small uses a 256 x 336 grid: it shows that everything works, and its
// figures mean nothing. The work goes to a new directory in DIR (default
// /dev/shm), removed at the end unless --keep. The tool is the one built with
// this benchmark (MIZOREL_TOOL).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchResults.h"
#include "BenchSupport.h"
#include "Mizorel.h"
#include "RainField.h"

namespace fs = std::filesystem;

namespace {

using benchsupport::Clock;
using benchsupport::median;
using benchsupport::secondsSince;
constexpr int kParts = 48;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "mizorel_export_all_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Options {
    bool small = false, keep = false;
    int runs = 3;
    std::string dir = "/dev/shm";
    std::string resultsPath;  // result lines for scripts/bench, when given
};

Options parseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--small") {
            o.small = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a.rfind("--runs=", 0) == 0) {
            o.runs = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.rfind("--dir=", 0) == 0) {
            o.dir = a.substr(6);
        } else if (a.rfind("--results=", 0) == 0) {
            o.resultsPath = a.substr(10);
        } else {
            fail("unknown argument " + a + " (--small --runs=N --dir=DIR --keep --results=FILE)");
        }
    }
    return o;
}

std::string sliceName(const std::string &dir, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "/day_%02d.csv", index);
    return dir + name;
}

// FNV-1a of a file's bytes.
std::uint64_t fileHash(const std::string &path) {
    std::FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) fail("cannot read " + path);
    std::uint64_t h = 1469598103934665603ull;
    static std::vector<unsigned char> buffer(1 << 20);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), fp)) > 0)
        for (std::size_t i = 0; i < n; ++i) h = (h ^ buffer[i]) * 1099511628211ull;
    std::fclose(fp);
    return h;
}

// 48 calls of Read_RAP_File, one after another; the seconds they took.
double exportSequentially(const std::string &rap, const std::string &out) {
    fs::create_directories(out);
    const auto start = Clock::now();
    for (int i = 0; i < kParts; ++i)
        if (Read_RAP_File("", rap.c_str(), sliceName(out, i).c_str(), i) != 0) fail("Read_RAP_File failed");
    return secondsSince(start);
}

// mizorel export --all, on the first `cores` cores (0: all); the seconds.
double exportWithTool(const std::string &rap, const std::string &out, int cores) {
    const double seconds = benchsupport::runPinned({MIZOREL_TOOL, "export", "--all", rap, out}, cores);
    if (seconds < 0) fail("mizorel export --all failed");
    return seconds;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parseOptions(argc, argv);
    const rainfield::FieldShape shape = benchsupport::fieldShape(o.small);
    std::fprintf(stderr, "making a day of %d x %d fields ...\n", shape.nx, shape.ny);
    const rapw::RapLayout layout = rainfield::rainLayout(shape, kParts);

    const std::string dir = benchsupport::makeScratchDir(o.dir, "mizorel-export-all-bench");
    if (dir.empty()) fail("cannot make a directory in " + o.dir);
    const std::string rap = dir + "/day.rap";
    if (!rapw::writeFile(rap, rapw::buildRap(layout))) fail("cannot write " + rap);
    // The library's listing goes to the current directory.
    if (chdir(dir.c_str()) != 0) fail("cannot enter " + dir);

    // The library's slices: their hashes, then they make room.
    std::vector<double> sequential;
    std::vector<std::uint64_t> expected;
    std::uintmax_t csvBytes = 0;
    for (int r = 0; r < o.runs; ++r) {
        sequential.push_back(exportSequentially(rap, dir + "/library"));
        if (expected.empty())
            for (int i = 0; i < kParts; ++i) {
                expected.push_back(fileHash(sliceName(dir + "/library", i)));
                csvBytes += fs::file_size(sliceName(dir + "/library", i));
            }
        fs::remove_all(dir + "/library");
    }

    struct Run {
        const char *name;
        int cores;
        double goal;  // the least speed-up over the sequential calls
        std::vector<double> seconds;
    };
    Run runs[] = {{"mizorel export --all, all cores", 0, 6.0, {}},
                  {"mizorel export --all, two cores", 2, 1.0, {}}};
    for (int r = 0; r < o.runs; ++r)
        for (Run &run : runs) {
            run.seconds.push_back(exportWithTool(rap, dir + "/tool", run.cores));
            for (int i = 0; i < kParts; ++i)
                if (r == 0 && fileHash(sliceName(dir + "/tool", i)) != expected[static_cast<std::size_t>(i)])
                    fail("the tool's time index " + std::to_string(i) + " differs from Read_RAP_File's");
            fs::remove_all(dir + "/tool");
        }

    const double base = median(sequential);
    std::vector<benchresults::Row> results;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf(
        "a day of %d parts on %d x %d cells, %.0f MB of grid CSV, to %s, %ld cores, median of %d runs\n\n",
        kParts, shape.nx, shape.ny, static_cast<double>(csvBytes) / 1e6, o.dir.c_str(), cores, o.runs);
    std::printf("| run | seconds | speed-up |\n|---|---:|---:|\n");
    std::printf("| 48 calls of Read_RAP_File, one after another | %.2f | 1.0 |\n", base);
    for (const Run &run : runs) {
        const double s = median(run.seconds);
        std::printf("| %s | %.2f | %.1f |\n", run.name, s, base / s);
        results.push_back(
            {benchresults::text(
                 "`export --all` of a %d-part day to %s, %s against %d sequential `Read_RAP_File` "
                 "calls",
                 kParts, o.dir.c_str(),
                 run.cores > 0 ? benchresults::text("%d cores", run.cores).c_str()
                               : benchresults::text("all %ld cores", cores).c_str(),
                 kParts),
             benchresults::text("%.2f × faster", base / s), benchresults::text("≥ %.1f ×", run.goal),
             base / s >= run.goal,
             benchresults::text("%.2f s against %.2f s, median of %d runs", s, base, o.runs)});
    }
    if (!o.resultsPath.empty() && !benchresults::write(o.resultsPath, results))
        fail("cannot write " + o.resultsPath);
    if (!o.keep) {
        if (chdir("/") != 0) fail("cannot leave " + dir);
        fs::remove_all(dir);
    }
    return 0;
}
