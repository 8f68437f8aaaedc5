// The export benchmark of the Windows module, run under Wine (or Windows):
// loads Mizorel.dll by name as a host does, calls Read_RAP_File on one slice
// several times and pairs each call with one fwrite of the same finished CSV
// bytes to another file, in the same process, the order alternating.
//
//   mizorel_winbench [--rap=RAP] [--expect=CSV] [--pairs=N] [--dir=DIR]
//
// Without --rap it writes the rain-field slice (2560 x 3360 cells) itself.
// --expect compares the CSV that the module wrote with a reference file.
// Files go to DIR (default: the current directory). The last line of standard
// output is the result, for scripts:
//   result bits B pairs N read_ms R limit_ms L ratio Q ratio_min A ratio_max Z
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Mizorel.h"
#include "RainField.h"

namespace {

using benchsupport::Clock;
using benchsupport::median;
using benchsupport::secondsSince;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "mizorel_winbench: %s\n", what.c_str());
    std::exit(1);
}

std::vector<char> readWhole(const std::string &path) {
    std::FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) fail("cannot open " + path);
    std::vector<char> bytes;
    char chunk[1 << 16];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(fp);
    return bytes;
}

// The limit of any writer of these bytes through the C runtime: one fwrite
// on an unbuffered stream, which is one write to the system.
void writeWhole(const std::string &path, const std::vector<char> &bytes) {
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) fail("cannot create " + path);
    std::setvbuf(fp, nullptr, _IONBF, 0);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    if (std::fclose(fp) != 0 || !written) fail("cannot write " + path);
}

struct Options {
    std::string rap, expect, dir = ".";
    int pairs = 15;
};

Options parseOptions(int argc, char **argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rap=", 0) == 0)
            opt.rap = a.substr(6);
        else if (a.rfind("--expect=", 0) == 0)
            opt.expect = a.substr(9);
        else if (a.rfind("--dir=", 0) == 0)
            opt.dir = a.substr(6);
        else if (a.rfind("--pairs=", 0) == 0)
            opt.pairs = std::max(1, std::atoi(a.c_str() + 8));
        else
            fail("unknown argument " + a +
                 " (usage: mizorel_winbench [--rap=RAP] [--expect=CSV] [--pairs=N] [--dir=DIR])");
    }
    return opt;
}

Read_RAP_File_Function bindReadRapFile() {
    HMODULE module = LoadLibraryA("Mizorel.dll");
    if (module == nullptr) fail("cannot load Mizorel.dll (error " + std::to_string(GetLastError()) + ")");
    FARPROC proc = GetProcAddress(module, "Read_RAP_File");
    if (proc == nullptr) fail("Mizorel.dll exports no Read_RAP_File");
    return reinterpret_cast<Read_RAP_File_Function>(reinterpret_cast<void *>(proc));
}

}  // namespace

int main(int argc, char **argv) {
    const Options opt = parseOptions(argc, argv);
    const Read_RAP_File_Function readRapFile = bindReadRapFile();

    std::string rap = opt.rap;
    if (rap.empty()) {
        rap = opt.dir + "/winbench_slice.rap";
        if (!rapw::writeFile(rap, rapw::buildRap(rainfield::rainLayout(rainfield::FieldShape{}, 1))))
            fail("cannot write " + rap);
    }
    const std::string readCsv = opt.dir + "/winbench_read.csv";
    const std::string limitCsv = opt.dir + "/winbench_limit.csv";
    auto timeRead = [&] {
        const auto start = Clock::now();
        const int result = readRapFile("", rap.c_str(), readCsv.c_str(), 0);
        const double t = secondsSince(start);
        if (result != 0) fail("Read_RAP_File returned " + std::to_string(result));
        return t;
    };

    // A first call of each warms the files and the process.
    timeRead();
    const std::vector<char> csv = readWhole(readCsv);
    if (!opt.expect.empty() && readWhole(opt.expect) != csv) fail("the CSV differs from " + opt.expect);
    auto timeLimit = [&] {
        const auto start = Clock::now();
        writeWhole(limitCsv, csv);
        return secondsSince(start);
    };
    timeLimit();

    std::vector<double> ratios, reads, limits;
    for (int i = 0; i < opt.pairs; ++i) {
        double r, l;
        if (i % 2 == 0) {
            r = timeRead();
            l = timeLimit();
        } else {
            l = timeLimit();
            r = timeRead();
        }
        ratios.push_back(r / l);
        reads.push_back(r);
        limits.push_back(l);
    }
    if (readWhole(readCsv) != csv) fail("Read_RAP_File wrote other bytes on a later call");

    const int bits = static_cast<int>(8 * sizeof(void *));
    std::printf("%d-bit Mizorel.dll, %s: %zu bytes of CSV\n", bits, rap.c_str(), csv.size());
    std::printf(
        "result bits %d pairs %d read_ms %.2f limit_ms %.2f ratio %.3f ratio_min %.3f ratio_max %.3f\n", bits,
        opt.pairs, median(reads) * 1e3, median(limits) * 1e3, median(ratios),
        *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::remove(readCsv.c_str());
    std::remove(limitCsv.c_str());
    if (opt.rap.empty()) std::remove(rap.c_str());
    return 0;
}
