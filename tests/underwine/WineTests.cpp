// Mizorel.dll of both widths, loaded by a Windows host under Wine, against the
// native library called in process: for every case the same result, the same
// diagnostics (as a text-mode stream writes them: "\n" as CR LF) and the same
// files, byte for byte. Then what only Windows shows: the sharing rules
// between processes, case-insensitive paths, and the host's own checks (both
// bindings, arguments removed by the callee).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Mizorel.h"
#include "RainField.h"
#include "TestSupport.h"
#include "WineRun.h"

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::stderrOf;

namespace {

// ---------------------------------------------------------------------------
// The Windows builds.

struct WinBuild {
    // Also the test name's suffix and the preset named in SetUp's message.
    // RecordTooLargeForA32BitProcess compares it with "win32", so the spelling matters.
    std::string name;  // win32 or win64
    std::string dir;   // its binary dir
    std::string dll() const { return dir + "/Mizorel.dll"; }
    std::string host() const { return dir + "/tests/winhost/host.exe"; }
    std::string holder() const { return dir + "/tests/winhost/holder.exe"; }
};

// Gives the parameter's name to GoogleTest as the suffix of the test name, which may hold letters,
// digits and underscores.
std::string printBuild(const ::testing::TestParamInfo<WinBuild> &info) { return info.param.name; }

// Wine environment of every run: the prefix that the wine_prefix test creates.
void useWinePrefix() {
    // The last argument, 1, replaces a value that the environment already holds, so a developer's
    // own Wine prefix is not used.
    setenv("WINEPREFIX", MIZOREL_WINE_PREFIX, 1);
    // Turns off Wine's own debug output, which would otherwise land on standard error among the
    // diagnostics that are compared byte for byte.
    setenv("WINEDEBUG", "-all", 1);
    // Disables the Wine program that makes desktop menu entries; the tests have no use for it.
    setenv("WINEDLLOVERRIDES", "winemenubuilder.exe=d", 1);
}

// ---------------------------------------------------------------------------
// Cases: files made before the calls, then one or more calls in the case's
// directory, which is the current directory of the calls.

struct Call {
    // Chooses the function, and with it the fields that count: a counting call uses rap alone and
    // leaves text, csv and index unread.
    bool read = false;                    // Read_RAP_File, else Get_TimeIndex_Count
    std::string text = "Mizorel test";    // callerText
    bool nullText = false;                // a null pointer for callerText
    // An empty string is a different case from none: it is passed as a pointer to "", as
    // empty_path and csv_empty_path do.
    std::optional<std::string> rap, csv;  // paths; none is a null pointer
    int index = 0;
    int result = 0;                          // expected result
    // When left out, EveryCaseMatchesTheNativeLibrary still compares the Windows text with the
    // native text. SharingRulesAndPathSpelling and HostilePathsAndDeviceNames have no native text
    // at hand and take none as empty.
    std::optional<std::string> diagnostics;  // expected standard error (native form), when given
};

// Leaves read false, which makes runNative and runWindows choose Get_TimeIndex_Count.
Call count(std::optional<std::string> rap, int result,
           std::optional<std::string> diagnostics = std::nullopt) {
    Call c;
    c.rap = std::move(rap);
    c.result = result;
    c.diagnostics = std::move(diagnostics);
    return c;
}

// Keeps the default caller text. A case that wants a null pointer there changes the returned Call,
// as caller_text_null does.
Call read(std::optional<std::string> rap, std::optional<std::string> csv, int index, int result,
          std::optional<std::string> diagnostics = std::nullopt) {
    Call c;
    c.read = true;
    c.rap = std::move(rap);
    c.csv = std::move(csv);
    c.index = index;
    c.result = result;
    c.diagnostics = std::move(diagnostics);
    return c;
}

// makeFiles creates the parent directories of a file, so "data/in.rap" needs no entry for "data".
// A directory of its own is listed when a call expects to find it, such as the one an output goes
// to.
struct FixtureFile {
    std::string name;  // relative; a name ending in "/" is a directory
    rapw::Bytes bytes;
};

// The name must be unique and free of white space. It is the directory of the files and the start
// of the call ids, which the host prints back and runWindows reads as one word; two cases of one
// name would mix their files and overwrite each other's outcomes.
struct Case {
    std::string name;  // also its directory
    std::vector<FixtureFile> files;
    std::vector<Call> calls;
};

rapw::Bytes text(const std::string &s) { return rapw::Bytes(s.begin(), s.end()); }
FixtureFile dir(const std::string &name) { return {name + "/", {}}; }
FixtureFile rap(const std::string &name, const rapw::RapLayout &layout) {
    return {name, rapw::buildRap(layout)};
}

using testsupport::kSampleCsv;
using testsupport::kSampleListing;

const std::string &kExpansionFailed = testsupport::kSjisExpansionFailed;

// In the native form, with a bare "\n"; the checks of Windows output pass it through textMode
// first.
std::string cantOpen(const std::string &path) { return "Open_RAP_File() : can not open '" + path + "'\n"; }

// A grid of nx x ny cells over the levels 0..9, one part per stream.
rapw::RapLayout grid(std::int16_t nx, std::int16_t ny, int parts = 1, bool big = false) {
    // Cell i of part p has level (i * 7 + p) % 10. A 2 x 2 grid gets 0, 7, 4, 1 in part 0 and 1,
    // 8, 5, 2 in part 1. Neighbours in a part differ and so do successive parts, so a wrong cell
    // or part shows in the CSV.
    std::vector<rapw::Bytes> streams;
    for (int p = 0; p < parts; ++p) {
        std::vector<std::uint8_t> cells(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
        for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<std::uint8_t>((i * 7 + p) % 10);
        streams.push_back(rapw::encodeLevelIndexes(cells, {}));
    }
    return testsupport::smallLayout(nx, ny, std::move(streams), big);
}

rapw::RapLayout sample(bool big = false) { return testsupport::sampleLayout(big); }

// A grid whose only part has the given stream.
rapw::RapLayout streamOf(std::int16_t nx, std::int16_t ny, rapw::Bytes stream) {
    // The stream goes in as given, not through the encoder, so that a case can hold invalid codes
    // or the wrong number of cells.
    return testsupport::smallLayout(nx, ny, {std::move(stream)});
}

// A large grid in big-endian order: every kind of code, and enough cells
// for several output blocks.
rapw::RapLayout largeGrid() {
    rapw::RapLayout layout;
    layout.bigEndian = true;
    layout.nx = 640;
    layout.ny = 480;
    layout.lat0 = rainfield::kJmaLat0;
    layout.lon0 = rainfield::kJmaLon0;
    layout.dLon = rainfield::kJmaDLon;
    layout.dLat = rainfield::kJmaDLat;
    // The values run from -900 to 199 * 163 - 900 = 31,537, so they fit in 16 bits and include
    // negative levels.
    for (int i = 0; i < 200; ++i) layout.levels.push_back(static_cast<std::int16_t>(i * 163 - 900));
    layout.levelReps = {{3, 0}, {3, 5}, {40, 20}, {70, 255}, {0, 100}};
    std::vector<std::uint8_t> cells(640 * 480);
    // A fixed seed and unsigned arithmetic, which wraps at 32 bits by definition, give the same
    // grid on every run, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < cells.size();) {
        state = state * 1103515245u + 12345u;
        // Run lengths are 1 to 300. They come from bit 8 upwards because the lowest bits of such a
        // generator repeat after few steps. The first state is 3,554,416,254, which gives a run of
        // 1 + 138 = 139 cells.
        const std::size_t run = 1 + (state >> 8) % 300;
        // The upper 12 bits reduced to 0 to 199, the indexes of the level table above. The first
        // state gives 3389 % 200 = 189.
        const std::uint8_t level = static_cast<std::uint8_t>((state >> 20) % 200);
        // The second condition cuts the last run at the end of the grid, 307,200 cells; without it
        // the run would write past the vector.
        for (std::size_t k = 0; k < run && i < cells.size(); ++k) cells[i++] = level;
    }
    rapw::PartLayout part;
    part.year = 2024;
    part.month = 12;
    part.day = 31;
    part.hour = 23;
    part.minute = 50;
    part.attribute = 321;
    part.stream = rapw::encodeLevelIndexes(cells, layout.levelReps);
    layout.parts.push_back(part);
    return layout;
}

// A relative path of exactly length bytes: directories of 200 bytes, then a file.
std::string longPath(std::size_t length) {
    std::string path;
    char letter = 'a';
    // The limit is 201, a directory name and its slash: with exactly 201 bytes left, another
    // directory would leave the file without a name. For 2047 the loop makes ten directories, 2010
    // bytes, and leaves 37.
    while (length - path.size() > 201) {
        path += std::string(200, letter++) + "/";
    }
    // What is left is at most 201 bytes, below the 255 that Linux file systems commonly allow for
    // one name.
    path += std::string(length - path.size(), 'f');
    return path;
}

// On the Windows side all these cases run in this order in one host process, so they also try the
// library after earlier successes and failures. Each has its own directory, which keeps the files
// of one out of another.
std::vector<Case> cases() {
    std::vector<Case> all;
    auto add = [&](std::string name, std::vector<FixtureFile> files, std::vector<Call> calls) {
        all.push_back({std::move(name), std::move(files), std::move(calls)});
    };

    // --- Counting, and every refusal of the opening.
    add("count_le_5", {rap("in.rap", grid(2, 2, 5))}, {count("in.rap", 5, "")});
    // A count of zero is valid in little-endian order and is not a failure, unlike count_be_0
    // below.
    add("count_le_0", {rap("in.rap", grid(2, 2, 0))}, {count("in.rap", 0, "")});
    // The bytes 00 00 00 01 read in little-endian order are 16,777,216, above the largest accepted
    // count of 1,000,000. Reversed they give 1, which shows the byte order.
    add("count_be_1", {rap("in.rap", grid(2, 2, 1, true))}, {count("in.rap", 1, "")});
    add("count_be_3", {rap("in.rap", grid(3, 1, 3, true))}, {count("in.rap", 3, "")});
    // Four zero bytes are the same number in both orders, so the count does not reveal a
    // big-endian file. The reading goes on in little-endian order and stops at the compression
    // method.
    add("count_be_0", {rap("in.rap", grid(2, 2, 0, true))},
        {count("in.rap", -1, "Open_RAP_File() : bad compressMethod infomation.\n")});
    // 256 big-endian parts read as 65,536 little-endian ones: the index runs past the end.
    add("count_be_256", {rap("in.rap", grid(1, 1, 256, true))},
        {count("in.rap", -1, "Open_RAP_File() : 'in.rap' ends inside its index.\n")});
    // The second call must open and count the file afresh, with nothing carried over from the
    // first.
    add("count_twice", {rap("in.rap", grid(2, 2, 4))}, {count("in.rap", 4, ""), count("in.rap", 4, "")});
    add("missing_file", {}, {count("missing.rap", -1, cantOpen("missing.rap"))});
    add("missing_dir", {}, {count("nodir/in.rap", -1, cantOpen("nodir/in.rap"))});
    add("directory", {dir("adir")}, {count("adir", -1, cantOpen("adir"))});
    add("empty_path", {}, {count("", -1, cantOpen(""))});
    // No diagnostic is given here, so the text is checked for being the same on both sides, not
    // against a literal.
    add("null_path", {}, {count(std::nullopt, -1)});
    {
        rapw::RapLayout layout = grid(2, 2);
        // Index 5 is the last letter of the expected word; the message shows in brackets what was
        // found there.
        layout.head[5] = 'Q';
        add("bad_magic", {rap("in.rap", layout)},
            {count("in.rap", -1, "Open_RAP_File() : file head is not 'JMARAP'(JMARAQ).\n")});
        // The changed last letter is still in the file, but the message ends at the zero byte in
        // index 3, so "JMA" is printed.
        layout.head[3] = 0;
        add("magic_with_nul", {rap("in.rap", layout)},
            {count("in.rap", -1, "Open_RAP_File() : file head is not 'JMARAP'(JMA).\n")});
    }
    {
        rapw::RapLayout layout = grid(2, 2);
        // One more than the largest accepted count. 1,000,001 is 0x000F4241, refused as it stands;
        // reversed it is 1,094,848,256, refused too, and the message prints the reversed number.
        layout.nDataParts = 1000001;  // reversed: 0x41420F00
        add("count_above_limit", {rap("in.rap", layout)},
            {count("in.rap", -1, "Open_RAP_File() : nDataParts = 1094848256 ??\n")});
        // Drops the count set above, so that the four raw bytes stand in its place. They read as
        // -1 in either order, so reversing cannot turn them into a valid count.
        layout.nDataParts.reset();
        layout.countBytes = std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF};
        add("count_all_ones", {rap("in.rap", layout)},
            {count("in.rap", -1, "Open_RAP_File() : nDataParts = -1 ??\n")});
    }
    // Values on both sides of the accepted method. Method 2 is written in a big-endian file, so
    // the refusal is also tried after the byte order has been reversed.
    for (std::uint16_t method : {0, 2}) {
        rapw::RapLayout layout = grid(2, 2, 1, method == 2);
        layout.compressMethod = method;
        add("compress_method_" + std::to_string(method), {rap("in.rap", layout)},
            {count("in.rap", -1, "Open_RAP_File() : bad compressMethod infomation.\n")});
    }
    // One above the 256 levels that tables_full shows to be accepted, and a negative count, which
    // the message must print as a signed number.
    for (std::int16_t n : {257, -1}) {
        rapw::RapLayout layout = grid(2, 2);
        layout.nLevels = n;
        add("levels_" + std::to_string(n), {rap("in.rap", layout)},
            {count("in.rap", -1, "Open_RAP_File() : nLevels = " + std::to_string(n) + " ??\n")});
    }
    {
        rapw::RapLayout layout = grid(2, 2, 1, true);
        // One above the 128 entries that tables_full accepts, here in a big-endian file.
        layout.nLevelReps = 129;
        add("level_reps_129", {rap("in.rap", layout)},
            {count("in.rap", -1, "Open_RAP_File() : nLevelReps = 129 ?? \n")});
        layout.levelReps.assign(128, rapw::LevelRep{1, 2});
        // Without this reset the forced count of 129 would remain and the file would be refused
        // again, whatever the table holds.
        layout.nLevelReps.reset();
        layout.levels.assign(256, 5);
        add("tables_full", {rap("in.rap", layout)}, {count("in.rap", 1, "")});
    }
    {
        rapw::RapLayout layout = grid(2, 2, 2);
        layout.levelReps = {{1, 0}, {2, 3}};
        const rapw::Bytes whole = rapw::buildRap(layout);
        // The head takes 80 bytes and the part count 4, so the index starts at 84. Two parts of 20
        // bytes each put the grid description at 124, and its 40 bytes put the compression method
        // at 164.
        const std::size_t index = 84, gridInfo = 84 + 40, tables = gridInfo + 40;
        const std::vector<std::pair<std::string, std::size_t>> cuts = {
            {"head", 8},
            {"head", 79},
            {"data part count", 82},
            {"index", index + 21},
            {"grid description", gridInfo + 39},
            {"compression method", tables + 1},
            {"level count", tables + 3},
            {"level table", tables + 4 + 19},
            {"repetition count", tables + 4 + 20 + 1},
            {"repetition table", tables + 4 + 20 + 2 + 3}};
        // The level count follows the method at 166, and ten levels of two bytes fill 168 to 187.
        // Cutting to 187 bytes therefore loses the last byte of the level table, and cutting to
        // 189 leaves half of the repetition count. The size makes the case names differ where two
        // cuts share a piece.
        for (const auto &[piece, size] : cuts) {
            rapw::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            add("truncated_" + std::to_string(size), {{"in.rap", cut}},
                {count("in.rap", -1, "Open_RAP_File() : 'in.rap' ends inside its " + piece + ".\n")});
        }
    }
    {
        // The largest count: an index of 20,000,000 bytes, copied into the record.
        rapw::RapLayout layout = grid(2, 2, 0);
        // The count is forced while the layout has no parts, so the built file has an empty index,
        // which the insertion below fills.
        layout.nDataParts = 1000000;
        rapw::Bytes bytes = rapw::buildRap(layout);
        // Offset 84 is just behind the head and the count, so the tables move back by 20,000,000
        // bytes to where a reader of a million entries looks for them. Entries of zeros will do,
        // since counting accepts them.
        bytes.insert(bytes.begin() + 84, 20 * 1000000, 0);
        add("count_1000000", {{"in.rap", bytes}}, {count("in.rap", 1000000, "")});
    }
    // There is no head to quote, so the brackets in the message are empty.
    add("empty_file", {{"in.rap", {}}},
        {count("in.rap", -1, "Open_RAP_File() : file head is not 'JMARAP'().\n")});
    // The longest path that is accepted. With one byte more, the next case gets -1 and no message
    // although its file exists.
    add("path_2047", {rap(longPath(2047), grid(2, 2, 3))}, {count(longPath(2047), 3, "")});
    add("path_2048", {rap(longPath(2048), grid(2, 2, 3))}, {count(longPath(2048), -1, "")});

    // --- The grid CSV and the level listing.
    add("sample_le", {rap("in.rap", sample())}, {read("in.rap", "out.csv", 0, 0, "")});
    add("sample_be", {rap("in.rap", sample(true))}, {read("in.rap", "out.csv", 0, 0, "")});
    {
        // A null caller text is accepted: the result and the diagnostics are the same as with a
        // text.
        Call c = read("in.rap", "out.csv", 0, 0, "");
        c.nullText = true;
        add("caller_text_null", {rap("in.rap", sample())}, {c});
    }
    // The output directory is a fixture because the call does not create one: csv_dir_missing
    // below gets 2 instead.
    add("paths_in_subdirs", {rap("data/in.rap", sample()), dir("outdir")},
        {read("data/in.rap", "outdir/grid.csv", 0, 0, "")});
    // The highest index that is accepted, on a file that has exactly that many parts.
    add("index_47", {rap("in.rap", grid(3, 2, 48))}, {read("in.rap", "out.csv", 47, 0, "")});
    // The file has 49 parts, so part 48 exists and the refusal comes from the limit on the index
    // alone. The earlier out.csv lets the comparison of the trees show what became of it.
    add("index_48", {rap("in.rap", grid(3, 2, 49)), {"out.csv", text("kept\n")}},
        {read("in.rap", "out.csv", 48, -1, "")});
    add("index_minus_1", {rap("in.rap", grid(3, 2, 2)), {"out.csv", text("kept\n")}},
        {read("in.rap", "out.csv", -1, -1, "")});
    // Index 5 is within 0 to 47 but beyond the three parts of the file. This refusal prints a
    // message, unlike the two above.
    add("index_beyond_count", {rap("in.rap", grid(3, 2, 3))},
        {read("in.rap", "out.csv", 5, -1, "rapfGet_noUnComp() : no = 5 >= 3\n")});
    // The first index past the end and then the last valid one, so the second call also shows that
    // the failure leaves the library usable.
    add("index_last", {rap("in.rap", grid(3, 2, 2))},
        {read("in.rap", "out.csv", 2, -1, "rapfGet_noUnComp() : no = 2 >= 2\n"),
         read("in.rap", "last.csv", 1, 0, "")});
    // The diagnostic lists the stream in hexadecimal up to the code that stopped it: here that is
    // the first byte, and the 80 behind it is not printed.
    add("invalid_code_first", {rap("in.rap", streamOf(2, 2, {0xE5, 0x80}))},
        {read("in.rap", "out.csv", 0, -1, "e5 \nrapfUnComp() : " + kExpansionFailed + "\n")});
    add("invalid_code_ff", {rap("in.rap", streamOf(2, 2, {0xFF}))},
        {read("in.rap", "out.csv", 0, -1, "ff \nrapfUnComp() : " + kExpansionFailed + "\n")});
    // The dump covers the four bytes up to the refused e5 and leaves out 01 and 02. The zero byte
    // appears as "0", without padding.
    add("invalid_code_dump", {rap("in.rap", streamOf(2, 2, {0x85, 0xC1, 0x00, 0xE5, 0x01, 0x02}))},
        {read("in.rap", "out.csv", 0, -1, "85 c1 0 e5 \nrapfUnComp() : " + kExpansionFailed + "\n")});
    // No text is expected by name for this stream or the next; the result must be -1, and Windows
    // must write what the native library writes.
    add("wrong_cell_count", {rap("in.rap", streamOf(4, 3, {0x05, 0xC3, 0x02, 0x85, 0xFE, 0xF0, 0x81}))},
        {read("in.rap", "out.csv", 0, -1)});
    add("too_many_cells", {rap("in.rap", streamOf(2, 2, {0xDF, 0xFF}))}, {read("in.rap", "out.csv", 0, -1)});
    // This message has no line end, so the host's end marker follows it on the same line of
    // standard error. runWindows copes because it searches for the marker instead of reading
    // lines.
    for (std::int32_t size : {0, -5, 100000001}) {
        rapw::RapLayout layout = grid(2, 2);
        layout.parts[0].compSize = size;
        add("comp_size_" + std::to_string(size), {rap("in.rap", layout)},
            {read("in.rap", "out.csv", 0, -1, "ERROR compressed Data Size = " + std::to_string(size))});
    }
    {
        rapw::RapLayout layout = grid(2, 2);
        layout.parts[0].compSize = 1000;
        add("part_past_end", {rap("in.rap", layout)}, {read("in.rap", "out.csv", 0, -1)});
        // The forced size has to go, or this case would fail for the same reason as part_past_end
        // and say nothing about the offset.
        layout.parts[0].compSize.reset();
        // About 2 GiB, far behind the end of a file that holds four cells.
        layout.parts[0].offset = 0x7FFFFFF0;
        add("offset_past_end", {rap("in.rap", layout)}, {read("in.rap", "out.csv", 0, -1)});
    }
    // The old contents do not survive a RAP file that cannot be opened: the grid CSV has been
    // emptied by then. rap_held_by_writer_read and StandardErrorClosed below check for the empty
    // file outright.
    add("rap_missing_csv_emptied", {{"out.csv", text("old contents\n")}},
        {read("missing.rap", "out.csv", 0, -1, cantOpen("missing.rap"))});
    // The result is the error number of the failed creation, 2 for "no such file or directory",
    // and nothing is printed. An empty path gives the same, while a null pointer gives -1.
    add("csv_dir_missing", {rap("in.rap", sample())}, {read("in.rap", "nodir/out.csv", 0, 2, "")});
    add("csv_empty_path", {rap("in.rap", sample())}, {read("in.rap", "", 0, 2, "")});
    add("csv_null", {rap("in.rap", sample())}, {read("in.rap", std::nullopt, 0, -1, "")});
    // Opening the output would destroy the input, so the call has to notice that both names are
    // one file before it writes.
    add("csv_is_rap", {rap("in.rap", sample())},
        {read("in.rap", "in.rap", 0, -1,
              "Read_RAP_File() : 'in.rap' is the RAP file itself; it is not overwritten.\n")});
    // Both outputs go to one name. The call succeeds, and the trees show whether the same output
    // is left in the file on both sides.
    add("csv_is_listing", {rap("in.rap", sample())}, {read("in.rap", "SWT_Level.CSV", 0, 0, "")});
    add("csv_in_subdir", {rap("in.rap", sample()), dir("sub")}, {read("in.rap", "sub/out.csv", 0, 0, "")});
    // The last slash stands at index 2009, after ten directories, so the fixture creates all of
    // them but not the file.
    add("csv_path_2047", {rap("in.rap", sample()), dir(longPath(2047).substr(0, longPath(2047).rfind('/')))},
        {read("in.rap", longPath(2047), 0, 0, "")});
    {
        rapw::RapLayout ten = grid(2, 2), three = grid(2, 1);
        // Three levels after ten: if the second listing were written over the first without
        // emptying it, old lines would be left at its end.
        three.levels = {7, -7, 700};
        add("listing_replaced", {rap("ten.rap", ten), rap("three.rap", three)},
            {read("ten.rap", "a.csv", 0, 0, ""), read("three.rap", "b.csv", 0, 0, "")});
        // One success writes the listing, then three calls fail: no such part, no such RAP file,
        // no such directory. The comparison of the trees afterwards shows whether both libraries
        // leave the same listing.
        add("listing_kept_on_failure", {rap("ten.rap", ten)},
            {read("ten.rap", "a.csv", 0, 0, ""), read("ten.rap", "b.csv", 1, -1),
             read("missing.rap", "c.csv", 0, -1), read("ten.rap", "nodir/d.csv", 0, 2)});
    }
    // 74,997 is 9 * 8,333 and 24,999 is 3 * 8,333, so stepping down from the origin reaches zero
    // exactly after nine or three rows, within the twelve of the grid. Rounding errors and a
    // negative zero would show there.
    for (int lat0 : {74997, 24999}) {
        rapw::RapLayout layout = grid(2, 12);
        layout.lat0 = lat0;
        layout.dLat = 8333;
        add("equator_" + std::to_string(lat0), {rap("in.rap", layout)},
            {read("in.rap", "out.csv", 0, 0, "")});
    }
    {
        // Spacings whose "%g" needs an exponent, or not, or a sign of their own.
        const std::vector<std::pair<std::int32_t, std::int32_t>> spacings = {
            {50, 5}, {100, 1}, {-8333, -12500}, {0, 123456789}, {999999, 1000000}, {-1, 10}};
        // The unit is a millionth of a degree. 50 is 0.00005, which "%g" writes with an exponent,
        // while 100 is 0.0001 and needs none. 999,999 is 0.999999, which uses all six digits that
        // "%g" keeps.
        for (const auto &[dLat, dLon] : spacings) {
            rapw::RapLayout layout = grid(3, 3);
            layout.dLat = dLat;
            layout.dLon = dLon;
            add("spacing_" + std::to_string(dLat) + "_" + std::to_string(dLon), {rap("in.rap", layout)},
                {read("in.rap", "out.csv", 0, 0, "")});
        }
    }
    {
        // Coordinates from a spread of origins and spacings: the rounding of
        // every longitude and latitude, the same on every target.
        std::uint32_t state = 99;
        // The state is captured by reference, so each call moves it on. The four calls below are
        // separate statements, which fixes the order in which the fields take their values.
        auto next = [&state] { return state = state * 1664525u + 1013904223u; };
        for (int i = 0; i < 6; ++i) {
            rapw::RapLayout layout = grid(37, 23);
            // From -90 to 90 degrees. The cast comes before the subtraction because unsigned
            // arithmetic would wrap below zero. The first value is 1,178,692,198, whose remainder
            // 98,692,192 gives an origin of 8,692,192, or 8.692192 degrees.
            layout.lat0 = static_cast<std::int32_t>(next() % 180000001) - 90000000;
            layout.lon0 = static_cast<std::int32_t>(next() % 360000001) - 180000000;
            // From -400,000 to 1,599,999, so that a spacing may also be negative.
            layout.dLat = static_cast<std::int32_t>(next() % 2000000) - 400000;
            layout.dLon = static_cast<std::int32_t>(next() % 2000000) - 400000;
            add("geometry_" + std::to_string(i), {rap("in.rap", layout)},
                {read("in.rap", "out.csv", 0, 0, "")});
        }
    }
    // The smallest width, and in the next case the smallest height, where separators between cells
    // or rows are easily written once too often.
    add("one_column", {rap("in.rap", streamOf(1, 3, {0x87, 0x80, 0x89}))},
        {read("in.rap", "out.csv", 0, 0, "")});
    add("one_row", {rap("in.rap", streamOf(4, 1, {0xC3, 0x02}))}, {read("in.rap", "out.csv", 0, 0, "")});
    {
        rapw::RapLayout layout = streamOf(5, 1, {0x80, 0x81, 0x82, 0x83, 0x84});
        // One cell for each level: small negatives, both ends of the 16-bit range, and zero.
        layout.levels = {-1, -2, -32768, 32767, 0};
        // Numbers of one digit in the time stamp, so that padding, or the lack of it, shows in the
        // output.
        layout.parts[0].year = 5;
        layout.parts[0].month = 7;
        layout.parts[0].day = 9;
        layout.parts[0].hour = 0;
        layout.parts[0].minute = 0;
        layout.parts[0].attribute = 65535;
        add("cells_and_time_stamp", {rap("in.rap", layout)}, {read("in.rap", "out.csv", 0, 0, "")});
    }
    {
        rapw::RapLayout layout = streamOf(2, 1, {0xFE, 0x00, 0xFE, 0xFF});
        layout.levels.resize(256);
        // 257 is 0x0101, so both bytes of a level equal its index: 1 gives 257, 128 gives 0x8080
        // or -32,640, and 255 gives -1. The 256 values differ, so a level taken from the wrong
        // entry shows.
        for (int i = 0; i < 256; ++i)
            layout.levels[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i * 257);
        add("levels_256", {rap("in.rap", layout)}, {read("in.rap", "out.csv", 0, 0, "")});
        // The same cells with an empty level table: the call still succeeds, and the files show
        // what is written for a cell that has no level.
        layout.levels.clear();
        add("levels_0", {rap("in.rap", layout)}, {read("in.rap", "out.csv", 0, 0, "")});
    }
    add("large_grid", {rap("in.rap", largeGrid())}, {read("in.rap", "out.csv", 0, 0, "")});
    return all;
}

// ---------------------------------------------------------------------------
// Running the cases.

struct Outcome {
    int result = 0;
    // As the host reports it; not zero means that the callee left its arguments on the stack.
    // Native runs leave it at zero.
    int stackDelta = 0;
    std::string diagnostics;
    bool ran = false;
};

// Names one call, as in "count_twice#1". The same text stands in the list for the host, in its
// result line, in its end marker and in the map of outcomes.
std::string callId(const Case &c, std::size_t k) { return c.name + "#" + std::to_string(k); }

// A failed assertion here ends this function and not the test that called it, so the caller still
// goes on to its runs.
void makeFiles(const std::string &root, const Case &c) {
    // Needed even for a case without files, because its calls run in this directory.
    fs::create_directories(root + "/" + c.name);
    for (const FixtureFile &f : c.files) {
        const std::string path = root + "/" + c.name + "/" + f.name;
        if (!f.name.empty() && f.name.back() == '/') {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(rapw::writeFile(path, f.bytes)) << path;
    }
}

// Every file below root, by relative path; directories as "<dir>".
std::map<std::string, std::string> tree(const std::string &root) {
    std::map<std::string, std::string> files;
    // Directories are entered too, so one that exists on a single side counts as a difference.
    // Every other entry is read as a file, so this is not for a tree with a FIFO in it, where the
    // read would block.
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        files[rel] = entry.is_directory() ? "<dir>" : readText(entry.path().string());
    }
    return files;
}

// Runs the calls inside the test process. An empty result means that the directory could not be
// entered; the caller notices because the number of outcomes is wrong.
std::vector<Outcome> runNative(const std::string &root, const Case &c) {
    std::vector<Outcome> outcomes;
    char previous[4096];
    if (getcwd(previous, sizeof previous) == nullptr) return outcomes;
    // The current directory belongs to the whole process, so it is put back at the end for the
    // code that runs after this.
    if (chdir((root + "/" + c.name).c_str()) != 0) return outcomes;
    for (const Call &call : c.calls) {
        // Turns none into a null pointer. The other pointers point into the Call itself and stay
        // valid for the whole call.
        auto p = [](const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; };
        Outcome o;
        o.ran = true;
        // stderrOf returns what the call wrote to standard error, while the result leaves the
        // lambda through the reference to o.
        o.diagnostics = stderrOf([&] {
            o.result = call.read ? Read_RAP_File(call.nullText ? nullptr : call.text.c_str(), p(call.rap),
                                                 p(call.csv), call.index)
                                 : Get_TimeIndex_Count(p(call.rap));
        });
        outcomes.push_back(o);
    }
    EXPECT_EQ(chdir(previous), 0);
    return outcomes;
}

// A backslash and an N stand for a null pointer, so the host can tell it from an empty field,
// which is an empty path.
std::string listField(const std::optional<std::string> &s) { return s ? *s : "\\N"; }

// Runs the calls of all cases in one host process; outcomes by call id.
std::map<std::string, Outcome> runWindows(const WinBuild &build, const std::string &root,
                                          const std::vector<Case> &all, std::string *hostOutput) {
    // One line per call with fields separated by tabs, such as id "count_le_5#0", directory
    // "count_le_5", "count" and "in.rap". Fields must not contain a tab or a line end. The
    // expected results stay out of the list.
    std::string list;
    for (const Case &c : all)
        for (std::size_t k = 0; k < c.calls.size(); ++k) {
            const Call &call = c.calls[k];
            list += callId(c, k) + "\t" + c.name + "\t";
            if (call.read)
                list += "read\t" + (call.nullText ? std::string("\\N") : call.text) + "\t" +
                        listField(call.rap) + "\t" + listField(call.csv) + "\t" + std::to_string(call.index) +
                        "\n";
            else
                list += "count\t" + listField(call.rap) + "\n";
        }
    // Beside the directories of the cases and not inside one, so it does not appear in the trees
    // that are compared.
    const std::string listPath = root + "/cases.list";
    EXPECT_TRUE(rapw::writeFile(listPath, text(list)));
    // The host starts in root because the list names the directories of the cases relative to it.
    const winerun::Output out = winerun::run(
        {"wine", build.host(), winerun::windowsPath(build.dll()), "batch", winerun::windowsPath(listPath)},
        root);
    *hostOutput =
        "exit status " + std::to_string(out.status) + "\nstdout:\n" + out.out + "\nstderr:\n" + out.err;

    std::map<std::string, Outcome> outcomes;
    std::istringstream lines(out.out);
    std::string line;
    // Where the text of the next call begins in standard error: just behind the previous marker.
    // Results and markers must therefore come in the same order.
    std::size_t errAt = 0;
    while (std::getline(lines, line)) {
        // The host ends its lines with CR LF and getline removes the LF alone.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        std::string id;
        Outcome o;
        // A line that is not an id and two numbers is no result and is passed over.
        if (!(fields >> id >> o.result >> o.stackDelta)) continue;
        // The text between the previous marker and this one belongs to this call. It may be empty
        // or lack a line end.
        const std::string marker = "<<end " + id + ">>\r\n";
        const std::size_t end = out.err.find(marker, errAt);
        // Without its marker the call did not finish reporting. It is left out of the map, and the
        // tests then report it as not run.
        if (end == std::string::npos) continue;
        o.diagnostics = out.err.substr(errAt, end - errAt);
        errAt = end + marker.size();
        o.ran = true;
        outcomes[id] = o;
    }
    return outcomes;
}

class WineDll : public ::testing::TestWithParam<WinBuild> {
  protected:
    // A build or Wine prefix that is not there is a failure and not a skip, so the comparison
    // cannot drop out unnoticed. A fatal failure here also keeps the test body from running.
    void SetUp() override {
        useWinePrefix();
        const WinBuild &b = GetParam();
        for (const std::string &f : {b.dll(), b.host(), b.holder()})
            if (!testsupport::fileExists(f))
                GTEST_FAIL() << f << " is missing: build the " << b.name
                             << " preset first (cmake --workflow --preset " << b.name
                             << "), or point MIZOREL_" << (b.name == "win32" ? "WIN32" : "WIN64")
                             << "_DIR at a " << b.name << " build";
        // Wine keeps the machine's registry in this file, so its presence shows that the prefix
        // has been set up.
        if (!testsupport::fileExists(std::string(MIZOREL_WINE_PREFIX) + "/system.reg"))
            GTEST_FAIL() << "no Wine prefix at " << MIZOREL_WINE_PREFIX << ": run the wine_prefix test first";
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // six X characters.
        char pattern[] = "/tmp/mizorel-wine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        // Empty when SetUp stopped before the directory was made, so there is nothing to remove.
        if (scratch_.empty()) return;
        if (HasFailure())
            std::cerr << "files kept in " << scratch_ << "\n";
        else
            fs::remove_all(scratch_, ec);
    }
    std::string scratch_;
};

TEST_P(WineDll, EveryCaseMatchesTheNativeLibrary) {
    const std::vector<Case> all = cases();
    const std::string nat = scratch_ + "/native", win = scratch_ + "/windows";
    // Both trees must be complete before the host starts, since it runs the whole list in one go.
    for (const Case &c : all) {
        makeFiles(nat, c);
        makeFiles(win, c);
    }
    std::string hostOutput;
    const std::map<std::string, Outcome> windows = runWindows(GetParam(), win, all, &hostOutput);
    // If the host failed to start, one message with its output is clearer than a failure for each
    // call.
    bool anyRan = false;
    for (const auto &entry : windows) anyRan = anyRan || entry.second.ran;
    ASSERT_TRUE(anyRan) << "the host ran no case:\n" << hostOutput;

    for (const Case &c : all) {
        SCOPED_TRACE("case " + c.name);
        const std::vector<Outcome> native = runNative(nat, c);
        ASSERT_EQ(native.size(), c.calls.size());
        for (std::size_t k = 0; k < c.calls.size(); ++k) {
            SCOPED_TRACE("call " + std::to_string(k));
            const Call &call = c.calls[k];
            // Two steps: the native result against the expected one, then Windows against the
            // native one. The failing line tells which library is off.
            EXPECT_EQ(native[k].result, call.result);
            if (call.diagnostics) {
                EXPECT_EQ(native[k].diagnostics, *call.diagnostics);
            }
            const auto w = windows.find(callId(c, k));
            if (w == windows.end()) {
                ADD_FAILURE() << "the host did not run " << callId(c, k) << ":\n" << hostOutput;
                continue;
            }
            EXPECT_EQ(w->second.result, native[k].result);
            // Diagnostics are compared after turning "\n" into CR LF, but the files further down
            // without any conversion.
            EXPECT_EQ(w->second.diagnostics, testsupport::textMode(native[k].diagnostics));
            EXPECT_EQ(w->second.stackDelta, 0) << "the callee did not remove its arguments";
        }
        const auto natFiles = tree(nat + "/" + c.name), winFiles = tree(win + "/" + c.name);
        EXPECT_EQ(winFiles.size(), natFiles.size());
        for (const auto &[name, bytes] : natFiles) {
            // Contents are compared with EXPECT_TRUE so that a difference prints two sizes and not
            // two large files.
            const auto w = winFiles.find(name);
            if (w == winFiles.end())
                ADD_FAILURE() << name << " is missing on Windows";
            else
                EXPECT_TRUE(w->second == bytes) << name << " differs (" << w->second.size()
                                                << " bytes on Windows, " << bytes.size() << " natively)";
        }
        // The other direction: the loop above cannot see a file that Windows made in addition.
        for (const auto &entry : winFiles)
            if (natFiles.count(entry.first) == 0) ADD_FAILURE() << entry.first << " exists only on Windows";
    }
}

// ---------------------------------------------------------------------------
// What only Windows shows.

// The host's single-call modes: a count as the first call after loading, and
// an export with its arguments from the command line.
TEST_P(WineDll, SingleCallsFromTheCommandLine) {
    const WinBuild &b = GetParam();
    const Case c{"single",
                 {rap("in.rap", sample()), rap("five.rap", grid(2, 2, 5))},
                 {read("in.rap", "out.csv", 0, 0, "")}};
    const std::string nat = scratch_ + "/native", win = scratch_ + "/windows";
    makeFiles(nat, c);
    makeFiles(win, c);
    const std::string dir = win + "/single";
    // Puts wine, the host and the DLL before the arguments. The host runs in the directory of the
    // case, so the names of the files stay relative.
    auto host = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"wine", b.host(), winerun::windowsPath(b.dll())});
        return winerun::run(args, dir);
    };

    winerun::Output out = host({"count", "five.rap"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "5\r\n");
    EXPECT_EQ(out.err, "");

    // The exit status is 0 although the count failed: the host reports the library's result on
    // standard output.
    out = host({"count", "missing.rap"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "-1\r\n");
    EXPECT_EQ(out.err, testsupport::textMode(cantOpen("missing.rap")));

    out = host({"read", "in.rap", "out.csv", "0", "any caller text"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "0\r\n");
    EXPECT_EQ(out.err, "");
    // Gives the files to compare with; its outcomes are covered by
    // EveryCaseMatchesTheNativeLibrary.
    runNative(nat, c);
    EXPECT_EQ(readText(dir + "/out.csv"), readText(nat + "/single/out.csv"));
    EXPECT_EQ(readText(dir + "/SWT_Level.CSV"), readText(nat + "/single/SWT_Level.CSV"));
    // Also compared with the known text, so the two libraries cannot pass by making the same
    // mistake.
    EXPECT_EQ(readText(dir + "/out.csv"), kSampleCsv);
}

// A 32-bit process cannot hold the record of a grid of 32767 x 32767 cells
// (2 GiB): the count is -1 after the allocation diagnostic, and the process
// goes on.
TEST_P(WineDll, RecordTooLargeForA32BitProcess) {
    const WinBuild &b = GetParam();
    if (b.name != "win32") GTEST_SKIP() << "a 64-bit process may well allocate 2 GiB";
    rapw::RapLayout layout = grid(1, 1);
    // The largest value of a 16-bit field. 32,767 squared is 1,073,676,289 cells, and at two bytes
    // each 2,147,352,578 bytes, just below 2^31, so the size itself still fits in 32 bits. The
    // part's stream remains that of a single cell.
    layout.nx = layout.ny = 32767;
    const Case c{"huge",
                 {rap("in.rap", layout), rap("small.rap", grid(2, 2, 2))},
                 {count("in.rap", -1), count("small.rap", 2, "")}};
    makeFiles(scratch_, c);
    std::string hostOutput;
    const std::map<std::string, Outcome> windows = runWindows(b, scratch_, {c}, &hostOutput);
    ASSERT_EQ(windows.size(), 2u) << hostOutput;
    const Outcome &huge = windows.at(callId(c, 0));
    EXPECT_EQ(huge.result, -1);
    const std::string prefix = ".\\RapFile : can't malloc( ", suffix = " byte )\r\n";
    EXPECT_EQ(huge.diagnostics.substr(0, prefix.size()), prefix) << huge.diagnostics;
    // Must come before the next lines: the subtraction would wrap for a shorter text, and stoll
    // throws when it finds no number.
    ASSERT_GT(huge.diagnostics.size(), prefix.size() + suffix.size());
    EXPECT_EQ(huge.diagnostics.substr(huge.diagnostics.size() - suffix.size()), suffix);
    // The record, the index copy (20 bytes), the grid and 200 spare bytes.
    const long long requested = std::stoll(huge.diagnostics.substr(prefix.size()));
    // More than 2,147,352,798 bytes, and by the next line less than 4,096 above that, which leaves
    // room for the fixed fields of the record without tying the test to their exact size.
    EXPECT_GT(requested, 2LL * 32767 * 32767 + 20 + 200);
    EXPECT_LT(requested, 2LL * 32767 * 32767 + 20 + 200 + 4096);
    EXPECT_EQ(windows.at(callId(c, 1)).result, 2);
}

// A file that another Windows process holds open, with the mode and share
// flags of _fsopen; and the spelling of paths.
struct Hold {
    // Passed to the holder program as three arguments in this order, with the directory of the
    // case put before the file.
    std::string mode, share, file;
};

// What a file must be after the call: not there, these exact bytes, or the bytes that the native
// library wrote for the same call.
struct After {
    enum Kind { Absent, Bytes, AsNative } kind;
    std::string bytes;
};
const After kAbsent{After::Absent, ""};
const After kAsNative{After::AsNative, ""};
After bytes(std::string b) { return {After::Bytes, std::move(b)}; }

// Files that are not listed in after are not checked.
struct WindowsCase {
    Case c;  // one call, with the result and diagnostics that Windows must give
    std::vector<Hold> holds;
    std::map<std::string, After> after;  // files afterwards; AsNative: as the same call natively
};

TEST_P(WineDll, SharingRulesAndPathSpelling) {
    const WinBuild &b = GetParam();
    const rapw::Bytes sampleRap = rapw::buildRap(sample());
    const std::string sampleBytes(sampleRap.begin(), sampleRap.end());
    const FixtureFile in{"in.rap", sampleRap}, oldCsv{"out.csv", text("previous\r\n")},
        oldListing{"SWT_Level.CSV", text("old listing\r\n")};
    // 13 is EACCES, the error number that the C runtime gives for a sharing violation. The native
    // library has no such rules to compare with, so the results and texts are written out here.
    const std::vector<WindowsCase> all = {
        // The grid CSV is created without sharing: any other holder makes it fail with 13.
        {{"csv_held_by_reader", {in, oldCsv}, {read("in.rap", "out.csv", 0, 13, "")}},
         {{"r", "denyno", "out.csv"}},
         {{"out.csv", bytes("previous\r\n")}, {"SWT_Level.CSV", kAbsent}}},
        {{"csv_held_by_writer", {in, oldCsv}, {read("in.rap", "out.csv", 0, 13, "")}},
         {{"a", "denywr", "out.csv"}},
         {{"out.csv", bytes("previous\r\n")}, {"SWT_Level.CSV", kAbsent}}},
        // The RAP file is read with read sharing only: a writer, even one that
        // shares everything, keeps it from being opened.
        {{"rap_held_by_writer_count", {in}, {count("in.rap", -1, cantOpen("in.rap"))}},
         {{"a", "denyno", "in.rap"}},
         {{"in.rap", bytes(sampleBytes)}}},
        {{"rap_held_by_writer_read", {in, oldCsv}, {read("in.rap", "out.csv", 0, -1, cantOpen("in.rap"))}},
         {{"r+", "denyno", "in.rap"}},
         {{"out.csv", bytes("")}, {"SWT_Level.CSV", kAbsent}}},
        // ... while another reader does not.
        {{"rap_held_by_reader_count", {in}, {count("in.rap", 1, "")}}, {{"rb", "denywr", "in.rap"}}, {}},
        {{"rap_held_by_reader_read", {in}, {read("in.rap", "out.csv", 0, 0, "")}},
         {{"rb", "denywr", "in.rap"}},
         {{"out.csv", kAsNative}, {"SWT_Level.CSV", kAsNative}}},
        // A listing that cannot be created: the grid CSV is complete, the result 13.
        {{"listing_held",
          {in, oldListing},
          {read("in.rap", "out.csv", 0, 13,
                "Read_RAP_File() : can not create 'SWT_Level.CSV' (error 13).\n")}},
         {{"r", "denyno", "SWT_Level.CSV"}},
         {{"out.csv", kAsNative}, {"SWT_Level.CSV", bytes("old listing\r\n")}}},
        // Windows paths are case-insensitive: IN.RAP is the RAP file itself.
        {{"csv_is_rap_other_case",
          {in},
          {read("in.rap", "IN.RAP", 0, -1,
                "Read_RAP_File() : 'IN.RAP' is the RAP file itself; it is not overwritten.\n")}},
         {},
         {{"in.rap", bytes(sampleBytes)}, {"SWT_Level.CSV", kAbsent}}},
        // The error number of a grid CSV path that names a directory.
        {{"csv_is_directory", {in, dir("adir")}, {read("in.rap", "adir", 0, 13, "")}},
         {},
         {{"SWT_Level.CSV", kAbsent}}},
        {{"rap_other_case", {in}, {read("IN.RAP", "out.csv", 0, 0, "")}},
         {},
         {{"out.csv", kAsNative}, {"SWT_Level.CSV", kAsNative}}},
    };

    const std::string nat = scratch_ + "/native", win = scratch_ + "/windows";
    std::vector<Case> cases;
    std::vector<std::string> holderArgs = {"wine", b.holder()};
    for (const WindowsCase &w : all) {
        makeFiles(win, w.c);
        Case native = w.c;
        for (Call &call : native.calls) {
            // The names of files differ by case on Linux, so the native call would not find
            // IN.RAP; it gets the real name instead.
            for (auto *path : {&call.rap, &call.csv})
                if (*path == "IN.RAP") *path = "in.rap";  // the same call where spelling matters
        }
        makeFiles(nat, native);
        // Runs with no file held by another process, so its outputs are the complete files that
        // AsNative refers to.
        runNative(nat, native);
        cases.push_back(w.c);
        for (const Hold &h : w.holds)
            holderArgs.insert(holderArgs.end(), {h.mode, h.share, w.c.name + "/" + h.file});
    }

    winerun::Holder holder;
    // One holder opens the files of all cases. The calls must not begin before it reports "ready",
    // or they would run while the files are still free.
    const std::string ready = holder.start(holderArgs, win);
    ASSERT_EQ(ready, "ready") << "the holder could not open its files";
    std::string hostOutput;
    const std::map<std::string, Outcome> windows = runWindows(b, win, cases, &hostOutput);
    // Released after the last call and before the checks; a status other than 0 means that the
    // holder itself failed.
    EXPECT_EQ(holder.release(), 0);

    for (const WindowsCase &w : all) {
        SCOPED_TRACE("case " + w.c.name);
        const Call &call = w.c.calls[0];
        const auto o = windows.find(callId(w.c, 0));
        if (o == windows.end()) {
            ADD_FAILURE() << "the host did not run it:\n" << hostOutput;
            continue;
        }
        EXPECT_EQ(o->second.result, call.result);
        EXPECT_EQ(o->second.diagnostics, testsupport::textMode(call.diagnostics.value_or("")));
        EXPECT_EQ(o->second.stackDelta, 0);
        for (const auto &[name, expect] : w.after) {
            const std::string path = win + "/" + w.c.name + "/" + name;
            SCOPED_TRACE(name);
            if (expect.kind == After::Absent) {
                EXPECT_FALSE(testsupport::fileExists(path));
            } else {
                ASSERT_TRUE(testsupport::fileExists(path));
                const std::string want =
                    expect.kind == After::Bytes ? expect.bytes : readText(nat + "/" + w.c.name + "/" + name);
                EXPECT_TRUE(readText(path) == want) << "differs";
                // Two empty texts would also be equal, so the native file must have contents for
                // the comparison to mean something.
                if (expect.kind == After::AsNative) {
                    EXPECT_NE(want, "");
                }
            }
        }
    }
}

// Paths that are no disk file, or the RAP file under another name: the call
// fails with the result the native library gives, never writes to a device,
// and never hangs the host.
TEST_P(WineDll, HostilePathsAndDeviceNames) {
    const WinBuild &b = GetParam();
    const rapw::Bytes sampleRap = rapw::buildRap(sample());
    const std::string sampleBytes(sampleRap.begin(), sampleRap.end());
    const std::string listingIsRap =
        "Read_RAP_File() : 'SWT_Level.CSV' is the RAP file itself; it is not overwritten.\n";
    // Negative, so it cannot be mistaken for an error number; the check below then asks for a
    // result above 0.
    constexpr int kAnyErrorNumber = -1000;  // a positive error number, whichever the runtime gives
    struct HostileCase {
        Case c;                                // one call
        // A plain function pointer, so the lambdas in the table cannot capture anything and get
        // the directory as an argument. A failed assertion in one ends that lambda alone.
        void (*arrange)(const std::string &);  // in the case's directory, after its files
        std::map<std::string, After> after;
    };
    auto none = [](const std::string &) {};
    const FixtureFile in{"in.rap", sampleRap};
    // These cases are not run natively, so contents are compared with the known sample. ENXIO is
    // the Linux constant, but its value 6 is the same in the Windows C runtime, as the expected
    // text "(error 6)" shows.
    std::vector<HostileCase> all = {
        {{"fifo_csv", {in}, {read("in.rap", "out.csv", 0, ENXIO, "")}},
         [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/out.csv").c_str(), 0644), 0); },
         {{"SWT_Level.CSV", kAbsent}}},
        {{"fifo_rap", {}, {count("in.fifo", -1, cantOpen("in.fifo"))}},
         [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/in.fifo").c_str(), 0644), 0); },
         {}},
        {{"fifo_listing",
          {in},
          {read("in.rap", "out.csv", 0, ENXIO,
                "Read_RAP_File() : can not create 'SWT_Level.CSV' (error 6).\n")}},
         [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/SWT_Level.CSV").c_str(), 0644), 0); },
         {{"out.csv", bytes(kSampleCsv)}}},
        {{"listing_linked_to_rap", {in}, {read("in.rap", "out.csv", 0, -1, listingIsRap)}},
         [](const std::string &d) {
             // A hard link gives one file two unrelated names, so comparing paths cannot find out
             // that they are the same.
             ASSERT_EQ(link((d + "/in.rap").c_str(), (d + "/SWT_Level.CSV").c_str()), 0);
         },
         {{"in.rap", bytes(sampleBytes)}, {"out.csv", kAbsent}}},
        // Wine shows a name that begins with a dot as hidden: still the RAP file.
        {{"csv_linked_to_rap_dot_name",
          {in},
          {read("in.rap", ".out.csv", 0, -1,
                "Read_RAP_File() : '.out.csv' is the RAP file itself; it is not overwritten.\n")}},
         [](const std::string &d) { ASSERT_EQ(link((d + "/in.rap").c_str(), (d + "/.out.csv").c_str()), 0); },
         {{"in.rap", bytes(sampleBytes)}, {"SWT_Level.CSV", kAbsent}}},
        // Windows paths are case-insensitive: a RAP file named swt_level.csv
        // is the listing.
        {{"listing_is_rap_other_case",
          {{"swt_level.csv", sampleRap}},
          {read("swt_level.csv", "out.csv", 0, -1, listingIsRap)}},
         none,
         {{"swt_level.csv", bytes(sampleBytes)}, {"out.csv", kAbsent}}},
        // NUL discards the grid CSV; the listing is written.
        {{"csv_nul", {in}, {read("in.rap", "NUL", 0, 0, "")}},
         none,
         {{"SWT_Level.CSV", bytes(kSampleListing)}}},
        {{"csv_nul_with_extension", {in}, {read("in.rap", "nul.csv", 0, 0, "")}},
         none,
         {{"SWT_Level.CSV", bytes(kSampleListing)}, {"nul.csv", kAbsent}}},
    };
    // Other device names, with or without an extension, are refused.
    for (const char *device : {"COM1", "aux.csv", "CON", "LPT1", "PRN", "CONOUT$"}) {
        // Makes a plain directory name of the device: "aux.csv" becomes "device_aux_csv" and
        // "CONOUT$" becomes "device_CONOUT". The case must not itself be named like a device.
        std::string name = std::string("device_") + device;
        if (name.back() == '$') name.pop_back();
        for (char &ch : name)
            if (ch == '.') ch = '_';
        all.push_back({{name, {in}, {read("in.rap", device, 0, kAnyErrorNumber, "")}},
                       none,
                       {{"SWT_Level.CSV", kAbsent}, {device, kAbsent}}});
    }

    const std::string win = scratch_ + "/windows";
    std::vector<Case> cases;
    for (const HostileCase &h : all) {
        makeFiles(win, h.c);
        // After makeFiles, because the links need the RAP file to exist, and before the host
        // starts.
        h.arrange(win + "/" + h.c.name);
        cases.push_back(h.c);
    }
    std::string hostOutput;
    const std::map<std::string, Outcome> windows = runWindows(b, win, cases, &hostOutput);
    for (const HostileCase &h : all) {
        SCOPED_TRACE("case " + h.c.name);
        const Call &call = h.c.calls[0];
        const auto o = windows.find(callId(h.c, 0));
        if (o == windows.end()) {
            ADD_FAILURE() << "the host did not run it:\n" << hostOutput;
            continue;
        }
        if (call.result == kAnyErrorNumber)
            EXPECT_GT(o->second.result, 0);
        else
            EXPECT_EQ(o->second.result, call.result);
        EXPECT_EQ(o->second.diagnostics, testsupport::textMode(call.diagnostics.value_or("")));
        for (const auto &[name, expect] : h.after) {
            const std::string path = win + "/" + h.c.name + "/" + name;
            SCOPED_TRACE(name);
            if (expect.kind == After::Absent)
                EXPECT_FALSE(testsupport::fileExists(path));
            else
                EXPECT_TRUE(readText(path) == expect.bytes) << "differs";
        }
    }
}

// A host that closed its standard error: the grid CSV may take descriptor 2,
// and must receive no diagnostic.
TEST_P(WineDll, StandardErrorClosed) {
    const WinBuild &b = GetParam();
    // The list of calls is empty because the host is started directly below. SWT_Level.CSV is a
    // directory, so creating the listing must fail.
    const Case c{"closed_stderr",
                 {rap("in.rap", sample()), {"out.csv", text("previous\r\n")}, dir("SWT_Level.CSV")},
                 {}};
    makeFiles(scratch_, c);
    const std::string d = scratch_ + "/closed_stderr";
    auto host = [&](const std::string &rapPath) {
        return winerun::run({"wine", b.host(), winerun::windowsPath(b.dll()), "closed-stderr", "read",
                             rapPath, "out.csv", "0"},
                            d);
    };
    // This call has a diagnostic to write, "can not open". If it went to a descriptor that the
    // grid CSV had taken, out.csv would not be empty afterwards.
    winerun::Output out = host("missing.rap");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "-1\r\n");
    ASSERT_TRUE(testsupport::fileExists(d + "/out.csv"));
    EXPECT_EQ(readText(d + "/out.csv"), "");
    // The listing cannot be created (a directory): its diagnostic goes nowhere.
    out = host("in.rap");
    // The result reports the failed listing, yet the grid CSV is complete and has no message in
    // it.
    EXPECT_EQ(out.out, "13\r\n");
    EXPECT_EQ(readText(d + "/out.csv"), kSampleCsv);
}

// A grid CSV on a full file system (a small tmpfs, mounted when running as
// root): the error number, and a grid CSV left empty, not holding part of a
// grid.
TEST_P(WineDll, FullFileSystemLeavesTheGridCsvEmpty) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // Inside the directory of the case, so the call reaches it by the relative path
    // "small/out.csv".
    const std::string small = scratch_ + "/full/small";
    fs::create_directories(small);
    // The grid has 307,200 cells, so even one byte for each would not fit in 64 KiB. The RAP file
    // and the listing lie outside the mount and do not use up its space.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const Case c{"full",
                 {rap("big.rap", largeGrid()), {"SWT_Level.CSV", text("old listing\r\n")}},
                 {read("big.rap", "small/out.csv", 0, ENOSPC)}};
    makeFiles(scratch_, c);
    std::string hostOutput;
    const std::map<std::string, Outcome> windows = runWindows(GetParam(), scratch_, {c}, &hostOutput);
    // With an error code, file_size does not throw when there is no file, so the unmounting below
    // is still reached.
    std::error_code missing;
    // Must be read before the unmounting, because the contents of a tmpfs vanish with it.
    const std::uintmax_t csvBytes = fs::file_size(small + "/out.csv", missing);
    // Comes before the first assertion, which could leave the test and the mount behind.
    // MNT_DETACH lets it succeed even if a process still has a file open there.
    umount2(small.c_str(), MNT_DETACH);
    ASSERT_EQ(windows.count(callId(c, 0)), 1u) << hostOutput;
    const Outcome &o = windows.at(callId(c, 0));
    // 28 on Windows; Wine's runtime reports a full tmpfs as 22.
    EXPECT_TRUE(o.result == ENOSPC || o.result == EINVAL) << o.result;
    // Built from the number that was returned, so the text and the result must agree whichever of
    // the two it is.
    EXPECT_EQ(o.diagnostics, testsupport::textMode("Read_RAP_File() : can not write 'small/out.csv' (error " +
                                                   std::to_string(o.result) + ").\n"));
    EXPECT_FALSE(missing) << "no grid CSV";
    EXPECT_EQ(csvBytes, 0u);
    // The grid CSV failed first, so the earlier listing must be untouched.
    EXPECT_EQ(readText(scratch_ + "/full/SWT_Level.CSV"), "old listing\r\n");
}

// Each test above runs once per build; the directories are fixed when the tests are compiled.
INSTANTIATE_TEST_SUITE_P(Builds, WineDll,
                         ::testing::Values(WinBuild{"win32", MIZOREL_WIN32_DIR},
                                           WinBuild{"win64", MIZOREL_WIN64_DIR}),
                         printBuild);

}  // namespace
