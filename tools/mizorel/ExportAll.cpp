// export --all: every exportable time index of every file into a directory,
// the time indices of a file on all cores, damage noted in index order.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Declarations.h"
#include "Export.h"
#include "Geometry.h"
#include "GridCsvPart.h"
#include "Input.h"
#include "Messages.h"
#include "Output.h"
#include "Placing.h"
#include "Report.h"
#include "TextFormat.h"
#include "ThreadPool.h"

namespace fs = std::filesystem;

namespace tool {

namespace {

// NAME_07.csv for time index 7 of NAME.rap.
std::string exportName(const std::string &stem, std::int32_t index) {
    return stem + (index < 10 ? "_0" : "_") + std::to_string(index) + ".csv";
}

std::string stemOf(const std::string &file) { return fs::path(file).stem().string(); }

std::string listingNameOf(const std::string &stem) { return stem + "_" + msg::kLevelListingName; }

// Every file's outputs are refused at once when one of them is an input, and
// two inputs of one name would write the same files.
void checkAllOutputs(const std::vector<std::string> &files, const std::string &outDir,
                     const ExportArgs &args) {
    std::map<std::string, std::string> stems;
    std::vector<std::string> inputs = files;
    for (const std::string &file : files) {
        const std::string stem = stemOf(file);
        const auto [at, added] = stems.emplace(stem, file);
        if (!added)
            throw UsageError{at->second + " and " + file + " would both write " + exportName(stem, 0) +
                             ", ... to " + outDir + "; export them to different directories"};
    }
    for (const std::string &file : files) {
        const std::string stem = stemOf(file);
        for (std::int32_t i = 0; i <= kMaxExportIndex; ++i)
            refuseInputAsOutput((fs::path(outDir) / exportName(stem, i)).string(), inputs);
        if (!args.listing.none)
            refuseInputAsOutput((fs::path(outDir) / listingNameOf(stem)).string(), inputs);
    }
}

// One time index of export --all, as a worker left it.
struct SliceResult {
    int code = 0;             // of the reader
    ReaderMessages messages;  // what the reader said of a damaged part
    std::string failure;      // of opening the file again, or of writing
    bool done = false;
};

// The window of each time index: the box placed in each part's grid (a note
// for each grid it is clipped to).
std::vector<GridWindow> sliceWindows(const InputFile &input, std::int32_t count, const ExportArgs &args) {
    std::vector<GridWindow> windows;
    const ReaderGrid *placed = nullptr;
    for (std::int32_t i = 0; i < count; ++i) {
        // A unit that contradicts the part's own is a wrong use here, before the workers.
        if (args.meshFormat) quantityOfInput(input, i, args.declared);
        const ReaderGrid &grid = input.grid(i);
        if (placed != nullptr && sameGrid(*placed, grid)) {
            windows.push_back(windows.back());
            continue;
        }
        windows.push_back(exportWindow(input, i, args));
        placed = &grid;
    }
    return windows;
}

// Exports time indices 0 to count - 1 of the input, on as many workers as there
// are cores (one with strict, so that it stops where the damage is): each
// worker reads with a sibling of the first opening (which shares its index)
// and writes its own files. The caller reports the results in index order.
std::vector<SliceResult> exportSlices(const InputFile &first, const std::vector<GridWindow> &windows,
                                      const std::string &outDir, const std::string &stem, bool strict,
                                      bool progress, const ExportArgs &args) {
    const auto count = static_cast<std::int32_t>(windows.size());
    std::vector<SliceResult> results(windows.size());
    std::atomic<bool> stop{false};
    const std::size_t workers = strict ? 1 : coreCount();
    // Opened here, in order: an opening that fails is reported once.
    std::vector<std::unique_ptr<InputFile>> inputs(std::min<std::size_t>(workers, windows.size()));
    for (std::unique_ptr<InputFile> &input : inputs) input = first.openSibling();
    auto work = [&](std::size_t task, std::size_t worker) {
        if (stop) return;
        const auto i = static_cast<std::int32_t>(task);
        SliceResult &result = results[task];
        InputFile &input = *inputs[worker];
        try {
            result.code = tryWriteExport((fs::path(outDir) / exportName(stem, i)).string(), input, i,
                                         windows[task], args);
            if (result.code != 0) result.messages = input.takeMessages();
        } catch (const Failure &f) {
            result.failure = f.message;
            stop = true;
        }
        if (result.code != 0 && strict) stop = true;
        result.done = true;
    };
    // The longest run of indices from 0 that is done, for the progress line.
    auto showDone = [&] {
        std::int32_t done = 0;
        while (done < count && results[static_cast<std::size_t>(done)].done) ++done;
        if (done > 0)
            showProgress("exported time indices 0 to " + std::to_string(done - 1) + " of 0 to " +
                         std::to_string(count - 1) + " of " + first.name() + " to " + outDir);
    };
    runTasks(windows.size(), workers, work,
             progress ? std::function<void()>(showDone) : std::function<void()>());
    endProgress();
    return results;
}

// NAME_grid2_07.csv for step 7 of grid2 of a file of several grids.
std::string stepExportName(const std::string &stem, std::int32_t grid, bool named, std::int32_t step) {
    return named ? exportName(stem + "_" + gridName(grid), step) : exportName(stem, step);
}

// export --all of a file of tiles or of several grids: steps 0 to 47 of the
// grid --grid names (files named as for one grid), else of every grid (the
// grid in each file's name when there are several), one step after another,
// each written through a temporary file. A damaged step is noted (by its
// first damaged tile) and left out; with strict the first stops the export.
// Returns whether a step was damaged.
bool exportAllSteps(InputFile &input, const std::string &outDir, const std::string &stem,
                    const std::vector<std::string> &inputs, const ExportArgs &args,
                    const std::function<void()> &makeDir,
                    const std::function<void(const std::string &)> &goOn) {
    ReaderFile *reader = input.reader();
    const std::int32_t grids = readerGridCount(reader);
    std::int32_t chosen = -1;
    if (!args.grid.empty()) {
        chosen = gridOfName(args.grid, grids);
        if (chosen < 0)
            throw UsageError{"--grid '" + args.grid + "': " + input.name() + " holds grid1 to " +
                             gridName(grids - 1)};
    }
    if (args.meshFormat)
        throw Failure{"--format mesh does not read " + input.name() +
                      " yet: it holds tiles or several grids; export its grid CSV"};
    const bool named = chosen < 0 && grids > 1;
    const std::int32_t firstGrid = chosen < 0 ? 0 : chosen, endGrid = chosen < 0 ? grids : chosen + 1;
    // Every name is checked before anything is written.
    for (std::int32_t g = firstGrid; g < endGrid; ++g)
        for (std::int32_t s = 0; s < std::min(readerStepCount(reader, g), kMaxExportIndex + 1); ++s)
            refuseInputAsOutput((fs::path(outDir) / stepExportName(stem, g, named, s)).string(), inputs);
    // The box placed in each grid first: one that misses a grid of several
    // leaves that grid out, with a note; one that misses every grid is a
    // wrong use, as for one grid.
    std::vector<std::optional<GridWindow>> windows;
    for (std::int32_t g = firstGrid; g < endGrid; ++g) {
        const ReaderGrid &whole = readerGridOf(reader, g);
        if (!args.bbox) {
            windows.emplace_back(gridCsvPartWindow(whole));
            continue;
        }
        const BoxArg box = boxOnGrid(placeOfFile(input, args.datum), *args.bbox, input.name());
        try {
            windows.emplace_back(resolveBox(whole, box, input.name()));
        } catch (const UsageError &e) {
            if (endGrid - firstGrid == 1 ||
                (g + 1 == endGrid &&
                 std::none_of(windows.begin(), windows.end(), [](const auto &w) { return w; })))
                throw;
            note("--bbox misses " + gridName(g) + " of " + input.name() + "; its steps are not exported");
            windows.emplace_back();
        }
    }
    bool damaged = false;
    for (std::int32_t g = firstGrid; g < endGrid; ++g) {
        const std::int32_t count = readerStepCount(reader, g);
        const std::optional<GridWindow> &placed = windows[static_cast<std::size_t>(g - firstGrid)];
        if (count == 0 || !placed) continue;
        const GridWindow window = *placed;
        const std::int32_t limit = std::min(count, kMaxExportIndex + 1);
        makeDir();
        for (std::int32_t s = 0; s < limit; ++s) {
            input.clearMessages();
            const std::string out = (fs::path(outDir) / stepExportName(stem, g, named, s)).string();
            int code = 0;
            {
                Output output(out);
                const GridCsvPartResult r =
                    gridCsvWriteStep(reader, g, s, window, outputSinkFile, output.file());
                code = r.decoded;
                if (code == 0) output.commit(r.written);  // else the temporary file goes with output
            }
            if (code == 0) continue;
            // The damaged tile is named: its part, as check names it.
            const ReaderStep &step = readerStep(reader, g, s);
            std::int32_t bad = step.firstPart;
            for (std::int32_t k = 0; k < step.partCount; ++k)
                if (readerCheckStepPart(reader, g, s, step.parts[k]) != 0) {
                    bad = step.parts[k];
                    break;
                }
            damaged = true;
            goOn(input.damageMessage(bad, code));
        }
        if (count > limit)
            note(input.name() + " holds " + std::to_string(count) + " steps of " + gridName(g) +
                 "; only 0 to " + std::to_string(kMaxExportIndex) + " can be exported");
    }
    return damaged;
}

}  // namespace

int exportAll(const ExportArgs &args) {
    if (args.operands.size() < 2) throw UsageError{"export --all wants FILE... OUTDIR"};
    if (args.time.stamp) throw UsageError{"export --all writes every time index; --time does not go with it"};
    if (!args.listing.path.empty())
        throw UsageError{"export --all writes a listing per file into OUTDIR; --listing does not go with it"};
    const std::vector<std::string> files(args.operands.begin(), args.operands.end() - 1);
    const std::string &outDir = args.operands.back();
    checkAllOutputs(files, outDir, args);

    // Made once there is something to write into it.
    bool dirMade = false;
    auto makeDir = [&] {
        if (dirMade) return;
        std::error_code ec;
        fs::create_directories(fs::path(outDir), ec);
        if (ec || !fs::is_directory(fs::path(outDir), ec))
            throw Failure{"cannot make directory " + outDir + (ec ? ": " + ec.message() : std::string())};
        dirMade = true;
    };

    const bool progress = stderrIsTerminal();
    bool damaged = false;
    // Past a damaged file or part to the rest, unless --strict.
    auto goOn = [&](const std::string &message) {
        if (args.strict) throw Failure{message};
        note(message);
        damaged = true;
    };
    for (const std::string &file : files) {
        InputSource source(file);
        std::unique_ptr<InputFile> input;
        std::vector<SliceResult> results;
        std::vector<GridWindow> windows;
        const std::string stem = stemOf(file);
        try {
            input = source.open();
            if (!readerPartsAreSteps(input->reader())) {
                exportAllSteps(*input, outDir, stem, files, args, makeDir, goOn);
                if (!args.listing.none && input->partCount() > 0) {
                    makeDir();
                    writeListing((fs::path(outDir) / listingNameOf(stem)).string(), *input, 0);
                }
                continue;
            }
            windows = sliceWindows(*input, exportLimit(*input), args);
            if (!windows.empty()) makeDir();
            results = exportSlices(*input, windows, outDir, stem, args.strict, progress, args);
        } catch (const Failure &f) {
            goOn(f.message);
            continue;
        }
        for (std::size_t i = 0; i < results.size(); ++i) {
            const SliceResult &result = results[i];
            if (!result.done) break;  // stopped (--strict) before it
            const auto index = static_cast<std::int32_t>(i);
            if (result.code != 0) goOn(input->damageMessage(index, result.code, result.messages));
            if (!result.failure.empty()) throw Failure{result.failure};
        }
        const std::int32_t parts = input->partCount();
        // The level listing of the file: that of its first part (a RAP
        // file has one table for all).
        if (!args.listing.none && parts > 0) {
            makeDir();
            writeListing((fs::path(outDir) / listingNameOf(stem)).string(), *input, 0);
        }
        if (parts == 0) note(file + " holds no time index; nothing exported");
        if (parts > static_cast<std::int32_t>(windows.size()))
            note(file + " holds " + std::to_string(parts) + " time indices; only 0 to " +
                 std::to_string(kMaxExportIndex) + " can be exported");
    }
    return damaged ? kExitFailed : kExitOk;
}

}  // namespace tool
