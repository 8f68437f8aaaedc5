// count and export: thin layers over the library's two exports, so that what
// the tool shows is what a host gets.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Commands.h"
#include "Mizorel.h"
#include "ToolText.h"

namespace fs = std::filesystem;

namespace tool {

namespace {

constexpr int kFirstIndex = 0;
constexpr int kLastIndex = kMaxExportIndex;
const char kCallerText[] = "mizorel";

bool exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
}

bool exportable(int index) { return index >= kFirstIndex && index <= kLastIndex; }

int outsideRange(int index) {
    return fail("time index " + std::to_string(index) + " is outside " + std::to_string(kFirstIndex) +
                " to " + std::to_string(kLastIndex));
}

// Turns the result of Read_RAP_File into the exit status, naming a failure.
int reportExport(int result, const std::string &file, int index, const std::string &out) {
    if (result == 0) return kExitOk;
    if (result > 0) {
        if (!exists(out)) return fail("cannot create " + out + ": " + errorText(result));
        return fail("cannot write time index " + std::to_string(index) + " to " + out + ": " +
                    errorText(result));
    }
    if (!exportable(index)) return outsideRange(index);
    return fail("cannot export time index " + std::to_string(index) + " of " + file);
}

int exportOne(const std::string &file, const std::string &indexText, const std::string &out,
              const std::optional<BoxArg> &bbox) {
    const int index = parseIndex(indexText);
    if (!bbox)
        return reportExport(Read_RAP_File(kCallerText, file.c_str(), out.c_str(), index), file, index, out);
    // A window: the same time indices as the full export, cut by the core's
    // reader and grid CSV writer.
    if (!exportable(index)) return outsideRange(index);
    RapRecord record = rapfOpenRecord(file.c_str());
    if (!record) return fail("cannot read " + file);
    const GridWindow window = resolveBox(*record, *bbox, file);
    return writeWindowSlice(*record, file, index, window, out);
}

// NAME_07.csv for time index 7 of NAME.rap.
std::string exportName(const std::string &file, int index) {
    std::string name = fs::path(file).stem().string();
    name += index < 10 ? "_0" : "_";
    name += std::to_string(index) + ".csv";
    return name;
}

int exportAll(const std::string &file, const std::string &outDir, const std::optional<BoxArg> &bbox) {
    // With a window the file stays open throughout; else each index is one
    // call of the library's export.
    RapRecord record;
    GridWindow window{};
    int count;
    if (bbox) {
        record = rapfOpenRecord(file.c_str());
        if (!record) return fail("cannot read " + file);
        window = resolveBox(*record, *bbox, file);
        count = record->nDataParts;
    } else {
        count = Get_TimeIndex_Count(file.c_str());
        if (count < 0) return fail("cannot read " + file);
    }
    std::error_code ec;
    fs::create_directories(fs::path(outDir), ec);
    if (ec || !fs::is_directory(fs::path(outDir), ec))
        return fail("cannot make directory " + outDir + (ec ? ": " + ec.message() : std::string()));

    const int exportableCount = count < kLastIndex + 1 ? count : kLastIndex + 1;
    const bool progress = stderrIsTerminal();
    for (int i = 0; i < exportableCount; ++i) {
        const std::string out = (fs::path(outDir) / fs::path(exportName(file, i))).string();
        int status;
        if (bbox) {
            status = writeWindowSlice(*record, file, i, window, out);
        } else {
            status = reportExport(Read_RAP_File(kCallerText, file.c_str(), out.c_str(), i), file, i, out);
        }
        if (status != kExitOk) return status;
        if (progress)
            showProgress("exported time index " + std::to_string(i + 1) + " of " +
                         std::to_string(exportableCount) + " to " + outDir);
    }
    endProgress();
    if (count == 0) note(file + " holds no time index; nothing exported");
    if (count > exportableCount)
        note(file + " holds " + std::to_string(count) + " time indices; only 0 to " +
             std::to_string(kLastIndex) + " can be exported");
    return kExitOk;
}

}  // namespace

int runCount(const std::string &file) {
    const int count = Get_TimeIndex_Count(file.c_str());
    if (count < 0) return fail("cannot read " + file);
    std::string line;
    appendInt(line, count);
    line += '\n';
    return writeAll(stdout, line) ? kExitOk : fail("cannot write the count to standard output");
}

int runExport(const ExportArgs &args) {
    const std::size_t wanted = args.all ? 2 : 3;
    if (args.operands.size() != wanted)
        throw UsageError{args.all ? "export --all wants FILE OUTDIR" : "export wants FILE INDEX OUT.csv"};
    if (args.all) return exportAll(args.operands[0], args.operands[1], args.bbox);
    return exportOne(args.operands[0], args.operands[1], args.operands[2], args.bbox);
}

}  // namespace tool
