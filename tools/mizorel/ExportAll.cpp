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

#include "Export.h"
#include "Input.h"
#include "Messages.h"
#include "Output.h"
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

// Exports part index of the full grid to out, decoded straight into the text
// of its rows, so that no cell of the grid is stored. Returns true once out is
// committed. False when anything short of a failed write went wrong, with
// nothing left behind: the temporary file of the rows written so far is
// dropped, and the caller decodes and writes the part whole, which gives the
// result, the diagnostic and the outcome of a part exported that way. A
// destination written in place would keep rows of a part that turns out
// damaged, so it is left to that.
bool exportDecodedAsText(RapFileInfo &info, std::int32_t index, const std::string &out) {
    if (info.nx <= 0 || info.ny <= 0 || writtenInPlace(out)) return false;
    if (rapfGet_noUnComp(&info, index) != RAPF_OK) return false;
    const GridWindow window = gridFullWindow(info);
    RapBlock<void> workspace(rapfMallocQuiet(gridCsvWorkspaceBytes(window)));
    if (!workspace) return false;
    std::optional<Output> output;
    try {
        output.emplace(out);
    } catch (const Failure &) {
        return false;
    }
    GridCsvWriter writer = gridCsvBegin(info, index, window, workspace.get(), outputSinkFile, output->file());
    if (gridCsvDecodeAndWrite(&info, &writer) != RAPF_OK) return false;
    output->commit(gridCsvFinish(writer));
    return true;
}

// One time index of export --all, as a worker left it.
struct SliceResult {
    int code = RAPF_OK;   // of loading and decoding
    std::string failure;  // of writing
    bool done = false;
};

// Exports time indices 0 to count - 1 of file, on as many workers as there
// are cores (one with strict, so that it stops where the damage is): each
// worker reads with a record of its own and writes its own files. The
// library's diagnostics are held back meanwhile; the caller reports the
// results in index order.
std::vector<SliceResult> exportSlices(const std::string &file, const GridWindow &window, bool fullGrid,
                                      std::int32_t count, const std::string &outDir, const std::string &stem,
                                      bool strict, bool progress) {
    std::vector<SliceResult> results(static_cast<std::size_t>(count));
    std::atomic<bool> stop{false};
    const std::size_t workers = strict ? 1 : coreCount();
    std::vector<RapRecord> records(std::min<std::size_t>(workers, static_cast<std::size_t>(count)));
    auto work = [&](std::size_t task, std::size_t worker) {
        if (stop) return;
        const auto i = static_cast<std::int32_t>(task);
        SliceResult &result = results[task];
        const std::string out = (fs::path(outDir) / exportName(stem, i)).string();
        RapRecord &record = records[worker];
        if (!record) record = rapfOpenRecord(file.c_str());
        if (!record) {
            result.code = RAPF_OPEN_CANNOT_OPEN;
        } else {
            try {
                if (!fullGrid || !exportDecodedAsText(*record, i, out)) {
                    result.code = loadWindow(*record, i, window);
                    if (result.code == RAPF_OK) writeGridCsv(out, *record, i, window);
                }
            } catch (const Failure &f) {
                result.failure = f.message;
                stop = true;
            }
        }
        if (result.code != RAPF_OK && strict) stop = true;
        result.done = true;
    };
    // The longest run of indices from 0 that is done, for the progress line.
    auto showDone = [&] {
        std::int32_t done = 0;
        while (done < count && results[static_cast<std::size_t>(done)].done) ++done;
        if (done > 0)
            showProgress("exported time indices 0 to " + std::to_string(done - 1) + " of 0 to " +
                         std::to_string(count - 1) + " of " + file + " to " + outDir);
    };
    const QuietStandardError quiet;
    runTasks(static_cast<std::size_t>(count), workers, work,
             progress ? std::function<void()>(showDone) : std::function<void()>());
    endProgress();
    return results;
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
        RapRecord record;
        try {
            record = openInput(file);
        } catch (const Failure &f) {
            goOn(f.message);
            continue;
        }
        const GridWindow window = args.bbox ? resolveBox(*record, *args.bbox, file) : gridFullWindow(*record);
        const std::string stem = stemOf(file);
        const std::int32_t count = exportLimit(*record);
        if (count > 0) makeDir();
        const std::vector<SliceResult> results =
            exportSlices(file, window, !args.bbox, count, outDir, stem, args.strict, progress);
        for (std::int32_t i = 0; i < count; ++i) {
            const SliceResult &result = results[static_cast<std::size_t>(i)];
            if (!result.done) break;  // stopped (--strict) before it
            if (result.code != RAPF_OK) {
                // The library's diagnostic again, now in order.
                if (RapRecord again = rapfOpenRecord(file.c_str()))
                    endDiagnosticLine(loadWindow(*again, i, window));
                goOn("cannot decode time index " + std::to_string(i) + " of " + file + ": " +
                     rapfResultText(result.code));
            }
            if (!result.failure.empty()) throw Failure{result.failure};
        }
        if (!args.listing.none) {
            makeDir();
            writeListing((fs::path(outDir) / listingNameOf(stem)).string(), *record);
        }
        if (record->nDataParts == 0) note(file + " holds no time index; nothing exported");
        if (record->nDataParts > count)
            note(file + " holds " + std::to_string(record->nDataParts) + " time indices; only 0 to " +
                 std::to_string(kMaxExportIndex) + " can be exported");
    }
    return damaged ? kExitFailed : kExitOk;
}

}  // namespace tool
