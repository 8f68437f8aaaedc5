// mizorel: the command-line face of the Mizorel library. Arguments are parsed
// with CLI11 and turned into the commands' own records (Arguments.h); each
// command lives in a file of its own. main() only wires the two together.
#include <CLI/CLI.hpp>
#include <exception>
#include <string>
#include <vector>

#include "Commands.h"
#include "ToolText.h"

namespace {

const char kToolName[] = "mizorel";
const char kExitStatus[] = "Exit status: 0 success, 1 a failed operation, 2 a wrong use.";

// What --help says of the tool and of each command: a summary for the list
// of commands, the usage lines (also shown after a wrong use) and the
// details below the options.
struct HelpText {
    const char *name;
    const char *summary;
    const char *usage;
    const char *details;
};

const HelpText kHelp[] = {
    {kToolName,
     "Reads RAP files, the gridded rainfall files whose head begins with JMARAP,\n"
     "and writes their time slices as grid CSV files as the Mizorel library does.",
     "Usage: mizorel [--help] [--version] COMMAND [ARGS...]",
     "Run 'mizorel COMMAND --help' for the arguments of a command. No command\n"
     "writes onto one of its inputs, and every output file is written beside its\n"
     "destination and renamed into place once complete; '-' names standard\n"
     "output. Time stamps are written YYYY-MM-DDThh:mm; the files store no time\n"
     "zone."},
    {"count", "Print the number of time indices of RAP files", "Usage: mizorel count FILE...",
     "Prints the number of data parts (time indices) of FILE, as the library's\n"
     "Get_TimeIndex_Count counts them; with several files, one line per file:\n"
     "the count and the file. A refused file is named with the reason, the\n"
     "others are counted, and the exit status is 1."},
    {"export", "Write time indices of RAP files as grid CSV files",
     "Usage: mizorel export [--bbox S,W,N,E] [--listing PATH | --no-listing] FILE INDEX OUT.csv\n"
     "       mizorel export [--bbox S,W,N,E] [--listing PATH | --no-listing] --time STAMP FILE OUT.csv\n"
     "       mizorel export --all [--bbox S,W,N,E] [--no-listing] [--strict] FILE... OUTDIR",
     "Writes time index INDEX (0 to 47) of FILE, or the one stamped STAMP\n"
     "(YYYY-MM-DDThh:mm), to OUT.csv ('-' for standard output) as a grid CSV, the\n"
     "bytes of the library's Read_RAP_File, and the file's level table to\n"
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
     "wrong use."},
    {"info", "Show what the heads of RAP files say", "Usage: mizorel info [--json] FILE...",
     "Shows the byte order, the data parts (time stamp, attribute, offset and\n"
     "compressed size of each), the grid geometry in degrees, the level table and\n"
     "the number of repetition entries, for each FILE in turn (with --json one\n"
     "object per file). Each part is loaded to learn its size; a file with parts\n"
     "that cannot be loaded is summed up in one line and makes the exit status 1."},
    {"preview", "Draw a time slice of a RAP file as a PNG image",
     "Usage: mizorel preview FILE INDEX OUT.png\n"
     "       mizorel preview --time STAMP FILE OUT.png",
     "One pixel per cell, north up: no rain white, rain on a sequential colour\n"
     "scale, missing (negative) cells grey. Right of the field: the part's time\n"
     "stamp, the field's outer edges in degrees (N, S, W, E) and a legend of the\n"
     "scale, titled CELL VALUE, each entry labelled with the lowest cell value\n"
     "it stands for. OUT.png may be '-' for standard output."},
    {"series", "Print the values at points and means over boxes through time",
     "Usage: mizorel series [--at LAT,LON[,NAME]]... [--points POINTS.csv]...\n"
     "                      [--box-mean S,W,N,E[,NAME]]... [--from STAMP] [--to STAMP]\n"
     "                      [--strict] [-o OUT.csv] FILE...",
     "Writes one CSV line for every data part of every FILE, in time order: the\n"
     "time stamp (YYYY-MM-DDThh:mm, no time zone), then the value of the cell\n"
     "that holds each point, as the grid CSV writes it (negative cells -1.0),\n"
     "then for each box the mean of its non-negative cells (empty when it has\n"
     "none) and the count of its negative (missing) cells. The first line names\n"
     "the columns: time, the points, then NAME mean and NAME missing for each\n"
     "box. Lines end as the platform's text does. --from and --to keep the parts\n"
     "stamped within them, both included.\n"
     "Each point and box is placed in each file's own grid. A point on the edge\n"
     "between two cells takes the cell east and south of it; a point outside a\n"
     "file's grid, or a box that misses it, is a wrong use. A box is clipped to\n"
     "a grid with a note, as with export --bbox. Points from --at come first,\n"
     "then those of the --points files (a heading may name the columns name, lat\n"
     "and lon in any order). A damaged part leaves its fields empty and a file\n"
     "that cannot be read is left out, each noted once, and the exit status is\n"
     "1; --strict stops at the first. Each part is decoded only as far as the\n"
     "last cell needed, files in parallel; a progress line goes to standard\n"
     "error when it is a terminal."},
};

const HelpText *helpOf(const std::string &name) {
    for (const HelpText &h : kHelp)
        if (name == h.name) return &h;
    return nullptr;
}

std::string usageOf(const CLI::App &app) {
    const HelpText *help = helpOf(app.get_name());
    return help == nullptr ? std::string() : std::string(help->usage) + "\n";
}

class ToolFormatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App *app, std::string name) const override {
        std::string usage = usageOf(*app);
        return usage.empty() ? CLI::Formatter::make_usage(app, name) : usage;
    }
};

// A command of the tool with its help texts.
CLI::App *addCommand(CLI::App &app, const char *name) {
    const HelpText &help = *helpOf(name);
    CLI::App *command = app.add_subcommand(name, help.summary);
    command->footer(std::string(help.details) + "\n" + kExitStatus);
    return command;
}

// A one-line error, the usage of the command concerned, exit status 2.
int usageFailure(const CLI::App &command, std::string message) {
    for (char &c : message)
        if (c == '\n') c = ' ';
    std::string text = std::string(kToolName) + ": " + message + "\n" + usageOf(command);
    const std::string name = command.get_parent() ? " " + command.get_name() : std::string();
    text += "Run 'mizorel" + name + " --help' for more.\n";
    std::fflush(stdout);
    tool::writeAll(stderr, text);
    return tool::kExitUsage;
}

const CLI::App &selectedCommand(const CLI::App &app) {
    const std::vector<CLI::App *> selected = app.get_subcommands();
    return selected.empty() ? app : *selected.front();
}

// An unknown command or option before the command is named as such rather
// than as a missing command; exit status 2, or -1 when all is well.
int checkFirstArgument(const CLI::App &app, int argc, char **argv) {
    if (argc < 2) return -1;
    const std::string first = argv[1];
    if (first[0] != '-' &&
        app.get_subcommands([&](const CLI::App *c) { return c->check_name(first); }).empty())
        return usageFailure(app, "unknown command '" + first + "'");
    if (first[0] == '-' && first != "-h" && first != "--help" && first != "--version")
        return usageFailure(app, "unknown option '" + first + "'");
    return -1;
}

// The arguments of every command as typed, before they are checked.
struct Typed {
    std::vector<std::string> files;
    bool json = false;
    std::string exportBox, time, from, to;
    std::vector<std::string> atTexts, boxTexts;
    tool::ExportArgs exportArgs;
    tool::PreviewArgs previewArgs;
    tool::SeriesArgs seriesArgs;
};

tool::TimeChoice timeChoiceOf(const std::string &text) {
    tool::TimeChoice choice;
    if (!text.empty()) choice.stamp = tool::parseTimeOption(text, "--time");
    choice.stampText = text;
    return choice;
}

tool::ExportArgs exportArgsOf(Typed &typed) {
    tool::ExportArgs args = typed.exportArgs;
    if (!typed.exportBox.empty()) args.bbox = tool::parseBox(typed.exportBox, "--bbox", false, nullptr);
    args.time = timeChoiceOf(typed.time);
    if (args.listing.none && !args.listing.path.empty())
        throw tool::UsageError{"--listing and --no-listing do not go together"};
    return args;
}

tool::SeriesArgs seriesArgsOf(Typed &typed) {
    tool::SeriesArgs args = typed.seriesArgs;
    for (std::size_t i = 0; i < typed.atTexts.size(); ++i)
        args.points.push_back(tool::parsePoint(typed.atTexts[i], "p" + std::to_string(i + 1)));
    for (std::size_t i = 0; i < typed.boxTexts.size(); ++i) {
        tool::BoxMeanArg box{"box" + std::to_string(i + 1), {}};
        box.box = tool::parseBox(typed.boxTexts[i], "--box-mean", true, &box.name);
        args.boxes.push_back(box);
    }
    if (!typed.from.empty()) args.from = tool::parseTimeOption(typed.from, "--from");
    if (!typed.to.empty()) args.to = tool::parseTimeOption(typed.to, "--to");
    return args;
}

void addTimeOption(CLI::App *command, std::string &time) {
    command->add_option("--time", time, "The time index whose part is stamped so, not INDEX")
        ->type_name("YYYY-MM-DDThh:mm");
}

}  // namespace

int main(int argc, char **argv) {
    const HelpText &toolHelp = *helpOf(kToolName);
    CLI::App app{toolHelp.summary, kToolName};
    app.formatter(std::make_shared<ToolFormatter>());
    // Paths such as /data/a.rap are operands, not Windows-style options.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string(kToolName) + " " + MIZOREL_VERSION);
    app.require_subcommand(1);
    app.footer(std::string(toolHelp.details) + "\n" + kExitStatus);

    Typed typed;
    CLI::App *count = addCommand(app, "count");
    count->add_option("FILE", typed.files, "The RAP files")->required();

    CLI::App *exporter = addCommand(app, "export");
    tool::ExportArgs &exportArgs = typed.exportArgs;
    exporter->add_flag("--all", exportArgs.all, "Every exportable time index of every FILE, to OUTDIR");
    exporter
        ->add_option("--bbox", typed.exportBox, "Only the cells whose centres lie in this box, in degrees")
        ->type_name("SOUTH,WEST,NORTH,EAST");
    addTimeOption(exporter, typed.time);
    exporter->add_option("--listing", exportArgs.listing.path, "Write the level listing there")
        ->type_name("PATH");
    exporter->add_flag("--no-listing", exportArgs.listing.none, "Write no level listing");
    exporter->add_flag("--strict", exportArgs.strict, "With --all, stop at the first damaged file or part");
    exporter->add_option("operands", exportArgs.operands)->group("");

    CLI::App *info = addCommand(app, "info");
    info->add_flag("--json", typed.json, "Write it as JSON objects (field names in the README)");
    info->add_option("FILE", typed.files, "The RAP files")->required();

    // The Windows builds have no picture writer; the command says so.
    CLI::App *preview = addCommand(app, "preview");
    addTimeOption(preview, typed.time);
    preview->add_option("operands", typed.previewArgs.operands)->group("");

    CLI::App *series = addCommand(app, "series");
    tool::SeriesArgs &seriesArgs = typed.seriesArgs;
    series->add_option("--at", typed.atTexts, "A point in degrees, named NAME (else p1, p2, ...)")
        ->type_name("LAT,LON[,NAME]")
        ->allow_extra_args(false);
    series
        ->add_option(
            "--points", seriesArgs.pointFiles,
            "Points from a CSV file of NAME,LATITUDE,LONGITUDE lines, or of the columns a heading names")
        ->type_name("POINTS.csv")
        ->allow_extra_args(false);
    series
        ->add_option("--box-mean", typed.boxTexts,
                     "The mean over a box in degrees, named NAME (else box1, ...)")
        ->type_name("SOUTH,WEST,NORTH,EAST[,NAME]")
        ->allow_extra_args(false);
    series->add_option("--from", typed.from, "Only parts stamped at or after this")
        ->type_name("YYYY-MM-DDThh:mm");
    series->add_option("--to", typed.to, "Only parts stamped at or before this")
        ->type_name("YYYY-MM-DDThh:mm");
    series->add_flag("--strict", seriesArgs.strict, "Stop at the first damaged file or part");
    series
        ->add_option("-o,--output", seriesArgs.output,
                     "Write the CSV there ('-', the default: standard output)")
        ->type_name("OUT.csv");
    series->add_option("FILE", seriesArgs.files, "The RAP files")->required();

    const int early = checkFirstArgument(app, argc, argv);
    if (early >= 0) return early;
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usageFailure(selectedCommand(app), e.what());
    }

    const CLI::App &command = selectedCommand(app);
    try {
        if (count->parsed()) return tool::runCount(typed.files);
        if (exporter->parsed()) return tool::runExport(exportArgsOf(typed));
        if (series->parsed()) return tool::runSeries(seriesArgsOf(typed));
        if (info->parsed()) return tool::runInfo(typed.files, typed.json);
        if (preview->parsed()) {
#ifdef MIZOREL_HAVE_PREVIEW
            typed.previewArgs.time = timeChoiceOf(typed.time);
            return tool::runPreview(typed.previewArgs);
#else
            return tool::fail("preview is not available in this build");
#endif
        }
    } catch (const tool::UsageError &e) {
        return usageFailure(command, e.message);
    } catch (const tool::Failure &e) {
        return tool::fail(e.message);
    } catch (const std::exception &e) {
        return tool::fail(e.what());
    }
    return usageFailure(app, "no command given");
}
