// count and export: the library's reader and grid CSV writer, as the
// library's two exports use them, so that what the tool writes is what a host
// gets; the tool adds safe outputs (Files.h), the level listing beside the
// output, several files, going on past damage, and export --all on all cores.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <thread>
#endif

#include "Commands.h"
#include "Files.h"
#include "LevelListing.h"
#include "Messages.h"
#include "ToolText.h"

namespace fs = std::filesystem;

namespace tool {

namespace {

std::string isoText(const TimeStamp &t) {
    DataPartEntry e{};
    e.year = static_cast<std::uint16_t>(t.year);
    e.month = static_cast<std::uint8_t>(t.month);
    e.day = static_cast<std::uint8_t>(t.day);
    e.hour = static_cast<std::uint8_t>(t.hour);
    e.minute = static_cast<std::uint8_t>(t.minute);
    std::string text;
    appendIsoTime(text, e);
    return text;
}

std::int32_t exportLimit(const RapFileInfo &info) { return std::min(info.nDataParts, kMaxExportIndex + 1); }

// Loads part index and decodes it as far as window needs: down to the
// window's last row. The result of rapfGetPrefix.
int loadWindow(RapFileInfo &info, std::int32_t index, const GridWindow &window) {
    return rapfGetPrefix(&info, index, std::int64_t{window.rowBegin + window.rowCount} * info.nx);
}

void decodeWindow(RapFileInfo &info, std::int32_t index, const GridWindow &window, const std::string &file) {
    checkDecoded(loadWindow(info, index, window), index, file);
}

void writeGridCsv(const std::string &out, const RapFileInfo &info, std::int32_t index,
                  const GridWindow &window) {
    Output output(out);
    output.commit(gridCsvWriteFile(output.file(), info, index, window));
}

void writeListing(const std::string &path, const RapFileInfo &info) {
    char text[kLevelListingMaxBytes];
    const std::size_t n = levelListingFormat(text, info.nLevels, info.levels);
    writeOutput(path, std::string(text, n));
}

std::string besideOutput(const std::string &out, const std::string &name) {
    return (fs::path(out).parent_path() / name).string();
}

// The listing of a single export: --listing, else beside the grid CSV (none
// beside standard output).
std::string listingPathOf(const std::string &out, const ListingChoice &listing) {
    if (listing.none) return "";
    if (!listing.path.empty()) return listing.path;
    if (isStandardOutput(out)) return "";
    return besideOutput(out, msg::kLevelListingName);
}

bool samePath(const std::string &a, const std::string &b) {
    std::error_code ec;
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal() || fs::equivalent(a, b, ec);
}

int exportOne(const ExportArgs &args) {
    const bool byStamp = args.time.stamp.has_value();
    const std::size_t wanted = byStamp ? 2 : 3;
    if (args.operands.size() != wanted)
        throw UsageError{byStamp ? "export --time wants FILE OUT.csv" : "export wants FILE INDEX OUT.csv"};
    const std::string &file = args.operands.front();
    const std::string &out = args.operands.back();
    const std::string indexText = byStamp ? std::string() : args.operands[1];
    if (!byStamp) parseIndex(indexText);
    const std::string listing = listingPathOf(out, args.listing);
    if (!listing.empty() && !isStandardOutput(out) && samePath(listing, out))
        throw UsageError{"the grid CSV and the level listing would both be " + out +
                         "; name the listing with --listing or leave it out with --no-listing"};
    refuseInputAsOutput(out, {file});
    if (!listing.empty()) refuseInputAsOutput(listing, {file});

    RapRecord record = openInput(file);
    const std::int32_t index = chooseIndex(*record, file, args.time, indexText, exportLimit(*record));
    const GridWindow window = args.bbox ? resolveBox(*record, *args.bbox, file) : gridFullWindow(*record);
    decodeWindow(*record, index, window, file);
    writeGridCsv(out, *record, index, window);
    if (!listing.empty()) writeListing(listing, *record);
    return kExitOk;
}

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
    std::atomic<std::int32_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&] {
        RapRecord record = rapfOpenRecord(file.c_str());
        for (std::int32_t i; !stop && (i = next++) < count;) {
            SliceResult &result = results[static_cast<std::size_t>(i)];
            const std::string out = (fs::path(outDir) / exportName(stem, i)).string();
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
        }
    };
    // The longest run of indices from 0 that is done, for the progress line.
    auto showDone = [&] {
        if (!progress) return;
        std::int32_t done = 0;
        while (done < count && results[static_cast<std::size_t>(done)].done) ++done;
        if (done > 0)
            showProgress("exported time indices 0 to " + std::to_string(done - 1) + " of 0 to " +
                         std::to_string(count - 1) + " of " + file + " to " + outDir);
    };
    const QuietStandardError quiet;
#ifdef _WIN32
    // The Windows builds have no threads.
    work();
#else
    const std::size_t workers =
        strict ? 1 : std::min<std::size_t>(static_cast<std::size_t>(count), coreCount());
    std::atomic<std::size_t> running{workers};
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            work();
            --running;
        });
    while (progress && running.load() > 0) {
        showDone();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread &t : threads) t.join();
#endif
    showDone();
    endProgress();
    return results;
}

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

}  // namespace

std::int32_t chooseIndex(const RapFileInfo &info, const std::string &file, const TimeChoice &time,
                         const std::string &indexText, std::int32_t limit) {
    if (time.stamp) {
        const std::uint64_t wanted = timeKey(*time.stamp);
        for (std::int32_t i = 0; i < limit; ++i)
            if (timeKey(info.entries[i]) == wanted) return i;
        std::string held;
        if (limit > 0) {
            held = " (it holds ";
            appendIsoTime(held, info.entries[0]);
            held += " to ";
            appendIsoTime(held, info.entries[limit - 1]);
            held += ")";
        }
        throw Failure{"no time index of " + file + " is stamped " + isoText(*time.stamp) + held};
    }
    const int index = parseIndex(indexText);
    if (limit == 0)
        throw Failure{"time index " + indexText + " is outside the file: " + file + " holds none"};
    if (index < 0 || index >= limit)
        throw Failure{"time index " + std::to_string(index) + " is outside 0 to " +
                      std::to_string(limit - 1)};
    return index;
}

void checkDecoded(int result, std::int32_t index, const std::string &file) {
    endDiagnosticLine(result);
    if (result != RAPF_OK)
        throw Failure{"cannot decode time index " + std::to_string(index) + " of " + file + ": " +
                      rapfResultText(result)};
}

int runCount(const std::vector<std::string> &files) {
    std::string text;
    bool failed = false;
    for (const std::string &file : files) {
        try {
            const RapRecord record = openInput(file);
            appendInt(text, record->nDataParts);
            if (files.size() > 1) text += " " + file;
            text += '\n';
        } catch (const Failure &f) {
            note(f.message);
            failed = true;
        }
    }
    writeOutput(kStandardOutput, platformText(text));
    return failed ? kExitFailed : kExitOk;
}

int runExport(const ExportArgs &args) { return args.all ? exportAll(args) : exportOne(args); }

}  // namespace tool
