// export: one time index of a RAP file as a grid CSV, by number or by its
// time stamp, over the whole grid or a box, with its level listing.
#include "Export.h"

#include <filesystem>
#include <optional>
#include <string>

#include "Command.h"
#include "ExportMesh.h"
#include "GridCsvPart.h"
#include "Input.h"
#include "LevelListing.h"
#include "Messages.h"
#include "Output.h"
#include "Placing.h"
#include "Report.h"
#include "TextFormat.h"

namespace fs = std::filesystem;

namespace tool {

std::int32_t exportLimit(const InputFile &input) { return std::min(input.partCount(), kMaxExportIndex + 1); }

GridWindow exportWindow(const InputFile &input, std::int32_t index, const ExportArgs &args) {
    const ReaderGrid &grid = input.grid(index);
    if (args.meshFormat) requireMeshGrid(input, index);
    if (!args.bbox) return gridCsvPartWindow(grid);
    // The datum is asked only for a box, so that a file across the datums' era still exports whole.
    const FilePlace place = placeOfFile(input, args.datum);
    return resolveBox(grid, boxOnGrid(place, *args.bbox, input.name()), input.name());
}

namespace {
int appendToString(void *context, const char *data, std::size_t n) {
    static_cast<std::string *>(context)->append(data, n);
    return 0;
}
}  // namespace

int tryWriteGridCsv(const std::string &out, InputFile &input, std::int32_t index, const GridWindow &window) {
    input.clearMessages();
    if (writtenInPlace(out)) {
        // Standard output, a device or a pipe keeps what it is given: the
        // text waits until the part proves sound.
        std::string text;
        const GridCsvPartResult r = gridCsvWritePart(input.reader(), index, window, appendToString, &text);
        if (r.decoded != 0) return r.decoded;
        if (r.written != 0) throw Failure{"cannot write " + out + ": out of memory"};
        writeOutput(out, text);
        return 0;
    }
    Output output(out);
    const GridCsvPartResult r =
        gridCsvWritePart(input.reader(), index, window, outputSinkFile, output.file());
    if (r.decoded != 0) return r.decoded;  // the temporary file goes with output
    output.commit(r.written);
    return 0;
}

int tryWriteExport(const std::string &out, InputFile &input, std::int32_t index, const GridWindow &window,
                   const ExportArgs &args) {
    if (!args.meshFormat) return tryWriteGridCsv(out, input, index, window);
    return tryWriteMeshLines(out, input, index, window, quantityOfInput(input, index, args.declared),
                             timeText(input.part(index).time, zoneOfInput(input, args.declared)));
}

void writeGridCsv(const std::string &out, InputFile &input, std::int32_t index, const GridWindow &window) {
    input.checkDecoded(index, tryWriteGridCsv(out, input, index, window));
}

void writeListing(const std::string &path, const InputFile &input, std::int32_t index) {
    const ReaderPart &part = input.part(index);
    char text[kLevelListingMaxBytes];
    const std::size_t n = levelListingFormat(text, static_cast<std::int16_t>(part.nLevels), part.levels);
    writeOutput(path, std::string(text, n));
}

namespace {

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

// The step of a grid that --time or INDEX names, among the grid's steps.
std::int32_t chooseStep(const InputFile &input, std::int32_t grid, const TimeChoice &time,
                        const std::string &indexText, const TimeZone &zone) {
    ReaderFile *reader = input.reader();
    const std::int32_t count = readerStepCount(reader, grid);
    const std::string where = gridName(grid) + " of " + input.name();
    if (time.stamp) {
        const TimePeriod period = resolveTime(*time.stamp, zone);
        std::int32_t found = -1, within = 0;
        for (std::int32_t s = 0; s < count; ++s) {
            const TimeCount seconds =
                timeSecondsOf(readerPart(reader, readerStep(reader, grid, s).firstPart).time, zone);
            if (!seconds.valid || !timeInRange(seconds.value, &period, &period)) continue;
            if (found < 0) found = s;
            ++within;
        }
        if (within > 1)
            throw UsageError{time.stamp->option + " '" + time.stamp->text + "': " + std::to_string(within) +
                             " steps of " + where + " lie within it; give the minute"};
        if (found < 0) throw Failure{"no step of " + where + " is stamped " + time.stamp->text};
        return found;
    }
    const int index = parseIndex(indexText);
    if (index < 0 || index >= count)
        throw Failure{"time index " + indexText + " is outside 0 to " + std::to_string(count - 1) +
                      " of the " + std::to_string(count) + " steps of " + where};
    return index;
}

// export of a file of tiles or of several grids: a step of one grid (--grid,
// grid1 by default), of which only the tiles that meet the window are read.
int exportStep(const ExportArgs &args, InputFile &input, const std::string &indexText, const std::string &out,
               const std::string &listing) {
    ReaderFile *reader = input.reader();
    const std::int32_t grids = readerGridCount(reader);
    const std::int32_t grid = args.grid.empty() ? 0 : gridOfName(args.grid, grids);
    if (grid < 0)
        throw UsageError{"--grid '" + args.grid + "': " + input.name() + " holds grid1 to " +
                         gridName(grids - 1)};
    if (args.meshFormat)
        throw UsageError{"--format mesh does not read " + input.name() +
                         " yet: it holds tiles or several grids; export its grid CSV"};
    const std::int32_t step =
        chooseStep(input, grid, args.time, indexText, zoneOfInput(input, args.declared));
    const ReaderGrid &whole = readerGridOf(reader, grid);
    GridWindow window = gridCsvPartWindow(whole);
    if (args.bbox)
        window = resolveBox(whole, boxOnGrid(placeOfFile(input, args.datum), *args.bbox, input.name()),
                            input.name());
    const std::int32_t first = readerStep(reader, grid, step).firstPart;
    input.clearMessages();
    std::string text;
    const bool inPlace = writtenInPlace(out);
    std::optional<Output> output;
    if (!inPlace) output.emplace(out);
    const GridCsvPartResult r =
        inPlace ? gridCsvWriteStep(reader, grid, step, window, appendToString, &text)
                : gridCsvWriteStep(reader, grid, step, window, outputSinkFile, output->file());
    // The damaged tile is named: its part, as check names it.
    if (r.decoded != 0) {
        std::int32_t damaged = first;
        const ReaderStep &s = readerStep(reader, grid, step);
        for (std::int32_t k = 0; k < s.partCount; ++k)
            if (readerCheckStepPart(reader, grid, step, s.parts[k]) != 0) {
                damaged = s.parts[k];
                break;
            }
        input.checkDecoded(damaged, r.decoded);
    }
    if (r.written != 0 && inPlace) throw Failure{"cannot write " + out + ": out of memory"};
    if (inPlace)
        writeOutput(out, text);
    else
        output->commit(r.written);
    if (!listing.empty()) writeListing(listing, input, first);
    return kExitOk;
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
    if (!listing.empty() && !isStandardOutput(out) && sameFile(listing, out))
        throw UsageError{"the grid CSV and the level listing would both be " + out +
                         "; name the listing with --listing or leave it out with --no-listing"};
    refuseInputAsOutput(out, {file});
    if (!listing.empty()) refuseInputAsOutput(listing, {file});

    const std::unique_ptr<InputFile> input = openInput(file);
    if (!readerPartsAreSteps(input->reader())) return exportStep(args, *input, indexText, out, listing);
    if (!args.grid.empty() && args.grid != gridName(0))
        throw UsageError{"--grid '" + args.grid + "': " + file + " holds one grid, grid1"};
    const std::int32_t index =
        chooseIndex(*input, args.time, indexText, exportLimit(*input), zoneOfInput(*input, args.declared));
    const GridWindow window = exportWindow(*input, index, args);
    input->checkDecoded(index, tryWriteExport(out, *input, index, window, args));
    if (!listing.empty()) writeListing(listing, *input, index);
    return kExitOk;
}

// The arguments as typed, before they are checked.
struct TypedExport {
    ExportArgs args;
    std::string box, time, format, datum;
    DeclarationTexts declared;
};

ExportArgs exportArgsOf(const TypedExport &typed) {
    ExportArgs args = typed.args;
    if (!typed.box.empty()) args.bbox = parseBox(typed.box, "--bbox", false, nullptr);
    args.time = timeChoiceOf(typed.time);
    args.declared = declarationsOf(typed.declared);
    args.meshFormat = typed.format == "mesh";
    args.datum = datumChoiceOf(typed.datum);
    if (!args.declared.texts.unit.empty() && !args.meshFormat)
        throw UsageError{"--unit goes with --format mesh: the grid CSV holds raw level values"};
    args.strict = strictRun();
    if (args.listing.none && !args.listing.path.empty())
        throw UsageError{"--listing and --no-listing do not go together"};
    return args;
}

CommandRun declareExport(CLI::App &command) {
    auto typed = std::make_shared<TypedExport>();
    ExportArgs &args = typed->args;
    command.add_flag("--all", args.all, "Every exportable time index of every FILE, to OUTDIR");
    command.add_option("--bbox", typed->box, "Only the cells whose centres lie in this box, in degrees")
        ->type_name("SOUTH,WEST,NORTH,EAST");
    addTimeOption(command, typed->time);
    addDeclarationOptions(command, typed->declared, DeclarationOptions::kUnitAndZone);
    command
        .add_option(
            "--format", typed->format,
            "grid (the default: the grid CSV) or mesh (CODE,VALUE lines keyed by JIS X 0410 mesh code)")
        ->check(CLI::IsMember({"grid", "mesh"}))
        ->type_name("grid|mesh");
    addDatumOption(command, typed->datum);
    command
        .add_option("--grid", args.grid,
                    "The grid of a GRIB2 file of tiles or of several grids (grid1 by default)")
        ->type_name("gridN");
    command.add_option("--listing", args.listing.path, "Write the level listing there")->type_name("PATH");
    command.add_flag("--no-listing", args.listing.none, "Write no level listing");
    command.add_option("operands", args.operands)->group("");
    return [typed] {
        const ExportArgs checked = exportArgsOf(*typed);
        return checked.all ? exportAll(checked) : exportOne(checked);
    };
}

}  // namespace

const Command kExportCommand{
    "export", "Write time indices of RAP and GRIB2 files as grid CSV files",
    "Usage: mizorel export [--bbox S,W,N,E] [--listing PATH | --no-listing] FILE INDEX OUT.csv\n"
    "       mizorel export [--bbox S,W,N,E] [--listing PATH | --no-listing] --time TIME [--zone "
    "ZONE[@GLOB]]...\n"
    "                      FILE OUT.csv\n"
    "       mizorel export --all [--bbox S,W,N,E] [--no-listing] [--strict] FILE... OUTDIR\n"
    "       (each also with [--format mesh [--unit UNIT]] [--datum tokyo|wgs84|auto] [--grid gridN])",
    "Writes time index INDEX (0 to 47) of FILE, or the one stamped within TIME\n"
    "(YYYY-MM-DDThh:mm, as mizorel --help says), to OUT.csv ('-' for standard\n"
    "output) as a grid CSV, the bytes of the library's Read_RAP_File, and the\n"
    "file's level table to\n"
    "SWT_Level.CSV beside OUT.csv (not beside standard output), or to --listing\n"
    "PATH, or nowhere with --no-listing.\n"
    "With --all, writes time indices 0 to the smaller of the count and 48, less\n"
    "one, of every FILE to OUTDIR (made if missing), one file per index named\n"
    "after FILE and the index: NAME_00.csv, NAME_01.csv, ..., and the level\n"
    "listing once per file as NAME_SWT_Level.CSV. Two files of one NAME are a\n"
    "wrong use. The time indices of a file are exported on all cores. A\n"
    "damaged file or part is noted and left out, the rest is written, and the\n"
    "exit status is 1; --strict stops at the first (and works on one core). A\n"
    "progress line goes to standard error when it is a terminal.\n"
    "With --bbox, the grid CSV holds only the rows and columns whose cell\n"
    "centres lie inside the box (edges included), in the same format: lines 2\n"
    "to 7 give the window's first latitude and longitude, the spacings and its\n"
    "row and column counts, and every cell reads as in the full export. A box\n"
    "that reaches beyond the grid is clipped, with a note; a box smaller than a\n"
    "cell takes the cell that holds its centre; one that misses the grid is a\n"
    "wrong use.\n"
    "The grid CSV: Shift_JIS labels, every line ended by CR LF on every\n"
    "platform, 8 head lines and then one line per row, north to south:\n"
    "  1  the part's stamp YYYY/MM/DD hh:mm:00 (no zone), its attribute\n"
    "  2  \"first latitude\" label, the first row's latitude (%f)\n"
    "  3  \"spacing\" label, the row spacing in degrees after a - (%g)\n"
    "  4  \"count\" label and two blanks, the number of rows (%4d)\n"
    "  5  \"first longitude\" label, the first column's longitude (%f)\n"
    "  6  \"spacing\" label, the column spacing in degrees after a + (%g)\n"
    "  7  \"count\" label and two blanks, the number of columns (%4d)\n"
    "  8  a blank field, then each column's longitude (%f)\n"
    "  9- the row's latitude (%f), then each cell's level value (%7.1f; -1.0\n"
    "     for a missing cell).\n"
    "The labels are the Japanese words in Shift_JIS bytes. Cells are the raw\n"
    "level values, as the library writes them; --unit goes only with --format\n"
    "mesh.\n"
    "With --format mesh, OUT.csv holds a heading, mesh_code and the part's time\n"
    "(with [UNIT] for values in a unit), then one line CODE,VALUE per cell of the\n"
    "grid (or of the --bbox window), north to south and west to east: the\n"
    "cell's JIS X 0410 code at the grid's level (on the grid's own datum) and\n"
    "its value, the raw level value with one decimal unless --unit declares\n"
    "one (GRIB2 files state their own), empty for a missing cell. A grid on\n"
    "no mesh is a wrong use. The box of --bbox is given on JGD2011 / WGS 84 and\n"
    "moved onto the file's datum (RAP files before 2003-06-01 lie on the Tokyo\n"
    "datum; --datum overrides).\n"
    "A GRIB2 file of tiles (sections 3 to 7 repeated for parts of one grid) or\n"
    "of several grids (mizorel info lists them) is exported a step at a time:\n"
    "INDEX (or --time) names a step of the grid --grid names (grid1, grid2,\n"
    "...; grid1 by default), written as the mosaic of its tiles over the grid's\n"
    "extent (cells no tile covers -1.0), and with --bbox only the tiles that\n"
    "meet the box are read. Without --all, a damaged tile the window needs\n"
    "refuses the export. With --all, steps 0 to 47 of every grid are written,\n"
    "as NAME_gridN_00.csv, ... when the file holds several grids, or those of\n"
    "the grid --grid names alone, as NAME_00.csv, ...; a step that needs a\n"
    "damaged tile is noted and left out.",
    declareExport};

}  // namespace tool
