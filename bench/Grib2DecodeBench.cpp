// The GRIB2 decoder (template 5.200) beside the RAP decoder, in cells per
// second, on the same rain field of the JMA 1 km grid: RAP's level codes
// expanded into the record's grid, and the GRIB2 field decoded into a grid
// and into runs of level indexes (the grid CSV's path), with the field's
// packed data read from memory on every call as the reader does.
//
//   mizorel_grib2_bench [--small] [--dir=DIR] [--bits=N] [--results=FILE]
//                       [Google Benchmark flags]
//
// --results=FILE also writes, as result lines (BenchResults.h) for the table
// of scripts/bench, a window's decode against the whole decode, the whole
// decode's cells per second beside RAP's decoder, and a point and a 200 x 200
// window read through the reader (the file read, the part validated whole)
// from the GRIB2 file against the same reads of the RAP file of the same
// cells, in interleaved rounds, each with its goal.
//
// It also times a 250 m step made of tiles of 160 x 160 cells (sections 3 to
// 7 repeated per tile) decoded whole through the reader seam, against the
// same cells as one field, in interleaved rounds, and writes the ratio
// beside its goal.
//
// --small uses a 256 x 336 grid: it shows that everything works, and its
// figures mean nothing. --bits sets the GRIB2 field's bits per value
// (default 8, as JMA writes it). The RAP file goes to a new directory in DIR
// (default /dev/shm), removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BenchCollector.h"
#include "BenchResults.h"
#include "BenchSupport.h"
#include "Grib2File.h"
#include "Grib2Unpack.h"
#include "GribRainField.h"
#include "RainField.h"
#include "RapFile.h"
#include "Reader.h"

namespace {

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "mizorel_grib2_bench: %s\n", what.c_str());
    std::exit(1);
}

// Cells per second that a decoder of the 1 km grid keeps up with: the RAP
// decoder's goal too.
constexpr double kCellsPerSecondGoal = 1e9;

struct Workload {
    std::int64_t cells = 0;
    std::string rapPath;
    gribw::Bytes grib;
    std::size_t packedBytes = 0;
};

// Seconds of a call, on the steady clock.
template <typename Call>
double timed(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A 250 m step of nx x ny cells, as one field and as tiles of 160 x 160, each
// decoded whole through the seam in turn, round after round: the medians.
struct TiledTimes {
    double tiled = 0, whole = 0;
    std::size_t tiles = 0;
    std::int64_t cells = 0;
    std::size_t tiledPacked = 0, wholePacked = 0;  // bytes of packed data (section 7)
};

std::size_t packedBytes(const gribw::Built &built) {
    std::size_t bytes = 0;
    for (const gribw::SectionPlace &p : built.sections)
        if (p.number == 7) bytes += p.length - 5;
    return bytes;
}

TiledTimes timeTiledStep(bool small) {
    const std::uint32_t nx = small ? 640 : 2560, ny = small ? 480 : 3360;
    rainfield::FieldShape shape;
    shape.nx = static_cast<std::int16_t>(nx);
    shape.ny = static_cast<std::int16_t>(ny);
    gribw::Field prototype;
    prototype.parameter = 52;
    prototype.representative = gribw::rainRepresentative();
    const std::vector<std::uint16_t> levels = gribw::rainLevels(shape, 0);
    const std::vector<gribw::Tile> tiles = gribw::tileCover(nx, ny, 160);
    gribw::Message tiled, one;
    tiled.fields = gribw::tileFields(gribw::kLattice250m, 1600, 1600, nx, levels, tiles, prototype);
    one.fields = gribw::tileFields(gribw::kLattice250m, 1600, 1600, nx, levels, {gribw::Tile{0, 0, nx, ny}},
                                   prototype);
    const gribw::Built tiledBuilt = gribw::build({tiled}), oneBuilt = gribw::build({one});
    const gribw::Bytes &tiledBytes = tiledBuilt.bytes, &oneBytes = oneBuilt.bytes;
    ReaderFile *a = nullptr, *b = nullptr;
    if (readerOpen(byteSourceFromMemory(tiledBytes.data(), tiledBytes.size()), messageSinkStandardError(),
                   &a) != 0 ||
        readerOpen(byteSourceFromMemory(oneBytes.data(), oneBytes.size()), messageSinkStandardError(), &b) !=
            0)
        fail("cannot open the 250 m steps");
    if (readerGridCount(a) != 1 || readerStepCount(a, 0) != 1) fail("the tiles are not one step");
    const ReaderWindow whole{0, static_cast<std::int32_t>(ny), 0, static_cast<std::int32_t>(nx)};
    std::vector<std::int16_t> x(std::size_t{nx} * ny), y(x.size());
    if (readerDecodeStepWindow(a, 0, 0, whole, x.data(), nx) != 0 ||
        readerDecodeWindow(b, 0, whole, y.data(), nx) != 0 || x != y)
        fail("the tiled step and the one field differ");
    std::vector<double> tiledRounds, wholeRounds;
    const int rounds = small ? 5 : 21;
    for (int r = 0; r < rounds; ++r) {
        tiledRounds.push_back(timed([&] { readerDecodeStepWindow(a, 0, 0, whole, x.data(), nx); }));
        wholeRounds.push_back(timed([&] { readerDecodeWindow(b, 0, whole, y.data(), nx); }));
    }
    readerClose(a);
    readerClose(b);
    return TiledTimes{median(tiledRounds),   median(wholeRounds),     tiles.size(),
                      std::int64_t{nx} * ny, packedBytes(tiledBuilt), packedBytes(oneBuilt)};
}

std::string loadText() {
    std::FILE *fp = std::fopen("/proc/loadavg", "r");
    char text[64] = {};
    if (fp != nullptr) {
        if (std::fgets(text, sizeof text, fp) == nullptr) text[0] = '\0';
        std::fclose(fp);
    }
    std::string load(text);
    const std::size_t cut = load.find(' ', load.find(' ', load.find(' ') + 1) + 1);
    return cut == std::string::npos ? load : load.substr(0, cut);
}

// A read through the reader of either file costs at most this much more
// than the same read of the RAP file.
constexpr double kSeamReadGoal = 1.3;

// The seconds of one read, median over interleaved rounds: each round
// times every read once, `reps` calls each.
struct SeamRead {
    const char *name;
    std::function<int()> call;
    std::vector<double> seconds;
};

void timeInterleaved(std::vector<SeamRead> &reads, int rounds, int reps) {
    for (int r = 0; r < rounds; ++r)
        for (SeamRead &read : reads) {
            const auto start = benchsupport::Clock::now();
            for (int k = 0; k < reps; ++k)
                if (read.call() != 0) fail(std::string("a read failed: ") + read.name);
            read.seconds.push_back(benchsupport::secondsSince(start) / reps);
        }
}

void countRuns(void *context, const std::uint8_t *, const std::uint16_t *, std::size_t count) {
    *static_cast<std::size_t *>(context) += count;
}

}  // namespace

int main(int argc, char **argv) {
    bool small = false;
    std::string base = "/dev/shm";
    unsigned bits = 8;
    std::string resultsPath;
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small") == 0)
            small = true;
        else if (std::strncmp(argv[i], "--dir=", 6) == 0)
            base = argv[i] + 6;
        else if (std::strncmp(argv[i], "--results=", 10) == 0)
            resultsPath = argv[i] + 10;
        else if (std::strncmp(argv[i], "--bits=", 7) == 0)
            bits = static_cast<unsigned>(std::atoi(argv[i] + 7));
        else
            rest.push_back(argv[i]);
    }
    const rainfield::FieldShape shape = benchsupport::fieldShape(small);
    Workload w;
    w.cells = std::int64_t{shape.nx} * shape.ny;
    const std::string dir = benchsupport::makeScratchDir(base, "mizorel-grib2-bench");
    if (dir.empty()) fail("cannot make a directory in " + base);
    w.rapPath = dir + "/field.rap";
    if (!rapw::writeFile(w.rapPath, rapw::buildRap(rainfield::rainLayout(shape, 1))))
        fail("cannot write the RAP file");
    const gribw::Built built = gribw::build({gribw::rainMessage(shape, 1, bits)});
    w.grib = built.bytes;
    w.packedBytes = built.sections[6].length - 5;  // sections 0, 1, 3, 4, 5, 6, 7

    Grib2File *grib = nullptr;
    if (grib2Open(byteSourceFromMemory(w.grib.data(), w.grib.size()), messageSinkStandardError(), &grib) !=
        GRIB2_OK)
        fail("cannot open the GRIB2 field");
    std::vector<std::int16_t> grid(static_cast<std::size_t>(w.cells));
    const ReaderWindow whole{0, shape.ny, 0, shape.nx};
    RapFileInfo *rap = nullptr;
    if (Open_RAP_File(w.rapPath.c_str(), &rap) != RAPF_OK || rapfGet_noUnComp(rap, 0) != RAPF_OK)
        fail("cannot load the RAP part");
    // Both decoders give the same cells (the GRIB2 field's levels stand for
    // the RAP levels in tenths).
    if (rapfUnComp(rap) != RAPF_OK || grib2DecodeWindow(grib, 0, whole, grid.data(), shape.nx) != GRIB2_OK)
        fail("a decode failed");
    for (std::int64_t c = 0; c < w.cells; ++c)
        if (!(rap->grid[c] < 0 ? grid[c] == kReaderMissing : grid[c] == rap->grid[c] * 10))
            fail("the decoders disagree at cell " + std::to_string(c));
    std::fprintf(stderr, "%lld cells; RAP stream %d bytes, GRIB2 packed data %zu bytes (%u bits)\n",
                 static_cast<long long>(w.cells), rap->compSize, w.packedBytes, bits);

    // The GRIB2 field's packed data, for the decoder's paths on their own.
    std::size_t dataOffset = 0;
    for (const gribw::SectionPlace &place : built.sections)
        if (place.number == 7) dataOffset = place.offset + 5;
    std::vector<std::uint8_t> packed(
        w.grib.begin() + static_cast<std::ptrdiff_t>(dataOffset),
        w.grib.begin() + static_cast<std::ptrdiff_t>(dataOffset + w.packedBytes));
    packed.resize(w.packedBytes + kGrib2UnpackPadding, 0);
    auto octet = [&](std::size_t k) { return w.grib[built.octetOffset(0, 0, 5, k)]; };
    const Grib2Packing packing{packed.data(),
                               w.packedBytes,
                               octet(12),
                               static_cast<std::uint32_t>(octet(13) << 8 | octet(14)),
                               static_cast<std::uint32_t>(octet(15) << 8 | octet(16)),
                               shape.nx,
                               shape.ny};
    std::int16_t levelValues[256] = {};
    const ReaderCellSpan point{std::int64_t{shape.ny / 2} * shape.nx + shape.nx / 2, 1};

    auto configure = [small](benchmark::internal::Benchmark *b) {
        b->Unit(benchmark::kMillisecond)->UseRealTime();
        if (small)
            b->MinTime(0.01);
        else
            b->Repetitions(5)->ReportAggregatesOnly(true);
    };
    configure(benchmark::RegisterBenchmark("rap/decode", [&](benchmark::State &state) {
        for (auto _ : state) benchmark::DoNotOptimize(rapfUnComp(rap));
        state.SetItemsProcessed(state.iterations() * w.cells);
    }));
    configure(benchmark::RegisterBenchmark("grib2/decode_grid", [&](benchmark::State &state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(grib2DecodeWindow(grib, 0, whole, grid.data(), shape.nx));
        state.SetItemsProcessed(state.iterations() * w.cells);
    }));
    configure(benchmark::RegisterBenchmark("grib2/decode_window_100x100", [&](benchmark::State &state) {
        const ReaderWindow window{shape.ny / 2, 100, shape.nx / 2, 100};
        for (auto _ : state) benchmark::DoNotOptimize(grib2DecodeWindow(grib, 0, window, grid.data(), 100));
        state.SetItemsProcessed(state.iterations() * w.cells);
    }));
    configure(benchmark::RegisterBenchmark("grib2/decode_runs", [&](benchmark::State &state) {
        std::size_t runs = 0;
        for (auto _ : state) benchmark::DoNotOptimize(grib2DecodeRuns(grib, 0, countRuns, &runs));
        state.SetItemsProcessed(state.iterations() * w.cells);
    }));

    for (const Grib2UnpackPath path : {Grib2UnpackPath::kScalar, Grib2UnpackPath::kBlocks,
                                       Grib2UnpackPath::kSse2, Grib2UnpackPath::kAvx2}) {
        if (!grib2UnpackPathAvailable(path)) continue;
        const char *name = path == Grib2UnpackPath::kScalar   ? "grib2/point_scalar"
                           : path == Grib2UnpackPath::kBlocks ? "grib2/point_blocks"
                           : path == Grib2UnpackPath::kSse2   ? "grib2/point_sse2"
                                                              : "grib2/point_avx2";
        configure(benchmark::RegisterBenchmark(name, [&, path](benchmark::State &state) {
            std::int16_t cell = 0;
            for (auto _ : state)
                benchmark::DoNotOptimize(
                    grib2UnpackCells(packing, levelValues, &point, 1, &cell, nullptr, path));
            state.SetItemsProcessed(state.iterations() * w.cells);
        }));
    }

    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchcollector::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    const TiledTimes tiledTimes = timeTiledStep(small);
    std::fprintf(stderr, "250 m step of %lld cells: %zu tiles %.2f ms, one field %.2f ms\n",
                 static_cast<long long>(tiledTimes.cells), tiledTimes.tiles, tiledTimes.tiled * 1e3,
                 tiledTimes.whole * 1e3);

    // Reads through the reader, RAP file and GRIB2 file of the same cells,
    // each from its file as a front end reads it.
    const std::string gribPath = dir + "/field.grib2";
    if (!gribw::writeFile(gribPath, w.grib)) fail("cannot write the GRIB2 file");
    ReaderFile *rapFile = nullptr, *gribFile = nullptr;
    if (readerOpenPath(w.rapPath.c_str(), messageSinkStandardError(), &rapFile) != 0 ||
        readerOpenPath(gribPath.c_str(), messageSinkStandardError(), &gribFile) != 0)
        fail("cannot open the files through the reader");
    const std::int32_t side = std::min(200, std::min(shape.nx, shape.ny) / 2);
    const ReaderWindow box{shape.ny / 2 - side / 2, side, shape.nx / 2 - side / 2, side};
    std::vector<std::int16_t> boxCells(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    std::int16_t pointCell = 0, rapPoint = 1;
    std::vector<SeamRead> reads = {
        {"rap point", [&] { return readerDecodeCells(rapFile, 0, &point, 1, &rapPoint); }, {}},
        {"grib2 point", [&] { return readerDecodeCells(gribFile, 0, &point, 1, &pointCell); }, {}},
        {"rap box", [&] { return readerDecodeWindow(rapFile, 0, box, boxCells.data(), side); }, {}},
        {"grib2 box", [&] { return readerDecodeWindow(gribFile, 0, box, boxCells.data(), side); }, {}}};
    timeInterleaved(reads, small ? 2 : 15, small ? 2 : 20);
    if (pointCell != rapPoint) fail("the point reads disagree");
    const double seamRapPoint = benchsupport::median(reads[0].seconds),
                 seamGribPoint = benchsupport::median(reads[1].seconds),
                 seamRapBox = benchsupport::median(reads[2].seconds),
                 seamGribBox = benchsupport::median(reads[3].seconds);
    std::fprintf(
        stderr,
        "reads through the reader (medians of interleaved rounds): point RAP %.3f ms, GRIB2 %.3f ms; "
        "%d x %d box RAP %.3f ms, GRIB2 %.3f ms\n",
        seamRapPoint * 1e3, seamGribPoint * 1e3, side, side, seamRapBox * 1e3, seamGribBox * 1e3);
    readerClose(rapFile);
    readerClose(gribFile);
    std::remove(gribPath.c_str());

    if (!resultsPath.empty()) {
        const double rap = collector.at("rap/decode").seconds,
                     whole = collector.at("grib2/decode_grid").seconds,
                     window = collector.at("grib2/decode_window_100x100").seconds;
        const double cells = static_cast<double>(w.cells);
        const std::vector<benchresults::Row> rows = {
            {"GRIB2 decoder: a 100 × 100 window vs the whole field",
             benchresults::text("%.2f ×", window / whole), "≤ 1.00 ×", window <= whole,
             benchresults::text("%.2f ms against %.2f ms%s", window * 1e3, whole * 1e3,
                                small ? "" : "; medians of 5 runs")},
            {"GRIB2 decoder: whole field, cells/s (RAP's decoder beside it)",
             benchresults::text("%.2fe9 cells/s", cells / whole / 1e9),
             benchresults::text("≥ %.1fe9 cells/s", kCellsPerSecondGoal / 1e9),
             cells / whole >= kCellsPerSecondGoal,
             benchresults::text("RAP: %.2fe9 cells/s (%.2f ms); %u bits per value", cells / rap / 1e9,
                                rap * 1e3, bits)},
            {"A 250 m step made of tiles, whole, vs one field of the same cells",
             benchresults::text("%.2f ×", tiledTimes.tiled / tiledTimes.whole), "≤ 1.10 ×",
             tiledTimes.tiled <= 1.1 * tiledTimes.whole,
             benchresults::text("%lld cells in %zu tiles of 160 × 160: %.2f ms against %.2f ms; ",
                                static_cast<long long>(tiledTimes.cells), tiledTimes.tiles,
                                tiledTimes.tiled * 1e3, tiledTimes.whole * 1e3) +
                 benchresults::text("packed data %zu against %zu bytes (runs break at each tile's edges); ",
                                    tiledTimes.tiledPacked, tiledTimes.wholePacked) +
                 benchresults::text("medians of interleaved rounds; load %s", loadText().c_str())},
            {"JMA GRIB2: a point read against the RAP file's",
             benchresults::text("%.2f ×", seamGribPoint / seamRapPoint),
             benchresults::text("≤ %.1f ×", kSeamReadGoal), seamGribPoint <= kSeamReadGoal * seamRapPoint,
             benchresults::text(
                 "%.3f ms against %.3f ms, through the reader, the part read and validated whole; "
                 "medians of interleaved rounds",
                 seamGribPoint * 1e3, seamRapPoint * 1e3)},
            {benchresults::text("JMA GRIB2: a %d × %d window read against the RAP file's", side, side),
             benchresults::text("%.2f ×", seamGribBox / seamRapBox),
             benchresults::text("≤ %.1f ×", kSeamReadGoal), seamGribBox <= kSeamReadGoal * seamRapBox,
             benchresults::text("%.3f ms against %.3f ms, as the point", seamGribBox * 1e3,
                                seamRapBox * 1e3)}};
        if (!benchresults::write(resultsPath, rows)) fail("cannot write " + resultsPath);
    }
    Close_RAP_File(rap);
    grib2Close(grib);
    std::remove(w.rapPath.c_str());
    rmdir(dir.c_str());
    return 0;
}
