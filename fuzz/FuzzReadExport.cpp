// Runs both exports on arbitrary bytes as a RAP file and checks what each
// result leaves on disk: 0 only with a complete grid CSV and level listing; a
// failure leaves the grid CSV empty (or not created) and the listing as it was.
// Control byte 1 can also put the grid CSV or the listing on a full device,
// where no call may succeed. With normal outputs, a success's grid CSV is that
// of the whole decode, and the export that decodes the whole grid before
// formatting gives the same result and grid CSV.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "GridCsv.h"
#include "Mizorel.h"
#include "RapFile.h"
#include "ReadRapFile.h"

namespace {

fuzzsupport::MemoryFile *rapFile;
std::string workDir;

constexpr char kCsvName[] = "grid.csv";
constexpr char kListingName[] = "SWT_Level.CSV";
constexpr char kListingBefore[] = "listing of an earlier call\r\n";

std::string contents(const char *path, bool *exists) {
    std::string text;
    std::FILE *fp = std::fopen(path, "rb");
    *exists = fp != nullptr;
    if (fp == nullptr) return text;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
    std::fclose(fp);
    return text;
}

constexpr char kFullDevice[] = "/dev/full";

// Where the outputs go, from control byte 1.
enum class Outputs { normal, gridOnFullDevice, listingOnFullDevice };

Outputs outputsOf(std::uint8_t control) {
    switch (control & 3) {
        case 1:
            return Outputs::gridOnFullDevice;
        case 2:
            return Outputs::listingOnFullDevice;
        default:
            return Outputs::normal;
    }
}

void putListing() {
    unlink(kListingName);
    std::FILE *fp = std::fopen(kListingName, "wb");
    FUZZ_CHECK(fp != nullptr);
    std::fputs(kListingBefore, fp);
    std::fclose(fp);
}

// Lines of a text whose every line ends in CR LF; -1 when any does not.
long crlfLines(const std::string &text) {
    if (text.empty() || text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return -1;
    long lines = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            if (i == 0 || text[i - 1] != '\r') return -1;
            ++lines;
        } else if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
            return -1;
        }
    }
    return lines;
}

int appendTo(void *context, const char *data, std::size_t n) {
    static_cast<std::string *>(context)->append(data, n);
    return 0;
}

// The grid CSV of time index index decoded whole into the record's grid.
std::string wholeDecodeCsv(RapFileInfo &info, std::int32_t index) {
    std::string text;
    FUZZ_CHECK(rapfGet(&info, index) == RAPF_OK);
    const GridWindow window = gridFullWindow(info);
    std::vector<char> workspace(gridCsvWorkspaceBytes(window));
    FUZZ_CHECK(gridCsvWrite(info, index, window, workspace.data(), appendTo, &text) == 0);
    return text;
}

void removeWorkDir() {
    if (workDir.empty()) return;
    unlink((workDir + "/" + kCsvName).c_str());
    unlink((workDir + "/" + kListingName).c_str());
    rmdir(workDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    rapFile = new fuzzsupport::MemoryFile;
    // The listing goes to the current directory: a private one in memory.
    char pattern[] = "/dev/shm/mizorel-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
        std::perror("work directory");
        std::abort();
    }
    workDir = pattern;
    std::atexit(removeWorkDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < fuzzsupport::kControlBytes) return 0;
    const std::int32_t index = fuzzsupport::timeIndexOf(data[0]);
    const std::uint8_t *file = data + fuzzsupport::kControlBytes;
    const std::size_t fileSize = size - fuzzsupport::kControlBytes;
    rapFile->assign(file, fileSize);

    // The count agrees with what opening the file gives.
    RapFileInfo *info = nullptr;
    const int opened = Open_RAP_File(rapFile->path(), &info);
    const int count = Get_TimeIndex_Count(rapFile->path());
    if (opened == RAPF_OK) {
        FUZZ_CHECK(count == info->nDataParts);
    } else {
        FUZZ_CHECK(count == -1);
    }

    const Outputs outputs = outputsOf(data[1]);
    unlink(kCsvName);
    putListing();
    if (outputs == Outputs::listingOnFullDevice) {
        unlink(kListingName);
        FUZZ_CHECK(symlink(kFullDevice, kListingName) == 0);
    }
    const char *csvPath = outputs == Outputs::gridOnFullDevice ? kFullDevice : kCsvName;
    const int result = Read_RAP_File("fuzz", rapFile->path(), csvPath, index);
    bool csvExists = false;
    bool listingExists = false;
    const std::string csv = contents(kCsvName, &csvExists);
    const std::string listing =
        outputs == Outputs::listingOnFullDevice ? kListingBefore : contents(kListingName, &listingExists);
    if (outputs == Outputs::listingOnFullDevice) {
        listingExists = true;
        putListing();
    }
    FUZZ_CHECK(listingExists);
    const bool loaded = info != nullptr && index >= 0 && index < info->nDataParts && index <= kMaxExportIndex;

    if (outputs == Outputs::gridOnFullDevice) {
        // Nothing can be written: the reader's failure, or the device's.
        FUZZ_CHECK(result == -1 || (result == ENOSPC && loaded));
        FUZZ_CHECK(!csvExists);
        FUZZ_CHECK(listing == kListingBefore);
    } else if (outputs == Outputs::listingOnFullDevice && result != -1) {
        // The grid CSV is complete; the listing then fails.
        FUZZ_CHECK(result == ENOSPC && loaded);
        const long rows = info->nx > 0 && info->ny > 0 ? info->ny : 0;
        FUZZ_CHECK(crlfLines(csv) == 8 + rows);
    } else if (result == 0) {
        FUZZ_CHECK(loaded);
        // Lines 1 to 7, the longitude line, and one line per row of a grid
        // with columns.
        const long rows = info->nx > 0 && info->ny > 0 ? info->ny : 0;
        FUZZ_CHECK(crlfLines(csv) == 8 + rows);
        FUZZ_CHECK(crlfLines(listing) == 2 + info->nLevels);
        FUZZ_CHECK(listing.compare(0, 19, "Level Max Counts , ") == 0);
    } else {
        // Nothing here can fail to be written: tmpfs has room for every grid.
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(listing == kListingBefore);
        if (index < 0 || index > kMaxExportIndex) {
            FUZZ_CHECK(!csvExists);
        } else {
            FUZZ_CHECK(csvExists && csv.empty());
        }
    }
    if (outputs == Outputs::normal) {
        // The grid CSV is that of the whole decode, and the export that
        // decodes the whole grid first gives the same result and grid CSV.
        if (result == 0) FUZZ_CHECK(csv == wholeDecodeCsv(*info, index));
        FUZZ_CHECK(readRapFileWith(rapFile->path(), kCsvName, index, ExportDecode::kWholeGrid) == result);
        bool wholeExists = false;
        FUZZ_CHECK(contents(kCsvName, &wholeExists) == csv && wholeExists == csvExists);
    }
    if (info != nullptr) Close_RAP_File(info);
    return 0;
}
